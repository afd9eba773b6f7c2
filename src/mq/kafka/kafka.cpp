#include "mq/mq.h"
namespace mq {
core::Result<Queue> NewKafkaClient(const KafkaConfig&) { return core::Error::New("kafka adapter not built yet"); }
}  // namespace mq
