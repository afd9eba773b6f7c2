#pragma once
// One AMQP connection to one node. rabbitmq-c's connection is not thread-safe: a link is
// used by the adapter's owner thread only. Its loss (an I/O error, the broker closing it)
// is heard once, through onLost; from then on it is dead until dropped and opened again.
#include <amqp.h>

#include <functional>
#include <memory>

#include "core/error.h"
#include "mq/hosts.h"
#include "mq/mq.h"
#include "mq/rabbit/wire.h"
#include "tls/tls.h"

namespace mq::rabbit {

// Publishes share channel 1; each subscription has one of the others.
inline constexpr amqp_channel_t kPublishChannel = 1;

class Link {
 public:
  Link() = default;
  ~Link() { Drop(); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Called once, on the owner thread, when the open connection fails.
  std::function<void(const core::Error&)> onLost;
  // The broker closed channel ch with why; its close is acknowledged already.
  std::function<void(amqp_channel_t ch, const core::Error& why)> onChannelClosed;

  // Dials node and logs in; on failure nothing is left open.
  core::Error Open(const RabbitMQConfig& cfg, const HostPort& node);
  // Lets go of the connection, open or dead.
  void Drop();
  bool Alive() const { return alive_; }
  amqp_connection_state_t Conn() const { return conn_; }

  // The outcome of the last RPC on ch. A channel the server closed is acknowledged; a
  // closed connection is lost.
  ReplyInfo Rpc(amqp_channel_t ch);
  // Sends a method; a failure loses the connection.
  core::Error Send(amqp_channel_t ch, amqp_method_number_t id, void* method);
  // The connection is lost for why: the first loss reaches onLost. Returns why.
  core::Error Failed(core::Error why);

 private:
  amqp_connection_state_t conn_ = nullptr;  // null between connections
  std::unique_ptr<tls::Client> tls_;        // the TLS context of conn_'s socket
  bool alive_ = false;                      // the connection works; false from its loss on
};

}  // namespace mq::rabbit
