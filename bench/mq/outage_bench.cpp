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
//
// A long outage:
//
//   outage_bench --long [--points 3600000] [--devices 10] [--bytes 300] [--qos 1]
//                [--sync batch] [--dir PATH] [--max-bytes N] [--max-disk-bytes N] [--replay-rate N]
//
// The broker goes away, then one feeder hands the spool --points points of about --bytes
// bytes (an hour of ten devices at 100 points/s each by default), round robin over the
// devices and numbered per device, as fast as the spool takes them: like the tables, it
// waits once --window points (default 640) have not been answered yet. The points are kept on
// disk (--dir, default a temporary directory; --sync, default batch). Then the broker comes
// back and a QoS 1 subscriber with a kept session counts what arrives. Prints the feed rate
// and its hand-off times, the peak resident memory (VmHWM, and VmRSS sampled every 100 ms),
// the peak of the spool's bytes in memory and on disk, per device the points lost,
// duplicated and out of order, the replay rate and the drain time.
//
// --max-disk-bytes is the spool's disk bound (default here: room for every point).
//
// A partition leader lost on a Kafka cluster (librdkafka's mock cluster of three brokers,
// see kafka_cluster.cpp):
//
//   outage_bench --kafka-cluster [--rate 1000] [--seconds 20] [--down-at 5] [--down-for 5]
//                [--devices 10] [--elect-after 0]
//
// A RabbitMQ cluster that loses the driver's node:
//
//   outage_bench --rabbit-cluster [--rate 1000] [--seconds 20] [--down-at 5] [--down-for 5]
//                [--devices 4] [--max-bytes N] [--replay-rate N]
//
// Three RabbitMQ nodes in a cluster; the driver's adapter has all three in its list and is
// on the first, with publisher confirms, through the spool; a consumer on the third reads a
// quorum queue bound to the exchange. The first node is stopped at --down-at and started
// again --down-for later, while --rate points a second go round robin over --devices,
// numbered per device. Prints the points lost, duplicated and out of order (per device,
// summed), the time from the loss to the connection to another node and to the first
// point delivered through it, and the time from there until the spool drained.
//
// An MQTT fail-over:
//
//   outage_bench --failover [--rate 1000] [--seconds 20] [--down-at 5] [--down-for 5] [--qos 1]
//                [--recheck-ms 1000]
//
// Two brokers, a primary and its fall-back (mq.mqtt.hosts, the primary tried again every
// --recheck-ms), a subscriber with a kept session on each. The primary is stopped and
// started again as above. Prints, over both brokers: points lost, duplicates; the time from
// the primary's loss to the first point delivered on the fall-back; the time to drain what
// the spool kept meanwhile; the time from the primary's return to the first point delivered
// on it again.
#include <mosquitto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "kafka_cluster.h"
#include "logger/logger.h"
#include "mq/mq.h"
#include "mq/spool/spool.h"
#include "mqtt_subscriber.h"
#include "process.h"
#include "rabbit.h"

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
  bool qosGiven = false;
  bool kafkaCluster = false;
  int electAfterMs = 0;
  bool rabbitCluster = false;
  // The long outage.
  bool longRun = false;
  int64_t points = 3'600'000;
  int devices = 10;
  int window = 640;  // points whose outcome the feeder waits for: ten tables' windows
  int bytes = 300;
  uint64_t maxDiskBytes = 0;  // 0: room for every point
  // The fail-over.
  bool failover = false;
  int recheckMs = 1000;
};

