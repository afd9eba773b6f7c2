/*
 * Converts a loosely typed core::Any to text, a float, an integer or a 0/1 boolean, and reports
 * what cannot be converted as an error result. GetValueByType picks the converter from the field
 * type's name and wraps its result in a new Any; the getters can also be called directly. Text
 * input goes through parseFloat or parseInt, whose short error text the getters wrap with the
 * value and target type, and floating-point output goes through formatPlain. No state is shared
 * between calls.
 */
#include "publish/numberx.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/format.h"

namespace numberx {

namespace {

using K = core::Any::Kind;

constexpr const char* kUnknownKind =
    "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, float64, string, bool";

std::string syntaxError(std::string_view s) { return "parsing \"" + std::string(s) + "\": invalid syntax"; }
std::string rangeError(std::string_view s) { return "parsing \"" + std::string(s) + "\": value out of range"; }

// Sign, digits, optional fraction and exponent (also inf and nan); the parser's error text on failure.
core::Result<double> parseFloat(std::string_view s) {
  // The sign is stripped from body only, so error messages can still quote the whole input.
  std::string_view body = s;
  bool neg = false;
  // from_chars rejects a leading plus, so the sign is handled here and applied to the result at
  // the end.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // from_chars would take a second sign ("+-1") and the nan(...) form; neither is a number here.
  if (body.empty() || body[0] == '+' || body[0] == '-' || body.find('(') != std::string_view::npos)
    return core::Error::New(syntaxError(s));
  double v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // Checked before the range error, so trailing characters are always a syntax error: "12abc"
  // stops at the "a", and "1e999x" is not reported as out of range.
  if (r.ptr != body.data() + body.size()) return core::Error::New(syntaxError(s));
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow reads as the nearest representable value.
    std::string copy(body);
    // strtod needs a terminated string, which a view does not guarantee. It tells the two cases
    // apart: 1e400 becomes infinite and fails, 1e-400 becomes 0 and passes. A literal "inf" does
    // not come this way and is accepted.
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return core::Error::New(rangeError(s));
  } else if (r.ec != std::errc()) {
    return core::Error::New(syntaxError(s));
  }
  return neg ? -v : v;
}

core::Result<int64_t> parseInt(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // Rejects both empty text and a lone sign.
  if (body.empty()) return core::Error::New(syntaxError(s));
  // Only digits may remain, so "12.5" and " 12" are syntax errors. After this loop from_chars can
  // fail only by overflow, which is why its failure is reported as a range error.
  for (char c : body)
    if (c < '0' || c > '9') return core::Error::New(syntaxError(s));
  uint64_t u = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), u);
  constexpr uint64_t maxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative side reaches one further: 9223372036854775808 is accepted after a minus sign but
  // not without one.
  if (r.ec != std::errc() || u > maxPos + (neg ? 1 : 0)) return core::Error::New(rangeError(s));
  // Negation is done unsigned because the magnitude 2^63 has no positive int64 counterpart; 0 -
  // 2^63 wraps to 2^63, which converts to the int64 minimum.
  return neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
}

