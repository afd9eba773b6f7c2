// The MQTT adapter against a real mosquitto on a free loopback port.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "broker_suite.h"
#include "mqtt_subscriber.h"
#include "mq/mq.h"
#include "process.h"
#include "recorder.h"

namespace {

using namespace std::chrono_literals;
using mqtest::EventLog;
using mqtest::Recorder;
using Parts = std::vector<std::string>;

mq::MQTTConfig configFor(int port) {
  mq::MQTTConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = port;
  cfg.Username = "admin";
  cfg.Password = "secret";
  cfg.KeepAlive = 10;  // not consulted: the adapter keeps its own settings
  return cfg;
}

class MQTTTest : public testsupport::BrokerSuite {
 protected:
  void SetUp() override {
    auto q = mq::NewMQTTClient(configFor(Broker().port()));
    ASSERT_TRUE(q.Ok()) << q.Err().Message();
    q_ = std::move(q.Value());
  }
  void TearDown() override {
    if (q_.closer) q_.closer();
  }

  mq::Queue q_;
  core::Context ctx_;
};

TEST_F(MQTTTest, PublishReachesSubscriberWithTopicSplitBySplitN) {
  struct Case {
    int splitN;
    Parts want;
  };
  const Case cases[] = {
      {2, {"data", "p1/t1/d1"}},
      {-1, {"data", "p1", "t1", "d1"}},
      {0, {}},
  };
  for (const auto& c : cases) {
    Recorder rec;
    Parts filter{"data", "p1", "+", "#"};
    ASSERT_FALSE(q_.mq->Consume(ctx_, filter, c.splitN, rec.Handler())) << c.splitN;
    ASSERT_FALSE(q_.mq->Publish(ctx_, {"data", "p1", "t1", "d1"}, "{\"v\":1}"));
    ASSERT_TRUE(rec.WaitFor(1)) << c.splitN;
    auto got = rec.Got()[0];
    EXPECT_EQ(got.topic, "data/p1/t1/d1");
    EXPECT_EQ(got.parts, c.want) << c.splitN;
    EXPECT_EQ(got.payload, "{\"v\":1}");
    ASSERT_FALSE(q_.mq->UnSubscription(ctx_, filter));
  }
}

TEST_F(MQTTTest, BinaryPayloadArrivesUnchanged) {
  Recorder rec;
  ASSERT_FALSE(q_.mq->Consume(ctx_, {"bin", "x"}, -1, rec.Handler()));
  std::string payload("\0\x01\xff\n tail", 9);
  ASSERT_FALSE(q_.mq->Publish(ctx_, {"bin", "x"}, payload));
  ASSERT_TRUE(rec.WaitFor(1));
  EXPECT_EQ(rec.Got()[0].payload, payload);
}

TEST_F(MQTTTest, UnSubscriptionStopsDeliveries) {
  Recorder gone, sentinel;
  ASSERT_FALSE(q_.mq->Consume(ctx_, {"unsub", "a"}, -1, gone.Handler()));
  ASSERT_FALSE(q_.mq->Consume(ctx_, {"unsub", "b"}, -1, sentinel.Handler()));
  ASSERT_FALSE(q_.mq->Publish(ctx_, {"unsub", "a"}, "1"));
  ASSERT_TRUE(gone.WaitFor(1));

  ASSERT_FALSE(q_.mq->UnSubscription(ctx_, {"unsub", "a"}));
  ASSERT_FALSE(q_.mq->Publish(ctx_, {"unsub", "a"}, "2"));
  ASSERT_FALSE(q_.mq->Publish(ctx_, {"unsub", "b"}, "3"));
  // The broker forwards in publish order: once "b" arrived, "a" would have too.
  ASSERT_TRUE(sentinel.WaitFor(1));
  EXPECT_EQ(gone.Count(), 1u);
}

TEST_F(MQTTTest, ConcurrentPublishersLoseNothing) {
  Recorder rec;
  ASSERT_FALSE(q_.mq->Consume(ctx_, {"load", "#"}, -1, rec.Handler()));
  constexpr int kThreads = 8, kEach = 500;  // well past the client's default buffer of 100
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (q_.mq->Publish(ctx_, {"load", std::to_string(t)}, std::string(200, 'x'))) failures++;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(rec.WaitFor(kThreads * kEach, 30s)) << rec.Count();
}

// Publishers that do not wait, with points large enough that the socket often takes only
// part of one, between small ones: whichever thread writes, each packet arrives whole and
// each publisher's points in the order it made them.
TEST_F(MQTTTest, PublishersThatDoNotWaitKeepTheirOrderThroughPartialWrites) {
  testsupport::MqttSubscriber sub(Broker().port(), "order/#", "order-subscriber");
  ASSERT_TRUE(sub.WaitSubscribed());
  constexpr int kThreads = 4, kEach = 200;
  auto sizeOf = [](int seq) { return seq % 3 == 0 ? size_t{0} : 60'000 + static_cast<size_t>(seq % 7) * 10'000; };
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const std::string device = "t" + std::to_string(t);
      for (int i = 0; i < kEach; ++i) {
        std::string payload = device + " " + std::to_string(i) + " 0 ";
        payload.append(sizeOf(i), static_cast<char>('a' + i % 26));
        mq::PublishBatch batch;  // a point or two a batch, as a table's reads make them
        q_.mq->PublishAsync(ctx_, {"order", device}, payload, [&](core::Error err) {
          if (err) ++failures;
        });
      }
    });
  for (auto& th : threads) th.join();
  std::map<std::string, int64_t> last;
  for (int t = 0; t < kThreads; ++t) last["t" + std::to_string(t)] = kEach - 1;
  ASSERT_TRUE(sub.WaitForLast(last, 30s));
  EXPECT_EQ(failures.load(), 0);
  std::vector<int64_t> all(kEach);
  for (int i = 0; i < kEach; ++i) all[static_cast<size_t>(i)] = i;
  for (const auto& [device, seqs] : sub.Seqs()) EXPECT_EQ(seqs, all) << device;
  for (const auto& p : sub.Payloads()) {
    std::istringstream in(p);
    std::string device;
    int seq = -1;
    in >> device >> seq;
    const std::string head = device + " " + std::to_string(seq) + " 0 ";
    ASSERT_EQ(p.size(), head.size() + sizeOf(seq)) << device << " #" << seq;
    EXPECT_EQ(p.find_first_not_of(static_cast<char>('a' + seq % 26), head.size()), std::string::npos)
        << device << " #" << seq;
  }
}

