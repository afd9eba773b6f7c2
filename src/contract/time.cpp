/*
 * Converts between instants and RFC 3339 text, and connects that text to the JSON codec. A time is
 * a UTC instant plus a zone offset in seconds: formatting adds the offset to get the civil time,
 * parsing subtracts it again. Encoding goes through the nanosecond format and decoding through the
 * parser, so the offset survives a round trip.
 */
#include "contract/time.h"

#include <time.h>

#include <cstdio>
#include <limits>

namespace entity {

namespace {

using namespace std::chrono;

void appendOffset(std::string& out, int32_t offset) {
  if (offset == 0) {
    out += 'Z';
    return;
  }
  char buf[16];
  // The sign is printed separately, so the divisions work on a positive number: -12600 gives 3 and
  // 210 % 60 = 30, hence "-03:30".
  int32_t a = offset < 0 ? -offset : offset;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  out += buf;
}

std::string format(const Time& t, bool nanos) {
  auto civil = t.At + seconds(t.Offset);
  // Rounds down, not towards zero, so the time of day is never negative: one second before 1970
  // falls on 1969-12-31 at 23:59:59.
  auto day = floor<days>(civil);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{civil - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  // A zero fraction is left out entirely; otherwise 120000000 becomes ".120000000" and is trimmed
  // to ".12". The nonzero digit stops the trimming before the point.
  if (nanos && hms.subseconds().count() != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(hms.subseconds().count()));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  appendOffset(out, t.Offset);
  return out;
}

// Reads exactly n digits, without sign or spaces, and checks the bounds itself. On failure v may
// hold a partial number.
bool digits(std::string_view s, size_t pos, size_t n, int& v) {
  if (pos + n > s.size()) return false;
  v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Time Time::Local(sys_time<nanoseconds> t) {
  // localtime_r takes whole seconds; the offset is the one in force at that instant, so it follows
  // daylight saving time.
  time_t secs = static_cast<time_t>(floor<seconds>(t).time_since_epoch().count());
  struct tm tm {};
  localtime_r(&secs, &tm);
  return Time{t, static_cast<int32_t>(tm.tm_gmtoff)};
}

Time Time::Now() { return Local(time_point_cast<nanoseconds>(system_clock::now())); }

std::string Time::RFC3339() const { return format(*this, false); }
std::string Time::RFC3339Nano() const { return format(*this, true); }

core::Result<Time> Time::Parse(std::string_view s) {
  auto bad = [&] { return core::Error::New("cannot parse \"" + std::string(s) + "\" as RFC 3339 time"); };
  int y, mo, d, h, mi, sec;
  // The length test must precede the direct indexing; 19 is the length of the text up to the
  // seconds.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return bad();
  year_month_day ymd{year(y), month(mo), day(d)};
  // ok() refuses dates such as 30 February; a leap second written as 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are dropped, and shorter fractions are padded below: ".5" becomes
      // 500000000.
      if (n < 9) frac = frac * 10 + (s[pos] - '0');
      ++pos;
      ++n;
    }
    if (n == 0) return bad();
    for (; n < 9; ++n) frac *= 10;
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // In seconds first: nanoseconds since 1970 hold only the years 1678 to 2262. A day is kept
  // spare, so that the zone offset added back for the text stays in range too.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 86400;
  // "10:00:00+02:00" is 08:00:00 UTC, hence the subtraction.
  auto utc = sys_seconds(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(sec) - seconds(offset);
  int64_t secs = utc.time_since_epoch().count();
  if (secs > kMaxSeconds || secs < -kMaxSeconds)
    return core::Error::New("cannot parse \"" + std::string(s) + "\" as a time: year out of range");
  return Time{sys_time<nanoseconds>(seconds(secs)) + nanoseconds(frac), offset};
}

}  // namespace entity

namespace core::json {

void JsonCodec<entity::Time>::Encode(Encoder& e, const entity::Time& t) { AppendString(e.out, t.RFC3339Nano()); }

Error JsonCodec<entity::Time>::Decode(const Node& n, entity::Time& out, DecodeState& st) {
  // Null leaves out unchanged, as does text that fails to parse.
  if (n.type == Node::Type::Null) return {};
  if (n.type != Node::Type::String) return st.TypeError(NodeTypeName(n), "time.Time");
  auto t = entity::Time::Parse(n.text);
  if (!t) return t.Err();
  out = *t;
  return {};
}

}  // namespace core::json
