// A broker outage under load: points go through the spool to a local mosquitto at a
// steady rate, the broker is stopped for a while and started again, and a subscriber with
// a kept session reports what arrived.
//
//   outage_bench [--rate 1000] [--seconds 20] [--down-at 5] [--down-for 5] [--qos 0]
//
// Prints: points sent, lost, duplicates, out of order; the time from the broker's return
// to the first point delivered; the time to drain the spool; the live points' latency
// (send to subscriber) p50/p99 while the spool drained and after.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "mq/mq.h"
#include "mq/spool/spool.h"
#include "mqtt_subscriber.h"
#include "process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Args {
  int rate = 1000;
  int seconds = 20;
  int downAt = 5;
  int downFor = 5;
  int qos = 0;
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    int v = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rate")) a.rate = v;
    if (!std::strcmp(argv[i], "--seconds")) a.seconds = v;
    if (!std::strcmp(argv[i], "--down-at")) a.downAt = v;
    if (!std::strcmp(argv[i], "--down-for")) a.downFor = v;
    if (!std::strcmp(argv[i], "--qos")) a.qos = v;
  }
  return a;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  const Args a = parse(argc, argv);
  logger::Config lc;
  lc.Output = "file";
  lc.OutputFile = "/dev/null";
  logger::InitLogger(lc);

  testsupport::Mosquitto broker(true);
  if (!broker.Start()) return std::fprintf(stderr, "broker did not start\n"), 1;
  testsupport::MqttSubscriber sub(broker.port(), "outage/#", "outage-bench");
  if (!sub.WaitSubscribed()) return std::fprintf(stderr, "subscriber did not subscribe\n"), 1;
  mq::MQTTConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = broker.port();
  cfg.QoS = a.qos;
  auto q = mq::NewMQTTClient(cfg);
  if (!q) return std::fprintf(stderr, "%s\n", q.Err().Message().c_str()), 1;
  auto spool = mq::Spool::New(q->mq, mq::SpoolOptions{});
  if (!spool) return 1;

  const int64_t total = static_cast<int64_t>(a.rate) * a.seconds;
  std::atomic<Clock::time_point> back{};
  std::thread outage([&] {
    std::this_thread::sleep_for(std::chrono::seconds(a.downAt));
    broker.Stop();
    std::this_thread::sleep_for(std::chrono::seconds(a.downFor));
    broker.Start();
    back = Clock::now();
  });
  // The spool has drained once everything it kept has been confirmed.
  Clock::time_point drained{}, firstConfirmed{};
  std::thread watch([&] {
    for (auto end = Clock::now() + std::chrono::seconds(a.seconds + 60); Clock::now() < end;) {
      std::this_thread::sleep_for(2ms);
      const mq::SpoolStats s = (*spool)->Stats();
      if (firstConfirmed == Clock::time_point{} && s.replayed > 0) firstConfirmed = Clock::now();
      if (back.load() != Clock::time_point{} && s.spooled > 0 && s.replayed + s.dropped >= s.spooled) {
        drained = Clock::now();
        return;
      }
    }
  });
  const auto start = Clock::now();
  const auto gap = std::chrono::nanoseconds(1'000'000'000 / a.rate);
  for (int64_t i = 0; i < total; ++i) {
    std::string payload = "d1 " + std::to_string(i) + " " + std::to_string(nowNs());
    (*spool)->PublishAsync({}, {"outage", "d1"}, payload, [](core::Error) {});
    std::this_thread::sleep_until(start + gap * (i + 1));
  }
  outage.join();
  watch.join();
  const Clock::time_point backAt = back.load();
  sub.WaitForLast({{"d1", total - 1}}, 30s);
  const mq::SpoolStats stats = (*spool)->Stats();

  std::vector<bool> seen(total, false);
  int64_t dups = 0, outOfOrder = 0, highest = -1;
  Clock::time_point firstAfter{};
  std::vector<double> liveDrain, liveAfter;
  const auto arrivals = sub.Arrivals();
  const auto d1 = arrivals.find("d1");
  for (const auto& arr : d1 == arrivals.end() ? std::vector<testsupport::MqttSubscriber::Arrival>{} : d1->second) {
    if (arr.seq < 0 || arr.seq >= total) continue;
    if (seen[arr.seq]) {
      ++dups;
      continue;
    }
    seen[arr.seq] = true;
    if (arr.seq < highest) ++outOfOrder;
    highest = std::max(highest, arr.seq);
    if (arr.at >= backAt && firstAfter == Clock::time_point{}) firstAfter = arr.at;
    const auto sent = Clock::time_point(std::chrono::nanoseconds(arr.sentNs));
    if (sent >= backAt) (sent < drained ? liveDrain : liveAfter).push_back(ms(arr.at - sent));
  }
  const auto lost = std::count(seen.begin(), seen.end(), false);
  std::printf("rate %d/s, %d s, broker down at %d s for %d s, qos %d\n", a.rate, a.seconds, a.downAt, a.downFor, a.qos);
  std::printf("sent %lld, lost %lld, duplicates %lld, out of order %lld\n", static_cast<long long>(total),
              static_cast<long long>(lost), static_cast<long long>(dups), static_cast<long long>(outOfOrder));
  std::printf("spooled %llu, replayed %llu, dropped %llu\n", static_cast<unsigned long long>(stats.spooled),
              static_cast<unsigned long long>(stats.replayed), static_cast<unsigned long long>(stats.dropped));
  std::printf("broker back -> first spooled point confirmed: %.0f ms (at the subscriber: %.0f ms)\n",
              ms(firstConfirmed - backAt), ms(firstAfter - backAt));
  std::printf("broker back -> spool drained: %.0f ms (%.1fx the live rate)\n", ms(drained - backAt),
              stats.replayed / std::max(1e-9, std::chrono::duration<double>(drained - backAt).count()) / a.rate);
  std::printf("live latency while draining: p50 %.1f ms, p99 %.1f ms (%zu points)\n", percentile(liveDrain, 0.5),
              percentile(liveDrain, 0.99), liveDrain.size());
  std::printf("live latency after: p50 %.1f ms, p99 %.1f ms (%zu points)\n", percentile(liveAfter, 0.5),
              percentile(liveAfter, 0.99), liveAfter.size());
  q->closer();
  return 0;
}
