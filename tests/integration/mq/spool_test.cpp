// The spool in front of the MQTT adapter, against a real mosquitto that is stopped and
// started again mid-stream. A subscriber with a kept session and QoS 1 misses nothing the
// broker took, so what it receives is what the driver delivered.
#include "mq/spool/spool.h"

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "logger/logger.h"
#include "mq/mq.h"
#include "mqtt_subscriber.h"
#include "process.h"
#include "recorder.h"
#include "spool_support.h"

namespace {

using namespace std::chrono_literals;
using namespace spooltest;

class SpoolTest : public BrokerTest {};

// A stream at about 1,000 points a second from two devices, with the broker away for 3 s
// in the middle: every number arrives, in order per device.
TEST_F(SpoolTest, BrokerOutageLosesNothingAndKeepsOrder) {
  for (int qos : {0, 1}) {
    SCOPED_TRACE("qos " + std::to_string(qos));
    const std::string filter = "spool" + std::to_string(qos) + "/#";
    Subscriber sub(broker_.port(), filter);
    ASSERT_TRUE(sub.WaitSubscribed());
    auto q = mq::NewMQTTClient(configFor(broker_.port(), qos));
    ASSERT_TRUE(q.Ok()) << q.Err().Message();
    auto made = mq::Spool::New(q->mq, mq::SpoolOptions{});
    ASSERT_TRUE(made.Ok());
    auto spool = *made;

    constexpr int64_t kPerDevice = 2500;
    std::atomic<int64_t> failed{0};
    std::thread publisher([&] {
      auto next = std::chrono::steady_clock::now();
      for (int64_t i = 0; i < kPerDevice; ++i) {
        for (const char* d : {"d1", "d2"}) {
          std::string payload = std::string(d) + " " + std::to_string(i);
          spool->PublishAsync({}, {"spool" + std::to_string(qos), d}, payload, [&](core::Error err) {
            if (err && !mq::IsSpooled(err)) failed++;
          });
        }
        next += 2ms;
        std::this_thread::sleep_until(next);
      }
    });
    std::this_thread::sleep_for(1s);
    broker_.Stop();
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(broker_.Start());
    publisher.join();

    EXPECT_EQ(spool->Drain(30s), 0u);
    EXPECT_EQ(failed.load(), 0);
    const mq::SpoolStats stats = spool->Stats();
    EXPECT_GT(stats.spooled, 0u) << "the outage went unnoticed";
    EXPECT_EQ(stats.replayed, stats.spooled);
    EXPECT_EQ(stats.dropped, 0u);
    EXPECT_TRUE(sub.WaitForLast({{"d1", kPerDevice - 1}, {"d2", kPerDevice - 1}}, 30s));
    for (const auto& [device, seqs] : sub.Seqs()) {
      Delivery d = check(seqs, kPerDevice);
      EXPECT_EQ(d.outOfOrder, 0) << device;
      // QoS 0 counts a point once it is written: the points written while the broker was
      // stopping, unread, are the one exposure, and the spool cannot see them. However
      // many they are (the broker's shutdown takes longer on a busy machine), they are one
      // run at the stop: nothing else may be missing.
      if (qos == 0) {
        EXPECT_LE(d.missingRuns, 1) << device;
      } else {
        EXPECT_EQ(d.missing, 0) << device;
      }
      // Repeats come only from the points in flight at the loss: well under a second's.
      EXPECT_LE(d.duplicates, 500) << device;
    }
    q->closer();
  }
  EXPECT_EQ(linesWith(dir_.path() + "/driver.log", "数据暂存在缓存中"), 2) << "one line per outage";
  EXPECT_EQ(linesWith(dir_.path() + "/driver.log", "消息队列已恢复"), 2);
}

// A device id with "#" (as plant naming has it) makes a topic the protocol forbids. Beside
// a healthy device, through an outage and back: every healthy point arrives in order, the
// refused ones are dead letters (counted, said once, sent to the dead-letter topic) and
// hold nothing up, and the outage ends with its recovery line.
TEST_F(SpoolTest, ARefusedPointIsADeadLetterNotAnOutage) {
  for (int qos : {0, 1}) {
    SCOPED_TRACE("qos " + std::to_string(qos));
    const std::string kind = "dl" + std::to_string(qos), letterTopic = "dead/letters" + std::to_string(qos);
    Subscriber sub(broker_.port(), kind + "/#");
    Subscriber letters(broker_.port(), letterTopic, "letters" + std::to_string(qos));
    ASSERT_TRUE(sub.WaitSubscribed());
    ASSERT_TRUE(letters.WaitSubscribed());
    auto q = mq::NewMQTTClient(configFor(broker_.port(), qos));
    ASSERT_TRUE(q.Ok()) << q.Err().Message();
    mq::SpoolOptions opts;
    opts.deadLetterTopic = letterTopic;
    auto made = mq::Spool::New(q->mq, opts);
    ASSERT_TRUE(made.Ok());
    auto spool = *made;

    constexpr int64_t kPoints = 2000, kEvery = 100;
    std::atomic<int> refused{0}, failed{0};
    std::thread publisher([&] {
      auto next = std::chrono::steady_clock::now();
      for (int64_t i = 0; i < kPoints; ++i) {
        spool->PublishAsync({}, {kind, "d1"}, "d1 " + std::to_string(i), [&](core::Error err) {
          if (err && !mq::IsSpooled(err)) failed++;
        });
        if (i % kEvery == 0)
          spool->PublishAsync({}, {kind, "1#pump"}, "1#pump " + std::to_string(i), [&](core::Error err) {
            if (!mq::RefusalReason(err).empty())
              refused++;
            else if (err && !mq::IsSpooled(err))
              failed++;
          });
        next += 2ms;
        std::this_thread::sleep_until(next);
      }
    });
    std::this_thread::sleep_for(1s);
    broker_.Stop();
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(broker_.Start());
    publisher.join();

    EXPECT_EQ(spool->Drain(30s), 0u);
    EXPECT_EQ(failed.load(), 0);
    const mq::SpoolStats stats = spool->Stats();
    EXPECT_GT(stats.spooled, 0u) << "the outage went unnoticed";
    EXPECT_EQ(stats.dead.at("topic"), static_cast<uint64_t>(kPoints / kEvery));
    EXPECT_GT(refused.load(), 0) << "a live refused point is told to its caller";
    EXPECT_EQ(stats.points, 0u);
    EXPECT_TRUE(sub.WaitForLast({{"d1", kPoints - 1}}, 30s));
    Delivery d = check(sub.Seqs()["d1"], kPoints);
    EXPECT_EQ(d.outOfOrder, 0);
    if (qos == 0)
      EXPECT_LE(d.missingRuns, 1);
    else
      EXPECT_EQ(d.missing, 0);
    // Letters go through the spool like points: with QoS 0 one written as the broker went
    // away may be lost, as a point may.
    const size_t wantLetters = kPoints / kEvery - (qos == 0 ? 1 : 0);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return letters.Payloads().size() >= wantLetters; }, 10s))
        << letters.Payloads().size() << " letters";
    for (const auto& letter : letters.Payloads())
      EXPECT_NE(letter.find(R"("reason":"topic")"), std::string::npos) << letter;
    EXPECT_NE(letters.Payloads().front().find(R"("topic":")" + kind + R"(/1#pump")"), std::string::npos)
        << letters.Payloads().front();
    q->closer();
  }
  // The points refused while spooled were said once per outage (per table and minute).
  EXPECT_EQ(linesWith(dir_.path() + "/driver.log", "消息队列拒收数据"), 2);
  EXPECT_EQ(linesWith(dir_.path() + "/driver.log", "消息队列已恢复"), 2);
}

