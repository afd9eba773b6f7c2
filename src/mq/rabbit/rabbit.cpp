// The AMQP 0-9-1 adapter over rabbitmq-c.
//
// A rabbitmq-c connection is not thread-safe, so one owner thread does all its I/O: it
// runs the callers' requests (publishes in batches, subscription set-up, cancels), reads
// deliveries, confirms and control frames, and keeps the heartbeat. Callers queue a
// request and wait for its outcome. Deliveries go to one thread per subscription, in order.
//
// Publishes share one channel in confirm mode. The owner thread writes all queued
// publishes at once and keeps each by its delivery tag until the broker confirms it, so
// any number are in flight together. A publish succeeds only once the broker acked it; a
// nack, a closed channel (the broker drops everything after the publish it refused) or the
// end of the connection fails every publish still waiting.
//
// A lost connection (socket error, the broker's connection.close, missed heartbeats) fails
// everything in flight at once and is reported to the callbacks; the owner thread then
// dials again with a short, growing, jittered wait, sets the publish channel, the
// configured exchange and every subscription up as at the start, and reports the
// connection. Requests made meanwhile fail at once.
#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "core/format.h"
#include "core/thread_name.h"
#include "logger/logger.h"
#include "mq/hosts.h"
#include "mq/mq.h"
#include "mq/pool.h"
#include "tls/tls.h"

namespace mq {
namespace {

constexpr amqp_channel_t kPublishChannel = 1;
constexpr int kHeartbeatSeconds = 10;
constexpr int kFrameMax = 131072;
constexpr int kDialSeconds = 30;
constexpr int kRpcSeconds = 30;
constexpr uint16_t kNotFound = 404;
constexpr uint16_t kPreconditionFailed = 406;
// Attempts at setting up a subscription whose queue vanished during the set-up.
constexpr int kSubscribeAttempts = 5;
// How long a publish waits for its confirm when its context has no deadline.
constexpr auto kConfirmLimit = std::chrono::seconds(60);
// At close, how long publishes already sent may still be confirmed before the connection goes.
constexpr auto kCloseGrace = std::chrono::seconds(5);
// Deliveries waiting for a subscription's handler; beyond this they are dropped with an
// error log (auto-acknowledged deliveries cannot be pushed back to the broker).
constexpr size_t kDeliveryQueue = 65536;

std::string text(amqp_bytes_t b) { return b.len ? std::string(static_cast<const char*>(b.bytes), b.len) : ""; }
amqp_bytes_t bytesOf(std::string_view s) { return {s.size(), const_cast<char*>(s.data())}; }

core::Error statusError(int status) { return core::Error::New(amqp_error_string2(status)); }

core::Error closeError(uint16_t code, amqp_bytes_t reason) {
  return core::Errorf("Exception (%d) Reason: %q", code, text(reason));
}

// The error of an RPC reply, and whether the server closed the channel or connection with it.
struct replyInfo {
  core::Error err;
  bool channelClosed = false;
  bool connectionClosed = false;
  uint16_t code = 0;  // the broker's reply code when it closed the channel
};

replyInfo describe(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL: return {};
    case AMQP_RESPONSE_NONE: return {core::Error::New("missing reply from the broker")};
    case AMQP_RESPONSE_LIBRARY_EXCEPTION: return {statusError(r.library_error), false, true};
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return {closeError(m->reply_code, m->reply_text), true, false, m->reply_code};
      }
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return {closeError(m->reply_code, m->reply_text), false, true};
      }
      return {core::Error::New("unexpected method from the broker")};
  }
  return {core::Error::New("unknown reply from the broker")};
}

// Reads the exchange or queue a request names: the context's text value, else the
// configured default. A value of another type, or nothing at all, is missing.
core::Result<std::string> contextName(const core::Context& ctx, const core::ContextKey<std::string>& key,
                                      const std::string& fallback, const char* missing) {
  if (const std::any* v = ctx.Find(&key)) {
    if (const auto* s = std::any_cast<std::string>(v)) return *s;
    return core::Error::New(missing);
  }
  if (!fallback.empty()) return fallback;
  return core::Error::New(missing);
}

struct delivery {
  std::string routingKey;
  std::string body;
};

// One consumer: its channel's deliveries, handed to its own thread in order. It outlives
// a lost connection: the next connection sets it up again and its thread goes on.
// Thread-safety: the queue is guarded by mu; the other fields belong to the owner thread.
struct subscription {
  std::string tag;
  std::string queueName, exchangeName;  // as the caller named them, for every set-up
  int splitN = 0;
  Handler handler;
  bool cancelling = false;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<delivery> queue;
  bool ended = false;
  uint64_t dropped = 0;

