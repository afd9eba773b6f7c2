/*
 * Turns fuzzer bytes into tags whose settings may be absent, ordinary or extreme. Every choice is
 * drawn from the caller's provider, so the same bytes give the same tag, and adding or reordering
 * a draw changes what saved inputs mean. someTag builds on the smaller helpers, which pick a
 * double, an optional double or a word. When the bytes run out, draws give their lowest value or
 * false, which leaves a tag "a" with nothing else set.
 */
#pragma once
// Random tags for the targets that convert values: scaling, rounding, factor and range rules
// as the tag model allows, with doubles from plain integers to any bit pattern.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "contract/entity.h"

namespace fuzz {

inline double someDouble(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: return in.ConsumeIntegralInRange<int>(-1000, 1000);
    // Two decimals: a draw of 12345 gives 123.45.
    case 1: return in.ConsumeIntegralInRange<int>(-100000, 100000) / 100.0;
    case 2: return in.ConsumeFloatingPoint<double>();
    case 3: {  // up to 17 significant digits at any scale: a long shortest decimal
      const double scale = std::pow(10.0, in.ConsumeIntegralInRange<int>(-30, 30));
      // Integers beyond 2^53 are rounded to a double before scaling. The magnitude stays below
      // about 1e47, so this case is always finite.
      return static_cast<double>(in.ConsumeIntegralInRange<int64_t>(-99999999999999999, 99999999999999999)) * scale;
    }
    default: {  // any bit pattern: NaN, infinities, subnormals
      uint64_t bits = in.ConsumeIntegral<uint64_t>();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
  }
}

inline std::optional<double> maybeDouble(FuzzedDataProvider& in) {
  if (!in.ConsumeBool()) return std::nullopt;
  return someDouble(in);
}

template <size_t N>
std::string oneOf(FuzzedDataProvider& in, const std::string_view (&words)[N]) {
  // The range includes N, one past the last word: with four words, a draw of 4 gives random text,
  // possibly empty.
  size_t i = in.ConsumeIntegralInRange<size_t>(0, N);
  return i < N ? std::string(words[i]) : in.ConsumeRandomLengthString(8);
}

inline entity::Tag someTag(FuzzedDataProvider& in) {
  static constexpr std::string_view ids[] = {"a", "b", "c", " "};
  entity::Tag t;
  t.ID = oneOf(in, ids);
  // Braces evaluate their items left to right, which fixes the order of the four draws.
  if (in.ConsumeBool())
    t.TagValue = entity::TagValue{maybeDouble(in), maybeDouble(in), maybeDouble(in), maybeDouble(in)};
  if (in.ConsumeBool())
    t.Fixed = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(-4, 8) : in.ConsumeIntegral<int32_t>();
  t.Mod = maybeDouble(in);
  if (in.ConsumeBool()) {
    static constexpr std::string_view methods[] = {"valid", "invalid"};
    static constexpr std::string_view modes[] = {"number", "delta", "rate"};
    static constexpr std::string_view conditions[] = {"range", "greater", "less"};
    static constexpr std::string_view actives[] = {"fixed", "latest", "discard", "boundary"};
    static constexpr std::string_view actions[] = {"save", ""};
    entity::Range r;
    r.Method = oneOf(in, methods);
    // The bounds are drawn independently, so the minimum may exceed the maximum, and either may be
    // missing or NaN.
    r.MinValue = maybeDouble(in);
    r.MaxValue = maybeDouble(in);
    r.Conditions.resize(in.ConsumeIntegralInRange<size_t>(0, 3));
    for (auto& c : r.Conditions) {
      c.Mode = oneOf(in, modes);
      c.Condition = oneOf(in, conditions);
      c.MinValue = maybeDouble(in);
      c.MaxValue = maybeDouble(in);
      c.Value = maybeDouble(in);
      // Drawn for each condition, so none or several may be the default.
      c.DefaultCondition = in.ConsumeBool();
      c.InvalidType = in.ConsumeRandomLengthString(8);
    }
    r.Active = oneOf(in, actives);
    r.FixedValue = maybeDouble(in);
    r.InvalidAction = oneOf(in, actions);
    t.Range = std::move(r);
  }
  return t;
}

}  // namespace fuzz