// A broker that stops reading without closing (stopped by a signal) while points keep
// coming: the points in flight never complete, yet the spool's bytes stay within its
// bound, the oldest points not in flight are dropped and counted, and once the broker
// reads again the newest points arrive.
TEST_F(SpoolTest, ABrokerThatStopsReadingKeepsTheSpoolWithinItsBound) {
  Subscriber sub(broker_.port(), "stuck/#");
  ASSERT_TRUE(sub.WaitSubscribed());
  auto q = mq::NewMQTTClient(configFor(broker_.port(), 1));
  ASSERT_TRUE(q.Ok()) << q.Err().Message();
  mq::SpoolOptions opts;
  opts.maxBytes = 256 << 10;
  auto made = mq::Spool::New(q->mq, opts);
  ASSERT_TRUE(made.Ok());
  auto spool = *made;

  ASSERT_EQ(kill(broker_.pid(), SIGSTOP), 0);
  constexpr int kPoints = 20000;  // 4 MB of payload: sixteen times the bound
  const std::string pad(180, 'x');
  uint64_t most = 0;
  for (int i = 0; i < kPoints; ++i) {
    spool->PublishAsync({}, {"stuck", "d1"}, "d1 " + std::to_string(i) + " " + pad, [](core::Error) {});
    if (i % 100 == 0) most = std::max(most, spool->Stats().bytes);
  }
  const mq::SpoolStats stats = spool->Stats();
  EXPECT_LE(std::max(most, stats.bytes), opts.maxBytes);
  EXPECT_GT(stats.dropped, 0u);
  ASSERT_EQ(kill(broker_.pid(), SIGCONT), 0);

  EXPECT_EQ(spool->Drain(60s), 0u);
  EXPECT_TRUE(sub.WaitForLast({{"d1", kPoints - 1}}, 30s));
  EXPECT_EQ(linesWith(dir_.path() + "/driver.log", "丢弃最早的数据"), 1);
  q->closer();
}

