#pragma once
// Decimal: an exact decimal number, coefficient × 10^exponent, with an arbitrary-precision
// coefficient. Addition, subtraction, multiplication and comparison are exact; division is
// rounded to a fixed number of places, half away from zero. A double enters as the shortest
// decimal that reads back as the same double (0.1 is exactly 0.1) and leaves as the
// nearest double.
//
// Coefficients below 2^127 in magnitude are computed in 128-bit integers, every step checked
// for overflow; where a step would overflow, the arbitrary-precision path gives the result.
// Both give the same coefficient and exponent.
//
// Values are immutable; a Decimal may be read from several threads at once.
#include <boost/multiprecision/cpp_int.hpp>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace publish {

class Decimal {
 public:
  // While one lives, Decimal operations on its thread take the arbitrary-precision path
  // only: for tests that compare the two paths.
  class ExactOnly {
   public:
    ExactOnly();
    ~ExactOnly();
    ExactOnly(const ExactOnly&) = delete;
    ExactOnly& operator=(const ExactOnly&) = delete;
  };

  using Int = boost::multiprecision::number<boost::multiprecision::cpp_int_backend<>, boost::multiprecision::et_off>;

  // Places after the point that Div keeps by default.
  static constexpr int32_t DivisionPrecision = 16;

  Decimal() = default;  // zero
  // A zero always has exponent 0: a zero's exponent says nothing, and one left far out
  // (rounding to the lowest places, then scaling) would wrap and later make exact
  // arithmetic build powers of ten with billions of digits.
  Decimal(Int coefficient, int32_t exponent)
      : coef_(std::move(coefficient)), exp_(coef_.is_zero() ? 0 : exponent) {}

  static Decimal FromInt(int64_t v) { return Decimal(Int(v), 0); }
  static Decimal FromUint(uint64_t v) { return Decimal(Int(v), 0); }
  // Shortest round-trip decimal of v; NaN and the infinities give zero (callers check first).
  static Decimal FromDouble(double v);
  // Shortest decimal that reads back as the same 32-bit float; non-finite as above.
  static Decimal FromFloat(float v);
  // Plain or exponent notation: "-12.5", "1e-7", "3E+2".
  static core::Result<Decimal> Parse(std::string_view text);

  // The nearest double (infinite beyond the double range).
  double ToDouble() const;
  // Plain notation without exponent, trailing zeros after the point dropped.
  std::string String() const;

  Decimal operator+(const Decimal& o) const;
  Decimal operator-(const Decimal& o) const;
  Decimal operator*(const Decimal& o) const;
  Decimal operator-() const { return Decimal(-coef_, exp_); }
  // this ÷ o rounded to `places` digits after the point, half away from zero; o must not be zero.
  Decimal Div(const Decimal& o, int32_t places = DivisionPrecision) const;
  // Rounded to `places` digits after the point, half away from zero; negative places round
  // to tens, hundreds and so on.
  Decimal Round(int32_t places) const;

  std::strong_ordering operator<=>(const Decimal& o) const;
  bool operator==(const Decimal& o) const { return (*this <=> o) == 0; }
  int Sign() const { return coef_.sign(); }
  bool IsZero() const { return coef_.is_zero(); }

  const Int& Coefficient() const { return coef_; }
  int32_t Exponent() const { return exp_; }

 private:
  Int coef_;
  int32_t exp_ = 0;
};

}  // namespace publish
