#pragma once
// Internals of the MQTT adapter that tests and benches use directly.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "mq/hosts.h"
#include "mq/mq.h"

namespace mq {

// Whether an MQTT topic filter ("+" one level, "#" the rest) covers a topic. Filters
// starting with a wildcard do not cover topics starting with "$".
bool MatchFilter(std::string_view filter, std::string_view topic);

// Appends a QoS 0 PUBLISH packet (no retain, no properties) to out. The topic must be a
// valid publish topic, the payload at most kMaxPayload bytes.
void AppendPublishPacket(std::string& out, std::string_view topic, std::string_view payload, bool v5);
inline constexpr size_t kMaxPayload = 268435455 - 2 - 65535 - 1;  // within the largest remaining length

// The nodes cfg names: Hosts, or Host and Port when it has none.
core::Result<std::vector<HostPort>> MQTTHosts(const MQTTConfig& cfg);
// How often the primary is tried again while on a fall-back, when cfg says nothing.
inline constexpr std::chrono::milliseconds kPrimaryRecheck{30000};

}  // namespace mq
