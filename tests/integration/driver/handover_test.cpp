// Two driver processes beside one platform, which divides the tables between them by
// service id: one is killed, its tables are handed to the other by a start request, and
// the killed one, restarted on its own spool directory, sends what it held. What a
// subscriber receives is counted per device against what the device servers wrote.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device_feed.h"
#include "http_client.h"
#include "mqtt_subscriber.h"
#include "platform_server.h"
#include "process.h"
#include "ws_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 20s;  // bound of every wait; never reached when things work
constexpr int kTables = 8;   // one device each: table i sends as device "c<i>"
constexpr double kRate = 100;
constexpr int64_t kNever = INT64_MAX;  // the held-up-to number of a device the first driver never had

// A point as the subscriber got it.
struct Point {
  std::string device;
  int64_t seq = 0, time = 0;
  Clock::time_point at;
};

int64_t numberAfter(const std::string& p, const std::string& key) {
  const auto i = p.find(key);
  return i == std::string::npos ? -1 : std::strtoll(p.c_str() + i + key.size(), nullptr, 10);
}

std::optional<Point> pointOf(const testsupport::MqttSubscriber::Received& r) {
  const std::string& p = r.payload;
  auto id = p.find("\"id\":\"");
  if (id == std::string::npos) return std::nullopt;
  id += 6;
  Point pt{p.substr(id, p.find('"', id) - id), numberAfter(p, "\"seq\":"), numberAfter(p, "\"time\":"), r.at};
  if (pt.seq < 0 || pt.time < 0) return std::nullopt;
  return pt;
}

// The value of one series ("name{labels}") in an exposition; 0 when absent.
double sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ')
      return std::stod(line.substr(series.size() + 1));
  return 0;
}

std::string tablesJson(const testsupport::WsServer& server, int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i)
    out += (i > from ? "," : "") + testsupport::DeviceFeed::TableJson(i, server.Url("/t" + std::to_string(i)));
  return R"({"id": "inst1", "name": "demo", "driverType": "ws", "tables": [)" + out + "]}";
}

// One driver process: what it needs of its own is its service id, its spool directory and
// its metrics port; the platform and the broker are shared.
class DriverProcess {
 public:
  DriverProcess(std::string service, int platformPort, int brokerPort)
      : service_(std::move(service)), metricsPort_(testsupport::FreePort()) {
    dir_.Write("etc/config.yaml",
               "serviceId: " + service_ + "\nproject: p1\ndriver:\n  id: d1\n  name: n1\n" +
                   "driverGrpc:\n  host: 127.0.0.1\n  port: " + std::to_string(platformPort) + "\n  waitTime: 1s\n" +
                   "mq:\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(brokerPort) +
                   "\n    qos: 1\n    connectTimeout: 2\n" + "spool:\n  dir: " + dir_.path() + "/spool\n" +
                   "metrics:\n  enable: true\n  host: 127.0.0.1\n  port: " + std::to_string(metricsPort_) + "\n");
  }
  bool Start() {
    ++runs_;
    return proc_.Start({WSDRIVER_BIN, "--config=" + dir_.path() + "/etc"}, {}, out("out"), out("err"));
  }
  void Signal(int sig) { proc_.Signal(sig); }
  void Kill() {
    proc_.Signal(SIGKILL);
    proc_.Wait(kWait);
  }
  int Stop() {
    proc_.Signal(SIGTERM);
    return proc_.Wait(30s);
  }
  std::string Metrics() const { return testsupport::HttpGet(metricsPort_, "/metrics").body; }
  // The log of its latest run.
  std::string Log() const { return testsupport::ReadFile(out("out")) + testsupport::ReadFile(out("err")); }
  const std::string& service() const { return service_; }

 private:
  std::string out(const char* stream) const { return dir_.path() + "/" + stream + std::to_string(runs_) + ".txt"; }

  std::string service_;
  testsupport::TempDir dir_;
  int metricsPort_;
  int runs_ = 0;
  testsupport::Process proc_;
};

class Handover : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Start());
    ASSERT_TRUE(devices_.Start());
    subscriber_.emplace(broker_.port(), "data/#");
    ASSERT_TRUE(subscriber_->WaitSubscribed());
  }

  // Sends a driver its tables and waits for the answer.
  void assign(DriverProcess& d, const std::string& request, const std::string& config) {
    driver::StartRequest req;
    req.set_request(request);
    req.set_config(config);
    ASSERT_TRUE(platform_.Push(d.service(), "StartStream", req)) << d.Log();
    auto reply = platform_.WaitReply(d.service(), "StartStream", request, kWait);
    ASSERT_TRUE(reply) << d.Log();
    EXPECT_NE(reply->find("\"code\":200"), std::string::npos) << *reply;
  }
  void waitStreams(DriverProcess& d, int opens) {
    ASSERT_TRUE(platform_.WaitOpen(d.service(), "StartStream", opens, kWait)) << d.Log();
  }

  testsupport::Mosquitto broker_{true};  // the subscriber's session outlives a restart
  fakeplatform::PlatformServer platform_;
  testsupport::WsServer devices_;
  std::optional<testsupport::MqttSubscriber> subscriber_;
};

