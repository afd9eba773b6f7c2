#pragma once
// An adapter's reconnect policy: which node it dials next and after what wait. It walks the
// node list (HostList: the next node at once after a failure, a wait only once a whole round
// has failed) and spaces the rounds with NextRetryWait; a connection starts the waits over.
// With a preferred primary it also says when to see whether the primary answers again.
//
// Not thread-safe: an adapter asks it on its connection thread only.
#include <chrono>
#include <functional>
#include <vector>

#include "mq/hosts.h"

namespace mq {

class Redial {
 public:
  using Clock = HostList::Clock;

  // jitter yields values in [0, 1) for NextRetryWait; by default a seeded random one.
  Redial(std::vector<HostPort> hosts, bool preferFirst, std::chrono::milliseconds recheck,
         std::function<double()> jitter = {});

  const HostPort& Node() const { return hosts_.Current(); }
  size_t Index() const { return hosts_.Index(); }
  size_t Size() const { return hosts_.Size(); }
  bool OnPrimary() const { return hosts_.OnPreferred(); }
  const HostPort& Primary() const { return hosts_.Primary(); }
  std::chrono::milliseconds Recheck() const { return recheck_; }

  // Node() answered.
  void Connected(Clock::time_point now = Clock::now());
  // Node() refused a dial or its connection was lost: the wait before dialling Node(),
  // which is now the next node; zero to dial it at once.
  std::chrono::milliseconds Failed();
  // While on a fall-back, whether the primary is due to be tried; a try counts from now.
  bool PrimaryDue(Clock::time_point now = Clock::now()) const { return hosts_.PrimaryDue(now); }
  void Probed(Clock::time_point now = Clock::now()) { hosts_.Probed(now); }
  // The primary answered a try: it is the node dialled next.
  void MoveToPrimary() { hosts_.MoveToPrimary(); }

 private:
  HostList hosts_;
  std::chrono::milliseconds recheck_;
  std::function<double()> jitter_;
  std::chrono::milliseconds wait_{0};  // the last round's wait; zero after a connection
};

}  // namespace mq
