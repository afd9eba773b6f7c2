// The MQTT adapter: libmosquitto driven from an Asio loop on one thread of its own.
//
// Publishes are queued by any thread and handed to the loop in batches: the first publish
// into an empty queue posts one drain (held back to the end of a PublishBatch on the
// publishing thread), and the drain sends everything queued meanwhile. Completions come
// back per packet on the loop's thread (QoS 0: written; QoS 1: acknowledged). While the
// loop has nothing to write it lends the socket's write side: a QoS 0 batch then leaves in
// one send from the publishing thread and completes there, with no wake-up of the loop,
// which is what a point costs most when points come one at a time.
//
// QoS 0 publishes are stateless packets: they are framed as they are queued and a batch
// goes out in one system call. libmosquitto writes each packet with a call of its own,
// which cost more than everything else on the path. It keeps the connection, its pings,
// subscriptions and QoS 1; its packets go between ours, never inside one.
//
// Each connection is a fresh libmosquitto client: a loss fails everything in flight at
// once (the caller decides what to resend), and the loop dials again with a short,
// growing, jittered wait. Subscriptions are renewed on every connection.
//
// With TLS the client keeps its TLS session over the socket, on a context of ours (it would
// check the host name against the address the loop resolved, and says no more of a refused
// certificate than that TLS failed). The loop steps the handshake along, since the client
// only does so on a read, and writes the framed batches through the same session: a batch
// is still one write, in records of 16 KiB.
#include "mq/mqtt/mqtt.h"

#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <climits>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/format.h"
#include "core/thread_name.h"
#include "logger/logger.h"
#include "mq/mq.h"
#include "mq/pool.h"
#include "mq/redial.h"
#include "tls/tls.h"

namespace mq {

bool MatchFilter(std::string_view filter, std::string_view topic) {
  if (!topic.empty() && topic[0] == '$' && !filter.empty() && (filter[0] == '+' || filter[0] == '#')) return false;
  size_t f = 0, t = 0;
  while (true) {
    size_t fe = filter.find('/', f);
    std::string_view flevel = filter.substr(f, fe == std::string_view::npos ? std::string_view::npos : fe - f);
    if (flevel == "#") return true;  // also covers the parent level ("a/#" matches "a")
    if (t > topic.size()) return false;
    size_t te = topic.find('/', t);
    std::string_view tlevel = topic.substr(t, te == std::string_view::npos ? std::string_view::npos : te - t);
    if (flevel != "+" && flevel != tlevel) return false;
    bool fLast = fe == std::string_view::npos, tLast = te == std::string_view::npos;
    if (fLast || tLast) {
      if (fLast && tLast) return true;
      // The topic ends one level early: only a trailing "/#" still matches.
      return tLast && filter.substr(fe + 1) == "#";
    }
    f = fe + 1;
    t = te + 1;
  }
}

namespace {

void appendRemainingLength(std::string& out, size_t len) {
  do {
    auto b = static_cast<uint8_t>(len % 128);
    len /= 128;
    out += static_cast<char>(len > 0 ? b | 0x80 : b);
  } while (len > 0);
}

}  // namespace

void AppendPublishPacket(std::string& out, std::string_view topic, std::string_view payload, bool v5) {
  out += '\x30';
  appendRemainingLength(out, 2 + topic.size() + (v5 ? 1 : 0) + payload.size());
  out += static_cast<char>(topic.size() >> 8);
  out += static_cast<char>(topic.size() & 0xff);
  out += topic;
  if (v5) out += '\0';  // no properties
  out += payload;
}

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Messages waiting for a handler thread; beyond this they are dropped with an error log.
constexpr size_t kDeliveryQueue = 65536;
// Bound on a waiting publish, subscribe or unsubscribe: a loss fails them at once, so this
// only guards against a broker that never answers.
constexpr auto kCompletionLimit = std::chrono::seconds(60);
// QoS 1 publishes the client keeps unacknowledged before it queues the rest.
constexpr int kMaxInflight = 1024;
// Packets read per readiness before the loop lets other work in.
constexpr int kReadBurst = 256;
// The largest write buffer kept for the next batch.
constexpr size_t kSpareBytes = 1 << 20;

core::Error errClosed() { return core::Error::New("MQTT client closed"); }
core::Error errNotConnected() { return core::Error::New("MQTT not connected"); }
core::Error refused(const char* reason, int rc) {
  return mq::Refused(reason, core::Sprintf("MQTT publish failed: %s", mosquitto_strerror(rc)));
}
core::Error errLost(const std::string& why) { return core::Error::New("MQTT connection lost: " + why); }

// Set on the loop's thread, which must never wait for the loop.
thread_local bool onLoopThread = false;

struct route {
  std::string filter;
  int splitN;
  Handler handler;
};

struct outgoing {
  std::string topic;
  std::string payload;
  Done done;
};

// QoS 0 packets framed back to back, and the end offset of each with its completion.
struct framedBatch {
  std::string bytes;
  std::vector<std::pair<size_t, Done>> ends;
};

int protocolOf(uint64_t version) {
  switch (version) {
    case 3: return MQTT_PROTOCOL_V31;
    case 5: return MQTT_PROTOCOL_V5;
    default: return MQTT_PROTOCOL_V311;
  }
}

// The client's reason for a failed call; for a system call, the system's.
std::string whyOf(int rc) { return rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc); }

