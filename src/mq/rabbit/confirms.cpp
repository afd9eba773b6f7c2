/*
 * Matches the broker's confirms to the waiting publishes and runs their outcomes after the list
 * has been updated.
 */
#include "mq/rabbit/confirms.h"

#include <algorithm>
#include <vector>

namespace mq::rabbit {

void Confirms::Settle(uint64_t tag, bool multiple, const core::Error& err) {
  std::vector<Outcome> done;
  if (multiple) {
    while (!waiting_.empty() && (tag == 0 || waiting_.front().tag <= tag)) {
      if (!waiting_.front().settled) done.push_back(std::move(waiting_.front().done));
      waiting_.pop_front();
    }
  } else {
    // With 1, 2 and 3 waiting, a confirm for 3 runs its outcome but just marks the entry; one for
    // 1 pops 1, and one for 2 pops 2 and 3. An unknown or repeated tag runs nothing.
    auto it = std::lower_bound(waiting_.begin(), waiting_.end(), tag,
                               [](const unconfirmed& u, uint64_t t) { return u.tag < t; });
    if (it != waiting_.end() && it->tag == tag && !it->settled) {
      done.push_back(std::move(it->done));
      it->settled = true;
    }
    while (!waiting_.empty() && waiting_.front().settled) waiting_.pop_front();
  }
  // Outcomes run once the list is consistent: one may publish again.
  for (auto& d : done) d(err);
}

void Confirms::FailAll(const core::Error& err) {
  std::deque<unconfirmed> left;
  // Swapped out first, so a publish sent by an outcome joins a fresh list.
  left.swap(waiting_);
  for (auto& u : left) u.done(err);
}

}  // namespace mq::rabbit
