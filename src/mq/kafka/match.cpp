#include "mq/kafka/match.h"

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>

#include "core/utf8.h"

namespace mq {

namespace {

// The expression sees only valid UTF-8: a key is any bytes, and the engine matches no
// character against a byte that is none. Each such byte becomes U+FFFD, one character.
std::string replaceInvalid(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t n = core::Utf8SequenceLength(s, i);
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
  if (core::ValidUtf8(topic)) return RE2::PartialMatch(re2::StringPiece(topic.data(), topic.size()), *re_);
  std::string valid = replaceInvalid(topic);
  return RE2::PartialMatch(valid, *re_);
}

bool mqttMatch(std::string_view subscription, std::string_view topic) {
  return TopicPattern(subscription).Match(topic);
}

}  // namespace mq
