// The Kafka adapter's subscription matcher: a subscription and a topic (Kafka topic, "/",
// message key as text, so any bytes) from each input. Any subscription must be handled;
// for subscriptions of plain characters, wildcards and "." the result must be that of the
// documented rule: "+" one or more characters other than "/", "#" any text, "/" included,
// "." any one character, everything else itself; anchored at both ends.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common.h"
#include "mq/kafka/match.h"

namespace {

// Bytes of the character at s[i]: a valid UTF-8 sequence, or one byte.
size_t charLen(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n <= 1 || i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 1;
  uint32_t cp = c & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  static constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 1;  // overlong, beyond, surrogate
  return n;
}

// The documented rule, by dynamic programming over (subscription position, topic position).
bool reference(std::string_view sub, std::string_view topic) {
  const size_t n = sub.size(), m = topic.size();
  // at[i][j]: sub[i..] matches topic[j..].
  std::vector<std::vector<char>> at(n + 1, std::vector<char>(m + 1, 0));
  at[n][m] = 1;
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m + 1; j-- > 0;) {
      bool ok = false;
      char p = sub[i];
      if (p == '#') {
        for (size_t k = j; k <= m && !ok; k += k < m ? charLen(topic, k) : 1) ok = at[i + 1][k];
      } else if (p == '+') {
        for (size_t k = j; k < m && topic[k] != '/' && !ok;) {
          k += charLen(topic, k);
          ok = at[i + 1][k];
        }
      } else if (j < m) {
        size_t len = charLen(topic, j);
        ok = (p == '.' || (len == 1 && topic[j] == p)) && at[i + 1][j + len];
      }
      at[i][j] = ok;
    }
  }
  return at[0][0];
}

bool plain(std::string_view sub) {
  for (char c : sub)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
          c == '-' || c == '+' || c == '#' || c == '.'))
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string sub = in.ConsumeRandomLengthString(64);
  std::string topic = in.ConsumeRemainingBytesAsString();
  if (topic.size() > 512) return 0;
  mq::TopicPattern pattern(sub);
  bool got = pattern.Match(topic);
  FUZZ_CHECK(got == mq::mqttMatch(sub, topic), "pattern and one-off match disagree");
  if (plain(sub)) {
    bool want = reference(sub, topic);
    FUZZ_CHECK(got == want, "subscription %q, topic %q: matched %t, the rule says %t", sub, topic, got, want);
  }
  return 0;
}
