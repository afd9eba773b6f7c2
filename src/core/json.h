#pragma once
// The JSON codec of the system.
// Writing: record fields in declaration order with every key present, map keys sorted,
// '<' '>' '&' as \u003c \u003e \u0026, bytes as base64, numbers in their shortest
// round-trip form; NaN and infinities fail.
// Reading: keys match a field exactly, else without regard to letter case; unknown keys
// are ignored; null or an absent key leaves a field as it is (an optional becomes empty);
// a value of the wrong type fails the whole document with a message naming field and type.
//
// Supported: bool, integers, float, double, std::string, Bytes, Any, std::optional,
// std::vector, std::map<std::string, V>, std::chrono::nanoseconds, records declared with
// CORE_RECORD, and any type with a specialisation of JsonCodec<T>.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/any.h"
#include "core/error.h"
#include "core/format.h"
#include "core/record.h"

namespace core::json {

// A parsed document. Numbers keep their text so that each target type reads them exactly.
struct Node {
  enum class Type : uint8_t { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::string text;  // number text or string value
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;

  // Defined where Node is complete: clang with libstdc++ refuses the implicit ones, which
  // need std::pair<std::string, Node> inside Node's own definition.
  Node();
  Node(const Node&);
  Node(Node&&) noexcept;
  Node& operator=(const Node&);
  Node& operator=(Node&&) noexcept;
  ~Node();

  const Node* Member(std::string_view key) const;  // exact match only
};

Result<Node> Parse(std::string_view text);

void AppendString(std::string& out, std::string_view s);
void AppendBase64(std::string& out, const uint8_t* data, size_t n);
Result<Bytes> DecodeBase64(std::string_view s);
// Numbers as numbers, objects as sorted maps; JSON numbers become 64-bit floats.
Result<Any> ToAny(const Node& n);

// Where encoding is, and its first failure.
struct Encoder {
  std::string& out;
  Error err;
  void Fail(std::string msg) {
    if (!err) err = Error::New(std::move(msg));
  }
};

// Where decoding is, for error messages.
struct DecodeState {
  std::string_view record;             // innermost record being decoded
  std::vector<std::string_view> path;  // keys from the outermost record
  Error TypeError(std::string_view jsonType, std::string_view goType) const;
};

// Specialise for types with their own JSON form.
template <class T>
struct JsonCodec;
template <class T, class = void>
struct HasCodec : std::false_type {};
template <class T>
struct HasCodec<T, std::void_t<decltype(JsonCodec<T>::Encode)>> : std::true_type {};

void EncodeAny(Encoder& e, const Any& v);
void EncodeDouble(Encoder& e, double v, int bits);
Error DecodeAny(const Node& n, Any& out, DecodeState& st);
std::string_view NodeTypeName(const Node& n);  // "string", "number", "object"...

template <class T>
std::string TypeName();

template <class T>
void Encode(Encoder& e, const T& v);
template <class T>
Error Decode(const Node& n, T& out, DecodeState& st);

namespace detail {
using core::detail::IsOptional;
using core::detail::IsVector;
template <class T>
struct IsMapT : std::false_type {};
template <class V, class C, class A>
struct IsMapT<std::map<std::string, V, C, A>> : std::true_type {};

bool KeyEqualFold(std::string_view a, std::string_view b);
Error ParseInt(const Node& n, int64_t& v, int64_t lo, int64_t hi, std::string_view type, DecodeState& st);
Error ParseUint(const Node& n, uint64_t& v, uint64_t hi, std::string_view type, DecodeState& st);
Error ParseFloat(const Node& n, double& v, int bits, DecodeState& st);

template <class R>
void encodeFields(Encoder& e, const R& r, bool& first) {
  ForEachField(r, [&](const auto& decl, const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (IsRecord<F>) {
      if (decl.embedded) {
        encodeFields(e, field, first);
        return;
      }
    }
    if (!first) e.out += ',';
    first = false;
    e.out += '"';
    e.out += decl.key;  // keys are plain identifiers
    e.out += "\":";
    Encode(e, field);
  });
}

// Decodes one member into the matching field; returns true when a field matched.
template <class R>
bool decodeMember(R& r, std::string_view key, const Node& n, DecodeState& st, bool fold, Error& err) {
  bool matched = false;
  ForEachField(r, [&](const auto& decl, auto& field) {
    if (matched) return;
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (IsRecord<F>) {
      if (decl.embedded) {
        matched = decodeMember(field, key, n, st, fold, err);
        return;
      }
    }
    if (fold ? KeyEqualFold(decl.key, key) : decl.key == key) {
      matched = true;
      st.path.push_back(decl.key);
      err = Decode(n, field, st);
      st.path.pop_back();
    }
  });
  return matched;
}
}  // namespace detail

template <class T>
std::string TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>)
    return "bool";
  else if constexpr (std::is_same_v<U, std::string>)
    return "string";
  else if constexpr (std::is_same_v<U, Bytes>)
    return "[]uint8";
  else if constexpr (std::is_same_v<U, Any>)
    return "interface {}";
  else if constexpr (std::is_same_v<U, std::chrono::nanoseconds>)
    return "time.Duration";
  else if constexpr (std::is_same_v<U, float>)
    return "float32";
  else if constexpr (std::is_same_v<U, double>)
    return "float64";
  else if constexpr (std::is_integral_v<U>)
    return (std::is_signed_v<U> ? "int" : "uint") + std::to_string(sizeof(U) * 8);
  else if constexpr (detail::IsOptional<U>::value)
    return "*" + TypeName<typename U::value_type>();
  else if constexpr (detail::IsVector<U>::value)
    return "[]" + TypeName<typename U::value_type>();
  else if constexpr (detail::IsMapT<U>::value)
    return "map[string]" + TypeName<typename U::mapped_type>();
  else if constexpr (IsRecord<U>)
    return std::string(RecordInfo<U>::name);
  else
    return "value";
}

