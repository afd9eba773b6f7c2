#pragma once
// Internals of the MQTT adapter that tests check directly.
#include <chrono>
#include <string_view>

namespace mq {

// Whether an MQTT topic filter ("+" one level, "#" the rest) covers a topic. Filters
// starting with a wildcard do not cover topics starting with "$".
bool MatchFilter(std::string_view filter, std::string_view topic);

// The wait before dialling the broker again: kFirstRetryWait after a success (last <= 0),
// then doubling up to kMaxRetryWait; jitter in [0, 1) takes up to a quarter off. The cap
// is short so that a returning broker is back in use within a second; a refused dial to
// it costs next to nothing.
inline constexpr std::chrono::milliseconds kFirstRetryWait{250};
inline constexpr std::chrono::milliseconds kMaxRetryWait{1000};
std::chrono::milliseconds NextRetryWait(std::chrono::milliseconds last, double jitter);

}  // namespace mq
