/*
 * Checks how a raw reading becomes a tag's value and how a range rule then keeps, replaces or
 * drops a value. convert::Value scales or clamps, rounds, and applies a factor, in that order.
 * convert::Range takes a rule, the previous value and the new one, and expectRange compares all
 * four fields of its result. Rules come in two styles with different results for the same action:
 * two simple bounds, built by simple, or a method with a list of conditions, built by valid and
 * cond.
 */
#include "publish/convert.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using convert::Decimal;
using entity::Range;
using entity::RangeCondition;
using std::nullopt;
using std::optional;

// The double enters as its shortest decimal, so 1.005 is exactly 1.005 here and rounds to 1.01,
// although the binary number lies slightly below it.
Decimal D(double v) { return Decimal::FromDouble(v); }

entity::Tag scaled(optional<double> minRaw, optional<double> maxRaw, optional<double> minValue,
                   optional<double> maxValue) {
  entity::Tag t;
  t.ID = "t";
  // TagValue takes the value bounds first and the raw bounds second, the reverse of this helper's
  // parameters. All four have the same type, so a mix-up would still compile.
  t.TagValue = entity::TagValue{minValue, maxValue, minRaw, maxRaw};
  return t;
}

TEST(ConvertValue, ScalingAndClamping) {
  struct Case {
    entity::Tag tag;
    double raw;
    double want;
  };
  // Raw 4 to 20 maps onto 0 to 100: 12 gives (12 - 4) / 16 × 100 = 50, and 24 gives 20 / 16 × 100
  // = 125.
  const auto full = scaled(4, 20, 0, 100);
  const Case cases[] = {
      {full, 12, 50},
      {full, 4, 0},
      {full, 20, 100},
      {full, 24, 125},  // all four bounds: no clamping, extrapolated
      {full, 0, -25},
      {scaled(4, 20, nullopt, nullopt), 24, 20},
      {scaled(4, 20, nullopt, nullopt), 1, 4},
      {scaled(4, nullopt, 0, 100), 1, 4},  // a bound missing: clamped, not scaled
      {scaled(nullopt, 20, 0, 100), 25, 20},
      {scaled(5, 5, 0, 100), 7, 5},  // empty raw range: clamped
      {scaled(0, 3, 0, 1), 1, 0.3333333333333333},
      {scaled(0, 3, 0, 2), 1, 0.6666666666666666},  // 0.6666666666666667 × 2 rounds once, in the division
      {scaled(0, 0.3, 0, 0.1), 0.1, 0.03333333333333333},
      {scaled(0, 1e-300, 0, 1), 1e10, std::numeric_limits<double>::infinity()},  // exactly 1e310
      {scaled(0, 1e-300, 0, -1), 1e10, -std::numeric_limits<double>::infinity()},
  };
  // The doubles are compared exactly, without a tolerance, so a change in the order of dividing
  // and multiplying shows up in the last digit.
  for (const auto& c : cases) EXPECT_EQ(convert::Value(c.tag, D(c.raw)).ToDouble(), c.want) << c.raw;
  // The text shows that the quotient really ends after 16 places; a longer one could still turn
  // into the same double.
  EXPECT_EQ(convert::Value(scaled(0, 3, 0, 1), D(1)).String(), "0.3333333333333333");
}

// Rounding comes before the factor: 1.26 at one place is 1.3, and times 10 gives 13, where the
// other order would start from 12.6. Halves go away from zero, and negative places round to the
// left of the point, so 1235 at -1 becomes 1240.
TEST(ConvertValue, RoundingThenFactor) {
  struct Case {
    optional<int32_t> fixed;
    optional<double> mod;
    double raw;
    double want;
  };
  const Case cases[] = {
      {2, nullopt, 1.005, 1.01}, {2, nullopt, -1.005, -1.01},  {0, nullopt, 2.5, 3},   {0, nullopt, -2.5, -3},
      {-1, nullopt, 1234, 1230}, {-1, nullopt, 1235, 1240},    {1, 10, 1.26, 13},      {0, 0.1, 17, 1.7},
      {nullopt, 0.1, 3, 0.3},    {nullopt, nullopt, 0.1, 0.1}, {3, nullopt, 1.2, 1.2},
  };
  for (const auto& c : cases) {
    entity::Tag t;
    t.Fixed = c.fixed;
    t.Mod = c.mod;
    EXPECT_EQ(convert::Value(t, D(c.raw)).ToDouble(), c.want) << c.raw;
  }
  // Scaling comes before rounding.
  auto t = scaled(4, 20, 0, 100);
  // 12.1 scales to 8.1 / 16 × 100 = 50.625, which rounds to 51. Rounding the raw value first would
  // give 12 and then 50.
  t.Fixed = 0;
  EXPECT_EQ(convert::Value(t, D(12.1)).ToDouble(), 51);
}

