// One connection at a time, each a fresh libmosquitto client: a loss fails everything in
// flight at once (the caller decides what to resend), and the loop dials again, the next
// node at once or, once every node has failed, after a short, growing, jittered wait
// (mq::Redial). Subscriptions are renewed on every connection.
#include <sys/ioctl.h>

#include <boost/asio/post.hpp>

#include "core/format.h"
#include "mq/mqtt/client.h"

namespace mq::mqtt {

namespace {

// QoS 1 publishes the client keeps unacknowledged before it queues the rest.
constexpr int kMaxInflight = 1024;
// Packets read per readiness before the loop lets other work in.
constexpr int kReadBurst = 256;

}  // namespace

void Client::dial() {
  if (closed_) return;
  const HostPort& node = redial_.Node();
  resolver_.async_resolve(node.host, std::to_string(node.port), [this, host = node.host](auto ec, auto results) {
    if (closed_) return;
    if (ec || results.empty()) return dialFailed(core::Sprintf("resolve %s: %s", host, ec.message()));
    start(results.begin()->endpoint().address().to_string());
  });
}

void Client::start(const std::string& ip) {
  client_ = mosquitto_new(nullptr, true, this);
  if (!client_) return dialFailed("out of memory");
  mosquitto_threaded_set(client_, true);  // packets wait for our drain instead of one write each
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, protocolOf(cfg_.ProtocolVersion));
  mosquitto_max_inflight_messages_set(client_, kMaxInflight);
  mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);  // a batch is one write: no reason to wait
  if (!cfg_.Username.empty())
    mosquitto_username_pw_set(client_, cfg_.Username.c_str(), cfg_.Password.empty() ? nullptr : cfg_.Password.c_str());
  mosquitto_connect_callback_set(client_,
                                 [](mosquitto*, void* self, int rc) { static_cast<Client*>(self)->onConnect(rc); });
  mosquitto_disconnect_callback_set(
      client_, [](mosquitto*, void* self, int rc) { static_cast<Client*>(self)->onDisconnect(rc); });
  mosquitto_publish_callback_set(client_,
                                 [](mosquitto*, void* self, int mid) { static_cast<Client*>(self)->settle(mid, {}); });
  mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int mid, int n, const int* granted) {
    bool refused = n > 0 && granted[0] == 0x80;
    static_cast<Client*>(self)->answer(mid, refused ? core::Error::New("MQTT subscription refused") : core::Error{});
  });
  mosquitto_unsubscribe_callback_set(
      client_, [](mosquitto*, void* self, int mid) { static_cast<Client*>(self)->answer(mid, {}); });
  mosquitto_message_callback_set(
      client_, [](mosquitto*, void* self, const mosquitto_message* m) { static_cast<Client*>(self)->deliver(m); });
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

void Client::onConnect(int rc) {
  dialDeadline_.cancel();
  if (rc != 0) return dialFailed(mosquitto_connack_string(rc));
  connected_ = true;
  redial_.Connected();
  noteNode();
  const bool first = !answered_.exchange(true);
  resubscribe();
  postEvent(true, "", first);
}

void Client::onDisconnect(int rc) {
  // Runs inside a read or write of ours; dropClient below leaves the client for later.
  lost(whyOf(rc));
}

void Client::waitReadable() {
  sock_.async_wait(asio::posix::stream_descriptor::wait_read, [this, c = client_](auto ec) {
    if (!ec && c == client_) readSome(c);
  });
}

void Client::readSome(mosquitto* c) {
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

// Keep-alive pings and their timeout, once a second.
void Client::tickSoon() {
  tick_.expires_after(std::chrono::seconds(1));
  tick_.async_wait([this, c = client_](auto ec) {
    if (ec || c != client_) return;
    if (int rc = mosquitto_loop_misc(c); rc != MOSQ_ERR_SUCCESS) return lost("keep-alive timeout");
    flush();
    tickSoon();
  });
}

// The connection ended: everything in flight fails now, and the loop dials again.
void Client::lost(const std::string& why) {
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
void Client::dialFailed(std::string why) {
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

void Client::redialAfter(std::chrono::milliseconds wait) {
  retry_.expires_after(wait);
  retry_.async_wait([this](auto ec) {
    if (!ec) dial();
  });
}

// Lets go of the client. It may be on the stack (a callback of its own), so it is
// destroyed by a later job; its socket closes with it.
void Client::dropClient() {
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

}  // namespace mq::mqtt
