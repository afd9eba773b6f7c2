#pragma once
// Any: a dynamically typed value, as carried by JSON documents, script results and
// device field values. It keeps the exact kind of number it was given (each integer
// width, signed or unsigned, and 32- or 64-bit floats), text, bytes, lists and maps.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace core {

using Bytes = std::vector<uint8_t>;

class Any {
 public:
  // The order matches the alternatives of the storage variant.
  enum class Kind : uint8_t {
    Null,
    Bool,
    Int8,
    Int16,
    Int32,
    Int64,
    Uint8,
    Uint16,
    Uint32,
    Uint64,
    Float32,
    Float64,
    String,
    Bytes,
    List,
    Map
  };
  using List = std::vector<Any>;
  using Map = std::map<std::string, Any, std::less<>>;

  Any() = default;
  Any(std::nullptr_t) {}
  Any(bool v) : v_(v) {}
  Any(int8_t v) : v_(v) {}
  Any(int16_t v) : v_(v) {}
  Any(int32_t v) : v_(v) {}
  Any(int64_t v) : v_(v) {}
  Any(long long v) : v_(static_cast<int64_t>(v)) {}
  Any(uint8_t v) : v_(v) {}
  Any(uint16_t v) : v_(v) {}
  Any(uint32_t v) : v_(v) {}
  Any(uint64_t v) : v_(v) {}
  Any(unsigned long long v) : v_(static_cast<uint64_t>(v)) {}
  Any(float v) : v_(v) {}
  Any(double v) : v_(v) {}
  Any(std::string v) : v_(std::move(v)) {}
  Any(std::string_view v) : v_(std::string(v)) {}
  Any(const char* v) : v_(std::string(v)) {}
  Any(Bytes v) : v_(std::move(v)) {}
  Any(List v) : v_(std::move(v)) {}
  Any(Map v) : v_(std::move(v)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }
  bool IsInteger() const { return kind() >= Kind::Int8 && kind() <= Kind::Uint64; }
  bool IsSigned() const { return kind() >= Kind::Int8 && kind() <= Kind::Int64; }
  bool IsFloat() const { return kind() == Kind::Float32 || kind() == Kind::Float64; }
  bool IsNumber() const { return IsInteger() || IsFloat(); }

  // Typed access; the kind must match.
  template <class T>
  const T& get() const {
    return std::get<T>(v_);
  }
  template <class T>
  T& get() {
    return std::get<T>(v_);
  }
  template <class T>
  const T* getIf() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* getIf() {
    return std::get_if<T>(&v_);
  }

  // Numbers widened: any integer kind as int64 / uint64 (two's complement for the other
  // signedness), any number as double.
  int64_t AsInt64() const;
  uint64_t AsUint64() const;
  double AsDouble() const;

  // Short type name for messages: "string", "int32", "float64", "[]uint8", "map", "<nil>"...
  std::string_view TypeName() const;

  bool operator==(const Any& o) const { return v_ == o.v_; }

 private:
  std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t, float,
               double, std::string, Bytes, List, Map>
      v_;
};

}  // namespace core