  void push(delivery d) {
    {
      std::lock_guard lk(mu);
      if (queue.size() >= kDeliveryQueue) {
        if (dropped++ % 1000 == 0)
          logger::Default().Errorf("rabbitmq 消息处理队列已满,丢弃消息,routingKey:%s", d.routingKey);
        return;
      }
      queue.push_back(std::move(d));
    }
    cv.notify_one();
  }
  void end() {
    {
      std::lock_guard lk(mu);
      ended = true;
    }
    cv.notify_one();
  }
  void run() {
    std::unique_lock lk(mu);
    while (true) {
      cv.wait(lk, [&] { return ended || !queue.empty(); });
      if (queue.empty()) return;
      delivery d = std::move(queue.front());
      queue.pop_front();
      lk.unlock();
      handler(d.routingKey, SplitN(d.routingKey, ".", splitN), d.body);
      lk.lock();
    }
  }
};

// A caller waiting for the owner thread. Shared with the request, so that a publish whose
// caller stopped waiting can still be settled.
struct waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  core::Error err;

  void finish(core::Error e) {
    {
      std::lock_guard lk(mu);
      err = std::move(e);
      done = true;
    }
    cv.notify_one();
  }
  // The outcome; nothing when the deadline came first.
  std::optional<core::Error> wait(std::optional<core::Clock::time_point> deadline) {
    std::unique_lock lk(mu);
    if (!deadline) {
      cv.wait(lk, [&] { return done; });
    } else if (!cv.wait_until(lk, *deadline, [&] { return done; })) {
      return std::nullopt;
    }
    return err;
  }
};

// Where a request's outcome goes: a waiting caller or a callback. Reports once.
struct outcome {
  std::shared_ptr<waiter> w;
  Done done;

  void operator()(core::Error err) {
    if (auto x = std::move(w)) return x->finish(std::move(err));
    Done d;
    d.swap(done);
    if (d) d(std::move(err));
  }
};

struct request {
  std::function<core::Error()> call;  // set-up or cancel; a publish when empty
  std::string exchange, routingKey, body;
  outcome done;
};

// A publish written to the channel, waiting for the broker's confirm.
struct unconfirmed {
  uint64_t tag;
  outcome done;
  bool settled = false;  // confirmed out of order; dropped once it reaches the front
};

// The subscription threads still running. The threads share it, so that one that ends
// after the adapter is gone (its own handler closed the adapter) touches nothing else.
struct threadGroup {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  static inline thread_local const threadGroup* current = nullptr;  // the group of this thread

  // Waits until every thread of the group but the caller's own has ended.
  void waitOthers() {
    std::unique_lock lk(mu);
    const int self = current == this ? 1 : 0;
    cv.wait(lk, [&] { return running <= self; });
  }
};

// The adapter whose owner thread this is.
thread_local const void* ownerThreadOf = nullptr;

core::Error notConfirmed(core::Error why) { return core::Errorf("rabbitmq publish not confirmed: %w", why); }
core::Error notConnected(const core::Error& why) { return core::Errorf("rabbitmq not connected: %w", why); }
core::Error errClosed() { return core::Error::New("connection closed"); }

}  // namespace

// Thread-safety: the MQ operations may be called from any thread at once. conn_ and the
// channel, confirm and subscription state are used only by the owner thread (and by
// connect before it starts); requests_, connected_/lostErr_ writes and the close request
// are guarded by mu_; callbacks_ by callbacksMu_ (held while they run). Publish callbacks
// run on the owner thread: there, operations that wait for the owner thread fail at once,
// and a close is finished once the callback returns. Connection events run on events_, so
// that a callback never holds up the owner thread.
class rabbit final : public MQ {
 public:
  rabbit() = default;
  ~rabbit() override {
    shutdown(false);
    events_.reset();  // events already posted still run; they use this adapter
    if (wake_ >= 0) ::close(wake_);
  }