// The broker stays away while 1,000 points come: the spool keeps the newest it can hold,
// counts the others as dropped, and says so once.
TEST_F(SpoolTest, FullSpoolDropsTheOldestCountedExactly) {
  Subscriber sub(broker_.port(), "full/#");
  ASSERT_TRUE(sub.WaitSubscribed());
  auto q = mq::NewMQTTClient(configFor(broker_.port(), 1));
  ASSERT_TRUE(q.Ok()) << q.Err().Message();
  auto events = std::make_shared<mqtest::EventLog>();
  q->mq->Callback(events);
  mq::SpoolOptions opts;
  const std::string sample = "d1 000";
  const size_t perPoint = sample.size() + std::string("full").size() + std::string("d1").size();
  opts.maxBytes = 100 * perPoint;
  auto made = mq::Spool::New(q->mq, opts);
  ASSERT_TRUE(made.Ok());
  auto spool = *made;

  broker_.Stop();
  ASSERT_TRUE(events->WaitFor(1));
  for (int i = 0; i < 1000; ++i) {
    char payload[16];
    std::snprintf(payload, sizeof payload, "d1 %03d", i);
    spool->PublishAsync({}, {"full", "d1"}, payload, [](core::Error) {});
  }
  mq::SpoolStats stats = spool->Stats();
  EXPECT_EQ(stats.dropped, 900u);
  EXPECT_EQ(stats.points, 100u);

  ASSERT_TRUE(broker_.Start());
  EXPECT_EQ(spool->Drain(30s), 0u);
  ASSERT_TRUE(sub.WaitForLast({{"d1", 999}}, 30s)) << sub.Seqs()["d1"].size() << " " << spool->Stats().replayed;
  std::vector<int64_t> want(100);
  for (int i = 0; i < 100; ++i) want[i] = 900 + i;
  EXPECT_EQ(sub.Seqs()["d1"], want);
  EXPECT_EQ(linesWith(dir_.path() + "/driver.log", "丢弃最早的数据"), 1);
  q->closer();
}

// Sets the process's file size limit: writes past it fail (EFBIG), as on a full disk.
void limitFileSize(rlim_t bytes) {
  rlimit rl{};
  getrlimit(RLIMIT_FSIZE, &rl);
  rl.rlim_cur = bytes;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &rl), 0);
}

