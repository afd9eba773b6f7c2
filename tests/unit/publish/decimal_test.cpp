/*
 * Checks the decimal number by itself: how it takes in doubles, floats, integers and text, how it
 * calculates, rounds and compares, and how it goes back to text or a double. Many wanted results
 * are texts, since they show every digit where a double could hide a small difference. Division
 * and Round send halves away from zero, while the way back to a double sends ties to the even
 * neighbour.
 */
#include "publish/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

using publish::Decimal;

Decimal D(const char* s) {
  auto d = Decimal::Parse(s);
  EXPECT_TRUE(d.Ok()) << s;
  return d.Ok() ? *d : Decimal();
}

TEST(Decimal, DoublesEnterAsTheirShortestDecimal) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {{0.1, "0.1"},
                        {-2.5, "-2.5"},
                        {100.0001, "100.0001"},
                        {1e21, "1000000000000000000000"},
                        {1e-7, "0.0000001"},
                        {0.0, "0"},
                        {123456789012345680.0, "123456789012345680"}};
  for (const auto& c : cases) EXPECT_EQ(Decimal::FromDouble(c.in).String(), c.want) << c.in;
  struct FloatCase {
    float in;
    const char* want;
  };
  // 16777217 is 2^24 + 1, which no float can hold, so the literal itself is already 16777216. A
  // float needs its own shortest form: widened to a double first, 0.1f would read
  // 0.10000000149011612.
  const FloatCase floats[] = {{0.1f, "0.1"},
                              {16777217.0f, "16777216"},
                              {-16777215.0f, "-16777215"},
                              {123456789.0f, "123456790"},  // exactly 123456792: whole floats from 2^24 too
                              {-123456789.0f, "-123456790"},
                              {1e10f, "10000000000"},
                              {3.4028235e38f, "340282350000000000000000000000000000000"}};
  for (const auto& c : floats) EXPECT_EQ(Decimal::FromFloat(c.in).String(), c.want) << c.in;
  EXPECT_EQ(Decimal::FromUint(std::numeric_limits<uint64_t>::max()).String(), "18446744073709551615");
  // The lowest int64 has no positive counterpart, so a conversion that negated it in 64 bits would
  // overflow.
  EXPECT_EQ(Decimal::FromInt(std::numeric_limits<int64_t>::min()).String(), "-9223372036854775808");
}

TEST(Decimal, ArithmeticIsExact) {
  EXPECT_EQ((D("0.1") + D("0.2")), D("0.3"));
  // Added as doubles, 0.1 and 0.2 give 0.30000000000000004; the exact sum gives the double 0.3.
  EXPECT_EQ((D("0.1") + D("0.2")).ToDouble(), 0.3);
  EXPECT_EQ((D("1.5") - D("2.25")).String(), "-0.75");
  EXPECT_EQ((D("1.26") * D("10")).String(), "12.6");
  EXPECT_EQ((D("17") * Decimal::FromDouble(0.1)).ToDouble(), 1.7);
  // The product is 10^600, written out as a 1 and 600 zeros.
  EXPECT_EQ((D("1e300") * D("1e300")).String().size(), 601u);
}

