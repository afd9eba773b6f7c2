#pragma once
// The subscriptions of a connection, each a consumer on a channel of its own: their
// set-up (queue, exchange, binding, consumer), their cancel, the deliveries that reach
// them, and their set-up again on the next connection. Owner thread only.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mq/rabbit/link.h"
#include "mq/rabbit/subscription.h"

namespace mq::rabbit {

class Consumers {
 public:
  // quorum: the queues are declared as quorum queues.
  Consumers(Link& link, bool quorum) : link_(link), quorum_(quorum) {}

  // Sets sub up on a channel of its own.
  core::Error Subscribe(const std::shared_ptr<Subscription>& sub);
  // Cancels the consumers with this tag on the channels that created them; their
  // channels close once the broker confirms, which ends their deliveries.
  core::Error Cancel(const std::string& tag);

  // A delivery on channel ch.
  void Deliver(amqp_channel_t ch, Delivery d);
  // The broker confirmed a cancel or cancelled a consumer: its channel is closed.
  void Cancelled(amqp_channel_t ch);
  // The channel of a subscription closed: the subscription ends and the channel is reused.
  void Closed(amqp_channel_t ch);

  // After a loss: the subscriptions wait for the next connection (those being cancelled end).
  void Suspend();
  // The connection is gone: the channel numbers start again.
  void Dropped() {
    freeChannels_.clear();
    nextChannel_ = kPublishChannel + 1;
  }
  // Sets the suspended subscriptions up again, each as at its first set-up. One the broker
  // refuses ends, with an error log; a loss meanwhile keeps the rest for the next connection.
  void Renew();
  // Ends every subscription.
  void EndAll();

 private:
  ReplyInfo setUp(const std::shared_ptr<Subscription>& sub);
  amqp_channel_t allocChannel();
  void releaseChannel(amqp_channel_t ch) { freeChannels_.insert(ch); }

  Link& link_;
  const bool quorum_;
  std::map<amqp_channel_t, std::shared_ptr<Subscription>> subs_;
  std::set<amqp_channel_t> freeChannels_;
  amqp_channel_t nextChannel_ = kPublishChannel + 1;
  std::vector<std::shared_ptr<Subscription>> renew_;  // set up again by the next connection
};

}  // namespace mq::rabbit