// "tcp://host:port", or "ssl://host:port" with TLS
std::string urlOf(const HostPort& node, bool tls) { return (tls ? "ssl://" : "tcp://") + node.String(); }

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

// Thread-safety: the MQ operations may run on any thread. The loop's thread alone touches
// client_, sock_, the timers, pending_ and waiters_. queue_ is guarded by queueMu_,
// routes_ by routesMu_, callbacks_ by lock_ (held while they run). Connection events run
// on events_ (one thread, in order) and message handlers on handlers_, so that neither
// can hold up the loop.
class mqtt final : public MQ, public std::enable_shared_from_this<mqtt> {
 public:
  mqtt(const MQTTConfig& cfg, int qos, std::vector<HostPort> hosts, std::chrono::milliseconds recheck,
       std::vector<std::unique_ptr<tls::Client>> tls)
      : cfg_(cfg),
        qos_(qos),
        tls_(std::move(tls)),
        redial_(std::move(hosts), true, recheck),
        v5_(protocolOf(cfg.ProtocolVersion) == MQTT_PROTOCOL_V5),
        // The client takes 5 to 65535 seconds.
        keepAlive_(cfg.KeepAlive > 0 ? static_cast<int>(std::clamp<uint64_t>(cfg.KeepAlive, 5, 65535)) : 60),
        connectTimeout_(std::chrono::seconds(cfg.ConnectTimeout > 0 ? cfg.ConnectTimeout : 20)),
        work_(asio::make_work_guard(io_)),
        resolver_(io_),
        sock_(io_),
        tick_(io_),
        retry_(io_),
        dialDeadline_(io_),
        probeResolver_(io_),
        probeSock_(io_),
        probeTimer_(io_),
        handlers_(std::make_unique<TaskPool>(std::max(2u, std::thread::hardware_concurrency()), kDeliveryQueue)),
        events_(std::make_unique<TaskPool>(1, 1024)) {}

  ~mqtt() override {
    close();
    if (thread_.joinable()) {
      // Dropped from inside its own callback: the loop has stopped and returns right after.
      if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
      else
        thread_.join();
    }
    events_.reset();
    handlers_.reset();
  }

  // Dials once and waits for the broker's answer; the loop then keeps the connection.
  core::Error connect() {
    initLibrary();
    auto first = firstResult_.get_future();
    thread_ = std::thread([this] {
      core::NameThisThread("wsd-mqtt");
      onLoopThread = true;
      io_.run();
    });
    asio::post(io_, [this] { dial(); });
    // The first dial tries every node once before it gives up.
    const auto bound = connectTimeout_ * static_cast<int64_t>(redial_.Size()) + std::chrono::seconds(5);
    core::Error err = first.wait_for(bound) == std::future_status::ready
                          ? first.get()
                          : core::Error::New("MQTT connect: no answer from the broker");
    if (err) close();
    return err;
  }

  void close() {
    if (closed_.exchange(true)) return;
    shutdown();
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::unique_lock lk(lock_);
    callbacks_.push_back(std::move(cb));
  }

  core::Error Consume(const core::Context&, const Topic& parts, int splitN, Handler handler) override {
    if (closed_) return errClosed();
    std::string filter = Join(parts, "/");
    auto r = std::make_shared<const route>(route{filter, splitN, std::move(handler)});
    {
      std::unique_lock lk(routesMu_);
      std::erase_if(routes_, [&](const auto& x) { return x->filter == filter; });
      routes_.push_back(r);
    }
    core::Error err =
        request([filter](mosquitto* c, int* mid) { return mosquitto_subscribe(c, mid, filter.c_str(), 0); });
    if (err) {
      std::unique_lock lk(routesMu_);
      std::erase_if(routes_, [&](const auto& x) { return x == r; });
    }
    return err;
  }

  core::Error UnSubscription(const core::Context&, const Topic& parts) override {
    if (closed_) return errClosed();
    std::string filter = Join(parts, "/");
    {
      std::unique_lock lk(routesMu_);
      std::erase_if(routes_, [&](const auto& x) { return x->filter == filter; });
    }
    return request([filter](mosquitto* c, int* mid) { return mosquitto_unsubscribe(c, mid, filter.c_str()); });
  }

  core::Error Publish(const core::Context& ctx, const Topic& parts, std::string_view payload) override {
    if (closed_) return errClosed();
    if (onLoopThread) return core::Error::New("MQTT publish: waiting inside a publish callback");
    return AwaitPublish(*this, ctx, parts, payload, kCompletionLimit);
  }