TEST_F(MQTTTest, BrokerRestartRaisesLostThenConnect) {
  auto events = std::make_shared<EventLog>();
  q_.mq->Callback(events);
  Broker().Stop();
  ASSERT_TRUE(events->WaitFor(1));
  EXPECT_TRUE(q_.mq->Publish(ctx_, {"down"}, "x")) << "publishing while disconnected must fail";
  ASSERT_TRUE(Broker().Start());
  ASSERT_TRUE(events->WaitFor(2));
  EXPECT_EQ(events->Events(), (std::vector<std::string>{"lost", "connect"}));

  // Usable again, with subscriptions renewed by the caller.
  Recorder rec;
  ASSERT_FALSE(q_.mq->Consume(ctx_, {"again"}, -1, rec.Handler()));
  ASSERT_FALSE(q_.mq->Publish(ctx_, {"again"}, "ok"));
  EXPECT_TRUE(rec.WaitFor(1));
}

// Lengths around each step of the packet's remaining-length field, on every protocol
// version, published in one batch: the packets go out back to back, the large ones over
// several writes.
TEST_F(MQTTTest, PublishesOfEveryLengthArriveUnchangedOnEveryProtocolVersion) {
  const size_t sizes[] = {0, 1, 120, 130, 16370, 16390, 2097140, 2097160};
  for (uint64_t version : {3, 4, 5}) {
    auto cfg = configFor(Broker().port());
    cfg.ProtocolVersion = version;
    auto q = mq::NewMQTTClient(cfg);
    ASSERT_TRUE(q.Ok()) << version << ": " << q.Err().Message();
    Recorder rec;
    ASSERT_FALSE(q->mq->Consume(ctx_, {"len", "#"}, -1, rec.Handler())) << version;
    std::map<std::string, std::string> sent;  // topic -> payload
    std::atomic<int> failed{0};
    {
      mq::PublishBatch batch;
      for (size_t n : sizes) {
        std::string payload(n, '\0');
        for (size_t i = 0; i < n; ++i) payload[i] = static_cast<char>((i * 7 + n) & 0xff);
        const std::string leaf = std::to_string(n);
        q->mq->PublishAsync(ctx_, {"len", leaf}, payload, [&failed](core::Error err) {
          if (err) ++failed;
        });
        sent["len/" + leaf] = std::move(payload);
      }
    }
    ASSERT_TRUE(rec.WaitFor(std::size(sizes), 20s)) << version << ": " << rec.Count();
    EXPECT_EQ(failed.load(), 0) << version;
    std::map<std::string, std::string> got;
    for (auto& d : rec.Got()) got[d.topic] = d.payload;
    EXPECT_TRUE(got == sent) << version;
    q->closer();
  }
}