// With the broker up, a driver's spool holds next to nothing: its points are confirmed
// within milliseconds. So the broker is stopped first and the first driver is frozen
// (SIGSTOP) before the broker returns: it dies holding a backlog on disk that only its
// restart can send. Its devices pause before it freezes (a WebSocket device does not
// acknowledge, so what the kernel held for a killed process is lost whatever the driver
// does); once the driver has taken all they wrote into its spool, it is killed.
TEST_F(Handover, AKilledDriversTablesMoveToTheOtherAndItsRestartSendsWhatItHeld) {
  DriverProcess one("s1", platform_.port(), broker_.port()), two("s2", platform_.port(), broker_.port());
  ASSERT_TRUE(one.Start());
  ASSERT_TRUE(two.Start());
  waitStreams(one, 1);
  waitStreams(two, 1);
  // The platform's division: the first half to s1, the second to s2.
  assign(one, "one-1", tablesJson(devices_, 0, kTables / 2));
  assign(two, "two-1", tablesJson(devices_, kTables / 2, kTables));
  ASSERT_TRUE(devices_.WaitConnections(kTables, kWait)) << one.Log() << two.Log();
  testsupport::DeviceFeed feed(devices_, kTables, kRate);
  feed.Start();
  std::this_thread::sleep_for(1s);

  // A broker outage: both drivers keep what they take in their spools.
  broker_.Stop();
  std::this_thread::sleep_for(700ms);
  for (int i = 0; i < kTables / 2; ++i) feed.Hold(i, true);
  devices_.WaitWritten(kWait);
  std::map<std::string, int64_t> heldUpTo;  // by device: the last number the first driver got
  for (const auto& [dev, n] : feed.LastWritten())
    heldUpTo[dev] = std::stoi(dev.substr(1)) < kTables / 2 ? static_cast<int64_t>(n) : kNever;
  // Every point of its devices is in its spool's care (on disk) or was published.
  auto taken = [&] {
    const std::string m = one.Metrics();
    for (int i = 0; i < kTables / 2; ++i) {
      const std::string t = "{table=\"t" + std::to_string(i) + "\"}";
      if (sample(m, "wsdriver_points_published_total" + t) + sample(m, "wsdriver_points_spooled_total" + t) !=
          static_cast<double>(heldUpTo["c" + std::to_string(i)]))
        return false;
    }
    return true;
  };
  if (!testsupport::WaitUntil(taken, kWait)) {
    std::string want, got;
    for (int i = 0; i < kTables / 2; ++i)
      want += " c" + std::to_string(i) + "=" + std::to_string(heldUpTo["c" + std::to_string(i)]);
    std::istringstream m(one.Metrics());
    for (std::string line; std::getline(m, line);)
      if (line.rfind("wsdriver_points_", 0) == 0 || line.rfind("wsdriver_publish_failures", 0) == 0 ||
          line.rfind("wsdriver_messages_", 0) == 0 || line.rfind("wsdriver_spool_", 0) == 0)
        got += line + "\n";
    FAIL() << "the first driver did not take every point its devices wrote:" << want << "\n" << got << one.Log();
  }
  one.Signal(SIGSTOP);
  ASSERT_TRUE(broker_.Start());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sample(two.Metrics(), "wsdriver_queue_connected") == 1; }, kWait))
      << two.Log();

  // The loss, as the platform sees it, and its new division: every table to s2.
  one.Kill();
  const auto lostAt = Clock::now();
  assign(two, "two-2", tablesJson(devices_, 0, kTables));
  const auto answeredAt = Clock::now();
  for (int i = 0; i < kTables / 2; ++i) feed.Hold(i, false);
  // Its own tables are served anew as well: a start request replaces the whole division.
  ASSERT_TRUE(devices_.WaitConnections(2 * kTables, kWait)) << two.Log();
  const auto connectedAt = Clock::now();
  std::this_thread::sleep_for(1s);

  // The first driver comes back on its own spool directory, to no tables.
  ASSERT_TRUE(one.Start());
  const auto restartedAt = Clock::now();
  waitStreams(one, 2);
  assign(one, "one-2", R"({"id": "inst1", "name": "demo", "driverType": "ws", "tables": []})");
  std::this_thread::sleep_for(1s);
  feed.Stop();

  const auto last = feed.LastWritten();
  const auto never = feed.NeverWritten();
  auto missing = [&] {
    std::map<std::string, std::vector<int64_t>> out;
    std::map<std::string, std::set<int64_t>> got;
    for (const auto& r : subscriber_->Timeline())
      if (auto p = pointOf(r)) got[p->device].insert(p->seq);
    for (const auto& [dev, n] : last)
      for (uint64_t seq = 1; seq <= n; ++seq)
        if (!never.at(dev).count(seq) && !got[dev].count(static_cast<int64_t>(seq)))
          out[dev].push_back(static_cast<int64_t>(seq));
    return out;
  };
  std::string state;  // what the drivers say of their queues, while they still run
  if (!testsupport::WaitUntil([&] { return missing().empty(); }, kWait))
    for (DriverProcess* d : {&one, &two}) {
      std::istringstream m(d->Metrics());
      state += d->service() + ":\n";
      for (std::string line; std::getline(m, line);)
        if (line.rfind("wsdriver_spool_", 0) == 0 || line.rfind("wsdriver_queue_", 0) == 0 ||
            line.rfind("wsdriver_points_", 0) == 0)
          state += line + "\n";
    }
  const auto lost = missing();
  EXPECT_EQ(one.Stop(), 0) << one.Log();
  EXPECT_EQ(two.Stop(), 0) << two.Log();
  for (const auto& [dev, seqs] : lost)
    ADD_FAILURE() << dev << " lost " << seqs.size() << " points, the first " << seqs.front();
  if (!lost.empty()) {
    const auto after = missing();  // what the stops' drains delivered
    ADD_FAILURE() << (after.empty() ? "all came after the drivers stopped\n" : "") << state << "s1:\n"
                  << one.Log() << "s2:\n"
                  << two.Log();
  }

  // Per device: repeats and order. A point comes again only from an at-least-once window:
  // a table's publishes in flight when its broker went away (at most 64, sent again by its
  // spool, by the live driver or by the restarted one), and what mosquitto had in flight
  // to the subscriber when it stopped (20, its max_inflight_messages, sent again after).
  constexpr size_t kRepeatBound = 64 + 20;
  std::map<std::string, std::vector<Point>> byDevice;
  for (const auto& r : subscriber_->Timeline())
    if (auto p = pointOf(r)) byDevice[p->device].push_back(*p);
  size_t repeats = 0, mostRepeats = 0, replayed = 0, lateAcross = 0;
  Clock::time_point firstByOther = Clock::time_point::max(), lastFirstByOther{};  // over the moved devices
  Clock::time_point firstReplayed = Clock::time_point::max(), lastReplayed{};
  for (const auto& [dev, points] : byDevice) {
    const int64_t h = heldUpTo.at(dev);
    const bool moved = h != kNever;
    std::set<int64_t> seen;
    int64_t newestHeld = 0, newestAfter = 0;  // of the first arrivals on each side of the hand-over
    std::optional<Clock::time_point> devFirstAfter;
    std::map<int64_t, int64_t> timeOf;
    size_t devRepeats = 0;
    for (const auto& p : points) {
      if (!seen.insert(p.seq).second) {
        ++devRepeats;
        continue;
      }
      timeOf[p.seq] = p.time;
      int64_t& newest = p.seq <= h ? newestHeld : newestAfter;
      EXPECT_GT(p.seq, newest) << dev << ": " << p.seq << " after " << newest << " from the same driver";
      newest = p.seq;
      if (p.seq <= h && newestAfter > 0) ++lateAcross;
      if (p.seq > h && !devFirstAfter) devFirstAfter = p.at;
      if (moved && p.seq <= h && p.at > restartedAt) {
        ++replayed;
        firstReplayed = std::min(firstReplayed, p.at);
        lastReplayed = std::max(lastReplayed, p.at);
      }
    }
    EXPECT_LE(devRepeats, kRepeatBound) << dev;
    repeats += devRepeats;
    mostRepeats = std::max(mostRepeats, devRepeats);
    if (moved) {
      EXPECT_TRUE(devFirstAfter) << dev << " got nothing from the driver that took it over\n" << two.Log();
      firstByOther = std::min(firstByOther, devFirstAfter.value_or(Clock::time_point::max()));
      lastFirstByOther = std::max(lastFirstByOther, devFirstAfter.value_or(Clock::time_point{}));
    }
    // The points' times undo any reordering: in the order of the numbers they never go back.
    int64_t prev = 0;
    for (const auto& [seq, time] : timeOf) {
      EXPECT_GE(time, prev) << dev << ": point " << seq << " is stamped before the one before it";
      prev = time;
    }
  }
  ASSERT_GT(replayed, 0u) << "the restarted driver sent nothing it held\n" << one.Log();

  using ms = std::chrono::duration<double, std::milli>;
  std::printf(
      "handover: %d tables at %.0f points/s each, %d moved; lost 0; repeated %zu (at most %zu for a device); "
      "%zu held points arrived after newer ones\n"
      "handover: from the loss: the start request answered %.0f ms, every table connected %.0f ms, the first point "
      "by the other driver %.0f ms, every moved device delivering %.0f ms\n"
      "handover: from the restart: %zu held points, the first %.0f ms and the last %.0f ms after it\n",
      kTables, kRate, kTables / 2, repeats, mostRepeats, lateAcross, ms(answeredAt - lostAt).count(),
      ms(connectedAt - lostAt).count(), ms(firstByOther - lostAt).count(), ms(lastFirstByOther - lostAt).count(),
      replayed, ms(firstReplayed - restartedAt).count(), ms(lastReplayed - restartedAt).count());
}

}  // namespace
