#pragma once
// The publishes written to a channel in confirm mode, by delivery tag, until the broker
// confirms them: one at a time, or with "multiple" every one up to a tag, in any order.
#include <cstdint>
#include <deque>

#include "core/error.h"
#include "mq/rabbit/request.h"

namespace mq::rabbit {

class Confirms {
 public:
  // The channel was (re)opened: its tags start again at 1. Nothing may be waiting.
  void Restart() { nextTag_ = 1; }
  // A publish was written: it waits for the next tag.
  void Sent(Outcome done) { waiting_.push_back({nextTag_++, std::move(done)}); }
  // The broker settled the publish with this tag, or with multiple every one up to it (all
  // of them for tag 0): each hears err.
  void Settle(uint64_t tag, bool multiple, const core::Error& err);
  // Every publish still waiting hears err.
  void FailAll(const core::Error& err);
  bool Empty() const { return waiting_.empty(); }

 private:
  struct unconfirmed {
    uint64_t tag;
    Outcome done;
    bool settled = false;  // confirmed out of order; dropped once it reaches the front
  };
  uint64_t nextTag_ = 1;
  std::deque<unconfirmed> waiting_;  // by tag, ascending
};

}  // namespace mq::rabbit
