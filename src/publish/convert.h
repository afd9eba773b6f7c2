#pragma once
// convert: turns a numeric reading into the engineering value of its tag (Value) and checks
// it against the tag's valid-range rule (Range). Both are pure functions; the memory of
// previous values belongs to the caller.
#include <optional>
#include <string>

#include "contract/entity.h"
#include "publish/decimal.h"

namespace convert {

using publish::Decimal;

// Scaling from the raw range to the engineering range (clamped when a bound is missing),
// then rounding to Fixed places, then the factor Mod.
Decimal Value(const entity::Tag& tagTemp, const Decimal& raw);

struct RangeResult {
  std::optional<double> newValue;  // what to publish; absent publishes nothing for the tag
  std::optional<double> rawValue;  // the invalid value set aside
  std::string invalidType;         // label of the condition that made the value invalid
  bool isSave = false;             // newValue becomes the tag's remembered value
};

RangeResult Range(const std::optional<entity::Range>& tagRange, const std::optional<Decimal>& preVal,
                  const std::optional<Decimal>& raw);

}  // namespace convert
