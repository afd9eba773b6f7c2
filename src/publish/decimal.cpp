#include "publish/decimal.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace publish {

namespace {

using Int = Decimal::Int;

constexpr uint64_t kPow10[20] = {1ull,
                                 10ull,
                                 100ull,
                                 1000ull,
                                 10000ull,
                                 100000ull,
                                 1000000ull,
                                 10000000ull,
                                 100000000ull,
                                 1000000000ull,
                                 10000000000ull,
                                 100000000000ull,
                                 1000000000000ull,
                                 10000000000000ull,
                                 100000000000000ull,
                                 1000000000000000ull,
                                 10000000000000000ull,
                                 100000000000000000ull,
                                 1000000000000000000ull,
                                 10000000000000000000ull};

// c × 10^n in place; small powers multiply by one limb.
void mulPow10(Int& c, uint64_t n) {
  if (n == 0 || c.is_zero()) return;
  while (n > 19) {
    c *= static_cast<unsigned long long>(kPow10[19]);
    n -= 19;
  }
  c *= static_cast<unsigned long long>(kPow10[n]);
}

Int pow10(uint64_t n) {
  Int p(1);
  mulPow10(p, n);
  return p;
}

using Wide = __int128;
using UWide = unsigned __int128;

// Quotient and remainder, both truncated toward zero.
void divideQr(const Int& num, const Int& den, Int& q, Int& r) { boost::multiprecision::divide_qr(num, den, q, r); }
void divideQr(Wide num, Wide den, Wide& q, Wide& r) {
  q = num / den;
  r = num % den;
}

// num ÷ den rounded half away from zero; den > 0. The one rounding rule of both paths.
template <class I>
I divRound(const I& num, const I& den) {
  I q, r;
  divideQr(num, den, q, r);
  if (r < 0) r = -r;
  // |r| ≥ den − |r| is 2|r| ≥ den without overflowing 128 bits.
  if (r != 0 && r >= den - r) q += num < 0 ? -1 : 1;
  return q;
}

// ---- the 128-bit path ----

// Nesting depth of Decimal::ExactOnly on this thread.
thread_local int exactOnly = 0;

// 10^0 .. 10^38, every power of ten below 2^127.
constexpr int kWidePowers = 39;
constexpr std::array<Wide, kWidePowers> kWidePow10 = [] {
  std::array<Wide, kWidePowers> p{};
  p[0] = 1;
  for (int i = 1; i < kWidePowers; ++i) p[i] = p[i - 1] * 10;
  return p;
}();

// The coefficient as a 128-bit integer when its magnitude is below 2^127 (so that its
// negation fits too), unless the exact path is forced.
std::optional<Wide> wide(const Int& c) {
  static_assert(sizeof(boost::multiprecision::limb_type) == 8);
  if (exactOnly > 0) return std::nullopt;
  const auto& b = c.backend();
  if (b.size() > 2) return std::nullopt;
  UWide m = b.limbs()[0];
  if (b.size() == 2) m |= static_cast<UWide>(b.limbs()[1]) << 64;
  if (m >> 127) return std::nullopt;
  const Wide v = static_cast<Wide>(m);
  return b.sign() ? -v : v;
}

// v × 10^n; false when that does not fit. Zero stays zero whatever n.
bool mulPow10(Wide& v, int64_t n) {
  if (v == 0) return true;
  if (n >= kWidePowers) return false;
  return !__builtin_mul_overflow(v, kWidePow10[n], &v);
}

// The decimal digits of |v|.
std::string digitsOf(Wide v) {
  UWide m = v < 0 ? -static_cast<UWide>(v) : static_cast<UWide>(v);
  char buf[40];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  } while (m != 0);
  return std::string(p, buf + sizeof buf);
}

// a × 10^ea and b × 10^eb at the lower of the two exponents; false when either does not fit.
bool align(Wide& a, int32_t ea, Wide& b, int32_t eb) {
  if (ea > eb) return mulPow10(a, static_cast<int64_t>(ea) - eb);
  return mulPow10(b, static_cast<int64_t>(eb) - ea);
}

// a + b, or a − b when subtract, on the 128-bit path; nullopt where that does not fit.
std::optional<Decimal> wideSum(const Decimal& a, const Decimal& b, bool subtract) {
  auto x = wide(a.Coefficient()), y = wide(b.Coefficient());
  if (!x || !y) return std::nullopt;
  if (subtract) *y = -*y;
  Wide sum;
  if (!align(*x, a.Exponent(), *y, b.Exponent()) || __builtin_add_overflow(*x, *y, &sum)) return std::nullopt;
  return Decimal(Int(sum), std::min(a.Exponent(), b.Exponent()));
}