template <class T>
void Encode(Encoder& e, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (HasCodec<U>::value) {
    JsonCodec<U>::Encode(e, v);
  } else if constexpr (std::is_same_v<U, bool>) {
    e.out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<U>) {
    e.out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    EncodeDouble(e, v, sizeof(U) == 4 ? 32 : 64);
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    AppendString(e.out, v);
  } else if constexpr (std::is_same_v<U, Bytes>) {
    AppendBase64(e.out, v.data(), v.size());
  } else if constexpr (std::is_same_v<U, Any>) {
    EncodeAny(e, v);
  } else if constexpr (std::is_same_v<U, std::chrono::nanoseconds>) {
    e.out += std::to_string(v.count());
  } else if constexpr (detail::IsOptional<U>::value) {
    if (v)
      Encode(e, *v);
    else
      e.out += "null";
  } else if constexpr (detail::IsVector<U>::value) {
    e.out += '[';
    bool first = true;
    for (const auto& x : v) {
      if (!first) e.out += ',';
      first = false;
      Encode(e, x);
    }
    e.out += ']';
  } else if constexpr (detail::IsMapT<U>::value) {
    e.out += '{';
    bool first = true;
    for (const auto& [k, x] : v) {
      if (!first) e.out += ',';
      first = false;
      AppendString(e.out, k);
      e.out += ':';
      Encode(e, x);
    }
    e.out += '}';
  } else if constexpr (IsRecord<U>) {
    e.out += '{';
    bool first = true;
    detail::encodeFields(e, v, first);
    e.out += '}';
  } else {
    static_assert(sizeof(U) == 0, "type has no JSON form");
  }
}

