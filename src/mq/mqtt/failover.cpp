// With a primary and its fall-backs: the line that says where the connection went, and,
// while on a fall-back, the move back to the primary once it answers again.
#include <utility>

#include "logger/logger.h"
#include "mq/mqtt/client.h"

namespace mq::mqtt {

// One line per move to another node: to a fall-back, and back to the primary.
void Client::noteNode() {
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
void Client::probeLater() {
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
void Client::moveToPrimary() {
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

}  // namespace mq::mqtt