// Writes the shortest digits that read back as the same F, without an exponent. Being a template
// matters: 0.1f gives "0.1", but widened to double first it would give "0.10000000149011612".
template <class F>
std::string formatPlain(F v) {
  // Handled before to_chars, which spells these values differently.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Inf" : "+Inf";
  char buf[400];  // the longest fixed form of a double is about 330 characters
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string FieldType::String() const {
  // A name outside the four known ones is not echoed back.
  if (v_ == FieldTypeFloat || v_ == FieldTypeInteger || v_ == FieldTypeString || v_ == FieldTypeBoolean) return v_;
  return "UNKNOWN";
}

std::string FormatPlain(double v) { return formatPlain(v); }
std::string FormatPlain(float v) { return formatPlain(v); }

core::Result<std::string> GetString(const core::Any& v) {
  switch (v.kind()) {
    case K::String: return v.get<std::string>();
    case K::Int8:
    case K::Int16:
    case K::Int32:
    case K::Int64: return std::to_string(v.AsInt64());
    case K::Uint8:
    case K::Uint16:
    case K::Uint32:
    // Unsigned kinds have their own accessor so that values above the int64 maximum do not print
    // as negative.
    case K::Uint64: return std::to_string(v.AsUint64());
    case K::Float32: return formatPlain(v.get<float>());
    case K::Float64: return formatPlain(v.get<double>());
    // Written as digits rather than words, which GetBool reads back to the same truth value.
    case K::Bool: return std::string(v.get<bool>() ? "1" : "0");
    default: return core::Error::New("不能转字符串,数据类型未知或错误");
  }
}

core::Result<double> GetFloat(const core::Any& v) {
  switch (v.kind()) {
    case K::String: {
      const auto& s = v.get<std::string>();
      auto f = parseFloat(s);
      if (!f) return core::Errorf("转换值 %s 到 %s 错误,%s", s, FieldTypeFloat, f.Err().Message());
      return *f;
    }
    case K::Int8:
    case K::Int16:
    case K::Int32:
    // Integers beyond 2^53 in magnitude may be rounded: 9007199254740993 becomes 9007199254740992.
    case K::Int64: return static_cast<double>(v.AsInt64());
    case K::Uint8:
    case K::Uint16:
    case K::Uint32:
    case K::Uint64: return static_cast<double>(v.AsUint64());
    case K::Float32: return static_cast<double>(v.get<float>());
    case K::Float64: return v.get<double>();
    case K::Bool: return v.get<bool>() ? 1.0 : 0.0;
    default: return core::Error::New("不能转浮点数,数据类型未知或错误");
  }
}

// Text must be a whole number, whereas a floating-point input is cut toward zero: "12.5" is an
// error, but 12.5 gives 12 and -12.9 gives -12.
core::Result<int64_t> GetInt(const core::Any& v) {
  auto truncate = [](double f) -> int64_t {
    // Out of range saturates (NaN gives 0) rather than relying on undefined conversion.
    if (std::isnan(f)) return 0;
    // The limit is 2^63 itself, because the int64 maximum has no exact double. The lower test is
    // strict since -2^63 does fit.
    if (f >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (f < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(f);
  };
  switch (v.kind()) {
    case K::String: {
      const auto& s = v.get<std::string>();
      auto i = parseInt(s);
      if (!i) return core::Errorf("转换值 %s 到 %s 错误,%s", s, FieldTypeInteger, i.Err().Message());
      return *i;
    }
    case K::Int8:
    case K::Int16:
    case K::Int32:
    case K::Int64: return v.AsInt64();
    case K::Uint8:
    case K::Uint16:
    case K::Uint32:
    case K::Uint64: return static_cast<int64_t>(v.AsUint64());
    case K::Float32: return truncate(v.get<float>());
    case K::Float64: return truncate(v.get<double>());
    case K::Bool: return int64_t{v.get<bool>() ? 1 : 0};
    default: return core::Error::New("不能转整型,数据类型未知或错误");
  }
}

core::Result<int64_t> GetBool(const core::Any& v) {
  switch (v.kind()) {
    case K::String: {
      const auto& s = v.get<std::string>();
      // Only these lowercase words are recognised; other text must parse as a number, so "0.0"
      // gives 0, "2" gives 1, and "True" is an error.
      if (s == "true") return int64_t{1};
      if (s == "false") return int64_t{0};
      auto f = parseFloat(s);
      if (!f) return core::Errorf("转换值 %s 解析浮点到 %s 错误,%s", s, FieldTypeBoolean, f.Err().Message());
      return int64_t{*f != 0 ? 1 : 0};  // NaN is non-zero
    }
    case K::Int8:
    case K::Int16:
    case K::Int32:
    case K::Int64:
    case K::Uint8:
    case K::Uint16:
    case K::Uint32:
    // Signed kinds can share the unsigned accessor because only the difference from zero matters.
    case K::Uint64: return int64_t{v.AsUint64() != 0 ? 1 : 0};
    case K::Float32:
    case K::Float64: return int64_t{v.AsDouble() != 0 ? 1 : 0};
    case K::Bool: return int64_t{v.get<bool>() ? 1 : 0};
    default: return core::Error::New("不能转布尔类型,数据类型未知或错误");
  }
}

core::Result<core::Any> GetValueByType(std::string_view fieldType, const core::Any& v) {
  if (fieldType == FieldTypeString) {
    auto s = GetString(v);
    if (!s) return s.Err();
    return core::Any(std::move(*s));
  }
  // Booleans and integers share a branch because both getters return int64, so a boolean field
  // ends up holding the integer 0 or 1, not a bool.
  if (fieldType == FieldTypeBoolean || fieldType == FieldTypeInteger) {
    auto i = fieldType == FieldTypeBoolean ? GetBool(v) : GetInt(v);
    if (!i) return i.Err();
    return core::Any(*i);
  }
  if (fieldType == FieldTypeFloat) {
    auto f = GetFloat(v);
    if (!f) return f.Err();
    return core::Any(*f);
  }
  // From here the field type is not a known one: text passes through unchanged, and numbers and
  // bools all become double, with the rounding of large integers that brings.
  if (v.kind() == K::String) return v;
  if (v.IsNumber() || v.kind() == K::Bool) {
    auto f = GetFloat(v);
    if (!f) return f.Err();
    return core::Any(*f);
  }
  return core::Error::New(kUnknownKind);
}

core::Result<core::Any> GetValueByType(std::string_view fieldType, const core::Any* v) {
  // A null pointer gets the same error as an unsupported kind, so callers handle one failure for
  // both.
  if (v == nullptr) return core::Error::New(kUnknownKind);
  return GetValueByType(fieldType, *v);
}

}  // namespace numberx