template <class T>
Error Decode(const Node& n, T& out, DecodeState& st) {
  using U = std::remove_cvref_t<T>;
  using Ty = Node::Type;
  if constexpr (HasCodec<U>::value) {
    return JsonCodec<U>::Decode(n, out, st);
  } else if constexpr (detail::IsOptional<U>::value) {
    if (n.type == Ty::Null) {
      out.reset();
      return {};
    }
    typename U::value_type v{};
    if (out) v = *out;
    if (Error err = Decode(n, v, st)) return err;
    out = std::move(v);
    return {};
  } else if constexpr (std::is_same_v<U, Any>) {
    return DecodeAny(n, out, st);
  } else {
    if (n.type == Ty::Null) return {};
    if constexpr (std::is_same_v<U, bool>) {
      if (n.type != Ty::Bool) return st.TypeError(NodeTypeName(n), "bool");
      out = n.boolean;
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
      int64_t v = 0;
      if (Error err =
              detail::ParseInt(n, v, std::numeric_limits<U>::min(), std::numeric_limits<U>::max(), TypeName<U>(), st))
        return err;
      out = static_cast<U>(v);
    } else if constexpr (std::is_integral_v<U>) {
      uint64_t v = 0;
      if (Error err = detail::ParseUint(n, v, std::numeric_limits<U>::max(), TypeName<U>(), st)) return err;
      out = static_cast<U>(v);
    } else if constexpr (std::is_floating_point_v<U>) {
      double v = 0;
      if (Error err = detail::ParseFloat(n, v, sizeof(U) == 4 ? 32 : 64, st)) return err;
      out = static_cast<U>(v);
    } else if constexpr (std::is_same_v<U, std::chrono::nanoseconds>) {
      int64_t v = 0;
      if (Error err = detail::ParseInt(n, v, INT64_MIN, INT64_MAX, "time.Duration", st)) return err;
      out = std::chrono::nanoseconds(v);
    } else if constexpr (std::is_same_v<U, std::string>) {
      if (n.type != Ty::String) return st.TypeError(NodeTypeName(n), "string");
      out = n.text;
    } else if constexpr (std::is_same_v<U, Bytes>) {
      if (n.type != Ty::String) return st.TypeError(NodeTypeName(n), "[]uint8");
      auto b = DecodeBase64(n.text);
      if (!b) return b.Err();
      out = std::move(*b);
    } else if constexpr (detail::IsVector<U>::value) {
      if (n.type != Ty::Array) return st.TypeError(NodeTypeName(n), TypeName<U>());
      U v;
      v.resize(n.items.size());
      for (size_t i = 0; i < n.items.size(); ++i)
        if (Error err = Decode(n.items[i], v[i], st)) return err;
      out = std::move(v);
    } else if constexpr (detail::IsMapT<U>::value) {
      if (n.type != Ty::Object) return st.TypeError(NodeTypeName(n), TypeName<U>());
      for (const auto& [k, m] : n.members) {
        typename U::mapped_type v{};
        if (Error err = Decode(m, v, st)) return err;
        out[k] = std::move(v);
      }
    } else if constexpr (IsRecord<U>) {
      if (n.type != Ty::Object) return st.TypeError(NodeTypeName(n), TypeName<U>());
      auto outerRecord = st.record;
      st.record = RecordInfo<U>::name;
      for (const auto& [k, m] : n.members) {
        Error err;
        if (!detail::decodeMember(out, k, m, st, false, err)) detail::decodeMember(out, k, m, st, true, err);
        if (err) return err;
      }
      st.record = outerRecord;
    } else {
      static_assert(sizeof(U) == 0, "type has no JSON form");
    }
    return {};
  }
}

// Encodes v; fails on NaN or an infinity.
template <class T>
Result<std::string> Marshal(const T& v) {
  std::string out;
  Encoder e{out, {}};
  Encode(e, v);
  if (e.err) return e.err;
  return out;
}

template <class T>
Error Unmarshal(std::string_view text, T& out) {
  auto doc = Parse(text);
  if (!doc) return doc.Err();
  DecodeState st;
  return Decode(*doc, out, st);
}

}  // namespace core::json
