/*
 * Owns the connection's life: Open builds it, Rpc and Send turn failures into a loss, and Failed
 * reports that loss once.
 */
#include "mq/rabbit/link.h"

#include "mq/rabbit/login.h"

namespace mq::rabbit {

core::Error Link::Open(const RabbitMQConfig& cfg, const HostPort& node) {
  Drop();
  conn_ = amqp_new_connection();
  if (core::Error err = Login(conn_, cfg, node, &tls_)) {
    // alive_ is still false here, so a failed login reaches the caller but not onLost.
    Drop();
    return err;
  }
  alive_ = true;
  return {};
}

void Link::Drop() {
  // Destroyed before tls_, whose context must outlive the connection.
  if (conn_) amqp_destroy_connection(conn_);
  conn_ = nullptr;
  tls_.reset();
  alive_ = false;
}

ReplyInfo Link::Rpc(amqp_channel_t ch) {
  ReplyInfo info = Describe(amqp_get_rpc_reply(conn_));
  if (info.channelClosed) {
    amqp_channel_close_ok_t ok{};
    amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    if (onChannelClosed) onChannelClosed(ch, info.err);
  }
  if (info.connectionClosed) Failed(info.err);
  return info;
}

core::Error Link::Send(amqp_channel_t ch, amqp_method_number_t id, void* method) {
  if (int st = amqp_send_method(conn_, ch, id, method); st != AMQP_STATUS_OK) return Failed(StatusError(st));
  return {};
}

core::Error Link::Failed(core::Error why) {
  if (alive_) {
    // Cleared before the callback, so a further failure raised from within it is not reported
    // again.
    alive_ = false;
    if (onLost) onLost(why);
  }
  return why;
}

}  // namespace mq::rabbit
