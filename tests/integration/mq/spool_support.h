#pragma once
// Helpers for the spool's tests against a real mosquitto: what arrived per device, the
// adapter's configuration, the driver's log, and a fixture that logs to a file of its own
// and runs a broker that keeps sessions.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "mq/mq.h"
#include "mq/spool/spool.h"
#include "mqtt_subscriber.h"
#include "process.h"

namespace spooltest {

using Subscriber = testsupport::MqttSubscriber;

// What arrived for one device against 0..count-1: missing numbers (and in how many runs
// of consecutive ones), numbers out of order (a first arrival below an earlier one) and
// repeats.
struct Delivery {
  int64_t missing = 0, missingRuns = 0, outOfOrder = 0, duplicates = 0;
};
inline Delivery check(const std::vector<int64_t>& got, int64_t count) {
  Delivery d;
  std::vector<bool> seen(count, false);
  int64_t highest = -1;
  for (int64_t s : got) {
    if (s < 0 || s >= count) continue;
    if (seen[s]) {
      ++d.duplicates;
      continue;
    }
    seen[s] = true;
    if (s < highest) ++d.outOfOrder;
    highest = std::max(highest, s);
  }
  for (int64_t i = 0; i < count; ++i) {
    if (seen[i]) continue;
    ++d.missing;
    if (i == 0 || seen[i - 1]) ++d.missingRuns;
  }
  return d;
}

inline mq::MQTTConfig configFor(int port, int qos) {
  mq::MQTTConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = port;
  cfg.KeepAlive = 5;
  cfg.QoS = qos;
  return cfg;
}

// Counts the lines of a log file that hold text.
inline int linesWith(const std::string& file, const std::string& text) {
  std::ifstream in(file);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  return n;
}

template <typename Pred>
bool waitUntil(Pred done, std::chrono::seconds bound) {
  for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

inline bool waitForFile(const std::string& path, std::chrono::seconds bound) {
  return waitUntil([&] { return std::filesystem::exists(path); }, bound);
}

inline void publishNumbered(mq::Spool& spool, const std::string& kind, int count) {
  for (int i = 0; i < count; ++i) spool.PublishAsync({}, {kind, "d1"}, "d1 " + std::to_string(i), [](core::Error) {});
}

// The driver's log goes to driver.log in a directory of the test's own; the broker keeps
// its sessions across a restart, so that a subscriber misses nothing the broker took.
class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::Config lc;
    lc.Output = "file";
    lc.OutputFile = logFile();
    logger::InitLogger(lc);
    ASSERT_TRUE(broker_.Start());
  }
  void TearDown() override { logger::InitLogger(logger::Config{}); }
  std::string logFile() const { return dir_.path() + "/driver.log"; }

  testsupport::TempDir dir_;
  testsupport::Mosquitto broker_{true};
};

}  // namespace spooltest
