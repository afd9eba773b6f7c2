#include "mq/mq.h"
namespace mq {
core::Result<Queue> NewRabbitClient(const RabbitMQConfig&) { return core::Error::New("rabbit adapter not built yet"); }
}  // namespace mq