const char* kUsage =
    "usage: outage_bench [--rate N] [--seconds N] [--down-at N] [--down-for N] [--qos 0|1]\n"
    "                    [--sync none|batch|always] [--dir PATH] [--max-bytes N] [--replay-rate N]\n"
    "       outage_bench --long [--points N] [--devices N] [--window N] [--bytes N] [--qos 0|1] [--sync "
    "none|batch|always]\n"
    "                    [--dir PATH] [--max-bytes N] [--max-disk-bytes N] [--replay-rate N]\n"
    "       outage_bench --kafka-cluster [--rate N] [--seconds N] [--down-at N] [--down-for N] [--devices N]\n"
    "                    [--elect-after MS]\n"
    "       outage_bench --rabbit-cluster [--rate N] [--seconds N] [--down-at N] [--down-for N] [--devices N]\n"
    "                    [--max-bytes N] [--replay-rate N]\n"
    "       outage_bench --failover [--rate N] [--seconds N] [--down-at N] [--down-for N] [--qos 0|1] "
    "[--recheck-ms N]\n";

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
    if (!std::strcmp(flag, "--long")) {
      a.longRun = true;
      continue;
    }
    if (!std::strcmp(flag, "--kafka-cluster")) {
      a.kafkaCluster = true;
      continue;
    }
    if (!std::strcmp(flag, "--rabbit-cluster")) {
      a.rabbitCluster = true;
      continue;
    }
    if (!std::strcmp(flag, "--failover")) {
      a.failover = true;
      continue;
    }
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
      a.qosGiven = true;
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
    } else if (!std::strcmp(flag, "--points")) {
      a.points = std::atoll(v);
    } else if (!std::strcmp(flag, "--devices")) {
      a.devices = std::atoi(v);
    } else if (!std::strcmp(flag, "--window")) {
      a.window = std::max(1, std::atoi(v));
    } else if (!std::strcmp(flag, "--elect-after")) {
      a.electAfterMs = std::max(0, std::atoi(v));
    } else if (!std::strcmp(flag, "--bytes")) {
      a.bytes = std::atoi(v);
    } else if (!std::strcmp(flag, "--recheck-ms")) {
      a.recheckMs = std::atoi(v);
    } else if (!std::strcmp(flag, "--max-disk-bytes")) {
      a.maxDiskBytes = std::strtoull(v, nullptr, 10);
    } else {
      return std::fprintf(stderr, "unknown flag %s\n%s", flag, kUsage), std::nullopt;
    }
  }
  if (a.rate <= 0 || a.seconds <= 0 || a.points <= 0 || a.devices <= 0 || a.bytes < 0)
    return std::fprintf(stderr, "%s", kUsage), std::nullopt;
  if ((a.longRun || a.failover) && !a.qosGiven) a.qos = 1;
  return a;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy because it sorts, which leaves the caller's list in arrival order. The index is p
// times the size, rounded down: 5 values at p 0.5 give 2.5, so index 2, the third smallest. The
// clamp keeps p = 1 inside the list, and an empty list gives 0.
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

// --- the long outage -----------------------------------------------------------------

double mib(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The process's resident memory now and at its peak, in bytes.
struct Memory {
  uint64_t rss = 0, hwm = 0;
};
Memory readMemory() {
  Memory m;
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return m;
  char line[256];
  unsigned long long kb = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmRSS: %llu kB", &kb) == 1) m.rss = kb << 10;
    if (std::sscanf(line, "VmHWM: %llu kB", &kb) == 1) m.hwm = kb << 10;
  }
  std::fclose(f);
  return m;
}

// Durations in nanoseconds, in buckets of 1/16 of a power of two: percentiles within 6%,
// in constant memory however many calls there are. The maximum is exact.
class Histogram {
 public:
  void Add(uint64_t ns) {
    ++counts_[index(ns)];
    ++n_;
    max_ = std::max(max_, ns);
  }
  double Percentile(double p) const {
    if (n_ == 0) return 0;
    const auto rank = static_cast<uint64_t>(p * static_cast<double>(n_));
    uint64_t seen = 0;
    for (size_t i = 0; i < counts_.size(); ++i)
      if ((seen += counts_[i]) > rank) return std::min(middle(i), static_cast<double>(max_));
    return static_cast<double>(max_);
  }
  uint64_t Max() const { return max_; }

 private:
  static size_t index(uint64_t v) {
    if (v < 16) return v;
    const int e = static_cast<int>(std::bit_width(v)) - 1;  // 4 and up
    return static_cast<size_t>(e - 3) * 16 + ((v >> (e - 4)) & 15);
  }
  static double middle(size_t i) {
    if (i < 16) return static_cast<double>(i);
    const int e = static_cast<int>(i / 16) + 3;
    const double width = std::ldexp(1.0, e - 4);
    return (16 + static_cast<double>(i % 16)) * width + (width - 1) / 2;
  }
  std::array<uint64_t, 61 * 16> counts_{};
  uint64_t n_ = 0, max_ = 0;
};

// A QoS 1 subscriber with a kept session that only counts, per device, the numbers that
// came, those that came again and those that came behind a higher one: its memory stays
// small beside the spool's. Its own loop dials a returning broker every 50 ms, so the
// broker keeps little of the replay queued for it.
class Tally {
 public:
  struct Device {
    std::vector<uint8_t> seen;
    int64_t received = 0, duplicates = 0, outOfOrder = 0, highest = -1;
  };
  struct Result {
    std::vector<Device> devices;
    int64_t unique = 0, foreign = 0;
    Clock::time_point first{}, last{};  // of the distinct arrivals
  };

