#pragma once
// Internals of the Kafka adapter that tests check directly.
#include <string>

#include "core/error.h"

namespace mq {

struct KafkaConfig;

// Whether librdkafka takes every one of cfg.Properties, and none is one the adapter sets
// itself; the error names the property. Connects to nothing.
core::Error checkKafkaProperties(const KafkaConfig& cfg);

// Parses a Kafka version such as "2.8.1" or "0.10.2.0"; fails with "invalid version `v`".
core::Error parseKafkaVersion(const std::string& v);

}  // namespace mq