// The wanted result of one call. rawValue is filled only when a value was found invalid and the
// rule's InvalidAction is "save". isSave is true once the method "valid" or "invalid" has judged
// the value, whatever the verdict, and false for simple bounds, a missing rule, an unknown method
// or a missing raw value.
struct Want {
  optional<double> newValue;
  optional<double> rawValue;
  std::string invalidType;
  bool isSave;
};

void expectRange(const optional<Range>& r, optional<double> pre, optional<double> raw, const Want& w,
                 const std::string& what) {
  // A missing input stays missing and does not become 0; the cases without a raw or a previous
  // value depend on that difference.
  optional<Decimal> p, v;
  if (pre) p = D(*pre);
  if (raw) v = D(*raw);
  auto got = convert::Range(r, p, v);
  EXPECT_EQ(got.newValue, w.newValue) << what;
  EXPECT_EQ(got.rawValue, w.rawValue) << what;
  EXPECT_EQ(got.invalidType, w.invalidType) << what;
  EXPECT_EQ(got.isSave, w.isSave) << what;
}

// The method and the condition are there as bait: if they were consulted, isSave would come out
// true and the simple cases would fail.
Range simple(std::string active, optional<double> fixedValue = nullopt) {
  Range r;
  r.Method = "valid";  // not consulted while both simple bounds are present
  r.MinValue = 0;
  r.MaxValue = 100;
  r.Conditions = {RangeCondition{"number", "greater", nullopt, nullopt, 1e9, true, "x"}};
  r.Active = std::move(active);
  r.FixedValue = fixedValue;
  r.InvalidAction = "save";  // never used by simple bounds
  return r;
}

TEST(ConvertRange, AbsentInputsAndRule) {
  expectRange(simple("fixed"), 1, nullopt, {nullopt, nullopt, "", false}, "no raw");
  expectRange(nullopt, 1, 5, {5, nullopt, "", false}, "no rule");
  Range other;
  // Method names are compared with their letter case, so "VALID" is unknown. The value 5 passes
  // either way, and only isSave tells the two outcomes apart.
  other.Method = "VALID";
  other.Conditions = {RangeCondition{"number", "greater", nullopt, nullopt, 0, false, "x"}};
  expectRange(other, nullopt, 5, {5, nullopt, "", false}, "unknown method");
  other.Method = "valid";
  other.MinValue = 0;  // only one simple bound: the method decides
  expectRange(other, nullopt, 5, {5, nullopt, "", true}, "one bound");
}

// Both bounds belong to the range, so 0 and 100 pass. Outside it, "boundary" gives the nearer
// bound, "discard" gives nothing, "fixed" without a fixed value leaves the raw value, and "latest"
// without a previous value gives nothing. An empty or unknown action, such as "Fixed" with a
// capital, leaves the raw value as it is.
TEST(ConvertRange, SimpleBounds) {
  struct Case {
    Range r;
    optional<double> pre;
    double raw;
    Want want;
  };
  const Case cases[] = {
      {simple("fixed", -1), nullopt, 100, {100, nullopt, "", false}},
      {simple("fixed", -1), nullopt, 0, {0, nullopt, "", false}},
      {simple("boundary"), nullopt, 100.0001, {100, nullopt, "", false}},
      {simple("boundary"), nullopt, -0.5, {0, nullopt, "", false}},
      {simple("fixed", -1), nullopt, 100.0001, {-1, nullopt, "", false}},
      {simple("fixed"), nullopt, 100.0001, {100.0001, nullopt, "", false}},
      {simple("discard"), 7, 100.0001, {nullopt, nullopt, "", false}},
      {simple("latest"), nullopt, 100.0001, {nullopt, nullopt, "", false}},
      {simple("latest"), 7, 100.0001, {7, nullopt, "", false}},
      {simple(""), nullopt, 100.0001, {100.0001, nullopt, "", false}},
      {simple("Fixed", -1), nullopt, 100.0001, {100.0001, nullopt, "", false}},
  };
  for (const auto& c : cases) expectRange(c.r, c.pre, c.raw, c.want, c.r.Active + " " + std::to_string(c.raw));
}

