/*
 * Scales a raw reading to its tag's engineering value, and decides what to publish when a value
 * breaks the tag's range rule. Value works from the tag alone; Range takes the value to test and
 * the previous one, and follows fixed bounds, conditions that make a value valid, or conditions
 * that make it invalid. Both condition paths ask holds, which measures the value through quantity
 * as itself, as a change or as a percentage change. Comparisons run in Decimal, so binary rounding
 * cannot push a value across a limit, and no reading is kept between calls.
 */
#include "publish/convert.h"

namespace convert {

namespace {

using entity::RangeCondition;

Decimal dec(double v) { return Decimal::FromDouble(v); }

const Decimal& hundred() {
  static const Decimal h = Decimal::FromInt(100);
  return h;
}

// The tested quantity of a condition; absent when the condition is skipped.
std::optional<Decimal> quantity(const RangeCondition& c, const std::optional<Decimal>& preVal, const Decimal& raw) {
  // Number mode needs no history, so it is the one mode that works on a tag's first reading.
  if (c.Mode == entity::ConditionModeNumber) return raw;
  if (c.Mode == entity::ConditionModeDelta) {
    if (!preVal) return std::nullopt;
    return raw - *preVal;
  }
  if (c.Mode == entity::ConditionModeRate) {
    // A zero previous value would be a zero divisor, which Div does not accept, so the rate counts
    // as unmeasurable.
    if (!preVal || preVal->IsZero()) return std::nullopt;
    // From 50 to 55 the rate is 5 / 50 * 100 = 10. The divisor keeps its sign, so from -50 to -55
    // it is also 10.
    return (raw - *preVal).Div(*preVal) * hundred();
  }
  return std::nullopt;
}

bool holds(const RangeCondition& c, const std::optional<Decimal>& preVal, const Decimal& raw) {
  auto q = quantity(c, preVal, raw);
  // A condition that cannot be measured does not hold: under "valid" it cannot accept the value,
  // under "invalid" it cannot reject it.
  if (!q) return false;
  // Range includes both ends, while greater and less exclude the limit itself. A missing limit
  // makes the condition false.
  if (c.Condition == entity::ConditionRange)
    return c.MinValue && c.MaxValue && dec(*c.MinValue) <= *q && *q <= dec(*c.MaxValue);
  if (c.Condition == entity::ConditionGreater) return c.Value && *q > dec(*c.Value);
  if (c.Condition == entity::ConditionLess) return c.Value && *q < dec(*c.Value);
  return false;
}

// The "boundary" replacement under method "valid", from the default condition.
std::optional<double> boundary(const RangeCondition& c, const std::optional<Decimal>& preVal, const Decimal& raw,
                               double value) {
  const bool range = c.Condition == entity::ConditionRange;
  const bool single = c.Condition == entity::ConditionGreater || c.Condition == entity::ConditionLess;
  // These two checks come first because the branches below dereference the limits without testing
  // them again.
  if (range && !(c.MinValue && c.MaxValue)) return std::nullopt;
  if (single && !c.Value) return std::nullopt;
  if (c.Mode == entity::ConditionModeNumber) {
    if (single) return *c.Value;
    if (range) {
      if (raw < dec(*c.MinValue)) return *c.MinValue;
      if (raw > dec(*c.MaxValue)) return *c.MaxValue;
    }
    return std::nullopt;
  }
  if (c.Mode == entity::ConditionModeDelta) {
    // Without a previous value there is no base to add the limit to, so the reading itself is
    // returned.
    if (!preVal) return value;
    // Turns the limit on the change back into a value: previous 50 and limit 5 give 55.
    if (single) return (*preVal + dec(*c.Value)).ToDouble();
    if (range) {
      Decimal d = raw - *preVal;
      if (d < dec(*c.MinValue)) return (*preVal + dec(*c.MinValue)).ToDouble();
      if (d > dec(*c.MaxValue)) return (*preVal + dec(*c.MaxValue)).ToDouble();
    }
    return std::nullopt;
  }
  if (c.Mode == entity::ConditionModeRate) {
    if (!preVal || preVal->IsZero()) return value;
    // Inverts the rate formula of quantity: previous 50 and a limit of 10 percent give 50 * (1 +
    // 0.1) = 55.
    auto scaled = [&](double pct) { return (*preVal * (Decimal::FromInt(1) + dec(pct).Div(hundred()))).ToDouble(); };
    if (single) return scaled(*c.Value);
    if (range) {
      Decimal r = (raw - *preVal).Div(*preVal) * hundred();
      if (r < dec(*c.MinValue)) return scaled(*c.MinValue);
      if (r > dec(*c.MaxValue)) return scaled(*c.MaxValue);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<double> previous(const std::optional<Decimal>& preVal) {
  if (!preVal) return std::nullopt;
  return preVal->ToDouble();
}

std::optional<double> kept(const entity::Range& r, double value) {
  if (r.InvalidAction == entity::InvalidActionSave) return value;
  return std::nullopt;
}

// Method "valid": the value is valid when some condition holds.
RangeResult conditions(const entity::Range& r, const std::optional<Decimal>& preVal, const Decimal& raw, double value) {
  // With no conditions there is nothing to fail, so the value passes and is remembered.
  if (r.Conditions.empty()) return {value, std::nullopt, {}, true};
  const RangeCondition* def = nullptr;
  for (const auto& c : r.Conditions) {
    if (holds(c, preVal, raw)) return {value, std::nullopt, {}, true};
  }
  // When several conditions are marked as default, the last one wins.
  for (const auto& c : r.Conditions)
    if (c.DefaultCondition) def = &c;
  // newValue starts absent, so an action not matched below, or boundary without a default
  // condition, publishes nothing.
  RangeResult out{std::nullopt, kept(r, value), {}, true};
  if (r.Active == entity::ActiveFixed) {
    out.newValue = r.FixedValue;
  } else if (r.Active == entity::ActiveLatest) {
    // The first reading has no predecessor, so it is published even though no condition held.
    out.newValue = preVal ? previous(preVal) : value;
  } else if (r.Active == entity::ActiveBoundary) {
    if (def) out.newValue = boundary(*def, preVal, raw, value);
  }
  return out;
}

// Method "invalid": the value is invalid when some condition holds; the first one labels it.
RangeResult invalidConditions(const entity::Range& r, const std::optional<Decimal>& preVal, const Decimal& raw,
                              double value) {
  const RangeCondition* hit = nullptr;
  for (const auto& c : r.Conditions) {
    if (holds(c, preVal, raw)) {
      hit = &c;
      break;
    }
  }
  if (!hit) return {value, std::nullopt, {}, true};
  RangeResult out{std::nullopt, kept(r, value), hit->InvalidType, true};
  // Boundary has no branch here, so under this method it publishes nothing.
  if (r.Active == entity::ActiveFixed) {
    out.newValue = r.FixedValue;
  } else if (r.Active == entity::ActiveLatest) {
    out.newValue = preVal ? previous(preVal) : value;
  }
  return out;
}

}  // namespace

Decimal Value(const entity::Tag& tag, const Decimal& raw) {
  Decimal v = raw;
  if (tag.TagValue) {
    const auto& tv = *tag.TagValue;
    std::optional<Decimal> minRaw, maxRaw;
    if (tv.MinRaw) minRaw = dec(*tv.MinRaw);
    if (tv.MaxRaw) maxRaw = dec(*tv.MaxRaw);
    // Equal raw bounds would make the divisor zero, so they fall through to the clamping branch.
    // With raw 4 to 20 mapped to 0 to 100, a reading of 12 gives 8 / 16 * 100 + 0 = 50.
    if (minRaw && maxRaw && tv.MinValue && tv.MaxValue && *maxRaw != *minRaw) {
      Decimal minValue = dec(*tv.MinValue);
      // The reading as received, not clamped: outside the raw range it extrapolates.
      v = (raw - *minRaw).Div(*maxRaw - *minRaw) * (dec(*tv.MaxValue) - minValue) + minValue;
    } else {
      // Clamping stays in raw units; no scaling is applied on this branch.
      if (minRaw && raw < *minRaw) v = *minRaw;
      if (maxRaw && v > *maxRaw) v = *maxRaw;
    }
  }
  // Rounding comes before the factor, so the result may have more places than Fixed: 12.34 with
  // Fixed 1 and Mod 0.5 becomes 12.3, then 6.15.
  if (tag.Fixed) v = v.Round(*tag.Fixed);
  if (tag.Mod) v = v * dec(*tag.Mod);
  return v;
}

RangeResult Range(const std::optional<entity::Range>& tagRange, const std::optional<Decimal>& preVal,
                  const std::optional<Decimal>& raw) {
  if (!raw) return {};
  const double value = raw->ToDouble();
  if (!tagRange) return {value, std::nullopt, {}, false};
  const auto& r = *tagRange;

  // A complete pair of bounds takes precedence, and Method and Conditions are then not consulted.
  // Results on this path leave isSave false.
  if (r.MinValue && r.MaxValue) {
    const Decimal lo = dec(*r.MinValue), hi = dec(*r.MaxValue);
    if (lo <= *raw && *raw <= hi) return {value, std::nullopt, {}, false};
    RangeResult out{std::nullopt, std::nullopt, {}, false};
    if (r.Active == entity::ActiveFixed) {
      out.newValue = r.FixedValue ? *r.FixedValue : value;
    } else if (r.Active == entity::ActiveLatest) {
      // Unlike the condition methods, this publishes nothing when there is no previous value.
      out.newValue = previous(preVal);
    } else if (r.Active == entity::ActiveDiscard) {
    } else if (r.Active == entity::ActiveBoundary) {
      // With bounds 0 and 100, a value of 120 is published as 100.
      out.newValue = *raw < lo ? *r.MinValue : *r.MaxValue;
    } else {
      out.newValue = value;
    }
    return out;
  }

  if (r.Method == entity::RangeMethodValid) return conditions(r, preVal, *raw, value);
  if (r.Method == entity::RangeMethodInvalid) return invalidConditions(r, preVal, *raw, value);
  return {value, std::nullopt, {}, false};
}

}  // namespace convert
