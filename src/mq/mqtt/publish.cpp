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
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>

#include "core/format.h"
#include "mq/mqtt/client.h"
#include "mq/mqtt/mqtt.h"

namespace mq {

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

}  // namespace mq

namespace mq::mqtt {

namespace {

// The largest write buffer kept for the next batch.
constexpr size_t kSpareBytes = 1 << 20;

core::Error refused(const char* reason, int rc) {
  return mq::Refused(reason, core::Sprintf("MQTT publish failed: %s", mosquitto_strerror(rc)));
}

}  // namespace

core::Error Client::Publish(const core::Context& ctx, const Topic& parts, std::string_view payload) {
  if (closed_) return errClosed();
  if (onLoopThread) return core::Error::New("MQTT publish: waiting inside a publish callback");
  return AwaitPublish(*this, ctx, parts, payload, kCompletionLimit);
}

void Client::PublishAsync(const core::Context&, const Topic& parts, std::string_view payload, Done done) {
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

// On a publishing thread: while the loop lends the wire, what is queued leaves in one send
// from here, and its completions run here. False when the loop must write it.
bool Client::writeHere() {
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
    // The rest, maybe a packet begun, is what the loop writes next; a failed send is found
    // again there and ends the connection.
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
    if (batch.bytes.capacity() <= kSpareBytes && spare_.capacity() < batch.bytes.capacity()) spare_.swap(batch.bytes);
  }
  for (auto& d : done) d({});
  return true;
}

// The loop is about to write: the wire is its own again, and what a publishing thread left
// unwritten goes first. True when that was the rest of a packet begun.
bool Client::takeWire() {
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
void Client::lendWire() {
  if (!client_ || !connected_ || !tls_.empty() || qos_ != 0 || writing_ || clientMidPacket_ || handshaking_ ||
      sent_ != out_.bytes.size())
    return;
  std::lock_guard lk(wireMu_);
  wireFd_ = mosquitto_socket(client_);
  wireIdle_ = true;
}

// Takes everything queued and writes it.
void Client::drain() {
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
void Client::flush() {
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
bool Client::writeClient(mosquitto* c) {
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
bool Client::writeOurs(mosquitto* c) {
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

// The written buffer goes back to the queue for its capacity, unless a burst made it large.
void Client::recycleOut() {
  std::string bytes = std::move(out_.bytes);
  out_ = {};
  sent_ = 0;
  settled_ = 0;
  bytes.clear();
  std::lock_guard lk(queueMu_);
  if (bytes.capacity() <= kSpareBytes && spare_.capacity() < bytes.capacity()) spare_.swap(bytes);
}

void Client::waitWritable(mosquitto* c) {
  writing_ = true;
  sock_.async_wait(asio::posix::stream_descriptor::wait_write, [this, c](auto ec) {
    if (c != client_) return;
    writing_ = false;
    if (!ec) flush();
  });
}

void Client::failFramed(framedBatch& batch, const core::Error& err) {
  auto ends = std::move(batch.ends);
  batch = {};
  for (auto& [end, done] : ends) done(err);
}

void Client::cork(int fd, bool on) {
  int v = on ? 1 : 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

void Client::settle(int mid, core::Error err) {
  auto it = pending_.find(mid);
  if (it == pending_.end()) return;
  Done done = std::move(it->second);
  pending_.erase(it);
  done(std::move(err));
}

void Client::failAll(const core::Error& err) {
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

}  // namespace mq::mqtt
