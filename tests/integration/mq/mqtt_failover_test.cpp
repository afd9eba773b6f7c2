// MQTT fail-over through the spool: two real mosquittos, a primary and its fall-back, the
// primary stopped mid-stream and started again on its port. A subscriber with a kept
// session on each broker sees what the driver delivered there.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "mq/mq.h"
#include "mq/spool/spool.h"
#include "spool_support.h"

namespace {

using namespace std::chrono_literals;
using namespace spooltest;

constexpr auto kRecheck = 1s;
const char* const kFailOver = "已切换到备用服务器";
const char* const kReturn = "已切回主服务器";

// broker_ is the primary; fallback_ a second broker keeping sessions too.
class MQTTFailoverTest : public BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    ASSERT_TRUE(fallback_.Start());
  }
  mq::MQTTConfig config() const {
    mq::MQTTConfig cfg = configFor(broker_.port(), 1);
    cfg.Hosts = {"127.0.0.1:" + std::to_string(broker_.port()), "127.0.0.1:" + std::to_string(fallback_.port())};
    cfg.PrimaryRecheck = kRecheck;
    return cfg;
  }
  bool logged(const char* text, int times = 1) {
    return waitUntil([&] { return linesWith(logFile(), text) >= times; }, kRecheck + 10s);
  }

  testsupport::Mosquitto fallback_{true};
};

// Each device's numbers on one broker, and what both brokers had together.
struct Split {
  std::map<std::string, std::vector<int64_t>> primary, fallback, both;
};
Split collect(Subscriber& primary, Subscriber& fallback) {
  Split s{primary.Seqs(), fallback.Seqs(), {}};
  for (auto* one : {&s.primary, &s.fallback})
    for (const auto& [d, seqs] : *one) s.both[d].insert(s.both[d].end(), seqs.begin(), seqs.end());
  return s;
}

// About 1,000 points a second from two devices at QoS 1; the primary away for 5 s in the
// middle. Every number arrives on one broker or the other, in order on each; the stream is
// on the fall-back at once and back on the primary within the recheck of its return.
TEST_F(MQTTFailoverTest, APrimaryAwayMidStreamLosesNothingAndIsUsedAgainOnItsReturn) {
  Subscriber onPrimary(broker_.port(), "failover/#", "sub-primary");
  Subscriber onFallback(fallback_.port(), "failover/#", "sub-fallback");
  ASSERT_TRUE(onPrimary.WaitSubscribed());
  ASSERT_TRUE(onFallback.WaitSubscribed());
  auto q = mq::NewMQTTClient(config());
  ASSERT_TRUE(q.Ok()) << q.Err().Message();
  auto made = mq::Spool::New(q->mq, mq::SpoolOptions{});
  ASSERT_TRUE(made.Ok());
  auto spool = *made;

  constexpr int64_t kPerDevice = 5000;
  std::atomic<int64_t> failed{0};
  std::thread publisher([&] {
    auto next = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < kPerDevice; ++i) {
      for (const char* d : {"d1", "d2"})
        spool->PublishAsync({}, {"failover", d}, std::string(d) + " " + std::to_string(i), [&](core::Error err) {
          if (err && !mq::IsSpooled(err)) failed++;
        });
      next += 2ms;
      std::this_thread::sleep_until(next);
    }
  });
  std::this_thread::sleep_for(1s);
  broker_.Stop();
  EXPECT_TRUE(logged(kFailOver)) << "not on the fall-back";
  std::this_thread::sleep_for(5s);
  ASSERT_TRUE(broker_.Start());
  EXPECT_TRUE(logged(kReturn)) << "not back on the primary";
  publisher.join();

  EXPECT_EQ(spool->Drain(30s), 0u);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(spool->Stats().dropped, 0u);
  // The last numbers were published after the return: the primary has them.
  EXPECT_TRUE(onPrimary.WaitForLast({{"d1", kPerDevice - 1}, {"d2", kPerDevice - 1}}, 30s));
  std::this_thread::sleep_for(200ms);  // repeats of the last window, if any, come in
  Split got = collect(onPrimary, onFallback);
  for (const char* d : {"d1", "d2"}) {
    SCOPED_TRACE(d);
    EXPECT_FALSE(got.fallback[d].empty()) << "the fall-back carried nothing";
    EXPECT_EQ(check(got.primary[d], kPerDevice).outOfOrder, 0);
    EXPECT_EQ(check(got.fallback[d], kPerDevice).outOfOrder, 0);
    Delivery all = check(got.both[d], kPerDevice);
    EXPECT_EQ(all.missing, 0);
    // Repeats come only from the points unacknowledged at a move: well under a second's.
    EXPECT_LE(all.duplicates, 500);
  }
  EXPECT_EQ(linesWith(logFile(), kFailOver), 1) << "one line per fail-over";
  EXPECT_EQ(linesWith(logFile(), kReturn), 1) << "one line per return";
  q->closer();
}

// A primary down at the start: the first dial goes to the fall-back, and the primary is
// used once it answers.
TEST_F(MQTTFailoverTest, APrimaryDownAtTheStartIsUsedOnceItAnswers) {
  broker_.Stop();
  Subscriber onFallback(fallback_.port(), "start/#", "sub-fallback");
  ASSERT_TRUE(onFallback.WaitSubscribed());
  auto q = mq::NewMQTTClient(config());
  ASSERT_TRUE(q.Ok()) << q.Err().Message();
  EXPECT_TRUE(logged(kFailOver));
  EXPECT_FALSE(mq::AwaitPublish(*q->mq, {}, {"start", "d1"}, "d1 0", 10s));
  EXPECT_TRUE(onFallback.WaitForLast({{"d1", 0}}, 10s));

  ASSERT_TRUE(broker_.Start());
  Subscriber onPrimary(broker_.port(), "start/#", "sub-primary");
  ASSERT_TRUE(onPrimary.WaitSubscribed());
  EXPECT_TRUE(logged(kReturn));
  // A publish made while the connection moves fails as after a loss; once back, they pass.
  ASSERT_TRUE(waitUntil([&] { return !mq::AwaitPublish(*q->mq, {}, {"start", "d1"}, "d1 1", 10s); }, 10s));
  EXPECT_TRUE(onPrimary.WaitForLast({{"d1", 1}}, 10s));
  q->closer();
}

// No node answering fails the start with each node's reason; a bad entry is refused before
// any dial, naming the setting.
TEST_F(MQTTFailoverTest, NoNodeAnsweringOrABadEntryFailsTheStartSayingWhy) {
  mq::MQTTConfig cfg = config();
  broker_.Stop();
  fallback_.Stop();
  auto q = mq::NewMQTTClient(cfg);
  ASSERT_FALSE(q.Ok());
  const std::string text = q.Err().Message();
  for (int port : {broker_.port(), fallback_.port()})
    EXPECT_NE(text.find("tcp://127.0.0.1:" + std::to_string(port) + ": "), std::string::npos) << text;

  cfg.Hosts.push_back("127.0.0.1:99999");
  mq::Config all{.Type = "mqtt", .MQTT = cfg};
  core::Error err = mq::CheckSettings(all);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("mq.mqtt.hosts: "), std::string::npos) << err.Message();
  EXPECT_FALSE(mq::NewMQTTClient(cfg).Ok());
}

}  // namespace