// The shortest scientific text of a finite, non-negative number, e.g. "1.25e-03": digits
// and exponent, giving 125 × 10^-5.
Decimal fromScientific(const char* b, const char* e, bool neg) {
  uint64_t digits = 0;
  int32_t fracDigits = 0;
  bool frac = false;
  const char* p = b;
  for (; p != e && *p != 'e'; ++p) {
    if (*p == '.') {
      frac = true;
      continue;
    }
    digits = digits * 10 + static_cast<uint64_t>(*p - '0');
    if (frac) ++fracDigits;
  }
  int32_t exp = 0;
  if (p != e) {
    ++p;
    bool expNeg = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    for (; p != e; ++p) exp = exp * 10 + (*p - '0');
    if (expNeg) exp = -exp;
  }
  Int c(static_cast<unsigned long long>(digits));
  if (neg) c = -c;
  return Decimal(std::move(c), exp - fracDigits);
}

// Integral doubles below 2^53 are their own shortest decimal, and so are integral floats
// below 2^24; beyond, the shortest text may differ in its last digits (123456792.0f reads
// back from 123456790).
bool smallIntegral(double v) { return std::fabs(v) < 9007199254740992.0 && v == std::trunc(v); }
bool smallIntegral(float v) { return std::fabs(v) < 16777216.0f && v == std::trunc(v); }

}  // namespace

Decimal::ExactOnly::ExactOnly() { ++exactOnly; }
Decimal::ExactOnly::~ExactOnly() { --exactOnly; }

Decimal Decimal::FromDouble(double v) {
  if (!std::isfinite(v)) return Decimal();
  if (smallIntegral(v)) return Decimal(Int(static_cast<long long>(v)), 0);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  return fromScientific(buf, r.ptr, std::signbit(v));
}

Decimal Decimal::FromFloat(float v) {
  if (!std::isfinite(v)) return Decimal();
  if (smallIntegral(v)) return Decimal(Int(static_cast<long long>(v)), 0);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  return fromScientific(buf, r.ptr, std::signbit(v));
}

core::Result<Decimal> Decimal::Parse(std::string_view s) {
  auto bad = [&] { return core::Error::New("can't convert " + std::string(s) + " to decimal"); };
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::string digits;
  int64_t exp = 0;
  bool frac = false, any = false;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.' && !frac) {
      frac = true;
    } else if (s[i] >= '0' && s[i] <= '9') {
      digits += s[i];
      any = true;
      if (frac) --exp;
    } else {
      return bad();
    }
  }
  if (!any) return bad();
  if (i < s.size()) {
    ++i;
    int32_t e = 0;
    const char* b = s.data() + i;
    if (i < s.size() && s[i] == '+') ++b;
    auto r = std::from_chars(b, s.data() + s.size(), e);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return bad();
    exp += e;
  }
  if (exp < std::numeric_limits<int32_t>::min() || exp > std::numeric_limits<int32_t>::max()) return bad();
  // A leading zero would make the text octal to the integer parser.
  size_t nz = digits.find_first_not_of('0');
  Int c(nz == std::string::npos ? std::string("0") : digits.substr(nz));
  if (neg) c = -c;
  return Decimal(std::move(c), static_cast<int32_t>(exp));
}

