/*
 * Drains the connection without blocking until nothing is left or the link dies. Deliveries arrive
 * from rabbitmq-c as whole messages and go to the consumers; another kind of frame interrupts that
 * reading, is fetched by itself and goes to handleFrame, which answers closes and informs the
 * publisher or the consumers. A loss is recorded in the link, whose Alive ends the loop.
 */
#include "mq/rabbit/inbound.h"

#include "logger/logger.h"

namespace mq::rabbit {
namespace {

// A method outside a delivery: confirms, closes and cancels.
void handleFrame(Link& link, Publisher& publisher, Consumers& consumers, const amqp_frame_t& frame) {
  // The method part of the payload union is valid for method frames alone.
  if (frame.frame_type != AMQP_FRAME_METHOD) return;
  amqp_channel_t ch = frame.channel;
  switch (frame.payload.method.id) {
    case AMQP_CHANNEL_CLOSE_METHOD: {
      auto* m = static_cast<amqp_channel_close_t*>(frame.payload.method.decoded);
      core::Error why = CloseError(m->reply_code, m->reply_text);
      amqp_channel_close_ok_t ok{};
      // Acknowledged before Closed frees the channel number, which a later set-up may open again.
      amqp_send_method(link.Conn(), ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      if (ch == kPublishChannel) {
        publisher.ChannelClosed(why);
      } else {
        logger::Default().Errorf("rabbitmq consumer channel closed: %s", why);
        consumers.Closed(ch);
      }
      break;
    }
    case AMQP_BASIC_CANCEL_OK_METHOD:
    // Cancelled asks for the channel to be closed; the subscription ends when the close-ok arrives
    // as a later frame.
    case AMQP_BASIC_CANCEL_METHOD: consumers.Cancelled(ch); break;
    case AMQP_CHANNEL_CLOSE_OK_METHOD: consumers.Closed(ch); break;
    case AMQP_BASIC_ACK_METHOD:
      if (ch == kPublishChannel) {
        auto* m = static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded);
        publisher.Acked(m->delivery_tag, m->multiple);
      }
      break;
    case AMQP_BASIC_NACK_METHOD:
      if (ch == kPublishChannel) {
        auto* m = static_cast<amqp_basic_nack_t*>(frame.payload.method.decoded);
        publisher.Nacked(m->delivery_tag, m->multiple);
      }
      break;
    case AMQP_BASIC_RETURN_METHOD: {
      amqp_message_t msg;
      // A returned message follows its method as header and body frames; they are read off here so
      // that they don't turn up as stray frames.
      if (amqp_read_message(link.Conn(), ch, &msg, 0).reply_type == AMQP_RESPONSE_NORMAL) amqp_destroy_message(&msg);
      break;
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
      auto* m = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
      core::Error why = CloseError(m->reply_code, m->reply_text);
      amqp_connection_close_ok_t ok{};
      amqp_send_method(link.Conn(), 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      link.Failed(why);
      break;
    }
    default: break;
  }
}

}  // namespace

bool ReadInbound(Link& link, Publisher& publisher, Consumers& consumers) {
  amqp_connection_state_t conn = link.Conn();
  while (link.Alive()) {
    amqp_envelope_t env;
    // A zero timeout makes the call a poll, so a timeout below means that nothing more has
    // arrived.
    timeval zero{0, 0};
    amqp_rpc_reply_t r = amqp_consume_message(conn, &env, &zero, 0);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      consumers.Deliver(env.channel, {Text(env.routing_key), Text(env.message.body)});
      amqp_destroy_envelope(&env);
      continue;
    }
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT) return true;
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
      amqp_frame_t frame;
      // rabbitmq-c leaves the frame that was no delivery queued, and consuming again would stop at
      // it until it is taken out here.
      if (int st = amqp_simple_wait_frame(conn, &frame); st != AMQP_STATUS_OK) {
        link.Failed(StatusError(st));
        return false;
      }
      handleFrame(link, publisher, consumers, frame);
      continue;
    }
    link.Failed(Describe(r).err);
    return false;
  }
  // The link was dead on entry, or handling a frame lost it, as a connection.close does.
  return false;
}

}  // namespace mq::rabbit