  void PublishAsync(const core::Context&, const Topic& parts, std::string_view payload, Done done) override {
    if (!connected_) return done(closed_ ? errClosed() : errNotConnected());
    std::string topic = Join(parts, "/");
    // What the client would refuse must not reach the broker, which would drop the
    // connection; nor is it worth sending again.
    int rc = topic.empty() || topic.size() > 65535
                 ? MOSQ_ERR_INVAL
                 : mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size()));
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_pub_topic_check2(topic.data(), topic.size());
    if (rc != MOSQ_ERR_SUCCESS) return done(refused("topic", rc));
    if (payload.size() > kMaxPayload) return done(refused("size", MOSQ_ERR_PAYLOAD_SIZE));
    bool handOff;
    {
      std::unique_lock lk(queueMu_);
      if (stopped_) {
        lk.unlock();
        return done(errClosed());
      }
      if (qos_ == 0) {
        AppendPublishPacket(framed_.bytes, topic, payload, v5_);
        framed_.ends.emplace_back(framed_.bytes.size(), std::move(done));
      } else {
        queue_.push_back(outgoing{std::move(topic), std::string(payload), std::move(done)});
      }
      handOff = !drainPosted_;
      drainPosted_ = true;
    }
    // One wake-up per batch: a drain is already on its way for anything queued behind.
    if (!handOff) return;
    auto post = [weak = weak_from_this()] {
      if (auto self = weak.lock(); self && !self->writeHere())
        asio::post(self->io_, [raw = self.get()] { raw->drain(); });
    };
    if (!PublishBatch::Defer(post)) post();
  }

 private:
  // --- the loop's thread ---------------------------------------------------------------

  // The TLS context of the node dialled: each checks and names its own host.
  tls::Client* tls() const { return tls_.empty() ? nullptr : tls_[redial_.Index()].get(); }

  void dial() {
    if (closed_) return;
    const HostPort& node = redial_.Node();
    resolver_.async_resolve(node.host, std::to_string(node.port), [this, host = node.host](auto ec, auto results) {
      if (closed_) return;
      if (ec || results.empty()) return dialFailed(core::Sprintf("resolve %s: %s", host, ec.message()));
      start(results.begin()->endpoint().address().to_string());
    });
  }

  void start(const std::string& ip) {
    client_ = mosquitto_new(nullptr, true, this);
    if (!client_) return dialFailed("out of memory");
    mosquitto_threaded_set(client_, true);  // packets wait for our drain instead of one write each
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, protocolOf(cfg_.ProtocolVersion));
    mosquitto_max_inflight_messages_set(client_, kMaxInflight);
    mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);  // a batch is one write: no reason to wait
    if (!cfg_.Username.empty())
      mosquitto_username_pw_set(client_, cfg_.Username.c_str(),
                                cfg_.Password.empty() ? nullptr : cfg_.Password.c_str());
    mosquitto_connect_callback_set(client_,
                                   [](mosquitto*, void* self, int rc) { static_cast<mqtt*>(self)->onConnect(rc); });
    mosquitto_disconnect_callback_set(
        client_, [](mosquitto*, void* self, int rc) { static_cast<mqtt*>(self)->onDisconnect(rc); });
    mosquitto_publish_callback_set(client_,
                                   [](mosquitto*, void* self, int mid) { static_cast<mqtt*>(self)->settle(mid, {}); });
    mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int mid, int n, const int* granted) {
      bool refused = n > 0 && granted[0] == 0x80;
      static_cast<mqtt*>(self)->answer(mid, refused ? core::Error::New("MQTT subscription refused") : core::Error{});
    });
    mosquitto_unsubscribe_callback_set(
        client_, [](mosquitto*, void* self, int mid) { static_cast<mqtt*>(self)->answer(mid, {}); });
    mosquitto_message_callback_set(
        client_, [](mosquitto*, void* self, const mosquitto_message* m) { static_cast<mqtt*>(self)->deliver(m); });
    if (tls::Client* t = tls()) {
      t->Reset();
      mosquitto_int_option(client_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
      mosquitto_void_option(client_, MOSQ_OPT_SSL_CTX, t->Native());
      handshaking_ = true;
    }

    int rc = mosquitto_connect_async(client_, ip.c_str(), static_cast<int>(redial_.Node().port), keepAlive_);
    if (rc != MOSQ_ERR_SUCCESS) return dialFailed(whyOf(rc));
    sock_.assign(mosquitto_socket(client_));
    dialDeadline_.expires_after(connectTimeout_);
    dialDeadline_.async_wait([this, c = client_](auto ec) {
      if (!ec && c == client_ && !connected_) dialFailed("no answer from the broker");
    });
    tickSoon();
    if (tls()) return handshake(client_);
    waitReadable();
    flush();  // the CONNECT packet, once the socket is writable
  }

  // Steps the TLS handshake along as the session asks, then sends the CONNECT. The client
  // takes a step on each read while its handshake is under way, and none on a write.
  void handshake(mosquitto* c) {
    auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(c));
    if (ssl && SSL_is_init_finished(ssl)) {
      handshaking_ = false;
      waitReadable();
      flush();
      return;
    }
    const bool wantWrite = ssl && SSL_want_write(ssl);
    if (!ssl || (!wantWrite && !SSL_want_read(ssl))) return dialFailed(socketError(c));
    sock_.async_wait(wantWrite ? asio::posix::stream_descriptor::wait_write : asio::posix::stream_descriptor::wait_read,
                     [this, c](auto ec) {
                       if (ec || c != client_) return;
                       if (int rc = mosquitto_loop_read(c, 1); rc != MOSQ_ERR_SUCCESS) return lost(whyOf(rc));
                       if (c == client_) handshake(c);
                     });
  }

  // Why a handshake stopped without an error of the session's own.
  static std::string socketError(mosquitto* c) {
    int err = 0;
    socklen_t len = sizeof err;
    if (int fd = mosquitto_socket(c); fd >= 0) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    return err ? std::strerror(err) : "connection closed during the handshake";
  }

  void onConnect(int rc) {
    dialDeadline_.cancel();
    if (rc != 0) return dialFailed(mosquitto_connack_string(rc));
    connected_ = true;
    redial_.Connected();
    noteNode();
    const bool first = !answered_.exchange(true);
    std::vector<std::string> filters;
    {
      std::shared_lock lk(routesMu_);
      for (const auto& r : routes_) filters.push_back(r->filter);
    }
    for (const auto& f : filters) mosquitto_subscribe(client_, nullptr, f.c_str(), 0);
    postEvent(true, "", first);
  }

  void onDisconnect(int rc) {
    // Runs inside a read or write of ours; dropClient below leaves the client for later.
    lost(whyOf(rc));
  }

  void waitReadable() {
    sock_.async_wait(asio::posix::stream_descriptor::wait_read, [this, c = client_](auto ec) {
      if (!ec && c == client_) readSome(c);
    });
  }

  void readSome(mosquitto* c) {
    for (int i = 0; i < kReadBurst && c == client_; ++i) {
      if (int rc = mosquitto_loop_read(c, 1); rc != MOSQ_ERR_SUCCESS) return lost(whyOf(rc));
      if (c != client_) return;
      if (buffered(c)) continue;
      int ready = 0;
      if (::ioctl(mosquitto_socket(c), FIONREAD, &ready) != 0 || ready <= 0) break;
    }
    if (c != client_) return;
    flush();
    if (c != client_) return;
    // Records the session has already taken off the socket wake no wait.
    if (buffered(c))
      asio::post(io_, [this, c] {
        if (c == client_) readSome(c);
      });
    else
      waitReadable();
  }

  // Whether the TLS session holds received bytes not yet read.
  bool buffered(mosquitto* c) const {
    if (tls_.empty()) return false;
    auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(c));
    return ssl && SSL_pending(ssl) > 0;
  }

  // On a publishing thread: while the loop lends the wire, what is queued leaves in one
  // send from here, and its completions run here. False when the loop must write it.
  bool writeHere() {
    if (onLoopThread) return false;
    std::unique_lock wire(wireMu_, std::try_to_lock);
    if (!wire.owns_lock() || !wireIdle_) return false;
    framedBatch batch;
    {
      std::lock_guard lk(queueMu_);
      if (stopped_) return false;
      batch.bytes.swap(spare_);
      std::swap(batch, framed_);
      drainPosted_ = false;
    }
    ssize_t n;
    do {
      n = ::send(wireFd_, batch.bytes.data(), batch.bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    const auto sent = static_cast<size_t>(std::max<ssize_t>(n, 0));
    std::vector<Done> done;
    size_t i = 0;
    for (; i < batch.ends.size() && batch.ends[i].first <= sent; ++i) done.push_back(std::move(batch.ends[i].second));
    const bool all = sent == batch.bytes.size();
    if (!all) {
      // The rest, maybe a packet begun, is what the loop writes next; a failed send is
      // found again there and ends the connection.
      wireIdle_ = false;
      wireLeft_.bytes.assign(batch.bytes, sent);
      for (; i < batch.ends.size(); ++i)
        wireLeft_.ends.emplace_back(batch.ends[i].first - sent, std::move(batch.ends[i].second));
      asio::post(io_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->flush();
      });
    }
    wire.unlock();
    if (all) {
      batch.bytes.clear();
      std::lock_guard lk(queueMu_);
      if (batch.bytes.capacity() <= kSpareBytes && spare_.capacity() < batch.bytes.capacity())
        spare_.swap(batch.bytes);
    }
    for (auto& d : done) d({});
    return true;
  }

  // The loop is about to write: the wire is its own again, and what a publishing thread
  // left unwritten goes first. True when that was the rest of a packet begun.
  bool takeWire() {
    std::lock_guard lk(wireMu_);
    wireIdle_ = false;
    if (wireLeft_.bytes.empty()) return false;
    framedBatch left = std::move(wireLeft_);
    wireLeft_ = {};
    // out_ was written to its end when the wire was lent; drains since only appended.
    const size_t shift = left.bytes.size();
    out_.bytes.insert(sent_, left.bytes);
    for (size_t i = settled_; i < out_.ends.size(); ++i) out_.ends[i].first += shift;
    std::vector<std::pair<size_t, Done>> ends;
    ends.reserve(left.ends.size());
    for (auto& [end, d] : left.ends) ends.emplace_back(sent_ + end, std::move(d));
    out_.ends.insert(out_.ends.begin() + static_cast<ptrdiff_t>(settled_), std::make_move_iterator(ends.begin()),
                     std::make_move_iterator(ends.end()));
    return true;
  }

  // The loop has nothing left to write: publishing threads may write QoS 0 packets
  // themselves (not through TLS, whose session the loop reads from).
  void lendWire() {
    if (!client_ || !connected_ || !tls_.empty() || qos_ != 0 || writing_ || clientMidPacket_ || handshaking_ ||
        sent_ != out_.bytes.size())
      return;
    std::lock_guard lk(wireMu_);
    wireFd_ = mosquitto_socket(client_);
    wireIdle_ = true;
  }

  // Takes everything queued and writes it.
  void drain() {
    takeWire();  // first: a publishing thread must not write past what this takes
    std::vector<outgoing> batch;
    framedBatch framed;
    {
      std::lock_guard lk(queueMu_);
      batch.swap(queue_);
      framed.bytes.swap(spare_);  // the buffer the last batch went out in, for its capacity
      std::swap(framed, framed_);
      drainPosted_ = false;
    }
    if (!client_ || !connected_) {
      failFramed(framed, closed_ ? errClosed() : errNotConnected());
    } else {
      const size_t base = out_.bytes.size();
      if (base == 0) {
        std::swap(out_, framed);
      } else {
        out_.bytes += framed.bytes;
        for (auto& [end, done] : framed.ends) out_.ends.emplace_back(base + end, std::move(done));
      }
    }
    for (auto& o : batch) {
      if (!client_ || !connected_) {
        o.done(closed_ ? errClosed() : errNotConnected());
        continue;
      }
      int mid = 0;
      int rc = mosquitto_publish(client_, &mid, o.topic.c_str(), static_cast<int>(o.payload.size()), o.payload.data(),
                                 qos_, false);
      if (rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_MALFORMED_UTF8 || rc == MOSQ_ERR_PAYLOAD_SIZE)
        o.done(refused(rc == MOSQ_ERR_PAYLOAD_SIZE ? "size" : "topic", rc));
      else if (rc != MOSQ_ERR_SUCCESS)
        o.done(core::Error::New(core::Sprintf("MQTT publish failed: %s", mosquitto_strerror(rc))));
      else
        pending_.emplace(mid, std::move(o.done));
    }
    flush();
  }

  // Writes what is waiting: a packet the client began, then ours, then the client's new
  // ones. Each stops, and waits for the socket, when the socket is full.
  void flush() {
    if (!client_ || writing_ || handshaking_) return;
    takeWire();
    mosquitto* c = client_;
    if (clientMidPacket_ && !writeClient(c)) return;
    if (!writeOurs(c)) return;
    if (mosquitto_want_write(c) && !writeClient(c)) return;
    lendWire();
  }

  // The client's packets, corked so that several leave in full segments. False when it
  // could not write them all.
  bool writeClient(mosquitto* c) {
    const int fd = mosquitto_socket(c);
    cork(fd, true);
    int rc = mosquitto_loop_write(c, 1);
    if (c == client_) cork(fd, false);
    if (rc != MOSQ_ERR_SUCCESS) {
      lost(whyOf(rc));
      return false;
    }
    if (c != client_) return false;
    clientMidPacket_ = mosquitto_want_write(c);
    if (clientMidPacket_) waitWritable(c);
    return !clientMidPacket_;
  }

  // Our framed packets in one system call; each is done once written. False when the socket
  // took only part of them, or the connection is gone.
  bool writeOurs(mosquitto* c) {
    if (out_.bytes.size() == sent_) return true;
    bool waitRead = false;
    if (!tls_.empty()) {
      if (!writeSession(c, waitRead)) return false;
    } else {
      ssize_t n;
      do {
        n = ::send(mosquitto_socket(c), out_.bytes.data() + sent_, out_.bytes.size() - sent_, MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        lost(std::strerror(errno));
        return false;
      }
      sent_ += static_cast<size_t>(std::max<ssize_t>(n, 0));
    }
    std::vector<Done> done;
    for (; settled_ < out_.ends.size() && out_.ends[settled_].first <= sent_; ++settled_)
      done.push_back(std::move(out_.ends[settled_].second));
    const bool all = sent_ == out_.bytes.size();
    if (all) recycleOut();
    for (auto& d : done) d({});
    if (all || c != client_) return all;
    // A session that must read first goes on after the next read, which flushes.
    if (!waitRead) waitWritable(c);
    return false;
  }

  // Our packets through the TLS session, a record at a time (partial writes are on), until
  // it would block. A write that would block is given again with the same bytes, maybe at a
  // new address and longer: the context accepts both. False once the connection is lost.
  bool writeSession(mosquitto* c, bool& waitRead) {
    auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(c));
    if (!ssl) {
      lost("no TLS session");
      return false;
    }
    while (sent_ < out_.bytes.size()) {
      const size_t left = std::min<size_t>(out_.bytes.size() - sent_, INT_MAX);
      ERR_clear_error();
      int n = SSL_write(ssl, out_.bytes.data() + sent_, static_cast<int>(left));
      if (n > 0) {
        sent_ += static_cast<size_t>(n);
        continue;
      }
      int e = SSL_get_error(ssl, n);
      if (e == SSL_ERROR_WANT_WRITE) break;
      if (e == SSL_ERROR_WANT_READ) {
        waitRead = true;
        break;
      }
      lost(e == SSL_ERROR_SYSCALL && errno ? std::strerror(errno) : "TLS write failed");
      return false;
    }
    return true;
  }

  // The written buffer goes back to the queue for its capacity, unless a burst made it large.
  void recycleOut() {
    std::string bytes = std::move(out_.bytes);
    out_ = {};
    sent_ = 0;
    settled_ = 0;
    bytes.clear();
    std::lock_guard lk(queueMu_);
    if (bytes.capacity() <= kSpareBytes && spare_.capacity() < bytes.capacity()) spare_.swap(bytes);
  }

  void waitWritable(mosquitto* c) {
    writing_ = true;
    sock_.async_wait(asio::posix::stream_descriptor::wait_write, [this, c](auto ec) {
      if (c != client_) return;
      writing_ = false;
      if (!ec) flush();
    });
  }

  static void failFramed(framedBatch& batch, const core::Error& err) {
    auto ends = std::move(batch.ends);
    batch = {};
    for (auto& [end, done] : ends) done(err);
  }

  static void cork(int fd, bool on) {
    int v = on ? 1 : 0;
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
  }

  // Keep-alive pings and their timeout, once a second.
  void tickSoon() {
    tick_.expires_after(std::chrono::seconds(1));
    tick_.async_wait([this, c = client_](auto ec) {
      if (ec || c != client_) return;
      if (int rc = mosquitto_loop_misc(c); rc != MOSQ_ERR_SUCCESS) return lost("keep-alive timeout");
      flush();
      tickSoon();
    });
  }

  void settle(int mid, core::Error err) {
    auto it = pending_.find(mid);
    if (it == pending_.end()) return;
    Done done = std::move(it->second);
    pending_.erase(it);
    done(std::move(err));
  }

  void answer(int mid, core::Error err) {
    auto it = waiters_.find(mid);
    if (it == waiters_.end()) return;
    it->second.set_value(std::move(err));
    waiters_.erase(it);
  }

  void deliver(const mosquitto_message* m) {
    auto msg = std::make_shared<const std::pair<std::string, std::string>>(
        m->topic, std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)));
    const std::string& topic = msg->first;
    std::vector<std::shared_ptr<const route>> matched;
    {
      std::shared_lock lk(routesMu_);
      for (const auto& r : routes_)
        if (MatchFilter(r->filter, topic)) matched.push_back(r);
    }
    for (auto& r : matched) {
      bool queued =
          handlers_->Post([r, msg] { r->handler(msg->first, SplitN(msg->first, "/", r->splitN), msg->second); });
      if (!queued && dropped_.fetch_add(1) % 1000 == 0)
        logger::Default().Errorf("MQTT 消息处理队列已满,丢弃消息,topic:%s", topic);
    }
  }

  // The connection ended: everything in flight fails now, and the loop dials again.
  void lost(const std::string& why) {
    if (!client_) return;
    if (!connected_) return dialFailed(why);  // refused or dropped before the broker's answer
    const bool was = connected_.exchange(false);
    dropClient();
    failAll(closed_ ? errClosed() : errLost(why));
    if (was) postEvent(false, why, false);
    if (!closed_) redialAfter(redial_.Failed());
  }

  // The node refused the dial, or dropped it before the broker's answer: the next node is
  // dialled, at once unless every node has failed this round. The first dial gives up
  // once each node has refused it, with every node's reason.
  void dialFailed(std::string why) {
    tls::Client* t = tls();
    if (t && (handshaking_ || t->Found())) why = t->Describe(why);
    handshaking_ = false;
    dropClient();
    failAll(core::Error::New("MQTT connect: " + why));
    if (answered_) {
      if (!closed_) redialAfter(redial_.Failed());
      return;
    }
    firstErrors_ += (firstErrors_.empty() ? "" : "; ") + urlOf(redial_.Node(), !tls_.empty()) + ": " + why;
    if (redial_.Failed() == std::chrono::milliseconds::zero()) return redialAfter({});
    answered_ = true;
    firstResult_.set_value(core::Error::New("MQTT connect to " + firstErrors_));
  }

  void redialAfter(std::chrono::milliseconds wait) {
    retry_.expires_after(wait);
    retry_.async_wait([this](auto ec) {
      if (!ec) dial();
    });
  }

  // --- fail-over -------------------------------------------------------------------------

  // One line per move to another node: to a fall-back, and back to the primary.
  void noteNode() {
    const size_t now = redial_.Index();
    const size_t before = std::exchange(lastNode_, now);
    if (redial_.Size() < 2 || now == before) return;
    const bool useTls = !tls_.empty();
    if (!redial_.OnPrimary()) {
      logger::Default().Warnf("MQTT 主服务器 %s 不可用,已切换到备用服务器 %s", urlOf(redial_.Primary(), useTls),
                              urlOf(redial_.Node(), useTls));
      probeLater();
    } else if (before != kNoNode) {
      logger::Default().Infof("MQTT 主服务器 %s 已恢复,已切回主服务器", urlOf(redial_.Node(), useTls));
    }
  }

  // While on a fall-back, every recheck: a TCP connect to the primary tells whether it is
  // back; then the connection moves to it.
  void probeLater() {
    probeTimer_.expires_after(redial_.Recheck());
    probeTimer_.async_wait([this, c = client_](auto ec) {
      if (ec || c != client_ || !connected_ || redial_.OnPrimary()) return;
      redial_.Probed();
      const HostPort& primary = redial_.Primary();
      probeResolver_.async_resolve(primary.host, std::to_string(primary.port), [this, c](auto ec, auto results) {
        if (c != client_) return;
        if (ec || results.empty()) return probeLater();
        probeTimer_.expires_after(connectTimeout_);
        probeTimer_.async_wait([this, c](auto ec) {
          if (!ec && c == client_) probeSock_.close();  // no answer in time: the connect fails
        });
        probeSock_.async_connect(*results.begin(), [this, c](auto ec) {
          probeTimer_.cancel();
          probeSock_.close();
          if (c != client_ || !connected_) return;
          if (ec) return probeLater();
          moveToPrimary();
        });
      });
    });
  }

  // Leaves the fall-back for the primary as after a loss: what is in flight fails and the
  // caller sends it again on the new connection. A DISCONNECT goes first unless a packet
  // is half written.
  void moveToPrimary() {
    mosquitto* c = client_;
    // A DISCONNECT after a packet begun would end up inside it.
    const bool begun = takeWire();
    const bool clean = !begun && !writing_ && !clientMidPacket_ && sent_ == 0;
    connected_ = false;
    dropClient();  // the client's callbacks below find no client of ours
    if (clean && mosquitto_disconnect(c) == MOSQ_ERR_SUCCESS) mosquitto_loop_write(c, 1);
    failAll(errLost("moving to the primary"));
    postEvent(false, "切回主服务器 " + urlOf(redial_.Primary(), !tls_.empty()), false, true);
    redial_.MoveToPrimary();
    dial();
  }

  // Lets go of the client. It may be on the stack (a callback of its own), so it is
  // destroyed by a later job; its socket closes with it.
  void dropClient() {
    if (!client_) return;
    takeWire();  // no publishing thread writes to the socket once it is ours to close
    mosquitto* c = client_;
    client_ = nullptr;
    writing_ = false;
    clientMidPacket_ = false;
    if (sock_.is_open()) sock_.release();  // cancels our waits; the client owns the socket
    tick_.cancel();
    dialDeadline_.cancel();
    probeTimer_.cancel();
    probeResolver_.cancel();
    probeSock_.close();
    asio::post(io_, [c] { mosquitto_destroy(c); });
  }

  void failAll(const core::Error& err) {
    out_.ends.erase(out_.ends.begin(), out_.ends.begin() + static_cast<ptrdiff_t>(settled_));
    sent_ = 0;
    settled_ = 0;
    failFramed(out_, err);  // a packet that went out in part fails with the rest
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [mid, done] : pending) done(err);
    for (auto& [mid, waiter] : waiters_) waiter.set_value(err);
    waiters_.clear();
  }

  // Runs a subscribe or unsubscribe on the loop and waits for the broker's answer.
  core::Error request(std::function<int(mosquitto*, int*)> call) {
    if (onLoopThread) return core::Error::New("MQTT request: waiting inside a publish callback");
    auto answer = std::make_shared<std::promise<core::Error>>();
    auto outcome = answer->get_future();
    asio::post(io_, [this, call = std::move(call), answer] {
      if (!client_ || !connected_) return answer->set_value(closed_ ? errClosed() : errNotConnected());
      int mid = 0;
      int rc = call(client_, &mid);
      if (rc != MOSQ_ERR_SUCCESS) return answer->set_value(core::Error::New(mosquitto_strerror(rc)));
      waiters_.emplace(mid, std::move(*answer));
      flush();
    });
    if (outcome.wait_for(kCompletionLimit) != std::future_status::ready)
      return core::Error::New("MQTT operation not completed within 60s");
    return outcome.get();
  }

  // Says goodbye to the broker, fails what is left and stops the loop. From the loop's own
  // thread (a publish callback, maybe inside the client) the loop finishes after it returns.
  void shutdown() {
    auto stop = [this] {
      if (client_ && connected_.exchange(false)) {
        mosquitto_disconnect(client_);
        flush();
      }
      dropClient();
      failAll(errClosed());
      resolver_.cancel();
      retry_.cancel();
      tick_.cancel();
      dialDeadline_.cancel();
      work_.reset();
      std::vector<outgoing> rest;
      framedBatch framed;
      {
        std::lock_guard lk(queueMu_);
        stopped_ = true;
        rest.swap(queue_);
        std::swap(framed, framed_);
      }
      for (auto& o : rest) o.done(errClosed());
      failFramed(framed, errClosed());
    };
    connected_ = false;
    asio::post(io_, stop);
    if (onLoopThread) return;
    if (thread_.joinable()) thread_.join();
  }

  // --- connection events ---------------------------------------------------------------

  // The first connection's outcome is given once its event has been heard, so a callback
  // registered after the queue is handed out first hears of the next event.
  // A planned loss (the move back to the primary) is no error.
  void postEvent(bool connected, std::string cause, bool first, bool planned = false) {
    events_->Post([this, connected, first, planned, cause = std::move(cause)] {
      if (connected)
        logger::Default().Infof("MQTT 已连接");
      else if (planned)
        logger::Default().Infof("MQTT 连接关闭: %s", cause);
      else
        logger::Default().Errorf("MQTT Lost错误: %s", cause);
      std::unique_lock lk(lock_);
      for (const auto& cb : callbacks_) {
        core::Error err = connected ? cb->Connect(*this) : cb->Lost(*this);
        if (err) logger::Fatalf(connected ? "connect callback err, %s" : "lost callback err, %s", err);
      }
      if (first) firstResult_.set_value({});
    });
  }

  const MQTTConfig cfg_;
  const int qos_;
  // With TLS, one context per node (its host name checked and sent); each is shared by
  // every connection to its node.
  const std::vector<std::unique_ptr<tls::Client>> tls_;
  Redial redial_;  // the loop's thread only
  const bool v5_;
  const int keepAlive_;
  const std::chrono::seconds connectTimeout_;

  asio::io_context io_{1};  // run by one thread
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::ip::tcp::resolver resolver_;
  asio::posix::stream_descriptor sock_;
  asio::steady_timer tick_, retry_, dialDeadline_;
  asio::ip::tcp::resolver probeResolver_;
  asio::ip::tcp::socket probeSock_;
  asio::steady_timer probeTimer_;
  std::thread thread_;

  // The loop's thread only.
  mosquitto* client_ = nullptr;
  bool writing_ = false;          // waiting for the socket to take more
  bool handshaking_ = false;      // TLS: the handshake is under way, nothing is written
  bool clientMidPacket_ = false;  // the client's last write stopped, maybe inside a packet
  framedBatch out_;               // QoS 0 packets being written; ends are offsets in it
  size_t sent_ = 0;               // bytes of out_ written
  size_t settled_ = 0;            // packets of out_ written and done
  static constexpr size_t kNoNode = SIZE_MAX;
  size_t lastNode_ = kNoNode;                                   // the node of the last connection
  std::string firstErrors_;                                     // each node's reason the first dial failed
  std::unordered_map<int, Done> pending_;                       // publishes by packet id
  std::unordered_map<int, std::promise<core::Error>> waiters_;  // subscribes and unsubscribes

  std::atomic<bool> connected_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> answered_{false};  // the first dial's outcome is known
  std::promise<core::Error> firstResult_;

  // The socket's write side, lent by the loop while it has nothing to write (plain TCP,
  // QoS 0), so that a point leaves from the thread that made it without waking the loop.
  // Taken before queueMu_, never while holding it.
  std::mutex wireMu_;     // guards wireIdle_, wireFd_ and wireLeft_
  bool wireIdle_ = false;  // publishing threads may write to wireFd_
  int wireFd_ = -1;
  framedBatch wireLeft_;  // what a publishing thread could not write; ends are offsets in it

  std::mutex queueMu_;           // guards queue_, framed_, spare_, drainPosted_ and stopped_
  std::vector<outgoing> queue_;  // QoS 1
  framedBatch framed_;           // QoS 0
  std::string spare_;
  bool drainPosted_ = false;
  bool stopped_ = false;  // the loop takes no more publishes

  std::shared_mutex routesMu_;  // guards routes_
  std::vector<std::shared_ptr<const route>> routes_;

  std::shared_mutex lock_;  // guards callbacks_; held while they run
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;

  std::unique_ptr<TaskPool> handlers_;
  std::unique_ptr<TaskPool> events_;
  std::atomic<uint64_t> dropped_{0};
};

