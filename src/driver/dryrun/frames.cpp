/*
 * Converts frames to and from a line format, one frame per line: an optional "@TIME " and then
 * either plain text or "hex:" with hexadecimal bytes. FrameLine writes such a line and ParseFrames
 * reads a whole content of them, so a change to one side needs the matching change in the other.
 */
#include "driver/dryrun/frames.h"

#include <cctype>
#include <ctime>

#include "contract/time.h"
#include "core/format.h"

namespace driver {

namespace {

constexpr std::string_view kHex = "hex:";

bool isText(const Frame& f) { return f.type == Number(MessageType::Text); }

bool readsBackAsText(const Frame& f) {
  std::string_view s(reinterpret_cast<const char*>(f.data.data()), f.data.size());
  // A line break would cut the frame in two or be stripped, and a leading "hex:" would be read as
  // binary.
  if (s.find_first_of("\r\n") != std::string_view::npos || s.starts_with(kHex)) return false;
  // ParseFrames skips an empty line unless it carries a time.
  return !s.empty() || f.at.has_value();
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits "@TIME REST" off a line; line stays whole when it has no time.
std::optional<std::chrono::system_clock::time_point> takeTime(std::string_view& line) {
  if (!line.starts_with('@')) return std::nullopt;
  size_t end = line.find(' ');
  // The count end - 1 leaves out the '@': in "@T x" the space is at 2, so one character, "T", is
  // parsed.
  auto t = entity::Time::Parse(line.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  // line has not been changed yet, so text that merely begins with '@' stays whole.
  if (!t) return std::nullopt;
  line = end == std::string_view::npos ? std::string_view() : line.substr(end + 1);
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(t->At);
}

}  // namespace

// Collects digits in pairs, skipping white space even inside a pair, and appends to out. An odd
// digit at the end fails: "0a F" appends 10 and then returns false, so out may hold bytes after a
// failure.
bool ParseHex(std::string_view hex, std::vector<uint8_t>& out) {
  int high = -1;
  for (char c : hex) {
    // The cast is needed because isspace is undefined for negative char values other than EOF.
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = hexDigit(c);
    if (v < 0) return false;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return high < 0;
}

std::string HexOf(std::span<const uint8_t> b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 0xf];
  }
  return s;
}

std::string FrameTime(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  // Rounds down before 1970 too, so the milliseconds stay within 0 to 999: ms = -1 gives second -1
  // and 999 milliseconds, where plain division would give 0 and -1.
  auto secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return core::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec, static_cast<int>(ms - static_cast<int64_t>(secs) * 1000));
}

std::string FrameLine(const Frame& f) {
  std::string line;
  if (f.at) line += "@" + FrameTime(*f.at) + " ";
  if (isText(f) && readsBackAsText(f)) {
    line.append(f.data.begin(), f.data.end());
  } else {
    line.append(kHex).append(HexOf(f.data));
  }
  line += '\n';
  return line;
}

core::Result<std::vector<Frame>> ParseFrames(std::string_view content) {
  std::vector<Frame> frames;
  size_t number = 0;
  while (!content.empty()) {
    size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
    // Blank lines count as well, so an error names the line as an editor shows it.
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    Frame f;
    // Comes before the prefix test, since "hex:" may follow a time.
    f.at = takeTime(line);
    // A blank line is no frame, but a time with nothing after it is an empty text frame.
    if (line.empty() && !f.at) continue;
    if (line.starts_with(kHex)) {
      f.type = static_cast<int>(Number(MessageType::Binary));
      if (!ParseHex(line.substr(kHex.size()), f.data))
        return core::Errorf("line %d: \"hex:\" is not followed by hexadecimal bytes", number);
    } else {
      f.data.assign(line.begin(), line.end());
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

}  // namespace driver
