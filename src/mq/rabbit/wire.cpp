/*
 * Turns rabbitmq-c status codes and RPC replies into core::Error values, with flags that tell a
 * lost channel from a lost connection.
 */
#include "mq/rabbit/wire.h"

#include "core/format.h"

namespace mq::rabbit {

core::Error StatusError(int status) { return core::Error::New(amqp_error_string2(status)); }

core::Error CloseError(uint16_t code, amqp_bytes_t reason) {
  return core::Errorf("Exception (%d) Reason: %q", code, Text(reason));
}

ReplyInfo Describe(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL: return {};
    case AMQP_RESPONSE_NONE: return {core::Error::New("missing reply from the broker")};
    // A failure inside the library counts as a lost connection, though no close method came from
    // the broker.
    case AMQP_RESPONSE_LIBRARY_EXCEPTION: return {StatusError(r.library_error), false, true};
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      // decoded is an untyped pointer, so the method id has to be checked before each cast.
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return {CloseError(m->reply_code, m->reply_text), true, false, m->reply_code};
      }
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        // code stays 0 here; it is filled for a channel close only.
        return {CloseError(m->reply_code, m->reply_text), false, true};
      }
      return {core::Error::New("unexpected method from the broker")};
  }
  return {core::Error::New("unknown reply from the broker")};
}

}  // namespace mq::rabbit
