/*
 * Counts the dials under way against a limit and queues the turns beyond it, first come first
 * served.
 */
#include "driver/client/dial_gate.h"

namespace driver {

DialGate& DialGate::Process(int limit) {
  static DialGate gate(limit);
  return gate;
}

void DialGate::Acquire(Turn turn) {
  {
    std::lock_guard lock(mu_);
    if (active_ >= limit_) {
      waiting_.push_back(std::move(turn));
      return;
    }
    ++active_;
  }
  if (!turn()) Release();
}

void DialGate::Release() {
  for (;;) {
    Turn next;
    {
      std::lock_guard lock(mu_);
      if (waiting_.empty()) {
        --active_;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    // active_ stays unchanged on a hand-over: at limit 2 it remains 2 until a Release finds the
    // queue empty.
    if (next()) return;  // the slot passes to that table
  }
}

}  // namespace driver
