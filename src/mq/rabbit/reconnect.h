#pragma once
// The way back after a lost connection: the next node of the list at once, and after each
// refusal the one after; only once every node failed in a round a short, growing, jittered
// wait (NextRetryWait) before the next round.
#include <chrono>
#include <functional>

#include "mq/hosts.h"

namespace mq::rabbit {

struct ReconnectSteps {
  // Dials hosts.Current() and sets it up; false when it could not.
  std::function<bool()> attempt;
  // Waits for wait (zero: not at all); false once a close came instead.
  std::function<bool(std::chrono::milliseconds wait)> pause;
  // In [0, 1): how much of a quarter of the wait is taken off.
  std::function<double()> jitter;
};

// After the loss of hosts.Current(): true once a node is set up (hosts.Current()), false
// once a close came first.
bool Reconnect(HostList& hosts, const ReconnectSteps& steps);

}  // namespace mq::rabbit
