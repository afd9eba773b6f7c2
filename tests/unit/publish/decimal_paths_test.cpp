// Decimal computes small coefficients in 128-bit integers and the rest with arbitrary
// precision. Each case runs on both paths (Decimal::ExactOnly forces the second) and must
// give the same coefficient, exponent, text and double, and the value written down.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "publish/convert.h"
#include "publish/decimal.h"

namespace {

using publish::Decimal;
using Int = Decimal::Int;

const Int kTop = (Int(1) << 127) - 1;  // the largest 128-bit coefficient
// Two such factors give 2^126, which still fits, while 2^64 × 2^63 = 2^127 is one more than kTop.
const Int k2p63 = Int(1) << 63;

Decimal D(const char* s) {
  // A text that does not parse is recorded as a failure and replaced by a default Decimal, so the
  // value of a failed result is never read.
  auto d = Decimal::Parse(s);
  EXPECT_TRUE(d.Ok()) << s;
  return d.Ok() ? *d : Decimal();
}

// Comparing bit patterns is stricter than comparing doubles: 0.0 and -0.0 are equal as numbers but
// differ here. memcpy reads the bits without breaking the aliasing rules.
uint64_t bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// The operation on both paths: the same representation, text and double. Returns the
// result's text for the expected value.
std::string onBothPaths(const std::function<Decimal()>& op, const std::string& what) {
  // op runs twice, so it must compute its result afresh and leave no trace behind. This first run
  // has to come before ExactOnly exists.
  const Decimal fast = op();
  Decimal exact;
  std::string exactText;
  double exactDouble;
  {
    // The setting lasts until the end of the block. The text and the double are taken inside it as
    // well, so that these conversions also run on the second path; the fast result is converted
    // after the block.
    Decimal::ExactOnly only;
    exact = op();
    exactText = exact.String();
    exactDouble = exact.ToDouble();
  }
  // Coefficient and exponent are compared one by one because equal numbers can be stored
  // differently: 1 at 10^0 equals 10 at 10^-1, and a plain comparison would not notice.
  EXPECT_EQ(fast.Coefficient(), exact.Coefficient()) << what;
  EXPECT_EQ(fast.Exponent(), exact.Exponent()) << what;
  const std::string text = fast.String();
  EXPECT_EQ(text, exactText) << what;
  EXPECT_EQ(bits(fast.ToDouble()), bits(exactDouble)) << what;
  return text;
}

// op is a function and not a finished value, so that the same calculation can be done once on each
// path.
struct Case {
  std::string what;
  std::function<Decimal()> op;
  std::string want;
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(onBothPaths(c.op, c.what), c.want) << c.what;
}

TEST(DecimalPaths, AddAndSubtractAcrossTheOverflowBoundary) {
  const Decimal top(kTop, 0), one = D("1");
  // The first lambdas refer to top and one by reference, and run calls them all before the test
  // returns. The 128-bit limit is about 1.7 × 10^38, so 1e38 + 1 still fits once aligned, and 2e38
  // + 1 does not.
  run({
      {"top + 1 leaves 128 bits", [&] { return top + one; }, "170141183460469231731687303715884105728"},
      {"-top - 1", [&] { return -top - one; }, "-170141183460469231731687303715884105728"},
      {"top - top", [&] { return top - top; }, "0"},
      {"top + -1", [&] { return top + -one; }, "170141183460469231731687303715884105726"},
      {"2^63 + 2^63", [&] { return Decimal(k2p63, 0) + Decimal(k2p63, 0); }, "18446744073709551616"},
      {"0.1 + 0.2", [] { return D("0.1") + D("0.2"); }, "0.3"},
      {"1.5 - 2.25", [] { return D("1.5") - D("2.25"); }, "-0.75"},
      // Aligning multiplies by 10^38 at most within 128 bits.
      {"1e38 + 1", [] { return D("1e38") + D("1"); }, "100000000000000000000000000000000000001"},
      {"2e38 + 1", [] { return D("2e38") + D("1"); }, "200000000000000000000000000000000000001"},
      {"1e39 + 1", [] { return D("1e39") + D("1"); }, "1000000000000000000000000000000000000001"},
      {"0e-500 + 1e500", [] { return Decimal(Int(0), -500) + D("1e500"); }, "1" + std::string(500, '0')},
  });
}

TEST(DecimalPaths, MultiplyAcrossTheOverflowBoundary) {
  run({
      {"2^63 × 2^63", [] { return Decimal(k2p63, 0) * Decimal(k2p63, 0); }, "85070591730234615865843651857942052864"},
      {"2^64 × 2^63 leaves 128 bits", [] { return Decimal(k2p63 * 2, 0) * Decimal(k2p63, 0); },
       "170141183460469231731687303715884105728"},
      {"-2^64 × 2^63", [] { return Decimal(-k2p63 * 2, 0) * Decimal(k2p63, 0); },
       "-170141183460469231731687303715884105728"},
      {"top × -1", [] { return Decimal(kTop, 0) * D("-1"); }, "-170141183460469231731687303715884105727"},
      {"1.26 × 10", [] { return D("1.26") * D("10"); }, "12.6"},
      {"-0.001 × 0.001", [] { return D("-0.001") * D("0.001"); }, "-0.000001"},
  });
}

TEST(DecimalPaths, DivideRoundsHalfAwayFromZero) {
  // The second argument of Div is the number of places, 16 if left out. 5e-27 / 1e10 is 5e-37,
  // exactly half a unit at 36 places, so it rounds up to 1e-36; -25 / 10 at 0 places is -2.5 and
  // becomes -3.
  run({
      {"2 / 3", [] { return D("2").Div(D("3")); }, "0.6666666666666667"},
      {"-2 / 3", [] { return D("-2").Div(D("3")); }, "-0.6666666666666667"},
      {"2 / -3", [] { return D("2").Div(D("-3")); }, "-0.6666666666666667"},
      {"-2 / -3", [] { return D("-2").Div(D("-3")); }, "0.6666666666666667"},
      {"5 / 10 at 0", [] { return D("5").Div(D("10"), 0); }, "1"},
      {"-5 / 10 at 0", [] { return D("-5").Div(D("10"), 0); }, "-1"},
      {"49 / 100 at 0", [] { return D("49").Div(D("100"), 0); }, "0"},
      {"-25 / 10 at 0", [] { return D("-25").Div(D("10"), 0); }, "-3"},
      {"1 / 3 at 38", [] { return D("1").Div(D("3"), 38); }, "0." + std::string(38, '3')},
      {"2 / 3 at 39", [] { return D("2").Div(D("3"), 39); }, "0." + std::string(38, '6') + "7"},
      {"1e-30 / 1e10: the divisor is scaled", [] { return D("1e-30").Div(D("1e10")); }, "0"},
      {"5e-27 / 1e10 at 36", [] { return D("5e-27").Div(D("1e10"), 36); }, "0.000000000000000000000000000000000001"},
      {"top / 7", [] { return Decimal(kTop, 0).Div(D("7")); },
       "24305883351495604533098186245126300818.1428571428571429"},
      {"1e20 / 1e-3", [] { return D("1e20").Div(D("1e-3")); }, "100000000000000000000000"},
  });
}

TEST(DecimalPaths, RoundHalfAwayFromZeroAtEveryScale) {
  // The cases around 10^38 sit where the power of ten to divide by stops fitting 128 bits. 5 ×
  // 10^37 at 10^-38 is exactly 0.5 and gives 1, kTop at 10^-38 is about 1.7 and gives 2, and at
  // 10^-39 it is about 0.17 and gives 0.
  run({
      {"1.005 @2", [] { return D("1.005").Round(2); }, "1.01"},
      {"-1.005 @2", [] { return D("-1.005").Round(2); }, "-1.01"},
      {"-2.5 @0", [] { return D("-2.5").Round(0); }, "-3"},
      {"-2.4999 @0", [] { return D("-2.4999").Round(0); }, "-2"},
      {"-1235 @-1", [] { return D("-1235").Round(-1); }, "-1240"},
      {"5e-38 @37", [] { return D("5e-38").Round(37); }, "0.0000000000000000000000000000000000001"},
      {"5e37 at 10^-38 @0", [] { return Decimal(Int(5) * pow(Int(10), 37), -38).Round(0); }, "1"},
      {"-5e37 at 10^-38 @0", [] { return Decimal(Int(-5) * pow(Int(10), 37), -38).Round(0); }, "-1"},
      {"top at 10^-38 @0", [] { return Decimal(kTop, -38).Round(0); }, "2"},
      {"top at 10^-39 @0: beyond 10^38", [] { return Decimal(kTop, -39).Round(0); }, "0"},
      {"top+1 at 10^-38 @0", [] { return Decimal(kTop + 1, -38).Round(0); }, "2"},
      {"5 @lowest", [] { return D("5").Round(std::numeric_limits<int32_t>::min()); }, "0"},
      {"0.5 @highest", [] { return D("0.5").Round(std::numeric_limits<int32_t>::max()); }, "0.5"},
      {"1e-400 @2", [] { return D("1e-400").Round(2); }, "0"},
  });
}

TEST(DecimalPaths, CompareAcrossExponents) {
  struct Cmp {
    Decimal a, b;
  };
  // No order is written down for these pairs; the test asks only that both paths agree.
  const Cmp cases[] = {
      {D("0.10"), D("0.1")},
      {D("100"), D("100.0001")},
      {D("-1e38"), D("-1")},
      {D("1e39"), D("2")},  // aligning overflows 128 bits
      {Decimal(kTop, 0), Decimal(kTop + 1, 0)},
      {Decimal(kTop, 1), Decimal(kTop, 0)},
      {D("-0.5"), D("0.5")},
  };
  for (const auto& c : cases) {
    const auto fast = c.a <=> c.b;
    // Declared after the fast comparison and inside the loop body, so it ends with each round and
    // the next pair starts on the fast path again.
    Decimal::ExactOnly only;
    EXPECT_EQ(fast, c.a <=> c.b) << c.a.String() << " " << c.b.String();
  }
}

TEST(DecimalPaths, LeaveAsTheSameDouble) {
  // Nothing is calculated here; the point is the double that onBothPaths takes from each path. The
  // text keeps all digits, so 2^53 + 1 is printed in full although its double is 2^53. 1e22 is the
  // last power of ten that a double holds exactly, and 1e23 is the first that needs rounding.
  run({
      {"2^53 - 1", [] { return D("9007199254740991"); }, "9007199254740991"},
      {"2^53 + 1 ties to even", [] { return D("9007199254740993"); }, "9007199254740993"},
      {"-2^53", [] { return D("-9007199254740992"); }, "-9007199254740992"},
      {"1e22", [] { return D("1e22"); }, "1" + std::string(22, '0')},
      {"1e23", [] { return D("1e23"); }, "1" + std::string(23, '0')},
      {"1.7e-22", [] { return D("1.7e-22"); }, "0.00000000000000000000017"},
      {"top at 10^-16", [] { return Decimal(kTop, -16); }, "17014118346046923173168.7303715884105727"},
      {"top at 10^300", [] { return Decimal(kTop, 300); },
       "170141183460469231731687303715884105727" + std::string(300, '0')},
      {"-1 at 10^-400", [] { return Decimal(Int(-1), -400); }, "-0." + std::string(399, '0') + "1"},
      {"0 at 10^-3", [] { return Decimal(Int(0), -3); }, "0"},
  });
}

entity::Tag scaled(double minRaw, double maxRaw, double minValue, double maxValue, std::optional<int32_t> fixed) {
  entity::Tag t;
  t.ID = "t";
  // The parameters give the raw bounds first, TagValue takes the value bounds first.
  t.TagValue = entity::TagValue{minValue, maxValue, minRaw, maxRaw};
  t.Fixed = fixed;
  return t;
}

// For 19.999 the steps are 15.999 / 16 = 0.9999375, times 10000 = 9999.375, and rounded to two
// places 9999.38. For -19.999 the quotient is -1.4999375, and the half again rounds away from
// zero, to -14999.38.
TEST(DecimalPaths, TagValueConversion) {
  struct Conversion {
    entity::Tag tag;
    double raw;
    std::string want;
  };
  // A division leaves 16 places, so a wide engineering range takes the coefficient past 2^63.
  const Conversion cases[] = {
      {scaled(4, 20, 0, 10000, 2), 19.999, "9999.38"},
      {scaled(4, 20, 0, 10000, 2), -19.999, "-14999.38"},
      {scaled(4, 20, 0, 10000, std::nullopt), 19.999, "9999.375"},
      {scaled(0, 3, 0, 1e6, std::nullopt), 1, "333333.3333333333"},
      {scaled(0, 3, 0, 1e22, 0), 2, "6666666666666667000000"},  // 2/3 rounds to 16 places first
      {scaled(0, 1e-300, 0, 1, 2), 1e10, "1" + std::string(310, '0')},
  };
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.raw);
    // The double is converted inside the lambda, so the whole chain from the raw value to the
    // result runs on the path being tested.
    EXPECT_EQ(onBothPaths([&] { return convert::Value(c.tag, Decimal::FromDouble(c.raw)); }, what), c.want) << what;
  }
}

}  // namespace
