#pragma once
// Topic matching of Kafka subscriptions.
#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace mq {

// A subscription's pattern: "+" matches one or more characters other than "/", "#" any
// text; every other character keeps its regular-expression meaning (so "." matches any
// character, a line break too). A pattern that is no valid expression matches nothing.
// In a topic, each byte that is not part of valid UTF-8 counts as one character.
// Thread-safety: immutable after construction; Match may run on any thread.
class TopicPattern {
 public:
  explicit TopicPattern(std::string_view subscription);
  ~TopicPattern();
  bool Match(std::string_view topic) const;

 private:
  std::unique_ptr<re2::RE2> re_;
};

// One-off form of TopicPattern.
bool mqttMatch(std::string_view subscription, std::string_view topic);

}  // namespace mq
