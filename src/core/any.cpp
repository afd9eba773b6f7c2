/*
 * Reads an Any as a wide number or a type name by visiting whichever alternative it holds. Numbers
 * and bool are cast, and any other content gives 0, so a caller who must tell 0 from text checks
 * the kind first.
 */
#include "core/any.h"

namespace core {

int64_t Any::AsInt64() const {
  return std::visit(
      [](const auto& v) -> int64_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_arithmetic_v<T>) return static_cast<int64_t>(v);
        return 0;
      },
      v_);
}

uint64_t Any::AsUint64() const {
  return std::visit(
      [](const auto& v) -> uint64_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_arithmetic_v<T>) return static_cast<uint64_t>(v);
        return 0;
      },
      v_);
}

double Any::AsDouble() const {
  return std::visit(
      [](const auto& v) -> double {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_arithmetic_v<T>) return static_cast<double>(v);
        return 0;
      },
      v_);
}

std::string_view Any::TypeName() const {
  // Indexed by the variant's index, so this order must follow the alternatives in Any's storage.
  static constexpr std::string_view names[] = {
      "<nil>",  "bool",   "int8",    "int16",   "int32",  "int64",   "uint8",          "uint16",
      "uint32", "uint64", "float32", "float64", "string", "[]uint8", "[]interface {}", "map[string]interface {}"};
  return names[v_.index()];
}

}  // namespace core
