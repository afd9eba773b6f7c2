/*
 * Printf-style formatting of typed values, plus durations to and from text. vformat parses the
 * format string into one FmtSpec per verb and calls the argument's own function with it; the Fmt
 * functions here build a value's text and mostly finish in pad, which applies width. The spec also
 * carries an optional budget, shared by pointer through nested values: once out reaches its end,
 * further text is counted instead of kept. FmtAny picks the Fmt function by the value's kind, and
 * AppendFloat gives the shortest float text in the style asked for.
 */
#include "core/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace core {

namespace {

// Under a budget, the part of s that fits; the rest is counted.
void appendBounded(std::string& out, std::string_view s, FmtBudget& b) {
  // out may already stand past b.end, because brackets and blanks are appended without a check;
  // the unsigned subtraction would then wrap to a huge room.
  size_t room = b.end > out.size() ? b.end - out.size() : 0;
  size_t take = std::min(room, s.size());
  out.append(s.data(), take);
  b.over += s.size() - take;
}

// Appends s at the spec's width, counted in bytes. Text that needs no padding goes through the
// budget at once; padded text is appended whole and then left to Spill. The minus flag wins over
// zero, and zeros are used for numbers only: -42 at width 5 gives "-0042", while a string gets
// blanks on the left.
void pad(std::string& out, std::string_view s, const FmtSpec& spec, bool numeric = false) {
  if (spec.width < 0 || s.size() >= static_cast<size_t>(spec.width)) {
    if (spec.budget)
      appendBounded(out, s, *spec.budget);
    else
      out += s;
    return;
  }
  int n = spec.width - static_cast<int>(s.size());
  if (spec.minus) {
    out += s;
    out.append(n, ' ');
  } else if (spec.zero && numeric) {
    // Zero padding goes after the sign.
    size_t signLen = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    out += s.substr(0, signLen);
    out.append(n, '0');
    out += s.substr(signLen);
  } else {
    out.append(n, ' ');
    out += s;
  }
  Spill(out, spec);
}

// The text length of bytes as decimal numbers, each after a blank but the list's first.
size_t numbersLength(std::span<const uint8_t> b, bool startsTheList) {
  // Has to agree with what the loop in FmtBytes would have written: 7, 42 and 255 give 2 + 3 + 4 =
  // 9, or 8 when 7 opens the list and has no blank before it.
  size_t n = 0;
  for (uint8_t c : b) n += 1 + (c < 10 ? 1 : c < 100 ? 2 : 3);
  return startsTheList && n > 0 ? n - 1 : n;
}

// Bytes from 0x80 up pass through unchanged, so UTF-8 text stays readable; control bytes without a
// short escape become two hex digits, such as \x01.
void quote(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Shortest round-trip decimal digits of |v| and the decimal exponent of the first digit.
void shortestDigits(double v, int bits, std::string& digits, int& exp10) {
  // v must be finite, since the parsing below relies on an 'e' in the text. 1234.5 prints as
  // "1.2345e+03" and yields digits "12345" with exp10 3. For 32 bits v is narrowed first, so a
  // float 0.1 gives "1" and not the longer digits of its double value.
  char buf[64];
  std::to_chars_result r =
      bits == 32 ? std::to_chars(buf, buf + sizeof buf, std::fabs(static_cast<float>(v)), std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  auto e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  // from_chars accepts a minus sign but no plus, so a plus is stepped over.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp10);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

// Places the decimal point by exp10: "15" with -3 gives "0.0015", "12345" with 3 gives "1234.5",
// and "12" with 5 is filled up to "120000".
void appendFixed(std::string& out, const std::string& digits, int exp10) {
  if (exp10 < 0) {
    out += "0.";
    out.append(-exp10 - 1, '0');
    out += digits;
    return;
  }
  int intLen = exp10 + 1;
  if (static_cast<int>(digits.size()) <= intLen) {
    out += digits;
    out.append(intLen - digits.size(), '0');
  } else {
    out.append(digits, 0, intLen);
    out += '.';
    out.append(digits, intLen, std::string::npos);
  }
}

// Writes one digit before the point and pads the exponent to minExpDigits: "15" with exponent -7
// gives "1.5e-07" for a minimum of 2 and "1.5e-7" for 1.
void appendExp(std::string& out, const std::string& digits, int exp10, int minExpDigits) {
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1, std::string::npos);
  }
  out += 'e';
  out += exp10 < 0 ? '-' : '+';
  std::string e = std::to_string(exp10 < 0 ? -exp10 : exp10);
  if (static_cast<int>(e.size()) < minExpDigits) out.append(minExpDigits - e.size(), '0');
  out += e;
}

std::string fracText(uint64_t v, int digits) {
  // v holds `digits` fractional digits; trailing zeros are dropped.
  std::string s = std::to_string(v);
  // Restores the leading zeros that to_string loses: 50 with 3 digits becomes "050", then "05". v
  // must have no more than `digits` digits, or the count wraps; zero ends up as an empty string,
  // which callers take as no fraction.
  s.insert(0, digits - s.size(), '0');
  while (!s.empty() && s.back() == '0') s.pop_back();
  return s;
}

}  // namespace

void AppendFloat(std::string& out, double v, int bits, FloatStyle style) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-Inf" : "+Inf";
    return;
  }
  // Zero returns early in every style; only Verb keeps the sign of a negative zero.
  if (v == 0) {
    out += std::signbit(v) && style == FloatStyle::Verb ? "-0" : "0";
    return;
  }
  std::string digits;
  int exp10 = 0;
  shortestDigits(v, bits, digits, exp10);
  if (v < 0) out += '-';
  bool expForm;
  // 1234567 has exp10 6, so Verb writes "1.234567e+06" while Json and Script write "1234567".
  switch (style) {
    case FloatStyle::Json:
    case FloatStyle::Script: expForm = exp10 < -6 || exp10 >= 21; break;
    default: expForm = exp10 < -4 || exp10 >= 6; break;  // %v is the shortest %g
  }
  if (expForm)
    appendExp(out, digits, exp10, style == FloatStyle::Verb ? 2 : 1);
  else
    appendFixed(out, digits, exp10);
}