  core::Error connect(const RabbitMQConfig& cfg) {
    cfg_ = cfg;
    auto nodes = ParseHosts(cfg.Hosts, cfg.Host, cfg.Port);
    if (!nodes) return nodes.Err();
    hosts_.emplace(std::move(*nodes));
    if (core::Error err = dialFirst()) return err;
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) return core::Error::New("cannot create an eventfd");
    connected_ = true;
    owner_ = std::thread([this] {
      core::NameThisThread("wsd-rabbit");
      run();
    });
    return {};
  }

  // The closer: lets the broker confirm what was sent, closes the connection (or ends the
  // dialling), ends the subscriptions, stops the owner thread. From a handler, it waits for
  // every subscription thread but the handler's own; from a publish callback, the owner
  // thread finishes it.
  void close() { shutdown(true); }

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::lock_guard lk(callbacksMu_);
    callbacks_.push_back(std::move(cb));
  }

  // Waits for the broker's confirm until the context's deadline (or kConfirmLimit).
  core::Error Publish(const core::Context& ctx, const Topic& parts, std::string_view payload) override {
    if (ownerThreadOf == this) return errOwnerThread();
    auto w = std::make_shared<waiter>();
    request r;
    if (core::Error err = makePublish(ctx, parts, payload, r)) return err;
    r.done.w = w;
    if (core::Error err = enqueue(r)) return err;
    auto got = w->wait(ctx.Deadline().value_or(core::Clock::now() + kConfirmLimit));
    if (!got) return notConfirmed(core::ErrDeadlineExceeded());
    return *got;
  }

  // done runs on the owner thread once the broker confirmed or refused the publish.
  void PublishAsync(const core::Context& ctx, const Topic& parts, std::string_view payload, Done done) override {
    request r;
    if (core::Error err = makePublish(ctx, parts, payload, r)) return done(err);
    r.done.done = std::move(done);
    if (core::Error err = enqueue(r)) r.done(err);
  }

  core::Error Consume(const core::Context& ctx, const Topic& parts, int splitN, Handler handler) override {
    auto queue = contextName(ctx, QueueKey, cfg_.Queue, "context queue not found");
    if (!queue.Ok()) return queue.Err();
    auto exchange = contextName(ctx, ExchangeKey, cfg_.Exchange, "context exchange not found");
    if (!exchange.Ok()) return exchange.Err();
    auto sub = std::make_shared<subscription>();
    sub->tag = Join(parts, ".");
    sub->queueName = std::move(*queue);
    sub->exchangeName = std::move(*exchange);
    sub->splitN = splitN;
    sub->handler = std::move(handler);
    return control([&] {
      core::Error err = subscribe(sub);
      if (!err) startDelivering(sub);
      return err;
    });
  }

  core::Error UnSubscription(const core::Context&, const Topic& parts) override {
    std::string tag = Join(parts, ".");
    return control([&] { return cancel(tag); });
  }

 private:
  // ---- callers' side ----

  static core::Error errOwnerThread() {
    return core::Error::New("rabbitmq: a publish callback cannot wait for its own connection");
  }

  core::Error makePublish(const core::Context& ctx, const Topic& parts, std::string_view payload, request& r) {
    auto exchange = contextName(ctx, ExchangeKey, cfg_.Exchange, "context exchange not found");
    if (!exchange.Ok()) return exchange.Err();
    r.exchange = std::move(*exchange);
    r.routingKey = Join(parts, ".");
    // A short string on the wire: a longer key would cost the connection.
    if (r.routingKey.size() > 255)
      return Refused("topic", core::Sprintf("rabbitmq: routing key of %d bytes, over 255", r.routingKey.size()));
    r.body.assign(payload);
    return {};
  }

  // Runs call on the owner thread and waits for it; call may use the caller's locals.
  core::Error control(std::function<core::Error()> call) {
    if (ownerThreadOf == this) return errOwnerThread();
    auto w = std::make_shared<waiter>();
    request r;
    r.call = std::move(call);
    r.done.w = w;
    if (core::Error err = enqueue(r)) return err;
    return *w->wait(std::nullopt);  // the owner thread settles every request it took
  }

  // Hands r to the owner thread; on failure r is left to the caller. Without a connection
  // it fails at once rather than wait for the next one.
  core::Error enqueue(request& r) {
    bool first;
    {
      std::lock_guard lk(mu_);
      if (closeRequested_) return errClosed();
      if (!connected_) return notConnected(lostErr_);
      first = requests_.empty();
      requests_.push_back(std::move(r));
    }
    if (first) wake();
    return {};
  }

  void wake() {
    if (wake_ < 0) return;
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_, &one, sizeof one);
  }

  void shutdown(bool report) {
    const bool first = !closing_.exchange(true);
    if (first) {
      {
        std::lock_guard lk(mu_);
        closeRequested_ = true;
        reportClose_ = report;
        closeBy_ = core::Clock::now() + kCloseGrace;
      }
      wake();
    }
    // A publish callback closing the queue: the owner thread closes the connection once
    // the callback returns, and the destructor joins it.
    if (ownerThreadOf == this) return;
    // A handler closing the queue while another close is at work: that one waits for this
    // thread to end, so this one must not wait in turn.
    if (!first && threadGroup::current == group_.get()) return;
    std::lock_guard once(shutdownMu_);
    if (owner_.joinable()) owner_.join();
    dropConnection();
    // Handlers may still be draining their queues; none outlives the close, except the one
    // whose handler is closing the queue.
    group_->waitOthers();
  }

  bool closeRequested() {
    std::lock_guard lk(mu_);
    return closeRequested_;
  }

  // ---- connection events ----

  // Tells the callbacks on events_; an error from one ends the process, as in every adapter.
  void postEvent(bool connected) {
    events_->Post([this, connected] {
      std::lock_guard lk(callbacksMu_);
      for (const auto& cb : callbacks_) {
        core::Error err = connected ? cb->Connect(*this) : cb->Lost(*this);
        if (err) logger::Fatalf(connected ? "connect callback err, %s" : "lost callback err, %s", err);
      }
    });
  }

  // ---- owner thread ----

  // Serves each connection until it is lost, then dials the next; ends with a close.
  void run() {
    ownerThreadOf = this;
    while (serve() && !closeRequested()) {
      suspend();
      postEvent(false);
      if (!redial()) break;
      postEvent(true);
    }
    finish();
  }

  // Runs requests and reads the broker until the connection is lost (true) or a close
  // is due (false).
  bool serve() {
    pollfd fds[2] = {{amqp_get_sockfd(conn_), POLLIN, 0}, {wake_, POLLIN, 0}};
    while (true) {
      uint64_t count;
      [[maybe_unused]] auto n = read(wake_, &count, sizeof count);
      runRequests();
      if (!alive_ || !drainInbound()) return true;
      amqp_maybe_release_buffers(conn_);
      int waitMs = 1000;  // wake at least every second to keep the heartbeat going
      {
        std::lock_guard lk(mu_);
        if (!requests_.empty()) continue;
        if (closeRequested_) {
          auto left = std::chrono::ceil<std::chrono::milliseconds>(closeBy_ - core::Clock::now()).count();
          if (unconfirmed_.empty() || left <= 0) return false;
          waitMs = static_cast<int>(std::min<int64_t>(waitMs, left));
        }
      }
      poll(fds, 2, waitMs);
    }
  }

  // After a loss: the requests queued before it was known fail with its reason, and the
  // subscriptions wait for the next connection (those being cancelled just end).
  void suspend() {
    std::deque<request> left;
    {
      std::lock_guard lk(mu_);
      left.swap(requests_);
    }
    for (auto& r : left) r.done(lostErr_);
    suspendSubscriptions();
    dropConnection();
  }

  void suspendSubscriptions() {
    std::vector<std::shared_ptr<subscription>> kept;
    for (auto& [ch, sub] : subs_) {
      if (sub->cancelling)
        sub->end();
      else
        kept.push_back(sub);
    }
    subs_.clear();
    renew_.insert(renew_.begin(), kept.begin(), kept.end());
  }

  // At the start: the first node of the list that answers; the error names every node
  // that did not.
  core::Error dialFirst() {
    std::string why;
    for (size_t i = 0; i < hosts_->Size(); ++i) {
      core::Error err = dial();
      if (!err) {
        hosts_->Connected();
        return {};
      }
      if (hosts_->Size() == 1) return err;
      why += core::Sprintf("%s%s: %v", why.empty() ? "" : "; ", hosts_->Current().String(), err);
      hosts_->Failed();
    }
    return core::Error::New("no node answered: " + why);
  }

  // Dials the next node at once after the loss and after each refusal; a short, growing,
  // jittered wait comes only once every node failed in a round. Ends once a connection is
  // set up as at the start, subscriptions included; false once a close came instead.
  bool redial() {
    const HostPort lost = hosts_->Current();
    std::chrono::milliseconds wait{0};
    bool roundFailed = hosts_->Failed();
    while (true) {
      if (roundFailed) {
        wait = NextRetryWait(wait, std::uniform_real_distribution<double>(0, 1)(rng_));
        if (!pause(wait)) return false;
      } else if (closeRequested()) {
        return false;
      }
      if (dial()) {
        roundFailed = hosts_->Failed();
        continue;
      }
      renewSubscriptions();
      if (!alive_) {  // lost again while renewing
        suspendSubscriptions();
        dropConnection();
        roundFailed = hosts_->Failed();
        continue;
      }
      hosts_->Connected();
      {
        std::lock_guard lk(mu_);
        connected_ = true;
      }
      if (hosts_->Current() == lost)
        logger::Default().Infof("rabbitmq connection restored: %s", lost.String());
      else
        logger::Default().Warnf("rabbitmq 已切换到集群节点 %s (节点 %s 连接已断开)", hosts_->Current().String(),
                                lost.String());
      return true;
    }
  }

  // Waits for wait unless a close comes first (false).
  bool pause(std::chrono::milliseconds wait) {
    const auto until = core::Clock::now() + wait;
    while (!closeRequested()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - core::Clock::now()).count();
      if (left <= 0) return true;
      pollfd fd{wake_, POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left));
      uint64_t count;
      [[maybe_unused]] auto n = read(wake_, &count, sizeof count);
    }
    return false;
  }

  // Opens a connection: login, the publish channel in confirm mode, the configured
  // exchange. On failure nothing is left open.
  core::Error dial() {
    core::Error err = open();
    if (err) dropConnection();
    return err;
  }

  core::Error open() {
    conn_ = amqp_new_connection();
    amqp_socket_t* sock = cfg_.Tls.On() ? tlsSocket() : amqp_tcp_socket_new(conn_);
    if (!sock) return tlsErr_ ? tlsErr_ : core::Error::New("cannot create a socket");
    const HostPort& node = hosts_->Current();
    timeval dial{kDialSeconds, 0};
    if (int st = amqp_socket_open_noblock(sock, node.host.c_str(), static_cast<int>(node.port), &dial); st < 0) {
      if (tls_) return core::Errorf("dial tls %s: %s", node.String(), tls_->Describe(amqp_error_string2(st)));
      return core::Errorf("dial tcp %s: %s", node.String(), amqp_error_string2(st));
    }
    timeval rpc{kRpcSeconds, 0};
    amqp_set_rpc_timeout(conn_, &rpc);
    // Credentials go to the broker as they are: no URL parsing, so any character is fine.
    std::string vhost = cfg_.VHost.empty() ? "/" : cfg_.VHost;
    auto login = amqp_login(conn_, vhost.c_str(), 0, kFrameMax, kHeartbeatSeconds, AMQP_SASL_METHOD_PLAIN,
                            cfg_.Username.c_str(), cfg_.Password.c_str());
    if (auto info = describe(login); info.err) {
      // With TLS 1.3 a refused client certificate is heard only once the login reads.
      if (tls_ && tls_->Found())
        return core::Errorf("dial tls %s: %s", node.String(), tls_->Describe(info.err.Message()));
      return info.err;
    }
    alive_ = true;
    if (core::Error err = openPublishChannel()) return err;
    if (!cfg_.Exchange.empty()) {
      // Declared as subscriptions declare it, so that our own publishes have somewhere to go.
      if (core::Error err = declareExchange(kPublishChannel, cfg_.Exchange)) {
        if (!alive_) return err;
        logger::Default().Errorf("rabbitmq declare exchange %s error: %s", cfg_.Exchange, err);
      }
    }
    return {};
  }

  // An SSL socket on conn_, whose context (rabbitmq-c makes one per socket) is set up as
  // every link's: system store and CA file, client certificate, and the host name (or
  // address) checked by OpenSSL itself, since rabbitmq-c's own check knows no addresses.
  // Null with tlsErr_ set when a file cannot be used.
  amqp_socket_t* tlsSocket() {
    tlsErr_ = {};
    amqp_socket_t* sock = amqp_ssl_socket_new(conn_);
    if (!sock) return nullptr;
    auto made = tls::Client::Adopt(static_cast<ssl_ctx_st*>(amqp_ssl_socket_get_context(sock)), cfg_.Tls,
                                   "mq.rabbit.tls", hosts_->Current().host);
    if (!made) {
      tlsErr_ = made.Err();
      return nullptr;
    }
    tls_ = std::move(*made);
    amqp_ssl_socket_set_verify_peer(sock, cfg_.Tls.InsecureSkipVerify ? 0 : 1);
    amqp_ssl_socket_set_verify_hostname(sock, 0);
    return sock;
  }

  // Lets go of the connection and of everything tied to its channels.
  void dropConnection() {
    if (conn_) amqp_destroy_connection(conn_);
    conn_ = nullptr;
    tls_.reset();
    alive_ = false;
    publishOpen_ = false;
    freeChannels_.clear();
    nextChannel_ = kPublishChannel + 1;
  }

  // Sets the suspended subscriptions up again, each as at its first set-up. One the broker
  // refuses ends, with an error log; a loss meanwhile keeps the rest for the next connection.
  void renewSubscriptions() {
    std::vector<std::shared_ptr<subscription>> left;
    for (auto& sub : renew_) {
      if (alive_) {
        core::Error err = subscribe(sub);
        if (!err) continue;
        if (alive_) {
          logger::Default().Errorf("rabbitmq renew subscription %s error: %s", sub->tag, err);
          sub->end();
          continue;
        }
      }
      left.push_back(sub);
    }
    renew_ = std::move(left);
  }

  // The owner thread's last act: close the connection if it is still open and fail what is
  // left. Publish callbacks may still queue requests until the close request: those fail too.
  void finish() {
    if (alive_) {
      core::Error err = describe(amqp_connection_close(conn_, AMQP_REPLY_SUCCESS)).err;
      if (err && reportClose_) logger::Default().Errorf("rabbitmq close error: %s", err);
      alive_ = false;
    }
    {
      std::lock_guard lk(mu_);
      connected_ = false;
    }
    failUnconfirmed(errClosed());
    std::deque<request> left;
    {
      std::lock_guard lk(mu_);
      left.swap(requests_);
    }
    for (auto& r : left) r.done(errClosed());
    endAll();
  }

  void runRequests() {
    std::deque<request> batch;
    {
      std::lock_guard lk(mu_);
      batch.swap(requests_);
    }
    for (auto& r : batch) {
      if (!alive_) {
        r.done(lostErr_);
      } else if (r.call) {
        r.done(r.call());
      } else {
        publish(r);
      }
    }
  }
  void publish(request& r) {
    if (!publishOpen_) {
      if (core::Error err = openPublishChannel()) return r.done(err);
    }
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.delivery_mode = 1;  // transient
    int st = amqp_basic_publish(conn_, kPublishChannel, bytesOf(r.exchange), bytesOf(r.routingKey), 0, 0, &props,
                                bytesOf(r.body));
    if (st != AMQP_STATUS_OK) return r.done(connectionFailed(statusError(st)));
    unconfirmed_.push_back({nextTag_++, std::move(r.done)});
  }

  // Opens the publish channel in confirm mode; its delivery tags start again at 1.
  core::Error openPublishChannel() {
    amqp_channel_open(conn_, kPublishChannel);
    if (auto info = rpcResult(kPublishChannel); info.err) return info.err;
    amqp_confirm_select(conn_, kPublishChannel);
    if (auto info = rpcResult(kPublishChannel); info.err) return info.err;
    publishOpen_ = true;
    nextTag_ = 1;
    return {};
  }

  core::Error declareExchange(amqp_channel_t ch, const std::string& name) {
    amqp_exchange_declare(conn_, ch, bytesOf(name), amqp_cstring_bytes("topic"), 0, 1, 0, 0, amqp_empty_table);
    return rpcResult(ch).err;
  }

  // The outcome of the last RPC on ch. A channel the server closed is acknowledged and
  // its id released; a closed connection is lost.
  replyInfo rpcResult(amqp_channel_t ch) {
    replyInfo info = describe(amqp_get_rpc_reply(conn_));
    if (info.channelClosed) {
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      if (ch == kPublishChannel) publishChannelClosed(info.err);
    }
    if (info.connectionClosed) connectionFailed(info.err);
    return info;
  }

  // Settles the publishes the broker confirmed: the one with this tag, or with multiple
  // every one up to it (all of them for tag 0).
  void settle(uint64_t tag, bool multiple, const core::Error& err) {
    std::vector<outcome> done;
    if (multiple) {
      while (!unconfirmed_.empty() && (tag == 0 || unconfirmed_.front().tag <= tag)) {
        done.push_back(std::move(unconfirmed_.front().done));
        unconfirmed_.pop_front();
      }
    } else {
      auto it = std::lower_bound(unconfirmed_.begin(), unconfirmed_.end(), tag,
                                 [](const unconfirmed& u, uint64_t t) { return u.tag < t; });
      if (it != unconfirmed_.end() && it->tag == tag && !it->settled) {
        done.push_back(std::move(it->done));
        it->settled = true;
      }
      while (!unconfirmed_.empty() && unconfirmed_.front().settled) unconfirmed_.pop_front();
    }
    for (auto& d : done) d(err);
  }

  void failUnconfirmed(const core::Error& why) {
    std::deque<unconfirmed> left;
    left.swap(unconfirmed_);
    core::Error err = notConfirmed(why);
    for (auto& u : left) u.done(err);
  }

  // The broker closed the publish channel, typically over a publish to an exchange that does
  // not exist. It dropped every publish after that one, so all that wait fail; the next
  // publish reopens the channel.
  void publishChannelClosed(const core::Error& why) {
    publishOpen_ = false;
    logger::Default().Errorf("rabbitmq publish channel closed: %s", why);
    failUnconfirmed(why);
  }

  amqp_channel_t allocChannel() {
    if (!freeChannels_.empty()) {
      amqp_channel_t ch = *freeChannels_.begin();
      freeChannels_.erase(freeChannels_.begin());
      return ch;
    }
    return nextChannel_++;
  }
  void releaseChannel(amqp_channel_t ch) { freeChannels_.insert(ch); }

  core::Error subscribe(const std::shared_ptr<subscription>& sub) {
    // The queue is deleted by the broker once its last consumer goes, and that deletion
    // finishes in the background: a set-up right after a cancel can declare the queue and
    // then find it gone (404). Such a set-up starts again on a fresh channel.
    for (int attempt = 1;; ++attempt) {
      replyInfo info = setUp(sub);
      if (!info.err || !info.channelClosed || info.code != kNotFound || attempt == kSubscribeAttempts) return info.err;
    }
  }

  replyInfo setUp(const std::shared_ptr<subscription>& sub) {
    const std::string &queue = sub->queueName, &exchange = sub->exchangeName;
    if (nextChannel_ > amqp_get_channel_max(conn_) && freeChannels_.empty() && amqp_get_channel_max(conn_) != 0)
      return {core::Error::New("no free channel on the connection")};
    amqp_channel_t ch = allocChannel();
    amqp_channel_open(conn_, ch);
    if (auto info = rpcResult(ch); info.err) {
      if (!info.connectionClosed) releaseChannel(ch);
      return info;
    }
    replyInfo failed;
    auto step = [&](auto&& rpc) -> bool {
      rpc();
      failed = rpcResult(ch);
      if (!failed.err) return true;
      if (failed.channelClosed) {
        releaseChannel(ch);
      } else if (!failed.connectionClosed) {
        amqp_channel_close(conn_, ch, AMQP_REPLY_SUCCESS);
        releaseChannel(ch);
      }
      return false;
    };
    std::string declared = queue;
    bool ok = step([&] {
      // A quorum queue must be durable and kept until deleted; a classic one goes with its last consumer.
      amqp_table_entry_t quorum;
      quorum.key = amqp_cstring_bytes("x-queue-type");
      quorum.value.kind = AMQP_FIELD_KIND_UTF8;
      quorum.value.value.bytes = amqp_cstring_bytes("quorum");
      const bool q = cfg_.QuorumQueue;
      if (auto* r = amqp_queue_declare(conn_, ch, bytesOf(queue), 0, 1, 0, q ? 0 : 1,
                                       q ? amqp_table_t{1, &quorum} : amqp_empty_table))
        declared = text(r->queue);
    });
    if (!ok && failed.code == kPreconditionFailed)
      failed.err = core::Errorf(
          "rabbitmq 声明队列 %s 失败: 已有同名队列的类型或参数不同 (mq.rabbit.quorumQueue=%v, 需删除该队列或改回设置): "
          "%w",
          queue, cfg_.QuorumQueue, failed.err);
    ok = ok && step([&] {
           amqp_exchange_declare(conn_, ch, bytesOf(exchange), amqp_cstring_bytes("topic"), 0, 1, 0, 0,
                                 amqp_empty_table);
         });
    ok = ok && step([&] {
           amqp_queue_bind(conn_, ch, bytesOf(declared), bytesOf(exchange), bytesOf(sub->tag), amqp_empty_table);
         });
    ok = ok && step([&] { amqp_basic_qos(conn_, ch, 0, 1, 0); });
    ok = ok &&
         step([&] { amqp_basic_consume(conn_, ch, bytesOf(declared), bytesOf(sub->tag), 0, 1, 0, amqp_empty_table); });
    if (!ok) return failed;
    subs_[ch] = sub;
    return {};
  }

  // Starts the thread that hands a new subscription's deliveries to its handler.
  void startDelivering(const std::shared_ptr<subscription>& sub) {
    {
      std::lock_guard lk(group_->mu);
      ++group_->running;
    }
    std::thread([s = sub, group = group_]() mutable {
      threadGroup::current = group.get();
      s->run();
      s.reset();  // the handler goes before the close hears that this thread ended
      std::lock_guard lk(group->mu);
      --group->running;
      group->cv.notify_all();
    }).detach();
  }

  // Cancels the consumers with this tag on the channels that created them; their
  // channels close once the broker confirms, which ends their deliveries.
  core::Error cancel(const std::string& tag) {
    for (auto& [ch, sub] : subs_) {
      if (sub->tag != tag || sub->cancelling) continue;
      amqp_basic_cancel_t req{};
      req.consumer_tag = bytesOf(sub->tag);
      req.nowait = 0;
      if (int st = amqp_send_method(conn_, ch, AMQP_BASIC_CANCEL_METHOD, &req); st != AMQP_STATUS_OK)
        return connectionFailed(statusError(st));
      sub->cancelling = true;
    }
    return {};
  }

  // Reads everything the broker has sent; false once the connection failed.
  bool drainInbound() {
    while (alive_) {
      amqp_envelope_t env;
      timeval zero{0, 0};
      amqp_rpc_reply_t r = amqp_consume_message(conn_, &env, &zero, 0);
      if (r.reply_type == AMQP_RESPONSE_NORMAL) {
        if (auto it = subs_.find(env.channel); it != subs_.end())
          it->second->push({text(env.routing_key), text(env.message.body)});
        amqp_destroy_envelope(&env);
        continue;
      }
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT) return true;
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
        amqp_frame_t frame;
        if (int st = amqp_simple_wait_frame(conn_, &frame); st != AMQP_STATUS_OK) {
          connectionFailed(statusError(st));
          return false;
        }
        handleFrame(frame);
        continue;
      }
      connectionFailed(describe(r).err);
      return false;
    }
    return false;
  }

  void handleFrame(const amqp_frame_t& frame) {
    if (frame.frame_type != AMQP_FRAME_METHOD) return;
    amqp_channel_t ch = frame.channel;
    switch (frame.payload.method.id) {
      case AMQP_CHANNEL_CLOSE_METHOD: {
        auto* m = static_cast<amqp_channel_close_t*>(frame.payload.method.decoded);
        core::Error why = closeError(m->reply_code, m->reply_text);
        amqp_channel_close_ok_t ok{};
        amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        if (ch == kPublishChannel) {
          publishChannelClosed(why);
        } else {
          logger::Default().Errorf("rabbitmq consumer channel closed: %s", why);
          endSubscription(ch);
        }
        break;
      }
      case AMQP_BASIC_CANCEL_OK_METHOD:
      case AMQP_BASIC_CANCEL_METHOD: {
        // Our cancel confirmed, or the broker cancelled the consumer: close its channel.
        amqp_channel_close_t req{};
        req.reply_code = AMQP_REPLY_SUCCESS;
        req.reply_text = amqp_cstring_bytes("");
        if (int st = amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_METHOD, &req); st != AMQP_STATUS_OK)
          connectionFailed(statusError(st));
        break;
      }
      case AMQP_CHANNEL_CLOSE_OK_METHOD: endSubscription(ch); break;
      case AMQP_BASIC_ACK_METHOD:
        if (ch == kPublishChannel) {
          auto* m = static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded);
          settle(m->delivery_tag, m->multiple, {});
        }
        break;
      case AMQP_BASIC_NACK_METHOD:
        if (ch == kPublishChannel) {
          auto* m = static_cast<amqp_basic_nack_t*>(frame.payload.method.decoded);
          settle(m->delivery_tag, m->multiple, core::Error::New("rabbitmq publish rejected by the broker"));
        }
        break;
      case AMQP_BASIC_RETURN_METHOD: {
        amqp_message_t msg;
        if (amqp_read_message(conn_, ch, &msg, 0).reply_type == AMQP_RESPONSE_NORMAL) amqp_destroy_message(&msg);
        break;
      }
      case AMQP_CONNECTION_CLOSE_METHOD: {
        auto* m = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
        core::Error why = closeError(m->reply_code, m->reply_text);
        amqp_connection_close_ok_t ok{};
        amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        connectionFailed(why);
        break;
      }
      default: break;
    }
  }

  void endSubscription(amqp_channel_t ch) {
    auto it = subs_.find(ch);
    if (it == subs_.end()) return;
    it->second->end();
    subs_.erase(it);
    releaseChannel(ch);
  }

  void endAll() {
    for (auto& [ch, sub] : subs_) sub->end();
    subs_.clear();
    for (auto& sub : renew_) sub->end();
    renew_.clear();
  }

  // Marks the connection lost: every publish still waiting for its confirm fails with why,
  // and requests fail at once until the owner thread has dialled again. A loss while
  // dialling or renewing is not news: callers already hear "not connected".
  core::Error connectionFailed(core::Error why) {
    if (alive_) {
      alive_ = false;
      bool news;
      {
        std::lock_guard lk(mu_);
        news = connected_;
        if (news) {
          connected_ = false;
          lostErr_ = why;
        }
      }
      if (news) logger::Default().Errorf("rabbitmq connection lost, reconnecting: %s", why);
    }
    failUnconfirmed(why);
    return why;
  }

  RabbitMQConfig cfg_;  // set before the owner thread starts; its exchange and queue are the defaults
  amqp_connection_state_t conn_ = nullptr;  // `conn`; null between connections
  std::thread owner_;
  int wake_ = -1;  // eventfd that wakes the owner thread for new requests and the close

  std::mutex mu_;  // guards requests_, connected_/lostErr_ writes and the close request
  std::deque<request> requests_;
  std::atomic<bool> connected_{false};  // set up and serving; requests fail at once otherwise
  core::Error lostErr_;                 // why the last connection was lost
  bool closeRequested_ = false;
  bool reportClose_ = false;
  core::Clock::time_point closeBy_;  // outstanding confirms are awaited until then

  std::atomic<bool> closing_{false};  // set by the first close
  std::mutex shutdownMu_;             // serialises the part of a close that waits
  std::shared_ptr<threadGroup> group_ = std::make_shared<threadGroup>();

  std::mutex callbacksMu_;  // guards callbacks_; held while they run
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;
  std::unique_ptr<TaskPool> events_ = std::make_unique<TaskPool>(1, 1024);

  // Owner thread only.
  std::unique_ptr<tls::Client> tls_;  // the TLS context of conn_'s socket
  core::Error tlsErr_;                // why the last TLS socket could not be made
  bool alive_ = false;                // the connection works; false from its loss on
  bool publishOpen_ = false;
  uint64_t nextTag_ = 1;                 // delivery tag of the next publish on the channel
  std::deque<unconfirmed> unconfirmed_;  // by tag, ascending
  std::map<amqp_channel_t, std::shared_ptr<subscription>> subs_;
  std::set<amqp_channel_t> freeChannels_;
  amqp_channel_t nextChannel_ = kPublishChannel + 1;
  std::vector<std::shared_ptr<subscription>> renew_;  // set up again by the next connection
  std::mt19937 rng_{std::random_device{}()};          // retry jitter
  std::optional<HostList> hosts_;                     // the nodes; set before the owner thread starts
};

core::Result<Queue> NewRabbitClient(const RabbitMQConfig& cfg) {
  if (core::Error err = tls::Check(cfg.Tls, "mq.rabbit.tls")) return core::Errorf("创建AMQP客户端错误: %v", err);
  if (cfg.Tls.InsecureSkipVerify)
    logger::Default().Warnf("mq.rabbit.tls.insecureSkipVerify: 不校验 RabbitMQ 服务器 %s:%d 的证书和主机名", cfg.Host,
                            cfg.Port);
  auto q = std::make_shared<rabbit>();
  if (core::Error err = q->connect(cfg)) return core::Errorf("创建AMQP客户端错误: %+v", err);
  return Queue{q, [q] { q->close(); }};
}

}  // namespace mq
