#pragma once
// The way back after a lost connection: the next node of the list at once, and after each
// refusal the one after; only once every node failed in a round a short, growing, jittered
// wait (NextRetryWait) before the next round.
#include <chrono>
#include <functional>

#include "mq/redial.h"

namespace mq::rabbit {

struct ReconnectSteps {
  // Dials nodes.Node() and sets it up; false when it could not.
  std::function<bool()> attempt;
  // Waits for wait (zero: not at all); false once a close came instead.
  std::function<bool(std::chrono::milliseconds wait)> pause;
};

// After the loss of nodes.Node(): true once a node is set up (nodes.Node()), false once a
// close came first. The waits are nodes' (Redial).
bool Reconnect(Redial& nodes, const ReconnectSteps& steps);

}  // namespace mq::rabbit