// Applies the text verbs: q quotes, x and X write two hex digits per byte, and any other verb
// shows the text itself. Precision limits only that last form, and it counts bytes.
void FmtString(std::string& out, std::string_view s, const FmtSpec& spec) {
  if (spec.verb == 'q') {
    std::string q;
    quote(q, s);
    pad(out, q, spec);
    return;
  }
  if (spec.verb == 'x' || spec.verb == 'X') {
    const char* hex = spec.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string h;
    for (unsigned char c : s) {
      h += hex[c >> 4];
      h += hex[c & 15];
    }
    pad(out, h, spec);
    return;
  }
  if (spec.prec >= 0 && static_cast<size_t>(spec.prec) < s.size()) s = s.substr(0, spec.prec);
  pad(out, s, spec);
}

void FmtInt(std::string& out, int64_t v, const FmtSpec& spec) {
  if (spec.verb == 'c') {
    std::string s;
    // Encodes the value as a UTF-8 character: 0x20AC takes the three-byte branch and becomes E2 82
    // AC.
    auto u = static_cast<uint32_t>(v);
    if (u < 0x80)
      s += static_cast<char>(u);
    else if (u < 0x800) {
      s += char(0xC0 | (u >> 6));
      s += char(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
      s += char(0xE0 | (u >> 12));
      s += char(0x80 | ((u >> 6) & 0x3F));
      s += char(0x80 | (u & 0x3F));
    } else {
      s += char(0xF0 | (u >> 18));
      s += char(0x80 | ((u >> 12) & 0x3F));
      s += char(0x80 | ((u >> 6) & 0x3F));
      s += char(0x80 | (u & 0x3F));
    }
    pad(out, s, spec);
    return;
  }
  if (spec.verb == 'f' || spec.verb == 'e' || spec.verb == 'g') {
    FmtFloat(out, static_cast<double>(v), 64, spec);
    return;
  }
  char buf[72];
  int base = (spec.verb == 'x' || spec.verb == 'X') ? 16 : spec.verb == 'o' ? 8 : spec.verb == 'b' ? 2 : 10;
  // The magnitude is negated as unsigned because the lowest int64 has no positive counterpart; it
  // comes out as 9223372036854775808.
  uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string s;
  if (v < 0)
    s += '-';
  else if (spec.plus && base == 10)
    s += '+';
  else if (spec.space)
    s += ' ';
  if (spec.sharp && base == 16) s += "0x";
  std::string digits(buf, r.ptr);
  if (spec.verb == 'X')
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Precision is a minimum digit count and leaves the sign out: -7 with precision 3 gives "-007".
  if (spec.prec >= 0 && static_cast<int>(digits.size()) < spec.prec) digits.insert(0, spec.prec - digits.size(), '0');
  s += digits;
  pad(out, s, spec, true);
}

void FmtUint(std::string& out, uint64_t v, const FmtSpec& spec) {
  // Values that fit int64 share FmtInt; only larger ones, such as 18446744073709551615, are
  // converted below.
  if (v <= static_cast<uint64_t>(INT64_MAX) || spec.verb == 'c') {
    FmtInt(out, static_cast<int64_t>(v), spec);
    return;
  }
  char buf[72];
  int base = (spec.verb == 'x' || spec.verb == 'X') ? 16 : 10;
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  pad(out, std::string_view(buf, r.ptr - buf), spec, true);
}

void FmtFloat(std::string& out, double v, int bits, const FmtSpec& spec) {
  std::string s;
  char verb = spec.verb;
  // Without a precision, g, s and d take the same shortest form as v; f and e go on to fixed or
  // scientific output with 6 decimals, so 0.5 under f gives "0.500000".
  if (std::isnan(v) || std::isinf(v) || verb == 'v' || ((verb == 'g' || verb == 's' || verb == 'd') && spec.prec < 0)) {
    // Infinity is left out here because AppendFloat already writes its sign as "+Inf".
    if (spec.plus && !(v < 0) && !std::isnan(v) && !std::isinf(v)) s += '+';
    AppendFloat(s, v, bits, FloatStyle::Verb);
    pad(out, s, spec, true);
    return;
  }
  char buf[512];
  int prec = spec.prec < 0 ? 6 : spec.prec;
  std::chars_format f = verb == 'e' || verb == 'E' ? std::chars_format::scientific
                        : verb == 'g'              ? std::chars_format::general
                                                   : std::chars_format::fixed;
  auto r = std::to_chars(buf, buf + sizeof buf, v, f, prec);
  if (spec.plus && v >= 0) s += '+';
  s.append(buf, r.ptr);
  pad(out, s, spec, true);
}

void FmtBool(std::string& out, bool v, const FmtSpec& spec) { pad(out, v ? "true" : "false", spec); }

// An empty Error means success and shows as <nil>. Only %+v includes the recorded stack; other
// verbs treat the message as a string, so q and precision work on it.
void FmtError(std::string& out, const Error& e, const FmtSpec& spec) {
  if (!e) {
    pad(out, "<nil>", spec);
    return;
  }
  if (spec.plusV)
    pad(out, e.Detailed(), spec);
  else
    FmtString(out, e.Message(), spec);
}

void FmtBytes(std::string& out, const Bytes& b, const FmtSpec& spec) {
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  // These verbs read the bytes as text. Any other verb gives a list in which width and flags apply
  // to each number separately.
  if (spec.verb == 's' || spec.verb == 'q' || spec.verb == 'x' || spec.verb == 'X') {
    FmtString(out, s, spec);
    return;
  }
  out += '[';
  for (size_t i = 0; i < b.size(); ++i) {
    if (spec.budget && out.size() >= spec.budget->end) {
      // Past the budget only the length counts, and that is arithmetic.
      spec.budget->over += numbersLength(std::span<const uint8_t>(b).subspan(i), i == 0);
      break;
    }
    if (i) out += ' ';
    FmtUint(out, b[i], spec);
  }
  out += ']';
}

// The spec is handed on unchanged, so elements of lists and maps see the same verb and budget as
// the outer value. Float32 keeps its own width so that it prints the digits of a float, not those
// of the widened double.
void FmtAny(std::string& out, const Any& v, const FmtSpec& spec) {
  using K = Any::Kind;
  switch (v.kind()) {
    case K::Null: pad(out, "<nil>", spec); break;
    case K::Bool: FmtBool(out, v.get<bool>(), spec); break;
    case K::Int8:
    case K::Int16:
    case K::Int32:
    case K::Int64: FmtInt(out, v.AsInt64(), spec); break;
    case K::Uint8:
    case K::Uint16:
    case K::Uint32:
    case K::Uint64: FmtUint(out, v.AsUint64(), spec); break;
    case K::Float32: FmtFloat(out, v.get<float>(), 32, spec); break;
    case K::Float64: FmtFloat(out, v.get<double>(), 64, spec); break;
    case K::String: FmtString(out, v.get<std::string>(), spec); break;
    case K::Bytes: FmtBytes(out, v.get<Bytes>(), spec); break;
    case K::List: FormatValue(out, v.get<Any::List>(), spec); break;
    case K::Map: FormatValue(out, v.get<Any::Map>(), spec); break;
  }
}

// Below one second a single unit with a fraction is used: 1500000 ns gives "1.5ms". From one
// second up, hours, minutes and seconds are combined: 90.05 s gives "1m30.05s", and a full hour
// gives "1h0m0s", since minutes are written whenever hours are.
std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (n < 0) out += '-';
  if (u < 1000000000ULL) {
    if (u < 1000) return out + std::to_string(u) + "ns";
    uint64_t unit = u < 1000000 ? 1000 : 1000000;
    int digits = u < 1000000 ? 3 : 6;
    out += std::to_string(u / unit);
    std::string f = fracText(u % unit, digits);
    if (!f.empty()) out += "." + f;
    out += u < 1000000 ? "µs" : "ms";
    return out;
  }
  uint64_t secs = u / 1000000000ULL, frac = u % 1000000000ULL;
  uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  if (h) out += std::to_string(h) + "h";
  if (h || m) out += std::to_string(m) + "m";
  out += std::to_string(s);
  std::string f = fracText(frac, 9);
  if (!f.empty()) out += "." + f;
  out += 's';
  return out;
}

