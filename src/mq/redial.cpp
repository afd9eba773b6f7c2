/*
 * Keeps the wait between rounds: Failed grows it from its last value once hosts_ reports a failed
 * round, and Connected sets it back to zero.
 */
#include "mq/redial.h"

#include <memory>
#include <random>

#include "mq/mq.h"

namespace mq {

Redial::Redial(std::vector<HostPort> hosts, bool preferFirst, std::chrono::milliseconds recheck,
               std::function<double()> jitter)
    : hosts_(std::move(hosts), preferFirst, recheck), recheck_(recheck), jitter_(std::move(jitter)) {
  if (!jitter_) {
    // Shared, because std::function copies its target: the copies then draw from one sequence.
    auto rng = std::make_shared<std::mt19937>(std::random_device{}());
    jitter_ = [rng] { return std::uniform_real_distribution<double>(0, 1)(*rng); };
  }
}

void Redial::Connected(Clock::time_point now) {
  hosts_.Connected(now);
  wait_ = {};
}

std::chrono::milliseconds Redial::Failed() {
  // Within a round wait_ stays as it is, so the next full round grows from it.
  if (!hosts_.Failed()) return {};
  wait_ = NextRetryWait(wait_, jitter_());
  return wait_;
}

}  // namespace mq
