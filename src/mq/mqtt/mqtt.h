#pragma once
// Internals of the MQTT adapter that tests and benches use directly.
#include <string>
#include <string_view>

namespace mq {

// Whether an MQTT topic filter ("+" one level, "#" the rest) covers a topic. Filters
// starting with a wildcard do not cover topics starting with "$".
bool MatchFilter(std::string_view filter, std::string_view topic);

// Appends a QoS 0 PUBLISH packet (no retain, no properties) to out. The topic must be a
// valid publish topic, the payload at most kMaxPayload bytes.
void AppendPublishPacket(std::string& out, std::string_view topic, std::string_view payload, bool v5);
inline constexpr size_t kMaxPayload = 268435455 - 2 - 65535 - 1;  // within the largest remaining length

}  // namespace mq
