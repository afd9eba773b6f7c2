#pragma once
// printf-style formatting of the system's messages.
//   %s %d %f %x %q %t %c %e %g  as in printf (width, precision and the flags + - # 0 space);
//   %v   a value in its default form: an error as its text, a list as [a b c], a map as
//        map[k:v], a record as {v1 v2}, an absent optional as <nil>;
//   %+v  the same with field names for records ({Name:v ...}) and with the call stack for
//        errors that carry one;
//   %w   like %v (the caller keeps the cause itself, see Errorf).
// Formatting never fails: a missing operand prints %!v(MISSING), extra operands
// %!(EXTRA ...).
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/any.h"
#include "core/error.h"
#include "core/record.h"

namespace core {

// A bound on the text being formatted (core/clip.h): `out` grows to `end` bytes at most,
// and what would have gone past it is only counted, so a cut-off value costs no memory.
struct FmtBudget {
  size_t end = 0;
  size_t over = 0;  // bytes left out
};

struct FmtSpec {
  char verb = 'v';
  bool plus = false, sharp = false, minus = false, zero = false, space = false;
  bool plusV = false;  // %+v: field names for records, stacks for errors
  int width = -1, prec = -1;
  FmtBudget* budget = nullptr;
};

// Under a budget: moves what out holds past the budget's end into its count.
inline void Spill(std::string& out, const FmtSpec& spec) {
  if (spec.budget && out.size() > spec.budget->end) {
    spec.budget->over += out.size() - spec.budget->end;
    out.resize(spec.budget->end);
  }
}

// Leaf formatters; each applies width and flags.
void FmtString(std::string& out, std::string_view s, const FmtSpec& spec);
void FmtInt(std::string& out, int64_t v, const FmtSpec& spec);
void FmtUint(std::string& out, uint64_t v, const FmtSpec& spec);
void FmtFloat(std::string& out, double v, int bits, const FmtSpec& spec);
void FmtBool(std::string& out, bool v, const FmtSpec& spec);
void FmtError(std::string& out, const Error& e, const FmtSpec& spec);
void FmtBytes(std::string& out, const Bytes& b, const FmtSpec& spec);
void FmtAny(std::string& out, const Any& v, const FmtSpec& spec);

// Durations as "1h2m3.5s", "1.5ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// Parses "300ms", "1.5h", "2h45m"; a bare number counts as nanoseconds.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Shortest round-trip digits of a float. style Json: Go's JSON rule (e-form below 1e-6
// and from 1e21, exponent without padding); Script: the ECMAScript Number rule; Verb: %v.
enum class FloatStyle { Json, Script, Verb };
void AppendFloat(std::string& out, double v, int bits, FloatStyle style);

template <class T>
void FormatValue(std::string& out, const T& v, const FmtSpec& spec);

namespace detail {
// A value that formats itself, with the verb and flags it is given (core::Clip).
template <class T>
concept SelfFormatting = requires(const T& t, std::string& out, const FmtSpec& spec) {
  t.Format(out, spec);
};
template <class T>
concept Stringer = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

struct FmtArg {
  const void* p;
  void (*fn)(std::string&, const void*, const FmtSpec&);
};
template <class T>
void thunk(std::string& out, const void* p, const FmtSpec& spec) {
  FormatValue(out, *static_cast<const T*>(p), spec);
}
std::string vformat(std::string_view fmt, std::span<const FmtArg> args);
}  // namespace detail

template <class T>
void FormatValue(std::string& out, const T& v, const FmtSpec& spec) {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::SelfFormatting<U>) {
    v.Format(out, spec);
  } else if constexpr (std::is_same_v<U, bool>) {
    FmtBool(out, v, spec);
  } else if constexpr (std::is_same_v<U, char>) {
    FmtString(out, std::string_view(&v, 1), spec);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    FmtInt(out, v, spec);
  } else if constexpr (std::is_integral_v<U>) {
    FmtUint(out, v, spec);
  } else if constexpr (std::is_floating_point_v<U>) {
    FmtFloat(out, v, sizeof(U) == 4 ? 32 : 64, spec);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    FmtString(out, std::string_view(v), spec);
  } else if constexpr (std::is_same_v<U, Error>) {
    FmtError(out, v, spec);
  } else if constexpr (std::is_same_v<U, Any>) {
    FmtAny(out, v, spec);
  } else if constexpr (std::is_same_v<U, Bytes>) {
    FmtBytes(out, v, spec);
  } else if constexpr (detail::IsDuration<U>::value) {
    FmtString(out, FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v)), spec);
  } else if constexpr (detail::Stringer<U>) {
    FmtString(out, v.String(), spec);
  } else if constexpr (detail::IsOptional<U>::value) {
    if (v)
      FormatValue(out, *v, spec);
    else
      FmtString(out, "<nil>", spec);
  } else if constexpr (detail::IsVector<U>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      FormatValue(out, e, spec);
      Spill(out, spec);
    }
    out += ']';
  } else if constexpr (detail::IsMap<U>::value) {
    out += "map[";
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ' ';
      first = false;
      FormatValue(out, k, spec);
      out += ':';
      FormatValue(out, e, spec);
      Spill(out, spec);
    }
    out += ']';
  } else if constexpr (IsRecord<U>) {
    out += '{';
    bool first = true;
    ForEachField(v, [&](const auto& decl, const auto& field) {
      if (!first) out += ' ';
      first = false;
      if (spec.plusV) {
        out += decl.name;
        out += ':';
      }
      FormatValue(out, field, spec);
      Spill(out, spec);
    });
    out += '}';
  } else if constexpr (std::is_pointer_v<U>) {
    if (v == nullptr)
      FmtString(out, "<nil>", spec);
    else
      FormatValue(out, *v, spec);
  } else {
    static_assert(sizeof(U) == 0, "type cannot be formatted");
  }
}

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  const detail::FmtArg list[sizeof...(A) + 1] = {{&args, &detail::thunk<A>}..., {nullptr, nullptr}};
  return detail::vformat(fmt, std::span<const detail::FmtArg>(list, sizeof...(A)));
}

// The default text of every operand, separated by single spaces.
template <class... A>
std::string Sprintln(const A&... args) {
  std::string out;
  FmtSpec spec;
  bool first = true;
  ((out += first ? "" : " ", first = false, FormatValue(out, args, spec)), ...);
  return out;
}

// An error whose text is the formatted message. When an operand for %w is an Error, it
// becomes the cause (Error::Is and As find it).
template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
  std::string msg = Sprintf(fmt, args...);
  Error cause;
  if (fmt.find("%w") != std::string_view::npos) {
    auto pick = [&](const auto& a) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(a)>, Error>)
        if (!cause) cause = a;
    };
    (pick(args), ...);
  }
  return cause ? Error::Wrap(std::move(msg), cause) : Error::New(std::move(msg));
}

}  // namespace core