// Reads an optional sign, then number and unit pairs that are added up: "1h30m" is 3600e9 + 30 *
// 60e9 = 5400e9 ns. The sign covers the whole sum. A missing or unknown unit, as in "1h30", gives
// an error.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto bad = [&] { return Error::New("time: invalid duration \"" + std::string(text) + "\""); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return bad();
  // A bare number is a count of nanoseconds.
  if (s.find_first_not_of("0123456789") == std::string_view::npos) {
    int64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc()) return bad();
    return std::chrono::nanoseconds(neg ? -v : v);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    if (i == 0) return bad();
    std::string num(s.substr(0, i));
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && !((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) ++j;
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    long double scale;
    // Microseconds are accepted in three spellings: plain "us", and the micro sign and the Greek
    // mu, which look alike but are different characters.
    if (unit == "ns")
      scale = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs")
      scale = 1e3;
    else if (unit == "ms")
      scale = 1e6;
    else if (unit == "s")
      scale = 1e9;
    else if (unit == "m")
      scale = 60e9;
    else if (unit == "h")
      scale = 3600e9;
    else
      return bad();
    // stold throws on a lone "." and would read "1.2.3" as 1.2, so both are refused before the
    // call.
    if (num.find_first_of("0123456789") == std::string::npos || num.find('.') != num.rfind('.')) return bad();
    total += std::stold(num) * scale;
  }
  // The limit lies just under the int64 maximum of about 9.223e18, which keeps the cast below in
  // range.
  if (total > 9.2e18L) return bad();
  // total has no sign yet, so adding a half rounds to the nearest nanosecond: "1.5ns" becomes 2.
  auto v = static_cast<int64_t>(total + 0.5L);
  return std::chrono::nanoseconds(neg ? -v : v);
}

