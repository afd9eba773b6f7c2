#pragma once
// Internals of the Kafka adapter that tests check directly.
#include <string>

#include "core/error.h"

namespace mq {

// Parses a Kafka version such as "2.8.1" or "0.10.2.0"; fails with "invalid version `v`".
core::Error parseKafkaVersion(const std::string& v);

}  // namespace mq