// A topic the broker would answer by dropping the connection fails its publish alone.
TEST_F(MQTTTest, APublishTheBrokerWouldRefuseFailsWithoutDroppingTheConnection) {
  auto events = std::make_shared<EventLog>();
  q_.mq->Callback(events);
  const Parts refused[] = {{"a", "+"}, {"a", "#"}, {""}, {"bad\xff"}, {std::string(70000, 't')}};
  for (const auto& topic : refused) EXPECT_TRUE(q_.mq->Publish(ctx_, topic, "x")) << topic[0].substr(0, 10);
  Recorder rec;
  ASSERT_FALSE(q_.mq->Consume(ctx_, {"still"}, -1, rec.Handler()));
  ASSERT_FALSE(q_.mq->Publish(ctx_, {"still"}, "up"));
  EXPECT_TRUE(rec.WaitFor(1));
  EXPECT_TRUE(events->Events().empty()) << "the connection was dropped";
}

// A publish that waits for its outcome inside a batch is handed off at once, or it would
// wait for itself.
TEST_F(MQTTTest, AWaitedPublishInsideABatchCompletes) {
  Recorder rec;
  ASSERT_FALSE(q_.mq->Consume(ctx_, {"batch", "#"}, -1, rec.Handler()));
  mq::PublishBatch batch;
  q_.mq->PublishAsync(ctx_, {"batch", "1"}, "first", [](core::Error) {});
  EXPECT_FALSE(q_.mq->Publish(ctx_, {"batch", "2"}, "second"));
  EXPECT_TRUE(rec.WaitFor(2));
}

TEST_F(MQTTTest, ClosedQueueRefusesPublishes) {
  q_.closer();
  EXPECT_TRUE(q_.mq->Publish(ctx_, {"data"}, "x"));
  q_.closer();  // closing twice is harmless
  q_.closer = nullptr;
}

TEST(MQTTConnect, UnreachableBrokerFailsConstruction) {
  mq::Config cfg;
  cfg.Type = "mqtt";
  cfg.MQTT = configFor(testsupport::FreePort());
  auto q = mq::NewMQ(cfg);
  ASSERT_FALSE(q.Ok());
  EXPECT_FALSE(q.Err().Message().empty());
}

// A Connect callback that fails ends the process at the first connected event after its
// registration. The child runs its own broker and leaves its pid for us to stop it.
TEST(MQTTCallbackDeathTest, FailingConnectCallbackEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "fast");
  testsupport::TempDir dir;
  const int port = testsupport::FreePort();
  const std::string conf = dir.Write(
      "broker.conf", "listener " + std::to_string(port) + " 127.0.0.1\nallow_anonymous true\npersistence false\n");
  const std::string pidFile = dir.path() + "/broker.pid";
  auto startBroker = [&] {
    auto* p = new testsupport::Process();  // outlives the child on purpose: the parent stops it
    if (!p->Start({"/usr/sbin/mosquitto", "-c", conf})) _exit(3);
    std::ofstream(pidFile, std::ios::trunc) << p->pid();
    if (!testsupport::WaitForPort(port, 10s)) _exit(3);
    return p;
  };
  EXPECT_EXIT(
      {
        auto* broker = startBroker();
        auto q = mq::NewMQTTClient(configFor(port));
        if (!q.Ok()) _exit(4);
        q->mq->Callback(std::make_shared<EventLog>("boom"));
        broker->Stop();
        startBroker();
        std::this_thread::sleep_for(60s);  // bound: the reconnect ends the process long before
        _exit(6);
      },
      ::testing::ExitedWithCode(1), "connect callback err, boom");
  pid_t pid = 0;
  std::ifstream(pidFile) >> pid;
  if (pid > 0) kill(pid, SIGKILL);
}

}  // namespace