namespace detail {

// Copies plain text and consumes one argument per verb, in order. Mistakes in the format never
// fail the call; they show up in the output as "%!" notes.
std::string vformat(std::string_view fmt, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t argi = 0;
  for (size_t i = 0; i < fmt.size();) {
    size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(fmt, i, std::string_view::npos);
      break;
    }
    out.append(fmt, i, pct - i);
    i = pct + 1;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    FmtSpec spec;
    // Flags are read before the width, so the 0 in "%05d" is a flag and 5 the width.
    for (; i < fmt.size(); ++i) {
      char c = fmt[i];
      if (c == '+')
        spec.plus = true;
      else if (c == '-')
        spec.minus = true;
      else if (c == '#')
        spec.sharp = true;
      else if (c == '0')
        spec.zero = true;
      else if (c == ' ')
        spec.space = true;
      else
        break;
    }
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      // A negative width means none was given, so the first digit starts from 0: "12" goes to 1,
      // then to 12.
      spec.width = (spec.width < 0 ? 0 : spec.width * 10) + (fmt[i] - '0');
      ++i;
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      spec.prec = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') spec.prec = spec.prec * 10 + (fmt[i++] - '0');
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[i++];
    // A literal percent sign takes no argument.
    if (verb == '%') {
      out += '%';
      continue;
    }
    spec.verb = verb == 'w' ? 'v' : verb;
    // With v the plus asks for detail, not for a sign: 5 prints as "5" under %+v and as "+5" under
    // %+d, and an error adds its stack.
    if (spec.verb == 'v' && spec.plus) {
      spec.plus = false;
      spec.plusV = true;
    }
    // Stops a read past the end of args; a %d without an argument shows as "%!d(MISSING)".
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    a.fn(out, a.p, spec);
  }
  // Unused arguments are appended with a default spec instead of being dropped, so their values
  // still reach the reader.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      args[k].fn(out, args[k].p, FmtSpec{});
    }
    out += ')';
  }
  return out;
}

}  // namespace detail
}  // namespace core
