#include "mq/kafka/match.h"

#include <re2/re2.h>

namespace mq {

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
  auto re = std::make_unique<re2::RE2>(expr, opts);
  if (re->ok()) re_ = std::move(re);
}

TopicPattern::~TopicPattern() = default;

bool TopicPattern::Match(std::string_view topic) const {
  return re_ && RE2::PartialMatch(re2::StringPiece(topic.data(), topic.size()), *re_);
}

bool mqttMatch(std::string_view subscription, std::string_view topic) {
  return TopicPattern(subscription).Match(topic);
}

}  // namespace mq
