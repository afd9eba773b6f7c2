#include "mq/rabbit/reconnect.h"


namespace mq::rabbit {

bool Reconnect(Redial& nodes, const ReconnectSteps& steps) {
  std::chrono::milliseconds wait = nodes.Failed();  // the lost node counts as failed
  while (true) {
    if (!steps.pause(wait)) return false;
    if (steps.attempt()) {
      nodes.Connected();
      return true;
    }
    wait = nodes.Failed();
  }
}

}  // namespace mq::rabbit
