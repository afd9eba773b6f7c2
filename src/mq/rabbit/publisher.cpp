/*
 * Writes publishes without waiting for the broker and leaves their outcomes to the confirms. The
 * channel opens on a new connection, or with the next publish after the broker closed it; its tags
 * then restart, so whatever waited must have failed before.
 */
#include "mq/rabbit/publisher.h"

#include "core/format.h"
#include "logger/logger.h"

namespace mq::rabbit {

core::Error NotConfirmed(core::Error why) { return core::Errorf("rabbitmq publish not confirmed: %w", why); }

core::Error Publisher::Open() {
  amqp_connection_state_t conn = link_.Conn();
  amqp_channel_open(conn, kPublishChannel);
  if (auto info = link_.Rpc(kPublishChannel); info.err) return info.err;
  amqp_confirm_select(conn, kPublishChannel);
  if (auto info = link_.Rpc(kPublishChannel); info.err) return info.err;
  open_ = true;
  // The broker counts publishes from 1 once confirm mode is selected, and our count must match.
  confirms_.Restart();
  return {};
}

void Publisher::Publish(Request& r) {
  if (!open_) {
    if (core::Error err = Open()) return r.done(err);
  }
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = 1;  // transient
  int st = amqp_basic_publish(link_.Conn(), kPublishChannel, BytesOf(r.exchange), BytesOf(r.routingKey), 0, 0, &props,
                              BytesOf(r.body));
  // r is not in the confirms yet, so the loss fails those waiting and r is told here.
  if (st != AMQP_STATUS_OK) return r.done(link_.Failed(StatusError(st)));
  // Recorded only after a successful write, in write order, which keeps our tags in step with the
  // broker's.
  confirms_.Sent(std::move(r.done));
}

core::Error Publisher::DeclareExchange(const std::string& name) {
  amqp_exchange_declare(link_.Conn(), kPublishChannel, BytesOf(name), amqp_cstring_bytes("topic"), 0, 1, 0, 0,
                        amqp_empty_table);
  // A refusal closes the publish channel; Rpc then reports it through onChannelClosed, and the
  // next publish reopens the channel.
  return link_.Rpc(kPublishChannel).err;
}

void Publisher::Nacked(uint64_t tag, bool multiple) {
  confirms_.Settle(tag, multiple, core::Error::New("rabbitmq publish rejected by the broker"));
}

void Publisher::ChannelClosed(const core::Error& why) {
  open_ = false;
  logger::Default().Errorf("rabbitmq publish channel closed: %s", why);
  FailAll(why);
}

}  // namespace mq::rabbit
