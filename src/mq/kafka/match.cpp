#include "mq/kafka/match.h"

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>

namespace mq {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  uint32_t cp = c & (0xFFu >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3Fu);
  }
  static constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// The expression sees only valid UTF-8: a key is any bytes, and the engine matches no
// character against a byte that is none. Each such byte becomes U+FFFD, one character.
bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string replaceInvalid(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Len(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

TopicPattern::TopicPattern(std::string_view subscription) {
  std::string expr = "^";
  for (char c : subscription) {
    if (c == '+')
      expr += "[^/]+";
    else if (c == '#')
      expr += ".*";
    else
      expr += c;
  }
  expr += "$";
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_dot_nl(true);  // "#" and "." take any character, a line break too
  auto re = std::make_unique<re2::RE2>(expr, opts);
  if (re->ok()) re_ = std::move(re);
}

TopicPattern::~TopicPattern() = default;

bool TopicPattern::Match(std::string_view topic) const {
  if (!re_) return false;
  if (validUtf8(topic)) return RE2::PartialMatch(re2::StringPiece(topic.data(), topic.size()), *re_);
  std::string valid = replaceInvalid(topic);
  return RE2::PartialMatch(valid, *re_);
}

bool mqttMatch(std::string_view subscription, std::string_view topic) {
  return TopicPattern(subscription).Match(topic);
}

}  // namespace mq