// With the default InvalidAction the wanted rawValue stays empty; a case that expects the raw
// value back must pass "save".
Range valid(std::vector<RangeCondition> conds, std::string active, optional<double> fixedValue = nullopt,
            std::string invalidAction = "") {
  Range r;
  r.Method = "valid";
  r.Conditions = std::move(conds);
  r.Active = std::move(active);
  r.FixedValue = fixedValue;
  r.InvalidAction = std::move(invalidAction);
  return r;
}

// lo and hi serve the "range" condition, v serves "greater" and "less". def marks a condition that
// "boundary" may take its limit from.
RangeCondition cond(std::string mode, std::string c, optional<double> lo, optional<double> hi, optional<double> v,
                    bool def = false, std::string label = "") {
  return RangeCondition{std::move(mode), std::move(c), lo, hi, v, def, std::move(label)};
}

// Several fallbacks are the reverse of those for simple bounds: "fixed" without a fixed value and
// an unknown action give nothing, while "latest" without a previous value gives the raw value. One
// condition that holds is enough to make a value valid, and with no conditions every value is.
TEST(ConvertRange, ValidMethod) {
  const auto number = cond("number", "range", 0, 100, nullopt);
  // A delta condition judges the change from the previous value: from 100 to 120 is 20, not less
  // than 10, so the boundary is 100 + 10 = 110.
  const auto delta = cond("delta", "less", nullopt, nullopt, 10, true);
  // A rate condition judges the change in percent of the previous value: from 200 to 230 is 15 %,
  // above the limit of 10 %, so the boundary is 220. With a previous value of 0 there is no such
  // percentage, and the raw value passes.
  const auto rate = cond("rate", "range", -10, 10, nullopt, true);
  struct Case {
    const char* what;
    Range r;
    optional<double> pre;
    double raw;
    Want want;
  };
  const Case cases[] = {
      {"fixed save, invalid", valid({number}, "fixed", -1, "save"), nullopt, 150, {-1, 150, "", true}},
      {"fixed save, valid", valid({number}, "fixed", -1, "save"), nullopt, 50, {50, nullopt, "", true}},
      {"fixed without value", valid({number}, "fixed"), nullopt, 150, {nullopt, nullopt, "", true}},
      {"delta valid", valid({delta}, "boundary"), 100, 105, {105, nullopt, "", true}},
      {"delta boundary", valid({delta}, "boundary"), 100, 120, {110, nullopt, "", true}},
      {"delta without previous", valid({delta}, "boundary"), nullopt, 120, {120, nullopt, "", true}},
      {"rate above", valid({rate}, "boundary"), 200, 230, {220, nullopt, "", true}},
      {"rate below", valid({rate}, "boundary"), 200, 150, {180, nullopt, "", true}},
      {"rate inside", valid({rate}, "boundary"), 200, 210, {210, nullopt, "", true}},
      {"rate previous zero", valid({rate}, "boundary"), 0, 150, {150, nullopt, "", true}},
      {"latest without previous", valid({number}, "latest"), nullopt, 150, {150, nullopt, "", true}},
      {"latest with previous", valid({number}, "latest"), 42, 150, {42, nullopt, "", true}},
      {"discard save", valid({number}, "discard", nullopt, "save"), nullopt, 150, {nullopt, 150, "", true}},
      {"other active", valid({number}, "keep"), nullopt, 150, {nullopt, nullopt, "", true}},
      {"no conditions", valid({}, "discard"), nullopt, 150, {150, nullopt, "", true}},
      {"boundary without default",
       valid({cond("number", "range", 0, 100, nullopt)}, "boundary"),
       nullopt,
       150,
       {nullopt, nullopt, "", true}},
      {"any holding condition validates",
       valid({number, cond("number", "greater", nullopt, nullopt, 1000)}, "discard"),
       nullopt,
       2000,
       {2000, nullopt, "", true}},
      {"unknown mode never holds",
       valid({cond("Number", "range", 0, 100, nullopt)}, "discard"),
       nullopt,
       50,
       {nullopt, nullopt, "", true}},
      {"range needs both bounds",
       valid({cond("number", "range", 0, nullopt, nullopt)}, "discard"),
       nullopt,
       50,
       {nullopt, nullopt, "", true}},
      {"inclusive bounds", valid({number}, "discard"), nullopt, 100, {100, nullopt, "", true}},
  };
  for (const auto& c : cases) expectRange(c.r, c.pre, c.raw, c.want, c.what);
}