// The directory's writes fail during an outage (the file size limit stands in for a full
// disk), work again, then fail again: the points wait in memory while the disk fails and
// are written once it takes them again, and what the spool says it saved at shutdown is
// exactly what the next start sends.
TEST_F(SpoolTest, ADiskThatFailsAndRecoversIsToldTruly) {
  signal(SIGXFSZ, SIG_IGN);
  const std::string spoolDir = dir_.path() + "/spool";
  uint64_t left = 0, saved = 0;
  {
    auto q = mq::NewMQTTClient(configFor(broker_.port(), 1));
    ASSERT_TRUE(q.Ok()) << q.Err().Message();
    auto events = std::make_shared<mqtest::EventLog>();
    q->mq->Callback(events);
    mq::SpoolOptions opts;
    opts.dir = spoolDir;
    auto s = mq::Spool::New(q->mq, opts);
    ASSERT_TRUE(s.Ok()) << s.Err().Message();
    broker_.Stop();
    ASSERT_TRUE(events->WaitFor(1));

    limitFileSize(64 << 10);
    publishNumbered(**s, "full", 3000);  // about 100 KB of records
    EXPECT_TRUE(waitUntil([&] { return (*s)->Stats().diskErrors > 0; }, 10s));
    limitFileSize(RLIM_INFINITY);
    const std::string log = dir_.path() + "/driver.log";
    EXPECT_TRUE(waitUntil([&] { return linesWith(log, "已恢复写入") == 1; }, 10s)) << "the retry after the backoff";
    // Its caller hears once it is written, behind the points the failed writes left.
    std::atomic<bool> written{false};
    (*s)->PublishAsync({}, {"full", "d1"}, "d1 3000", [&](core::Error err) { written = mq::IsSpooled(err); });
    ASSERT_TRUE(waitUntil([&] { return written.load(); }, 10s));

    uintmax_t segment = 0;  // the segment being written: no record more fits
    for (const auto& f : std::filesystem::directory_iterator(spoolDir))
      if (f.path().extension() == ".seg") segment = std::max(segment, std::filesystem::file_size(f.path()));
    limitFileSize(segment + 1);
    for (int i = 3001; i < 4001; ++i)
      (*s)->PublishAsync({}, {"full", "d1"}, "d1 " + std::to_string(i), [](core::Error) {});
    left = (*s)->Drain(0ms);
    saved = (*s)->Stats().saved;
    limitFileSize(RLIM_INFINITY);
    q->closer();
  }
  EXPECT_EQ(left, 4001u);
  EXPECT_GE(saved, 3001u);
  EXPECT_LT(saved, left) << "the second failure went unnoticed";

  ASSERT_TRUE(broker_.Start());
  Subscriber sub(broker_.port(), "full/#");
  ASSERT_TRUE(sub.WaitSubscribed());
  auto q = mq::NewMQTTClient(configFor(broker_.port(), 1));
  ASSERT_TRUE(q.Ok());
  mq::SpoolOptions opts;
  opts.dir = spoolDir;
  auto again = mq::Spool::New(q->mq, opts);
  ASSERT_TRUE(again.Ok()) << again.Err().Message();
  EXPECT_EQ((*again)->Stats().spooled, saved) << "the next start sends what was said saved";
  EXPECT_EQ((*again)->Drain(30s), 0u);
  ASSERT_TRUE(sub.WaitForLast({{"d1", static_cast<int64_t>(saved) - 1}}, 30s));
  Delivery d = check(sub.Seqs()["d1"], static_cast<int64_t>(saved));
  EXPECT_EQ(d.missing, 0);
  EXPECT_EQ(d.outOfOrder, 0);
  q->closer();
}

