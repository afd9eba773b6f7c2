#pragma once
// Internals of the MQTT adapter that tests check directly.
#include <string_view>

namespace mq {

// Whether an MQTT topic filter ("+" one level, "#" the rest) covers a topic. Filters
// starting with a wildcard do not cover topics starting with "$".
bool MatchFilter(std::string_view filter, std::string_view topic);

}  // namespace mq
