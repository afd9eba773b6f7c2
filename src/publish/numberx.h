#pragma once
// numberx: coercion of dynamically typed values into the four field types, or, with no
// field type, into the form point writing publishes (numbers and booleans as doubles,
// text unchanged). Failures come back as errors with fixed messages; nothing throws.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/any.h"
#include "core/error.h"

namespace numberx {

inline constexpr std::string_view FieldTypeFloat = "float";
inline constexpr std::string_view FieldTypeInteger = "integer";
inline constexpr std::string_view FieldTypeString = "string";
inline constexpr std::string_view FieldTypeBoolean = "boolean";

class FieldType {
 public:
  FieldType() = default;
  explicit FieldType(std::string_view v) : v_(v) {}
  const std::string& Value() const { return v_; }
  // The value itself for the four known types, "UNKNOWN" for any other text.
  std::string String() const;

 private:
  std::string v_;
};

// By field type: "string" (text), "boolean" (integer 1/0), "integer" (int64), "float"
// (double); any other field type by the value's kind: text unchanged, numbers and
// booleans as doubles.
core::Result<core::Any> GetValueByType(std::string_view fieldType, const core::Any& v);
// The same for a reference to a value; a null reference fails like an unknown kind.
core::Result<core::Any> GetValueByType(std::string_view fieldType, const core::Any* v);

core::Result<std::string> GetString(const core::Any& v);
core::Result<double> GetFloat(const core::Any& v);
core::Result<int64_t> GetInt(const core::Any& v);
// 1 or 0.
core::Result<int64_t> GetBool(const core::Any& v);

// Shortest plain (never exponent) decimal text that reads back as the same value.
std::string FormatPlain(double v);
std::string FormatPlain(float v);

}  // namespace numberx