  Tally(int port, int devices, int64_t perDevice) {
    r_.devices.resize(static_cast<size_t>(devices));
    for (auto& d : r_.devices) d.seen.assign(static_cast<size_t>(perDevice), 0);
    mosquitto_lib_init();
    m_ = mosquitto_new("outage-bench-long", false, this);
    mosquitto_connect_callback_set(m_, [](mosquitto* m, void*, int rc) {
      if (rc == 0) mosquitto_subscribe(m, nullptr, "outage/#", 1);
    });
    mosquitto_subscribe_callback_set(
        m_, [](mosquitto*, void* self, int, int, const int*) { static_cast<Tally*>(self)->subscribed_ = true; });
    mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
      static_cast<Tally*>(self)->got(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
    });
    mosquitto_connect(m_, "127.0.0.1", port, 10);
    loop_ = std::thread([this] {
      while (!stop_) {
        if (mosquitto_loop(m_, 10, 1) != MOSQ_ERR_SUCCESS && !stop_) {
          std::this_thread::sleep_for(50ms);
          mosquitto_reconnect(m_);
        }
      }
    });
  }
  ~Tally() {
    stop_ = true;
    loop_.join();
    mosquitto_disconnect(m_);
    mosquitto_destroy(m_);
  }
  Tally(const Tally&) = delete;
  Tally& operator=(const Tally&) = delete;

  bool WaitSubscribed() {
    for (int i = 0; i < 500 && !subscribed_; ++i) std::this_thread::sleep_for(10ms);
    return subscribed_;
  }
  // Waits until at least n distinct points came, or none came for the idle time.
  void WaitFor(int64_t n, std::chrono::seconds idle) {
    std::unique_lock lk(mu_);
    for (int64_t before = -1; r_.unique < n && r_.unique != before;) {
      before = r_.unique;
      cv_.wait_for(lk, idle, [&] { return r_.unique >= n; });
    }
  }
  Result Take() {
    std::lock_guard lk(mu_);
    return r_;
  }

 private:
  // "d<device> <number> ..."
  void got(const char* p, size_t n) {
    const char* end = p + n;
    int device = -1;
    int64_t seq = -1;
    bool ok = n > 1 && *p == 'd';
    if (ok) {
      const auto d = std::from_chars(p + 1, end, device);
      ok =
          d.ec == std::errc{} && d.ptr < end && *d.ptr == ' ' && std::from_chars(d.ptr + 1, end, seq).ec == std::errc{};
    }
    const auto now = Clock::now();
    {
      std::lock_guard lk(mu_);
      if (!ok || device < 0 || static_cast<size_t>(device) >= r_.devices.size() || seq < 0 ||
          static_cast<size_t>(seq) >= r_.devices[static_cast<size_t>(device)].seen.size()) {
        ++r_.foreign;
        return;
      }
      Device& d = r_.devices[static_cast<size_t>(device)];
      ++d.received;
      if (d.seen[static_cast<size_t>(seq)]) {
        ++d.duplicates;
        return;
      }
      d.seen[static_cast<size_t>(seq)] = 1;
      if (seq < d.highest) ++d.outOfOrder;
      d.highest = std::max(d.highest, seq);
      if (r_.unique++ == 0) r_.first = now;
      r_.last = now;
    }
    cv_.notify_all();
  }

  mosquitto* m_;
  std::thread loop_;
  std::atomic<bool> stop_{false}, subscribed_{false};
  std::mutex mu_;  // guards r_
  std::condition_variable cv_;
  Result r_;
};