double Decimal::ToDouble() const {
  static const double exact[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  // Fast path: an exactly representable coefficient and power of ten give a correctly
  // rounded result with one multiplication or division.
  const auto w = wide(coef_);
  if (exp_ >= -22 && exp_ <= 22 &&
      (w ? *w > -(Wide(1) << 53) && *w < (Wide(1) << 53) : msb(abs(coef_) | Int(1)) < 53)) {
    double c = w ? static_cast<double>(static_cast<int64_t>(*w)) : coef_.convert_to<double>();
    return exp_ >= 0 ? c * exact[exp_] : c / exact[-exp_];
  }
  std::string text = (w ? (*w < 0 ? "-" : "") + digitsOf(*w) : coef_.str()) + "e" + std::to_string(exp_);
  const char* b = text.data();
  bool neg = *b == '-';
  if (neg) ++b;
  double v = 0;
  auto r = std::from_chars(b, text.data() + text.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the double range: infinite when the number is 1 or more, else zero. A division
    // leaves the magnitude in the coefficient, so the exponent alone does not tell.
    const int64_t digits = static_cast<int64_t>(text.find('e')) - (neg ? 1 : 0);
    v = digits + exp_ > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return neg ? -v : v;
}

std::string Decimal::String() const {
  const auto w = wide(coef_);
  std::string digits = w ? digitsOf(*w) : abs(coef_).str();
  std::string out = coef_.sign() < 0 ? "-" : "";
  if (exp_ >= 0) {
    out += digits;
    if (!coef_.is_zero()) out.append(static_cast<size_t>(exp_), '0');
    return out;
  }
  size_t fracLen = static_cast<size_t>(-static_cast<int64_t>(exp_));
  if (digits.size() <= fracLen) digits.insert(0, fracLen - digits.size() + 1, '0');
  std::string intPart = digits.substr(0, digits.size() - fracLen);
  std::string fracPart = digits.substr(digits.size() - fracLen);
  while (!fracPart.empty() && fracPart.back() == '0') fracPart.pop_back();
  out += intPart;
  if (!fracPart.empty()) out += "." + fracPart;
  if (out == "-0") out = "0";
  return out;
}

Decimal Decimal::operator+(const Decimal& o) const {
  if (auto sum = wideSum(*this, o, false)) return std::move(*sum);
  if (exp_ == o.exp_) return Decimal(coef_ + o.coef_, exp_);
  if (exp_ > o.exp_) {
    Int a = coef_;
    mulPow10(a, static_cast<uint64_t>(static_cast<int64_t>(exp_) - o.exp_));
    return Decimal(a + o.coef_, o.exp_);
  }
  Int b = o.coef_;
  mulPow10(b, static_cast<uint64_t>(static_cast<int64_t>(o.exp_) - exp_));
  return Decimal(coef_ + b, exp_);
}

Decimal Decimal::operator-(const Decimal& o) const {
  if (auto difference = wideSum(*this, o, true)) return std::move(*difference);
  return *this + -o;
}

Decimal Decimal::operator*(const Decimal& o) const {
  const auto exp = static_cast<int32_t>(static_cast<int64_t>(exp_) + o.exp_);
  if (auto a = wide(coef_), b = wide(o.coef_); a && b) {
    Wide product;
    if (!__builtin_mul_overflow(*a, *b, &product)) return Decimal(Int(product), exp);
  }
  return Decimal(coef_ * o.coef_, exp);
}

Decimal Decimal::Div(const Decimal& o, int32_t places) const {
  // q = coef × 10^(exp − o.exp + places) ÷ o.coef, rounded; the result's exponent is −places.
  int64_t shift = static_cast<int64_t>(exp_) - o.exp_ + places;
  if (auto n = wide(coef_), d = wide(o.coef_); n && d && *d != 0) {
    if (*d < 0) {
      *d = -*d;
      *n = -*n;
    }
    if (shift >= 0 ? mulPow10(*n, shift) : mulPow10(*d, -shift)) return Decimal(Int(divRound(*n, *d)), -places);
  }
  Int num = coef_, den = o.coef_;
  if (den.sign() < 0) {
    den = -den;
    num = -num;
  }
  if (shift >= 0)
    mulPow10(num, static_cast<uint64_t>(shift));
  else
    mulPow10(den, static_cast<uint64_t>(-shift));
  return Decimal(divRound(num, den), -places);
}

Decimal Decimal::Round(int32_t places) const {
  if (static_cast<int64_t>(exp_) >= -static_cast<int64_t>(places)) return *this;
  int64_t shift = -static_cast<int64_t>(places) - exp_;
  // The lowest places have no negation in int32; zero is zero at either exponent.
  const int32_t exp = places == std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::max() : -places;
  if (auto c = wide(coef_)) {
    // Beyond 10^38 the power exceeds twice any 128-bit coefficient: the result is zero.
    if (shift >= kWidePowers) return Decimal(Int(0), exp);
    return Decimal(Int(divRound(*c, kWidePow10[shift])), exp);
  }
  // |coef| < 10^(shift-1)·5 certainly rounds to zero; avoids huge powers of ten.
  if (coef_.is_zero() || static_cast<double>(msb(abs(coef_))) * 0.30103 + 2 < static_cast<double>(shift))
    return Decimal(Int(0), exp);
  return Decimal(divRound(coef_, pow10(static_cast<uint64_t>(shift))), exp);
}

std::strong_ordering Decimal::operator<=>(const Decimal& o) const {
  int sa = coef_.sign(), sb = o.coef_.sign();
  if (sa != sb || sa == 0) return sa <=> sb;
  if (auto a = wide(coef_), b = wide(o.coef_); a && b && align(*a, exp_, *b, o.exp_)) return *a <=> *b;
  int c;
  if (exp_ == o.exp_) {
    c = coef_.compare(o.coef_);
  } else if (exp_ > o.exp_) {
    Int a = coef_;
    mulPow10(a, static_cast<uint64_t>(static_cast<int64_t>(exp_) - o.exp_));
    c = a.compare(o.coef_);
  } else {
    Int b = o.coef_;
    mulPow10(b, static_cast<uint64_t>(static_cast<int64_t>(o.exp_) - exp_));
    c = coef_.compare(b);
  }
  return c <=> 0;
}

}  // namespace publish
