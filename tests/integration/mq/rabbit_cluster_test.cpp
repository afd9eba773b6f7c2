// The AMQP adapter against a three-node RabbitMQ cluster, started once for this binary:
// the node the driver is connected to stops mid-stream and starts again.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "logger/logger.h"
#include "mq/mq.h"
#include "mq/spool/spool.h"
#include "rabbit.h"
#include "recorder.h"
#include "spool_support.h"

namespace {

using namespace std::chrono_literals;

mq::RabbitMQConfig configFor(std::vector<testsupport::RabbitServer*> nodes) {
  mq::RabbitMQConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = nodes.front()->port();
  for (auto* n : nodes) cfg.Hosts.push_back("127.0.0.1:" + std::to_string(n->port()));
  cfg.Username = testsupport::RabbitServer::kUser;
  cfg.Password = testsupport::RabbitServer::kPassword;
  return cfg;
}

// Numbered points of several devices through the spool, with confirms, to a quorum queue
// read by a consumer on the third node. The driver is on the first node; it stops
// mid-stream and comes back after some seconds, long enough for the queue's member there to
// have much to catch up on: the driver moves to the second node at once and logs that once;
// every point arrives, each device's in order of first arrival; repeats come only from
// the publishes in flight at the loss.
TEST(RabbitCluster, StreamSurvivesTheLossOfTheConnectedNode) {
  testsupport::TempDir dir;
  const std::string logFile = dir.path() + "/driver.log";
  logger::Config lc;
  lc.Output = "file";
  lc.OutputFile = logFile;
  logger::InitLogger(lc);
  struct RestoreLog {
    ~RestoreLog() { logger::InitLogger(logger::Config{}); }
  } restoreLog;

  testsupport::RabbitCluster cluster(3);
  ASSERT_TRUE(cluster.Start()) << cluster.why();
  const std::string exchange = "wsd.cluster";

  // The consumer declares the queue: a quorum queue, whose members are on every node.
  auto consumerCfg = configFor({&cluster[2]});
  consumerCfg.QuorumQueue = true;
  consumerCfg.Exchange = exchange;
  consumerCfg.Queue = "q.cluster";
  auto consumer = mq::NewRabbitClient(consumerCfg);
  ASSERT_TRUE(consumer.Ok()) << consumer.Err().Message();
  std::mutex mu;
  std::map<std::string, std::vector<int64_t>> got;  // numbers by device
  auto record = [&](const std::string&, const std::vector<std::string>& parts, std::string_view body) {
    std::lock_guard lk(mu);
    got[parts.at(1)].push_back(std::stoll(std::string(body)));
  };
  ASSERT_FALSE(consumer->mq->Consume(core::Background(), {"data", "#"}, -1, record));

  auto driverCfg = configFor({&cluster[0], &cluster[1], &cluster[2]});
  driverCfg.Exchange = exchange;
  auto driver = mq::NewRabbitClient(driverCfg);
  ASSERT_TRUE(driver.Ok()) << driver.Err().Message();
  auto events = std::make_shared<mqtest::EventLog>();
  driver->mq->Callback(events);
  auto made = mq::Spool::New(driver->mq, mq::SpoolOptions{});
  ASSERT_TRUE(made.Ok()) << made.Err().Message();
  std::shared_ptr<mq::Spool> spool = *made;

  constexpr int kDevices = 10;
  std::atomic<int> rounds{0}, failed{0};
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; !stop; ++i) {
      for (int d = 0; d < kDevices; ++d)
        spool->PublishAsync({}, {"data", "d" + std::to_string(d)}, std::to_string(i), [&](core::Error err) {
          if (err && !mq::IsSpooled(err)) failed++;
        });
      rounds = i + 1;
      next += 2ms;  // about 5000 points a second
      std::this_thread::sleep_until(next);
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } join{stop, publisher};

  ASSERT_TRUE(testsupport::WaitUntil([&] { return rounds >= 500; }, 30s));
  cluster[0].Stop();
  ASSERT_TRUE(events->WaitFor(2));
  EXPECT_EQ(events->Events(), (std::vector<std::string>{"lost", "connect"}));
  const int atConnect = rounds;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rounds >= atConnect + 2500; }, 30s));
  ASSERT_TRUE(cluster[0].Start()) << cluster[0].why();
  const int atReturn = rounds;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rounds >= atReturn + 1000; }, 30s));
  stop = true;
  publisher.join();
  const int count = rounds;

  EXPECT_EQ(spool->Drain(30s), 0u);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(spool->Stats().dropped, 0u);
  // Every point was confirmed, so the queue holds each: wait until they are all read.
  testsupport::WaitUntil(
      [&] {
        std::lock_guard lk(mu);
        for (int d = 0; d < kDevices; ++d) {
          const auto& v = got["d" + std::to_string(d)];
          if (spooltest::check(v, count).missing > 0) return false;
        }
        return true;
      },
      30s);
  int duplicates = 0;
  {
    std::lock_guard lk(mu);
    for (int d = 0; d < kDevices; ++d) {
      const std::string device = "d" + std::to_string(d);
      SCOPED_TRACE(device);
      const spooltest::Delivery r = spooltest::check(got[device], count);
      EXPECT_EQ(r.missing, 0) << "of " << count;
      EXPECT_EQ(r.outOfOrder, 0);
      duplicates += r.duplicates;
    }
  }
  // Repeats come only from what was in flight at the loss: a fraction of a second's worth.
  EXPECT_LE(duplicates, 5000);
  EXPECT_EQ(events->Events(), (std::vector<std::string>{"lost", "connect"})) << "the returning node went unnoticed";
  EXPECT_EQ(spooltest::linesWith(logFile, "已切换到集群节点"), 1);
  spool.reset();
  driver->closer();
  consumer->closer();
}

}  // namespace
