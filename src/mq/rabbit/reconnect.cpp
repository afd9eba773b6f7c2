#include "mq/rabbit/reconnect.h"

#include "mq/mq.h"

namespace mq::rabbit {

bool Reconnect(HostList& hosts, const ReconnectSteps& steps) {
  std::chrono::milliseconds wait{0};
  bool roundFailed = hosts.Failed();  // the lost node counts as failed
  while (true) {
    std::chrono::milliseconds now{0};
    if (roundFailed) now = wait = NextRetryWait(wait, steps.jitter());
    if (!steps.pause(now)) return false;
    if (steps.attempt()) {
      hosts.Connected();
      return true;
    }
    roundFailed = hosts.Failed();
  }
}

}  // namespace mq::rabbit
