#pragma once
// The two kinds of data message a table's connection carries, as scripts and the platform
// number them.
#include <cstdint>

namespace driver {

enum class MessageType : int64_t { Text = 1, Binary = 2 };

inline constexpr int64_t Number(MessageType t) { return static_cast<int64_t>(t); }
inline constexpr bool IsMessageType(int64_t v) {
  return v == Number(MessageType::Text) || v == Number(MessageType::Binary);
}

}  // namespace driver