core::Result<std::vector<HostPort>> MQTTHosts(const MQTTConfig& cfg) {
  auto hosts = ParseHosts(cfg.Hosts, cfg.Host, cfg.Port);
  if (!hosts) return core::Errorf("mq.mqtt.hosts: %v", hosts.Err());
  return hosts;
}

core::Result<Queue> NewMQTTClient(const MQTTConfig& cfg) {
  if (cfg.QoS < 0 || cfg.QoS > 1) return core::Error::New(core::Sprintf("mq.mqtt.qos: %d is not 0 or 1", cfg.QoS));
  auto hosts = MQTTHosts(cfg);
  if (!hosts) return hosts.Err();
  std::vector<std::unique_ptr<tls::Client>> tls;
  if (cfg.Tls.On()) {
    for (const auto& node : *hosts) {
      auto made = tls::Client::New(cfg.Tls, "mq.mqtt.tls", node.host);
      if (!made) return made.Err();
      // Our batches are written a record at a time, and given again from a grown buffer.
      SSL_CTX_set_mode((*made)->Native(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
      tls.push_back(std::move(*made));
    }
    if (cfg.Tls.InsecureSkipVerify)
      logger::Default().Warnf("mq.mqtt.tls.insecureSkipVerify: 不校验 MQTT 服务器 %s 的证书和主机名", cfg.DNS());
  }
  using std::chrono::milliseconds;
  const milliseconds recheck =
      cfg.PrimaryRecheck > std::chrono::nanoseconds::zero()
          ? std::max(milliseconds(1), std::chrono::duration_cast<milliseconds>(cfg.PrimaryRecheck))
          : kPrimaryRecheck;
  auto q = std::make_shared<mqtt>(cfg, static_cast<int>(cfg.QoS), std::move(*hosts), recheck, std::move(tls));
  if (core::Error err = q->connect()) return err;
  return Queue{q, [q] { q->close(); }};
}

}  // namespace mq
