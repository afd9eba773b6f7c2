// A broker outage under load: points go through the spool to a local mosquitto at a
// steady rate, the broker is stopped for a while and started again, and a subscriber with
// a kept session reports what arrived.
//
//   outage_bench [--rate 1000] [--seconds 20] [--down-at 5] [--down-for 5] [--qos 0]
//                [--sync none|batch|always] [--dir PATH] [--max-bytes N] [--replay-rate N]
//
// --sync keeps the spooled points on disk with that policy, in --dir (default: a fresh
// temporary directory, removed at the end); --dir alone uses the spool's default policy.
// Without either the spool keeps its points in memory only. The directory should be empty:
// what an earlier run left there is sent first and counted as spooled.
//
// Prints: points sent, lost, duplicates, out of order; the time from the broker's return
// to the first point delivered; the time to drain the spool; the live points' latency
// (send to subscriber) p50/p99 while the spool drained and after; and the caller's side,
// the time each PublishAsync takes (what a table's connection pays to hand a point over)
// p50/p99/max while the broker is down, while the spool drains and the rest of the run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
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
  std::optional<mq::spool::SyncPolicy> sync;
  std::string dir;
  uint64_t maxBytes = 0;  // 0: the spool's default
  double replayRate = 0;  // 0: the spool's default
};

const char* kUsage =
    "usage: outage_bench [--rate N] [--seconds N] [--down-at N] [--down-for N] [--qos 0|1]\n"
    "                    [--sync none|batch|always] [--dir PATH] [--max-bytes N] [--replay-rate N]\n";

bool parseSync(const char* s, mq::spool::SyncPolicy& out) {
  if (!std::strcmp(s, "none")) return out = mq::spool::SyncPolicy::None, true;
  if (!std::strcmp(s, "batch")) return out = mq::spool::SyncPolicy::Batch, true;
  if (!std::strcmp(s, "always")) return out = mq::spool::SyncPolicy::Always, true;
  return false;
}

const char* syncName(mq::spool::SyncPolicy s) {
  switch (s) {
    case mq::spool::SyncPolicy::None: return "none";
    case mq::spool::SyncPolicy::Batch: return "batch";
    case mq::spool::SyncPolicy::Always: return "always";
  }
  return "?";
}

std::optional<Args> parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const char* flag = argv[i];
    if (i + 1 >= argc) return std::fprintf(stderr, "%s: a value is missing\n%s", flag, kUsage), std::nullopt;
    const char* v = argv[++i];
    if (!std::strcmp(flag, "--rate")) {
      a.rate = std::atoi(v);
    } else if (!std::strcmp(flag, "--seconds")) {
      a.seconds = std::atoi(v);
    } else if (!std::strcmp(flag, "--down-at")) {
      a.downAt = std::atoi(v);
    } else if (!std::strcmp(flag, "--down-for")) {
      a.downFor = std::atoi(v);
    } else if (!std::strcmp(flag, "--qos")) {
      a.qos = std::atoi(v);
    } else if (!std::strcmp(flag, "--sync")) {
      mq::spool::SyncPolicy s;
      if (!parseSync(v, s)) return std::fprintf(stderr, "--sync %s: none, batch or always\n", v), std::nullopt;
      a.sync = s;
    } else if (!std::strcmp(flag, "--dir")) {
      a.dir = v;
    } else if (!std::strcmp(flag, "--max-bytes")) {
      a.maxBytes = std::strtoull(v, nullptr, 10);
    } else if (!std::strcmp(flag, "--replay-rate")) {
      a.replayRate = std::atof(v);
    } else {
      return std::fprintf(stderr, "unknown flag %s\n%s", flag, kUsage), std::nullopt;
    }
  }
  if (a.rate <= 0 || a.seconds <= 0) return std::fprintf(stderr, "%s", kUsage), std::nullopt;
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

