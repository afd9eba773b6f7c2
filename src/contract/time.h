#pragma once
// entity::Time: an instant together with the zone offset it was taken in, so that alarm
// times are written in the zone of the value (RFC 3339: +hh:mm, or Z for UTC).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace entity {

struct Time {
  std::chrono::sys_time<std::chrono::nanoseconds> At{};
  int32_t Offset = 0;  // seconds east of UTC

  // The current time in the process's local zone.
  static Time Now();
  // t in the process's local zone.
  static Time Local(std::chrono::sys_time<std::chrono::nanoseconds> t);
  static Time UTC(std::chrono::sys_time<std::chrono::nanoseconds> t) { return Time{t, 0}; }

  // "2006-01-02T15:04:05+08:00" (seconds, no fraction; Z when the offset is zero).
  std::string RFC3339() const;
  // The same with the fraction of the second, trailing zeros dropped.
  std::string RFC3339Nano() const;
  // Accepts both forms above (any number of fraction digits, 'T' or 't', 'Z' or 'z').
  static core::Result<Time> Parse(std::string_view text);

  bool operator==(const Time&) const = default;
};

}  // namespace entity

// JSON form: RFC 3339 text with the fraction of the second.
template <>
struct core::json::JsonCodec<entity::Time> {
  static void Encode(Encoder& e, const entity::Time& t);
  static Error Decode(const Node& n, entity::Time& out, DecodeState& st);
};
