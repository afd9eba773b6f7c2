#pragma once
// Publishes on one channel in confirm mode. Every queued publish is written at once and
// kept by its delivery tag until the broker confirms it, so any number are in flight
// together. A publish succeeds only once the broker acked it; a nack, a closed channel (the
// broker drops everything after the publish it refused) or the end of the connection fails
// every publish still waiting. Owner thread only.
#include <string>

#include "mq/rabbit/confirms.h"
#include "mq/rabbit/link.h"
#include "mq/rabbit/request.h"

namespace mq::rabbit {

core::Error NotConfirmed(core::Error why);

class Publisher {
 public:
  explicit Publisher(Link& link) : link_(link) {}

  // Opens the channel in confirm mode on a fresh connection.
  core::Error Open();
  // The connection is gone: the next publish opens the channel on the next one.
  void Dropped() { open_ = false; }
  // Writes r; r.done hears the broker's confirm, or why there will be none.
  void Publish(Request& r);
  // A topic exchange, durable, declared as subscriptions declare it.
  core::Error DeclareExchange(const std::string& name);

  void Acked(uint64_t tag, bool multiple) { confirms_.Settle(tag, multiple, {}); }
  void Nacked(uint64_t tag, bool multiple);
  // The broker closed the channel, typically over a publish to an exchange that does not
  // exist: all that wait fail, and the next publish opens it again.
  void ChannelClosed(const core::Error& why);
  // Every publish still waiting fails with why.
  void FailAll(const core::Error& why) { confirms_.FailAll(NotConfirmed(why)); }
  bool Waiting() const { return !confirms_.Empty(); }

 private:
  Link& link_;
  bool open_ = false;
  Confirms confirms_;
};

}  // namespace mq::rabbit