// A process spools to its directory while the broker is away and is killed while it
// sends the points again: a new spool on the directory sends what was left, none lost.
TEST_F(SpoolTest, KilledDuringReplayLosesNothingFromItsDirectory) {
  Subscriber sub(broker_.port(), "disk/#");
  ASSERT_TRUE(sub.WaitSubscribed());
  const std::string spoolDir = dir_.path() + "/spool";
  const std::string ready = dir_.path() + "/ready", go = dir_.path() + "/go", spooled = dir_.path() + "/spooled";
  constexpr int kPoints = 1000;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto q = mq::NewMQTTClient(configFor(broker_.port(), 1));
    if (!q.Ok()) _exit(3);
    mq::SpoolOptions o;
    o.dir = spoolDir;
    o.replayRate = 200;  // slow enough to be killed halfway
    auto s = mq::Spool::New(q->mq, o);
    if (!s.Ok()) _exit(4);
    std::ofstream(ready).put('x');
    if (!waitForFile(go, 30s)) _exit(5);
    publishNumbered(**s, "disk", kPoints);
    for (int i = 0; i < 3000 && (*s)->Stats().spooled < kPoints; ++i) std::this_thread::sleep_for(10ms);
    std::ofstream(spooled).put('x');
    std::this_thread::sleep_for(60s);  // bound: killed long before
    _exit(6);
  }
  ASSERT_TRUE(waitForFile(ready, 30s));
  broker_.Stop();
  std::ofstream(go).put('x');
  ASSERT_TRUE(waitForFile(spooled, 30s));
  ASSERT_TRUE(broker_.Start());
  ASSERT_TRUE(sub.WaitForLast({{"d1", 50}}, 30s));
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_LT(sub.Seqs()["d1"].size(), size_t{kPoints}) << "the replay ended before the kill";

  auto q = mq::NewMQTTClient(configFor(broker_.port(), 1));
  ASSERT_TRUE(q.Ok()) << q.Err().Message();
  mq::SpoolOptions o;
  o.dir = spoolDir;
  auto s = mq::Spool::New(q->mq, o);
  ASSERT_TRUE(s.Ok()) << s.Err().Message();
  EXPECT_EQ((*s)->Drain(30s), 0u);
  ASSERT_TRUE(sub.WaitForLast({{"d1", kPoints - 1}}, 30s));
  Delivery d = check(sub.Seqs()["d1"], kPoints);
  EXPECT_EQ(d.missing, 0);
  EXPECT_EQ(d.outOfOrder, 0);
  q->closer();
}

// A damaged segment in the directory is reported in one line and skipped; the points
// before and after it are sent.
TEST_F(SpoolTest, DamagedSegmentIsSkippedAndTheRestSent) {
  Subscriber sub(broker_.port(), "damaged/#");
  ASSERT_TRUE(sub.WaitSubscribed());
  const std::string spoolDir = dir_.path() + "/spool";
  constexpr int kPoints = 1000;
  mq::SpoolOptions o;
  o.dir = spoolDir;
  o.segmentBytes = 8192;  // several segments
  {
    auto q = mq::NewMQTTClient(configFor(broker_.port(), 1));
    ASSERT_TRUE(q.Ok()) << q.Err().Message();
    auto events = std::make_shared<mqtest::EventLog>();
    q->mq->Callback(events);
    auto s = mq::Spool::New(q->mq, o);
    ASSERT_TRUE(s.Ok()) << s.Err().Message();
    broker_.Stop();
    ASSERT_TRUE(events->WaitFor(1));
    publishNumbered(**s, "damaged", kPoints);
    EXPECT_EQ((*s)->Drain(0ms), uint64_t{kPoints});
    q->closer();
  }
  std::vector<std::string> segments;
  for (const auto& f : std::filesystem::directory_iterator(spoolDir))
    if (f.path().extension() == ".seg") segments.push_back(f.path());
  std::sort(segments.begin(), segments.end());
  ASSERT_GE(segments.size(), 3u);
  {
    std::fstream f(segments[1], std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(segments[1]) / 2));
    f.put('\xff');
  }

  ASSERT_TRUE(broker_.Start());
  auto q = mq::NewMQTTClient(configFor(broker_.port(), 1));
  ASSERT_TRUE(q.Ok()) << q.Err().Message();
  auto s = mq::Spool::New(q->mq, o);
  ASSERT_TRUE(s.Ok()) << s.Err().Message();
  EXPECT_EQ((*s)->Drain(30s), 0u);
  ASSERT_TRUE(sub.WaitForLast({{"d1", kPoints - 1}}, 30s));
  Delivery d = check(sub.Seqs()["d1"], kPoints);
  EXPECT_GT(d.missing, 0) << "the damage went unnoticed";
  EXPECT_LT(d.missing, kPoints / 2);
  EXPECT_EQ(d.outOfOrder, 0);
  EXPECT_EQ(sub.Seqs()["d1"].front(), 0) << "the first segment is intact";
  EXPECT_EQ(linesWith(dir_.path() + "/driver.log", "有损坏"), 1);
  q->closer();
}

}  // namespace
