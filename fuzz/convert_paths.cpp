// Decimal's two paths against each other: the 128-bit one that point writing takes for small
// coefficients, and the arbitrary-precision one that Decimal::ExactOnly forces. Random tags
// and readings go through the tag value conversion and the range rule, and random operands
// (around 2^63, 2^127 and powers of ten) through every operation, once on each path. Any
// difference in coefficient, exponent, text, double or range outcome fails the run.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "common.h"
#include "publish/convert.h"
#include "publish/decimal.h"
#include "tags.h"

namespace {

using publish::Decimal;
using Int = Decimal::Int;

uint64_t bitsOf(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

std::string show(const Decimal& d) { return d.Coefficient().str() + "e" + std::to_string(d.Exponent()); }

// What is compared of a Decimal; text and double as the path that made it computes them.
struct Seen {
  Decimal value;
  std::string text;
  uint64_t asDouble = 0;
};

// Texts are only taken where they stay short; a coefficient is at most a few hundred digits.
constexpr int32_t kMaxTextExponent = 2000;

Seen see(const Decimal& d) {
  Seen s{d, {}, bitsOf(d.ToDouble())};
  if (d.Exponent() >= -kMaxTextExponent && d.Exponent() <= kMaxTextExponent) s.text = d.String();
  return s;
}

void expectSame(const Seen& fast, const Seen& exact, const char* what) {
  FUZZ_CHECK(fast.value.Coefficient() == exact.value.Coefficient() && fast.value.Exponent() == exact.value.Exponent(),
             "%s: fast %s, exact %s", what, show(fast.value), show(exact.value));
  FUZZ_CHECK(fast.text == exact.text, "%s: text %s, exact %s", what, fast.text, exact.text);
  FUZZ_CHECK(fast.asDouble == exact.asDouble, "%s: double %v, exact %v", what, fast.asDouble, exact.asDouble);
}

// A coefficient near where the paths part: small, near 2^63, 2^64, 2^127, 2^128, or a
// multiple of a power of ten, or any bytes up to three words.
Int someCoefficient(FuzzedDataProvider& in) {
  Int c;
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: c = Int(in.ConsumeIntegral<int64_t>()); break;
    case 1: {
      static constexpr unsigned kEdges[] = {0, 53, 63, 64, 126, 127, 128};
      c = (Int(1) << kEdges[in.ConsumeIntegralInRange<size_t>(0, 6)]) + in.ConsumeIntegralInRange<int>(-3, 3);
      break;
    }
    case 2:
      c = Int(in.ConsumeIntegralInRange<int>(-99, 99)) * pow(Int(10), in.ConsumeIntegralInRange<unsigned>(0, 40));
      break;
    default:
      for (uint8_t b : in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 24))) c = (c << 8) | b;
      break;
  }
  return in.ConsumeBool() ? Int(-c) : c;
}

// Exponents as a double's decimal has them, with room to spare; wider ones make the
// arbitrary-precision path build powers of ten with billions of digits.
Decimal someDecimal(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return Decimal::FromDouble(fuzz::someDouble(in));
    case 1: return Decimal::FromInt(in.ConsumeIntegral<int64_t>());
    case 2: return Decimal::FromUint(in.ConsumeIntegral<uint64_t>());
    default: return Decimal(someCoefficient(in), in.ConsumeIntegralInRange<int32_t>(-400, 400));
  }
}

// One operation, chosen by `op`, on both paths.
template <class F>
void onBothPaths(F op, const char* what) {
  const Seen fast = see(op());
  Decimal::ExactOnly only;
  expectSame(fast, see(op()), what);
}

void operations(FuzzedDataProvider& in) {
  const Decimal a = someDecimal(in), b = someDecimal(in);
  onBothPaths([&] { return a; }, "as entered");
  onBothPaths([&] { return a + b; }, "a + b");
  onBothPaths([&] { return a - b; }, "a - b");
  onBothPaths([&] { return a * b; }, "a * b");
  const int32_t places = in.ConsumeBool() ? Decimal::DivisionPrecision : in.ConsumeIntegralInRange<int32_t>(-50, 60);
  if (!b.IsZero()) onBothPaths([&] { return a.Div(b, places); }, "a / b");
  const int32_t round = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(-45, 45) : in.ConsumeIntegral<int32_t>();
  onBothPaths([&] { return a.Round(round); }, "round");
  const auto fast = a <=> b;
  Decimal::ExactOnly only;
  FUZZ_CHECK(fast == (a <=> b), "compare %s with %s differs", show(a), show(b));
}

// A reading as point writing enters it.
Decimal someReading(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return Decimal::FromInt(in.ConsumeIntegral<int64_t>());
    case 1: return Decimal::FromUint(in.ConsumeIntegral<uint64_t>());
    case 2: return Decimal::FromFloat(static_cast<float>(fuzz::someDouble(in)));
    default: return Decimal::FromDouble(fuzz::someDouble(in));
  }
}

void expectSame(const std::optional<double>& fast, const std::optional<double>& exact, const char* what) {
  FUZZ_CHECK(fast.has_value() == exact.has_value() && (!fast || bitsOf(*fast) == bitsOf(*exact)), "%s: %v, exact %v",
             what, fast, exact);
}

void conversion(FuzzedDataProvider& in) {
  entity::Tag tag = fuzz::someTag(in);
  const Decimal raw = someReading(in);
  std::optional<Decimal> pre;
  if (in.ConsumeBool()) pre = Decimal::FromDouble(fuzz::someDouble(in));

  const Decimal fastValue = convert::Value(tag, raw);
  const Seen fast = see(fastValue);
  const convert::RangeResult fastRange = convert::Range(tag.Range, pre, fastValue);
  Decimal::ExactOnly only;
  const Decimal exactValue = convert::Value(tag, raw);
  expectSame(fast, see(exactValue), "value");
  const convert::RangeResult exactRange = convert::Range(tag.Range, pre, exactValue);
  expectSame(fastRange.newValue, exactRange.newValue, "new value");
  expectSame(fastRange.rawValue, exactRange.rawValue, "invalid value");
  FUZZ_CHECK(fastRange.invalidType == exactRange.invalidType && fastRange.isSave == exactRange.isSave,
             "range outcome: %q %v, exact %q %v", fastRange.invalidType, fastRange.isSave, exactRange.invalidType,
             exactRange.isSave);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool())
    operations(in);
  else
    conversion(in);
  return 0;
}
