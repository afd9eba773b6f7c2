/*
 * Checks the parts of the messaging code that need no running broker: cutting and joining topics,
 * forming broker addresses, choosing an adapter, matching topics against subscriptions, and the
 * retry wait and version rules. Nearly everything here is a plain function, so the tests walk
 * tables of inputs and wanted results. The factory test is the exception: it builds real adapters,
 * lets them fail, and reads from the error text which one was chosen. The two matchers have
 * separate tables because they answer differently for some of the same patterns.
 */
#include "mq/mq.h"

#include <gtest/gtest.h>

#include "mq/kafka/kafka.h"
#include "mq/kafka/match.h"
#include "mq/mqtt/mqtt.h"
#include "process.h"

namespace mq {
namespace {

using Parts = std::vector<std::string>;

// A negative n means no limit, 0 gives an empty list, and a positive n gives at most n parts, the
// last one keeping the rest uncut. Empty parts are kept, so "/a//b" gives four parts and an empty
// string gives one empty part.
TEST(SplitN, BoundsTheNumberOfParts) {
  struct Case {
    std::string s;
    int n;
    Parts want;
  };
  const Case cases[] = {
      {"data/p1/t1/d1", 2, {"data", "p1/t1/d1"}},
      {"data/p1/t1/d1", -1, {"data", "p1", "t1", "d1"}},
      {"data/p1/t1/d1", 0, {}},
      {"data/p1/t1/d1", 1, {"data/p1/t1/d1"}},
      {"data/p1/t1/d1", 10, {"data", "p1", "t1", "d1"}},
      {"data/", -1, {"data", ""}},
      {"/a//b", -1, {"", "a", "", "b"}},
      {"", -1, {""}},
      {"", 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitN(c.s, "/", c.n), c.want) << c.s << " n=" << c.n;
  EXPECT_EQ(SplitN("data.p1.t1.d1", ".", 2), (Parts{"data", "p1.t1.d1"}));
}

TEST(Join, JoinsPartsWithTheSeparator) {
  EXPECT_EQ(Join({"data", "p1", "t1", "d1"}, "/"), "data/p1/t1/d1");
  EXPECT_EQ(Join({"data", "p1", "t1", "d1"}, "."), "data.p1.t1.d1");
  EXPECT_EQ(Join({"data"}, "/"), "data");
  // An empty list joins to an empty string, but SplitN without a limit turns that string into one
  // empty part, so the two do not undo each other here.
  EXPECT_EQ(Join({}, "/"), "");
}

TEST(Config, DNSFormsTheBrokerAddress) {
  MQTTConfig m{.Host = "broker", .Port = 1883};
  EXPECT_EQ(m.DNS(), "tcp://broker:1883");
  RabbitMQConfig r{.Host = "h", .Port = 5672, .Username = "u", .Password = "p@ss", .VHost = "vh"};
  EXPECT_EQ(r.DNS(), "amqp://u:p@ss@h:5672/vh");
}

// The factory picks the adapter by kind in any letter case; each adapter's own error
// shows which one was built (no broker listens on the closed port).
TEST(NewMQ, SelectsTheAdapterByKind) {
  const int closed = testsupport::FreePort();
  auto build = [&](const std::string& type) {
    Config cfg;
    cfg.Type = type;
    cfg.MQTT.Host = cfg.Rabbit.Host = "127.0.0.1";
    cfg.MQTT.Port = cfg.Rabbit.Port = closed;
    return NewMQ(cfg);
  };
  for (std::string kind : {"mqtt", "Mqtt", "MQTT"}) {
    auto q = build(kind);
    ASSERT_FALSE(q.Ok()) << kind;
    // This rules out the factory's own refusal of an unknown kind; the next check then looks for
    // the adapter's name in the error.
    EXPECT_NE(q.Err().Message(), "未知mq类型") << kind;
    EXPECT_NE(q.Err().Message().find("MQTT"), std::string::npos) << q.Err().Message();
  }
  for (std::string kind : {"rabbit", "RABBIT", "Rabbit"}) {
    auto q = build(kind);
    ASSERT_FALSE(q.Ok()) << kind;
    // rfind with position 0 returns 0 only if the text begins with the prefix. The rest of the
    // message is left open.
    EXPECT_EQ(q.Err().Message().rfind("创建AMQP客户端错误: ", 0), 0u) << q.Err().Message();
  }
  // build leaves the Kafka settings at their defaults, so this adapter reports its empty address.
  for (std::string kind : {"kafka", "KAFKA", "Kafka"}) {
    auto q = build(kind);
    ASSERT_FALSE(q.Ok()) << kind;
    EXPECT_EQ(q.Err().Message(), "kafka地址为空") << kind;
  }
  // Letter case is the only freedom: a trailing space, a suffix or a related name such as
  // "rabbitmq" is refused.
  for (std::string kind : {"amqp", "rabbitmq", "", "mqtt ", "kafka2"}) {
    auto q = build(kind);
    ASSERT_FALSE(q.Ok()) << kind;
    EXPECT_EQ(q.Err().Message(), "未知mq类型") << kind;
  }
}

// "+" stands for exactly one level, which may be empty; "#" stands for all remaining levels and
// also for none, so "data/#" takes "data". A filter that begins with a wildcard does not reach
// topics that begin with "$".
TEST(MatchFilter, FollowsMqttWildcards) {
  struct Case {
    const char* filter;
    const char* topic;
    bool want;
  };
  const Case cases[] = {
      {"data/p1/t1/d1", "data/p1/t1/d1", true},
      {"data/p1/t1/d1", "data/p1/t1/d2", false},
      {"data/p1/t1", "data/p1/t1/d1", false},
      {"data/+/t1/+", "data/p1/t1/d1", true},
      {"data/+/t1/+", "data/p1/t2/d1", false},
      {"data/+", "data/p1/t1", false},
      {"data/+/+", "data//d1", true},
      {"data/#", "data/p1/t1/d1", true},
      {"data/#", "data", true},
      {"#", "data/p1", true},
      {"+/p1", "data/p1", true},
      {"#", "$SYS/broker", false},
      {"+/broker", "$SYS/broker", false},
      {"$SYS/#", "$SYS/broker", true},
      {"data/p1/#", "data/p2/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchFilter(c.filter, c.topic), c.want) << c.filter << " vs " << c.topic;
}

// These rules are not those of MatchFilter: there "+" accepts an empty level, here it does not.
// Using one function for both would break one of the tables.
TEST(MqttMatch, SubscriptionPatternsOfKafkaTopics) {
  struct Case {
    const char* sub;
    const char* topic;
    bool want;
  };
  const Case cases[] = {
      {"data/p1/+/+", "data/p1/t1/d1", true},
      {"data/p1/+/+", "data/p2/t1/d1", false},
      {"data/p1/+/+", "data/p1/t1", false},
      {"data/p1/+/+", "data/p1//d1", false},  // "+" needs at least one character
      {"data/+/+", "data/p1/t1/d1", false},   // "+" stays within one level
      {"data/+", "data/p1/t1", false},
      {"+/t1/d1", "data/p1/t1/d1", false},
      {"data/#", "data/p1/t1/d1", true},
      {"data/#", "data/", true},  // a message without key
      {"data/#", "datax/p1", false},
      {"data/p1/t1/d1", "data/p1/t1/d1", true},
      {"data/p1/t1/d1", "data/p1/t1/d1/x", false},  // anchored at both ends
      {"data/p1.t1", "data/p1xt1", true},           // "." keeps its regular-expression meaning
      {"data/(p1", "data/(p1", false},              // no valid expression: matches nothing
      {"data/[", "data/[", false},
      // A key is any bytes: line breaks and bytes that are no UTF-8 are characters too.
      {"data/#", "data/a\nb", true},
      {"data/p1.t1", "data/p1\nt1", true},
      {"data/#", "data/\xff\xfe", true},
      {"data/+/d1", "data/\xc3/d1", true},
      {"data/p1.t1", "data/p1\xfft1", true},
      {"data/p1.t1", "data/p1\xc3\xa9t1", true},  // "." is one character, not one byte
  };
  for (const auto& c : cases) EXPECT_EQ(mqttMatch(c.sub, c.topic), c.want) << c.sub << " vs " << c.topic;
}

// The wait doubles first, and the jitter then takes off up to a quarter of it: 400 becomes 800,
// and a jitter of 0.5 removes an eighth, which leaves 700.
TEST(NextRetryWait, StartsShortDoublesToTheCapAndJittersDown) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds last;
    double jitter;
    milliseconds want;
  };
  const Case cases[] = {
      {milliseconds(0), 0, kFirstRetryWait},  // after a success
      {milliseconds(-5), 0, kFirstRetryWait},
      {kFirstRetryWait, 0, 2 * kFirstRetryWait},
      {milliseconds(400), 0, milliseconds(800)},
      {kMaxRetryWait, 0, kMaxRetryWait},
      {kMaxRetryWait * 3, 0, kMaxRetryWait},
      {milliseconds(0), 0.999, milliseconds(187)},  // a quarter off at most
      {milliseconds(400), 0.5, milliseconds(700)},
  };
  for (const auto& c : cases) EXPECT_EQ(NextRetryWait(c.last, c.jitter), c.want) << c.last.count() << " " << c.jitter;
}

TEST(KafkaVersion, DottedNumbers) {
  // The returned error counts as false on success. The accepted versions have three numbers, or
  // four when the first is 0.
  for (const char* ok : {"0.10.2.0", "2.8.1", "3.0.0", "0.11.0.2"}) EXPECT_FALSE(parseKafkaVersion(ok)) << ok;
  for (const char* bad : {"", "2.8", "2.x.1", "1.2.3.4", "v2.8.1", "2..1", "2.8.1 "})
    EXPECT_EQ(parseKafkaVersion(bad).Message(), std::string("invalid version `") + bad + "`") << bad;
}

}  // namespace
}  // namespace mq