// One line of hand-off times, in microseconds.
void printHandOff(const char* when, const std::vector<double>& us) {
  const double max = us.empty() ? 0 : *std::max_element(us.begin(), us.end());
  std::printf("hand-off %-28s p50 %.1f us, p99 %.1f us, max %.1f us (%zu calls)\n", when, percentile(us, 0.5),
              percentile(us, 0.99), max, us.size());
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Args> parsed = parse(argc, argv);
  if (!parsed) return 2;
  const Args& a = *parsed;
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
  // Declared before the spool, which holds the directory's lock until it goes.
  std::unique_ptr<testsupport::TempDir> tmp;
  mq::SpoolOptions so;
  if (a.sync) so.sync = *a.sync;
  if (!a.dir.empty()) {
    so.dir = a.dir;
  } else if (a.sync) {
    tmp = std::make_unique<testsupport::TempDir>();
    so.dir = tmp->path() + "/spool";
  }
  if (a.maxBytes) so.maxBytes = a.maxBytes;
  if (a.replayRate > 0) so.replayRate = a.replayRate;
  auto spool = mq::Spool::New(q->mq, so);
  if (!spool) return std::fprintf(stderr, "%s\n", spool.Err().Message().c_str()), 1;
  if (const uint64_t left = (*spool)->Stats().spooled)
    std::fprintf(stderr, "note: %s held %llu points from an earlier run\n", so.dir.c_str(),
                 static_cast<unsigned long long>(left));

  const int64_t total = static_cast<int64_t>(a.rate) * a.seconds;
  std::atomic<Clock::time_point> down{}, back{};
  std::thread outage([&] {
    std::this_thread::sleep_for(std::chrono::seconds(a.downAt));
    down = Clock::now();
    broker.Stop();
    std::this_thread::sleep_for(std::chrono::seconds(a.downFor));
    broker.Start();
    back = Clock::now();
  });
  // The spool has drained once everything it kept has been confirmed.
  std::atomic<Clock::time_point> drained{};
  Clock::time_point firstConfirmed{};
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
  // Each call's start and length: the caller's side of the hand-off.
  struct Call {
    Clock::time_point at;
    Clock::duration took;
  };
  std::vector<Call> calls;
  calls.reserve(static_cast<size_t>(total));
  const auto start = Clock::now();
  const auto gap = std::chrono::nanoseconds(1'000'000'000 / a.rate);
  for (int64_t i = 0; i < total; ++i) {
    std::string payload = "d1 " + std::to_string(i) + " " + std::to_string(nowNs());
    const auto t0 = Clock::now();
    (*spool)->PublishAsync({}, {"outage", "d1"}, payload, [](core::Error) {});
    calls.push_back({t0, Clock::now() - t0});
    std::this_thread::sleep_until(start + gap * (i + 1));
  }
  outage.join();
  watch.join();
  const Clock::time_point downAt = down.load(), backAt = back.load(), drainedAt = drained.load();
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
    if (sent >= backAt) (sent < drainedAt ? liveDrain : liveAfter).push_back(ms(arr.at - sent));
  }
  // Hand-off times by phase: from the broker's stop to its return, from then until the
  // spool drained (to the end when it never did), and the rest.
  std::vector<double> handDown, handDrain, handElse;
  const auto drainEnd = drainedAt == Clock::time_point{} ? Clock::time_point::max() : drainedAt;
  for (const Call& c : calls) {
    const double us = std::chrono::duration<double, std::micro>(c.took).count();
    if (c.at >= downAt && c.at < backAt)
      handDown.push_back(us);
    else if (c.at >= backAt && c.at < drainEnd)
      handDrain.push_back(us);
    else
      handElse.push_back(us);
  }
  const auto lost = std::count(seen.begin(), seen.end(), false);
  std::printf("rate %d/s, %d s, broker down at %d s for %d s, qos %d, disk %s", a.rate, a.seconds, a.downAt, a.downFor,
              a.qos,
              so.dir.empty() ? "none"
              : tmp          ? "a temporary directory"
                             : so.dir.c_str());
  std::printf(so.dir.empty() ? "\n" : " (sync %s)\n", syncName(so.sync));
  std::printf("sent %lld, lost %lld, duplicates %lld, out of order %lld\n", static_cast<long long>(total),
              static_cast<long long>(lost), static_cast<long long>(dups), static_cast<long long>(outOfOrder));
  std::printf("spooled %llu, replayed %llu, dropped %llu, disk errors %llu\n",
              static_cast<unsigned long long>(stats.spooled), static_cast<unsigned long long>(stats.replayed),
              static_cast<unsigned long long>(stats.dropped), static_cast<unsigned long long>(stats.diskErrors));
  std::printf("broker back -> first spooled point confirmed: %.0f ms (at the subscriber: %.0f ms)\n",
              ms(firstConfirmed - backAt), ms(firstAfter - backAt));
  std::printf("broker back -> spool drained: %.0f ms (%.1fx the live rate)\n", ms(drainedAt - backAt),
              stats.replayed / std::max(1e-9, std::chrono::duration<double>(drainedAt - backAt).count()) / a.rate);
  std::printf("live latency while draining: p50 %.1f ms, p99 %.1f ms (%zu points)\n", percentile(liveDrain, 0.5),
              percentile(liveDrain, 0.99), liveDrain.size());
  std::printf("live latency after: p50 %.1f ms, p99 %.1f ms (%zu points)\n", percentile(liveAfter, 0.5),
              percentile(liveAfter, 0.99), liveAfter.size());
  printHandOff("while the broker is down:", handDown);
  printHandOff("while the spool drains:", handDrain);
  printHandOff("otherwise:", handElse);
  q->closer();
  return 0;
}