int runLong(const Args& a) {
  const auto perDevice = (a.points + a.devices - 1) / a.devices;
  testsupport::Mosquitto broker(true);
  if (!broker.Start()) return std::fprintf(stderr, "broker did not start\n"), 1;
  Tally sub(broker.port(), a.devices, perDevice);
  if (!sub.WaitSubscribed()) return std::fprintf(stderr, "subscriber did not subscribe\n"), 1;
  mq::MQTTConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = broker.port();
  cfg.QoS = a.qos;
  auto q = mq::NewMQTTClient(cfg);
  if (!q) return std::fprintf(stderr, "%s\n", q.Err().Message().c_str()), 1;
  // Connected once the broker took a point straight from the adapter (on a topic nobody reads).
  if (!testsupport::WaitUntil([&] { return !q->mq->Publish(core::Background(), {"outage-probe"}, "probe"); }, 10s))
    return std::fprintf(stderr, "the adapter did not connect\n"), 1;

  std::atomic<uint64_t> refused{0};  // outlives the spool, whose callbacks count here
  std::unique_ptr<testsupport::TempDir> tmp;
  mq::SpoolOptions so;
  so.sync = a.sync.value_or(mq::spool::SyncPolicy::Batch);
  if (!a.dir.empty()) {
    so.dir = a.dir;
  } else {
    tmp = std::make_unique<testsupport::TempDir>();
    so.dir = tmp->path() + "/spool";
  }
  if (a.maxBytes) so.maxBytes = a.maxBytes;
  if (a.replayRate > 0) so.replayRate = a.replayRate;
  // Room for every record (its header, the topic and the payload) and a few segments.
  const uint64_t perRecord = static_cast<uint64_t>(a.bytes) + 48;
  const uint64_t maxDisk =
      a.maxDiskBytes
          ? a.maxDiskBytes
          : std::max<uint64_t>(1ull << 30, static_cast<uint64_t>(a.points) * perRecord / 4 * 5 + 4 * so.segmentBytes);
  so.maxDiskBytes = maxDisk;
  auto spool = mq::Spool::New(q->mq, so);
  if (!spool) return std::fprintf(stderr, "%s\n", spool.Err().Message().c_str()), 1;
  const mq::SpoolStats initial = (*spool)->Stats();
  if (initial.spooled)
    std::fprintf(stderr, "note: %s held %llu points from an earlier run\n", so.dir.c_str(),
                 static_cast<unsigned long long>(initial.spooled));
  auto diskNow = [](const mq::SpoolStats& s) { return s.diskBytes; };

  // Memory and the spool, sampled every 100 ms; VmRSS apart while feeding and replaying.
  enum Phase { kFeed, kReplay };
  std::atomic<int> phase{kFeed};
  struct Peaks {
    uint64_t rss[2] = {0, 0}, memBytes = 0, disk = 0;
  };
  Peaks peaks;
  std::mutex peaksMu;
  std::atomic<bool> sampling{true};
  auto sample = [&] {
    const Memory m = readMemory();
    const mq::SpoolStats s = (*spool)->Stats();
    const uint64_t disk = diskNow(s);
    std::lock_guard lk(peaksMu);
    peaks.rss[phase] = std::max(peaks.rss[phase], m.rss);
    peaks.memBytes = std::max(peaks.memBytes, s.bytes);
    peaks.disk = std::max(peaks.disk, disk);
  };
  const Memory before = readMemory();
  std::thread sampler([&] {
    while (sampling) {
      sample();
      std::this_thread::sleep_for(100ms);
    }
  });

  broker.Stop();
  const auto feedStart = Clock::now();
  Histogram handOff;
  std::string payload;
  payload.reserve(static_cast<size_t>(a.bytes) + 64);
  std::vector<std::string> names;
  for (int d = 0; d < a.devices; ++d) names.push_back("d" + std::to_string(d));
  // As the tables do: at most --window points whose outcome is not known yet.
  std::counting_semaphore<> slots(a.window);
  auto done = [&refused, &slots](core::Error err) {
    if (err && !mq::IsSpooled(err)) ++refused;
    slots.release();
  };
  for (int64_t i = 0; i < a.points; ++i) {
    const auto device = static_cast<size_t>(i % a.devices);
    char head[64];
    const int n = std::snprintf(head, sizeof head, "%s %lld %lld ", names[device].c_str(),
                                static_cast<long long>(i / a.devices), static_cast<long long>(nowNs()));
    payload.assign(head, static_cast<size_t>(n));
    if (payload.size() < static_cast<size_t>(a.bytes))
      payload.append(static_cast<size_t>(a.bytes) - payload.size(), 'x');
    slots.acquire();
    const auto t0 = Clock::now();
    (*spool)->PublishAsync({}, {"outage", names[device]}, payload, done);
    handOff.Add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()));
  }
  const auto feedEnd = Clock::now();
  sample();
  const Memory atFeedEnd = readMemory();
  const mq::SpoolStats fed = (*spool)->Stats();
  const uint64_t diskAtFeedEnd = diskNow(fed);

  phase = kReplay;
  if (!broker.Start()) return std::fprintf(stderr, "broker did not start again\n"), 1;
  const auto backAt = Clock::now();
  Clock::time_point firstReplayed{}, drainedAt{};
  const auto bound =
      120s + std::chrono::seconds(static_cast<int64_t>(3 * static_cast<double>(a.points) / so.replayRate));
  mq::SpoolStats s;
  for (const auto until = backAt + bound; Clock::now() < until;) {
    s = (*spool)->Stats();
    if (firstReplayed == Clock::time_point{} && s.replayed > fed.replayed) firstReplayed = Clock::now();
    if (s.spooled > 0 && s.replayed + s.dropped >= s.spooled) {
      drainedAt = Clock::now();
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  sub.WaitFor(static_cast<int64_t>(s.replayed), 10s);
  sampling = false;
  sampler.join();
  sample();
  const mq::SpoolStats after = (*spool)->Stats();
  const uint64_t diskAfter = diskNow(after);
  const Memory atEnd = readMemory();
  const Tally::Result got = sub.Take();

  std::printf("long outage: %lld points of %d bytes from %d devices fed while the broker was away, qos %d, sync %s\n",
              static_cast<long long>(a.points), a.bytes, a.devices, a.qos, syncName(so.sync));
  std::printf("spool: maxBytes %.0f MiB, replayRate %.0f/s, ", mib(so.maxBytes), so.replayRate);
  std::printf("maxDiskBytes %.0f MiB\n", mib(maxDisk));
  const double feedS = seconds(feedEnd - feedStart);
  std::printf("fed in %.1f s (%.0f points/s); hand-off p50 %.1f us, p99 %.1f us, max %.1f us; refused %llu\n", feedS,
              static_cast<double>(a.points) / std::max(1e-9, feedS), handOff.Percentile(0.5) / 1e3,
              handOff.Percentile(0.99) / 1e3, static_cast<double>(handOff.Max()) / 1e3,
              static_cast<unsigned long long>(refused.load()));
  std::printf("at the end of the feed: %llu points in the spool, %.1f MiB in memory, %.1f MiB on disk\n",
              static_cast<unsigned long long>(fed.points), mib(fed.bytes), mib(diskAtFeedEnd));
  std::printf("spooled %llu, replayed %llu, dropped %llu, disk errors %llu\n",
              static_cast<unsigned long long>(after.spooled), static_cast<unsigned long long>(after.replayed),
              static_cast<unsigned long long>(after.dropped), static_cast<unsigned long long>(after.diskErrors));
  std::printf(
      "memory: VmHWM %.0f MiB; VmRSS before the feed %.0f MiB, peak while feeding %.0f MiB, at its end %.0f "
      "MiB, peak while replaying %.0f MiB, at the end %.0f MiB\n",
      mib(atEnd.hwm), mib(before.rss), mib(peaks.rss[kFeed]), mib(atFeedEnd.rss), mib(peaks.rss[kReplay]),
      mib(atEnd.rss));
  std::printf("spool bytes in memory: peak %.1f MiB\n", mib(peaks.memBytes));
  std::printf("disk: peak %.1f MiB, after the drain %.1f MiB\n", mib(peaks.disk), mib(diskAfter));
  if (drainedAt == Clock::time_point{})
    std::printf("the spool did not drain within %.0f s of the broker's return\n", seconds(bound));
  const auto replayEnd = drainedAt == Clock::time_point{} ? Clock::now() : drainedAt;
  const auto replayStart = firstReplayed == Clock::time_point{} ? backAt : firstReplayed;
  std::printf("broker back -> first replayed point confirmed %.0f ms, first at the subscriber %.0f ms\n",
              firstReplayed == Clock::time_point{} ? -1.0 : ms(firstReplayed - backAt),
              got.unique ? ms(got.first - backAt) : -1.0);
  std::printf("broker back -> spool drained %.1f s, last point at the subscriber %.1f s\n", seconds(replayEnd - backAt),
              got.unique ? seconds(got.last - backAt) : -1.0);
  std::printf("replay: %.0f points/s confirmed (first confirmation to drained), %.0f points/s at the subscriber\n",
              static_cast<double>(after.replayed - fed.replayed) / std::max(1e-9, seconds(replayEnd - replayStart)),
              static_cast<double>(got.unique) / std::max(1e-9, seconds(got.last - got.first)));
  std::printf("%-8s %10s %10s %10s %10s %12s\n", "device", "sent", "received", "lost", "duplicates", "out of order");
  int64_t sent = 0, received = 0, lost = 0, dups = 0, late = 0;
  for (size_t d = 0; d < got.devices.size(); ++d) {
    const Tally::Device& dev = got.devices[d];
    const int64_t n = a.points / a.devices + (static_cast<int64_t>(d) < a.points % a.devices ? 1 : 0);
    const int64_t l = n - std::count(dev.seen.begin(), dev.seen.begin() + n, 1);
    std::printf("%-8s %10lld %10lld %10lld %10lld %12lld\n", names[d].c_str(), static_cast<long long>(n),
                static_cast<long long>(dev.received), static_cast<long long>(l), static_cast<long long>(dev.duplicates),
                static_cast<long long>(dev.outOfOrder));
    sent += n, received += dev.received, lost += l, dups += dev.duplicates, late += dev.outOfOrder;
  }
  std::printf("%-8s %10lld %10lld %10lld %10lld %12lld\n", "all", static_cast<long long>(sent),
              static_cast<long long>(received), static_cast<long long>(lost), static_cast<long long>(dups),
              static_cast<long long>(late));
  if (got.foreign) std::printf("%lld arrivals not from the feed\n", static_cast<long long>(got.foreign));
  q->closer();
  return 0;
}

// --- a RabbitMQ cluster that loses the driver's node ---------------------------------

// Records Lost and Connect with their times.
struct Events : mq::Callback {
  std::atomic<Clock::time_point> lost{}, connected{};
  core::Error Connect(mq::MQ&) override {
    if (lost.load() != Clock::time_point{} && connected.load() == Clock::time_point{}) connected = Clock::now();
    return {};
  }
  core::Error Lost(mq::MQ&) override {
    if (lost.load() == Clock::time_point{}) lost = Clock::now();
    return {};
  }
};

// The numbers 0..n-1 of one stream of points as they arrived: repeats, numbers that came
// after a higher one, and numbers that never came.
struct SeqTally {
  explicit SeqTally(int64_t n) : seen(static_cast<size_t>(std::max<int64_t>(n, 1)), false), n(n) {}
  // True the first time seq arrives; repeats and numbers out of range are not.
  bool Add(int64_t seq) {
    if (seq < 0 || seq >= n) return false;
    if (seen[static_cast<size_t>(seq)]) {
      ++dups;
      return false;
    }
    seen[static_cast<size_t>(seq)] = true;
    if (seq < highest) ++outOfOrder;
    highest = std::max(highest, seq);
    return true;
  }
  int64_t Lost() const { return std::count(seen.begin(), seen.begin() + n, false); }

  std::vector<bool> seen;
  int64_t n, dups = 0, outOfOrder = 0, highest = -1;
};

// Takes a broker away at --down-at and brings it back --down-for later, noting when.
std::thread scheduleOutage(const Args& a, std::function<void()> stop, std::function<void()> start,
                           std::atomic<Clock::time_point>& down, std::atomic<Clock::time_point>* back = nullptr) {
  return std::thread([&a, &down, back, stop = std::move(stop), start = std::move(start)] {
    std::this_thread::sleep_for(std::chrono::seconds(a.downAt));
    down = Clock::now();
    stop();
    std::this_thread::sleep_for(std::chrono::seconds(a.downFor));
    start();
    if (back) *back = Clock::now();
  });
}

int runRabbitCluster(const Args& a) {
  testsupport::RabbitCluster cluster(3);
  if (!cluster.Start()) return std::fprintf(stderr, "%s\n", cluster.why().c_str()), 1;
  auto configFor = [&](std::initializer_list<size_t> nodes) {
    mq::RabbitMQConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = cluster[*nodes.begin()].port();
    for (size_t n : nodes) cfg.Hosts.push_back("127.0.0.1:" + std::to_string(cluster[n].port()));
    cfg.Username = testsupport::RabbitServer::kUser;
    cfg.Password = testsupport::RabbitServer::kPassword;
    cfg.Exchange = "wsd.outage";
    return cfg;
  };
  auto consumerCfg = configFor({2});
  consumerCfg.Queue = "q.outage";
  consumerCfg.QuorumQueue = true;
  auto consumer = mq::NewRabbitClient(consumerCfg);
  if (!consumer) return std::fprintf(stderr, "%s\n", consumer.Err().Message().c_str()), 1;
  struct Arrival {
    int64_t seq;
    Clock::time_point at;
  };
  std::mutex mu;
  std::vector<std::vector<Arrival>> got(a.devices);
  core::Error subscribed =
      consumer->mq->Consume(core::Background(), {"outage", "#"}, -1,
                            [&](const std::string&, const std::vector<std::string>& parts, std::string_view body) {
                              const auto at = Clock::now();
                              int64_t device = -1, seq = -1;
                              if (parts.size() < 2 || parts[1].size() < 2) return;
                              std::from_chars(parts[1].data() + 1, parts[1].data() + parts[1].size(), device);
                              std::from_chars(body.data(), body.data() + body.size(), seq);
                              std::lock_guard lk(mu);
                              if (device >= 0 && device < a.devices) got[device].push_back({seq, at});
                            });
  if (subscribed) return std::fprintf(stderr, "%s\n", subscribed.Message().c_str()), 1;

  auto q = mq::NewRabbitClient(configFor({0, 1, 2}));
  if (!q) return std::fprintf(stderr, "%s\n", q.Err().Message().c_str()), 1;
  auto events = std::make_shared<Events>();
  q->mq->Callback(events);
  mq::SpoolOptions so;
  if (a.maxBytes) so.maxBytes = a.maxBytes;
  if (a.replayRate > 0) so.replayRate = a.replayRate;
  auto spool = mq::Spool::New(q->mq, so);
  if (!spool) return std::fprintf(stderr, "%s\n", spool.Err().Message().c_str()), 1;

  const int64_t total = static_cast<int64_t>(a.rate) * a.seconds;
  std::atomic<Clock::time_point> down{};
  std::thread outage = scheduleOutage(
      a, [&] { cluster[0].Stop(); },
      [&] {
        if (!cluster[0].Start())
          std::fprintf(stderr, "the stopped node did not start again: %s\n", cluster[0].why().c_str());
      },
      down);
  std::atomic<Clock::time_point> drained{};
  std::thread watch([&] {
    for (auto end = Clock::now() + std::chrono::seconds(a.seconds + 60); Clock::now() < end;) {
      std::this_thread::sleep_for(2ms);
      const mq::SpoolStats s = (*spool)->Stats();
      if (events->connected.load() != Clock::time_point{} && s.spooled > 0 && s.replayed + s.dropped >= s.spooled) {
        drained = Clock::now();
        return;
      }
    }
  });
  const auto start = Clock::now();
  const auto gap = std::chrono::nanoseconds(1'000'000'000 / a.rate);
  for (int64_t i = 0; i < total; ++i) {
    const std::string device = "d" + std::to_string(i % a.devices);
    (*spool)->PublishAsync({}, {"outage", device}, std::to_string(i / a.devices), [](core::Error) {});
    std::this_thread::sleep_until(start + gap * (i + 1));
  }
  outage.join();
  watch.join();
  (*spool)->Drain(30s);
  auto complete = [&] {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (const auto& g : got) n += g.size();
    return n >= static_cast<size_t>(total);
  };
  for (auto end = Clock::now() + 30s; !complete() && Clock::now() < end;) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(500ms);  // repeats still on their way

  const Clock::time_point lostAt = events->lost, connectedAt = events->connected, drainedAt = drained;
  int64_t lost = 0, dups = 0, outOfOrder = 0;
  Clock::time_point firstElsewhere = Clock::time_point::max();
  {
    std::lock_guard lk(mu);
    for (int d = 0; d < a.devices; ++d) {
      SeqTally tally((total - d + a.devices - 1) / a.devices);  // the points of device d
      for (const Arrival& arr : got[d]) {
        if (connectedAt != Clock::time_point{} && arr.at >= connectedAt)
          firstElsewhere = std::min(firstElsewhere, arr.at);
        tally.Add(arr.seq);
      }
      lost += tally.Lost();
      dups += tally.dups;
      outOfOrder += tally.outOfOrder;
    }
  }
  const mq::SpoolStats stats = (*spool)->Stats();
  std::printf("rabbitmq cluster of 3, rate %d/s over %d devices, %d s, the driver's node down at %d s for %d s\n",
              a.rate, a.devices, a.seconds, a.downAt, a.downFor);
  std::printf("sent %lld, lost %lld, duplicates %lld, out of order %lld\n", static_cast<long long>(total),
              static_cast<long long>(lost), static_cast<long long>(dups), static_cast<long long>(outOfOrder));
  std::printf("spooled %llu, replayed %llu, dropped %llu\n", static_cast<unsigned long long>(stats.spooled),
              static_cast<unsigned long long>(stats.replayed), static_cast<unsigned long long>(stats.dropped));
  if (lostAt == Clock::time_point{} || connectedAt == Clock::time_point{}) {
    std::printf("the driver did not fail over\n");
  } else {
    std::printf("node stopped -> driver's loss: %.0f ms\n", ms(lostAt - down.load()));
    std::printf("loss -> connected to another node: %.1f ms\n", ms(connectedAt - lostAt));
    std::printf("loss -> first point delivered through it: %.1f ms\n",
                firstElsewhere == Clock::time_point::max() ? -1.0 : ms(firstElsewhere - lostAt));
    std::printf("connected -> spool drained: %.1f ms\n",
                drainedAt == Clock::time_point{} ? -1.0 : ms(drainedAt - connectedAt));
  }
  spool->reset();
  q->closer();
  consumer->closer();
  return 0;
}

}  // namespace

// --- the fail-over ---------------------------------------------------------------------

int runFailover(const Args& a) {
  testsupport::Mosquitto primary(true), fallback(true);
  if (!primary.Start() || !fallback.Start()) return std::fprintf(stderr, "a broker did not start\n"), 1;
  testsupport::MqttSubscriber onPrimary(primary.port(), "outage/#", "outage-bench-primary");
  testsupport::MqttSubscriber onFallback(fallback.port(), "outage/#", "outage-bench-fallback");
  if (!onPrimary.WaitSubscribed() || !onFallback.WaitSubscribed())
    return std::fprintf(stderr, "a subscriber did not subscribe\n"), 1;
  mq::MQTTConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = primary.port();
  cfg.Hosts = {"127.0.0.1:" + std::to_string(primary.port()), "127.0.0.1:" + std::to_string(fallback.port())};
  cfg.PrimaryRecheck = std::chrono::milliseconds(a.recheckMs);
  cfg.QoS = a.qos;
  auto q = mq::NewMQTTClient(cfg);
  if (!q) return std::fprintf(stderr, "%s\n", q.Err().Message().c_str()), 1;
  auto spool = mq::Spool::New(q->mq, mq::SpoolOptions{});
  if (!spool) return std::fprintf(stderr, "%s\n", spool.Err().Message().c_str()), 1;

  const int64_t total = static_cast<int64_t>(a.rate) * a.seconds;
  std::atomic<Clock::time_point> down{}, back{};
  std::thread outage = scheduleOutage(
      a, [&] { primary.Stop(); }, [&] { primary.Start(); }, down, &back);
  // What the spool kept at the loss has drained once all of it was confirmed.
  std::atomic<Clock::time_point> drained{};
  std::thread watch([&] {
    for (auto end = Clock::now() + std::chrono::seconds(a.seconds + 60); Clock::now() < end;) {
      std::this_thread::sleep_for(1ms);
      const mq::SpoolStats s = (*spool)->Stats();
      if (s.spooled > 0 && s.replayed + s.dropped >= s.spooled) {
        drained = Clock::now();
        return;
      }
    }
  });
  const auto start = Clock::now();
  const auto gap = std::chrono::nanoseconds(1'000'000'000 / a.rate);
  for (int64_t i = 0; i < total; ++i) {
    (*spool)->PublishAsync({}, {"outage", "d1"}, "d1 " + std::to_string(i) + " " + std::to_string(nowNs()),
                           [](core::Error) {});
    std::this_thread::sleep_until(start + gap * (i + 1));
  }
  outage.join();
  watch.join();
  (*spool)->Drain(30s);
  onPrimary.WaitForLast({{"d1", total - 1}}, 30s);
  std::this_thread::sleep_for(200ms);  // repeats of the last window come in
  const mq::SpoolStats stats = (*spool)->Stats();
  const Clock::time_point downAt = down.load(), backAt = back.load();

  std::vector<int> seen(total, 0);
  auto firstAt = [](testsupport::MqttSubscriber& sub, Clock::time_point after) {
    Clock::time_point first{};
    for (const auto& [device, arrivals] : sub.Arrivals())
      for (const auto& arr : arrivals)
        if (arr.at >= after && (first == Clock::time_point{} || arr.at < first)) first = arr.at;
    return first;
  };
  for (auto* sub : {&onPrimary, &onFallback})
    for (const auto& [device, seqs] : sub->Seqs())
      for (int64_t n : seqs)
        if (n >= 0 && n < total) ++seen[n];
  int64_t lost = 0, dups = 0;
  for (int n : seen) n == 0 ? ++lost : dups += n - 1;
  std::printf("fail-over: rate %d/s, %d s, primary down at %d s for %d s, recheck %d ms, qos %d\n", a.rate, a.seconds,
              a.downAt, a.downFor, a.recheckMs, a.qos);
  std::printf("sent %lld, lost %lld, duplicates %lld\n", static_cast<long long>(total), static_cast<long long>(lost),
              static_cast<long long>(dups));
  std::printf("spooled %llu, replayed %llu, dropped %llu\n", static_cast<unsigned long long>(stats.spooled),
              static_cast<unsigned long long>(stats.replayed), static_cast<unsigned long long>(stats.dropped));
  std::printf("primary lost -> first point delivered on the fall-back: %.0f ms\n",
              ms(firstAt(onFallback, downAt) - downAt));
  std::printf("primary lost -> spool drained on the fall-back: %.0f ms\n", ms(drained.load() - downAt));
  std::printf("primary back -> first point delivered on it: %.0f ms\n", ms(firstAt(onPrimary, backAt) - backAt));
  q->closer();
  return 0;
}

int main(int argc, char** argv) {
  const std::optional<Args> parsed = parse(argc, argv);
  if (!parsed) return 2;
  const Args& a = *parsed;
  logger::Config lc;
  lc.Output = "file";
  lc.OutputFile = "/dev/null";
  logger::InitLogger(lc);
  if (a.longRun) return runLong(a);
  if (a.kafkaCluster)
    return outage::RunKafkaCluster({a.rate, a.seconds, a.downAt, a.downFor, a.devices, a.electAfterMs});
  if (a.rabbitCluster) return runRabbitCluster(a);
  if (a.failover) return runFailover(a);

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
  std::thread outage = scheduleOutage(
      a, [&] { broker.Stop(); }, [&] { broker.Start(); }, down, &back);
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

  SeqTally tally(total);
  Clock::time_point firstAfter{};
  std::vector<double> liveDrain, liveAfter;
  const auto arrivals = sub.Arrivals();
  const auto d1 = arrivals.find("d1");
  for (const auto& arr : d1 == arrivals.end() ? std::vector<testsupport::MqttSubscriber::Arrival>{} : d1->second) {
    if (!tally.Add(arr.seq)) continue;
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
  const int64_t lost = tally.Lost(), dups = tally.dups, outOfOrder = tally.outOfOrder;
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