TEST(Decimal, DivisionRoundsTo16PlacesHalfAwayFromZero) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  };
  // Places count from the decimal point, not from the first digit that is not zero. 5e-17 is half
  // a unit of the last place and rounds up to 1e-16, while 1e-20 is far below half and gives 0.
  const Case cases[] = {
      {"1", "3", "0.3333333333333333"},
      {"2", "3", "0.6666666666666667"},
      {"-2", "3", "-0.6666666666666667"},
      {"2", "-3", "-0.6666666666666667"},
      {"1", "8", "0.125"},
      {"8", "16", "0.5"},
      {"1e-20", "1", "0"},
      {"5e-17", "1", "0.0000000000000001"},
      {"1e20", "1e-3", "100000000000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(D(c.a).Div(D(c.b)).String(), c.want) << c.a << "/" << c.b;
}

TEST(Decimal, RoundHalfAwayFromZero) {
  struct Case {
    const char* in;
    int32_t places;
    const char* want;
  };
  // With negative places the unit is a power of ten: at -2 it is 100, so 49 gives 0 and 50 gives
  // 100. More places than the number has change nothing, so 7 at 3 stays "7".
  const Case cases[] = {
      {"1.005", 2, "1.01"},    {"-1.005", 2, "-1.01"},
      {"2.5", 0, "3"},         {"-2.5", 0, "-3"},
      {"2.4999", 0, "2"},      {"1234", -1, "1230"},
      {"1235", -1, "1240"},    {"-1235", -1, "-1240"},
      {"1.26", 1, "1.3"},      {"7", 3, "7"},
      {"49", -2, "0"},         {"50", -2, "100"},
      {"5", -2147483647, "0"}, {"0.5", 2147483647, "0.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(D(c.in).Round(c.places).String(), c.want) << c.in << " @" << c.places;
}

TEST(Decimal, RoundToTheLowestPlacesIsAPlainZero) {
  // A tag's "fixed" may be any 32-bit number. Negating the lowest one overflowed into an
  // exponent of -2^31, whose text takes gigabytes of zeros.
  Decimal r = D("5").Round(std::numeric_limits<int32_t>::min());
  EXPECT_TRUE(r.IsZero());
  // This must be an ASSERT and stand before String: with a hugely negative exponent the next line
  // would write out all the zeros, so the test has to stop here.
  ASSERT_GE(r.Exponent(), 0);
  EXPECT_EQ(r.String(), "0");
  EXPECT_EQ(r.ToDouble(), 0.0);
}

TEST(Decimal, AZeroFromFarOutPlacesStaysUsable) {
  // Rounding to places near the lowest gives a zero; scaling it moved its exponent past
  // int32, and taking a remembered value from it then never finished.
  Decimal zero = D("5").Round(std::numeric_limits<int32_t>::min() + 5) * D("1e300");
  // Checked first, and fatally, because the sums below align both exponents and would not end with
  // one far out of range.
  ASSERT_EQ(zero.Exponent(), 0);
  EXPECT_EQ((zero - D("1.5")).String(), "-1.5");
  EXPECT_EQ((D("2.25") + zero).String(), "2.25");
}

TEST(Decimal, ComparisonIsExactAcrossExponents) {
  EXPECT_EQ(D("0.10"), D("0.1"));
  EXPECT_LT(D("100"), D("100.0001"));
  EXPECT_GT(D("1e300"), D("5"));
  EXPECT_LT(D("-1e300"), D("-5"));
  EXPECT_LT(D("-1"), D("0"));
  EXPECT_EQ(D("0"), D("0.000"));
}

TEST(Decimal, LeavesAsTheNearestDouble) {
  EXPECT_EQ(D("0.3333333333333333").ToDouble(), 0.3333333333333333);
  // 2^64 - 1 has no double of its own; the nearest one is 2^64.
  EXPECT_EQ(Decimal::FromUint(std::numeric_limits<uint64_t>::max()).ToDouble(), 18446744073709551616.0);
  EXPECT_EQ(D("9007199254740993").ToDouble(), 9007199254740992.0);  // ties to even beyond 2^53
  EXPECT_EQ(D("1e400").ToDouble(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(D("-1e400").ToDouble(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(D("1e-400").ToDouble(), 0.0);
  // Beyond the range with the magnitude held in the coefficient, as a division leaves it:
  // the size of the number, not the sign of the exponent, decides.
  struct Case {
    std::string coef;
    int32_t exp;
    double want;
  };
  // This is 10^326. With exponent -16 it is 10^310, above the largest double of about 1.8 ×
  // 10^308, so it becomes infinity although the exponent is negative; with -700 it is 10^-374 and
  // becomes 0.
  const std::string big = "1" + std::string(326, '0');
  const Case cases[] = {
      {big, -16, std::numeric_limits<double>::infinity()},
      {big, 0, std::numeric_limits<double>::infinity()},
      {"-" + big, -16, -std::numeric_limits<double>::infinity()},
      {"1", -400, 0.0},
      {big, -700, 0.0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Decimal(Decimal::Int(c.coef), c.exp).ToDouble(), c.want) << c.coef << "e" << c.exp;
  // Round trip through both the fast and the general path.
  std::mt19937_64 rng(42);
  // Random bits reach very small and very large doubles alike, and the fixed seed gives the same
  // numbers in each run.
  for (int i = 0; i < 2000; ++i) {
    double v;
    uint64_t bits = rng();
    std::memcpy(&v, &bits, sizeof v);
    // Infinities and NaN are left out, as they have no decimal digits to go through.
    if (!std::isfinite(v)) continue;
    ASSERT_EQ(Decimal::FromDouble(v).ToDouble(), v) << bits;
  }
}

// A number needs at least one digit, and so does an exponent once its "e" is written; blanks and
// hexadecimal are refused. The digit before the point may be missing, and the exponent may have a
// capital E and a plus sign.
TEST(Decimal, ParseRejectsGarbage) {
  for (const char* bad : {"", "-", ".", "1.2.3", "1e", "abc", "1e+", "0x10", " 1"})
    EXPECT_FALSE(Decimal::Parse(bad).Ok()) << bad;
  EXPECT_EQ(D("-.5").String(), "-0.5");
  EXPECT_EQ(D("3E+2").String(), "300");
}

}  // namespace