// The boundary is worked out in the terms of the condition's mode. A delta of 2 on a previous 10
// gives 12, a rate of 50 gives 15, and a rate of -0.5 on 0.3 gives 0.3 - 0.0015 = 0.2985. Without
// a previous value, delta and rate give back the raw value; an unknown mode or condition gives
// nothing.
TEST(ConvertRange, BoundaryFromTheLastDefaultCondition) {
  struct Case {
    const char* what;
    RangeCondition def;
    optional<double> pre;
    double raw;
    optional<double> want;
  };
  const Case cases[] = {
      {"number range below", cond("number", "range", 10, 20, nullopt), nullopt, 5, 10},
      {"number range above", cond("number", "range", 10, 20, nullopt), nullopt, 25, 20},
      {"number greater", cond("number", "greater", nullopt, nullopt, 30), nullopt, 25, 30},
      {"number less", cond("number", "less", nullopt, nullopt, 3), nullopt, 25, 3},
      {"number greater without value", cond("number", "greater", nullopt, nullopt, nullopt), nullopt, 25, nullopt},
      {"delta range below", cond("delta", "range", -1, 1, nullopt), 10, 5, 9},
      {"delta range above", cond("delta", "range", -1, 1, nullopt), 10, 15, 11},
      {"delta greater", cond("delta", "greater", nullopt, nullopt, 2), 10, 11, 12},
      {"delta without previous", cond("delta", "range", -1, 1, nullopt), nullopt, 15, 15},
      {"rate greater", cond("rate", "greater", nullopt, nullopt, 50), 10, 11, 15},
      {"rate less fraction", cond("rate", "less", nullopt, nullopt, -0.5), 0.3, 0.3, 0.2985},
      {"rate without previous", cond("rate", "greater", nullopt, nullopt, 50), nullopt, 11, 11},
      {"other condition", cond("number", "between", 10, 20, 1), nullopt, 25, nullopt},
      {"other mode", cond("ratio", "range", 10, 20, nullopt), 1, 25, nullopt},
  };
  for (const auto& c : cases) {
    RangeCondition def = c.def;
    def.DefaultCondition = true;
    // A condition that never holds makes every value invalid; an earlier default is overridden.
    RangeCondition never = cond("number", "range", 1e9, 1e9 + 1, nullopt, true);
    // The order matters: the default under test stands after another default and before a
    // condition that is not marked. If the first default won, the result would be 1e9; if the last
    // condition counted regardless of its mark, it would be 1e9 as well.
    Range r = valid({never, def, cond("number", "range", 1e9, 1e9, nullopt)}, "boundary");
    expectRange(r, c.pre, c.raw, {c.want, nullopt, "", true}, c.what);
  }
}

// Here a condition that holds makes the value invalid, and its label is reported. The list order
// decides: 2000 is above both limits and gets "A", while 600 is above 500 only and gets "B".
TEST(ConvertRange, InvalidMethod) {
  Range r;
  r.Method = "invalid";
  r.Active = "discard";
  r.Conditions = {cond("number", "greater", nullopt, nullopt, 1000, false, "A"),
                  cond("number", "greater", nullopt, nullopt, 500, true, "B")};
  expectRange(r, nullopt, 2000, {nullopt, nullopt, "A", true}, "first match wins");
  expectRange(r, nullopt, 600, {nullopt, nullopt, "B", true}, "second");
  expectRange(r, nullopt, 100, {100, nullopt, "", true}, "none holds");

  struct Case {
    const char* active;
    optional<double> fixedValue;
    optional<double> pre;
    Want want;
  };
  // "boundary" gives nothing under this method, although condition B is marked as the default.
  // "latest" without a previous value falls back to the raw value, as it does with the method
  // "valid".
  const Case cases[] = {
      {"boundary", nullopt, 5, {nullopt, 2000, "A", true}},    {"fixed", -1, nullopt, {-1, 2000, "A", true}},
      {"fixed", nullopt, nullopt, {nullopt, 2000, "A", true}}, {"latest", nullopt, 5, {5, 2000, "A", true}},
      {"latest", nullopt, nullopt, {2000, 2000, "A", true}},   {"anything", nullopt, 5, {nullopt, 2000, "A", true}},
  };
  r.InvalidAction = "save";
  for (const auto& c : cases) {
    r.Active = c.active;
    r.FixedValue = c.fixedValue;
    expectRange(r, c.pre, 2000, c.want, c.active);
  }
  // Without conditions nothing can make the value invalid, so rawValue stays empty even though
  // InvalidAction is still "save" from above.
  r.Conditions.clear();
  expectRange(r, nullopt, 2000, {2000, nullopt, "", true}, "no conditions");
}

}  // namespace
