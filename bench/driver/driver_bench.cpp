// End-to-end load harness for the WebSocket driver: one table's data path from a device
// server through the parse handler, tag conversion and publication, and the memory and
// start-up cost of many tables.
//
//   a  messages/s and process CPU per message through a local mosquitto, as a share of the
//      broker's own ceiling (the same publishes framed beforehand and written 64 KiB at a
//      time), next to a plain publisher through the queue (a window of 64)
//   b  the same with a queue that completes every publish at once: the driver's ceiling
//   c  one table at a paced rate (messages one at a time) through the memory spool: latency
//      from the server's send to the publish completion, messages lost, and the CPU and
//      wake-ups per message of each driver thread
//   m  N tables at 1 msg/s each, measured as (c)
//   i  N connected tables sent nothing: the driver's CPU and wake-ups per second
//   d  resident memory: idle, one connected table, each further table; the time from
//      launching N tables to all N connected
//   e  N tables at 1 msg/s each, alone and beside a sleeping and a looping table
//   s  one start request of N tables through the driver, --live of them on a device server
//      and the rest dialling a port where nothing listens, each live table sent a message a
//      second: the reply's time, every live table delivering, the peak; then a one-table
//      start request and the memory for 30 s after it
//   r  (a) through a local RabbitMQ node, with publisher confirms (not run by default)
//   k  (a) through librdkafka's mock cluster, in this process (not run by default)
//   K  (k) on a mock cluster of three brokers, the topic replicated on all three
//
// The device server runs in this process (its I/O thread's CPU is reported apart);
// mosquitto is a child process (its CPU is reported apart too).
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_queues.h"
#include "bench_table.h"
#include "thread_cpu.h"
#include "core/json.h"
#include "driver/client/client_options.h"
#include "driver/client/publish_window.h"
#include "driver/client/ws_client.h"
#include "driver/driver/tcp_client_driver.h"
#include "driver/model/model.h"
#include "logger/logger.h"
#include "mq/mq.h"
#include "mq/mqtt/mqtt.h"
#include "mq/spool/spool.h"
#include "process.h"
#include "publish/writer.h"
#include "recording_mq.h"
#include "script/script.h"
#include "stub_app.h"
#include "ws_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using benchtable::message;
using benchtable::table;
using driver::WsClient;
using driver::model::Model;

constexpr auto kWait = 120s;  // bound of every wait in the harness

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "driver_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int64_t unixMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- process measurements ----

// User plus system CPU of the whole process, in seconds.
double processCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

double clockCpu(clockid_t id) {
  timespec ts{};
  if (clock_gettime(id, &ts) != 0) return 0;
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// CPU of another process (utime + stime from /proc/PID/stat), in seconds; 0 when unknown.
double childCpu(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string f;
  unsigned long utime = 0, stime = 0;
  for (int field = 3; field <= 15 && rest >> f; ++field) {
    if (field == 14) utime = std::stoul(f);
    if (field == 15) stime = std::stoul(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The child process of ours with this command name (testsupport::Mosquitto keeps its pid).
pid_t findChild(const std::string& comm) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto open = s.find('('), close = s.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(s.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid() && s.substr(open + 1, close - open - 1) == comm) return std::stoi(name);
  }
  return -1;
}

struct Memory {
  double rss = 0;   // VmRSS, MiB
  double anon = 0;  // RssAnon (private), MiB
  double peak = 0;  // VmHWM, MiB
  int threads = 0;
};

Memory readMemory() {
  Memory m;
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:" || key == "RssAnon:" || key == "VmHWM:") {
      double kib = 0;
      in >> kib;
      (key == "VmRSS:" ? m.rss : key == "VmHWM:" ? m.peak : m.anon) = kib / 1024;
    } else if (key == "Threads:") {
      in >> m.threads;
    }
    in.ignore(1 << 20, '\n');
  }
  return m;
}

// tcmalloc's figures, when the bench runs on it (it links it); weak, so that a build on the
// C library's allocator links too.
extern "C" int MallocExtension_GetNumericProperty(const char* name, size_t* value) __attribute__((weak));

double allocatorMiB(const char* property) {
  size_t v = 0;
  if (!MallocExtension_GetNumericProperty || !MallocExtension_GetNumericProperty(property, &v)) return -1;
  return static_cast<double>(v) / (1 << 20);
}

// Where resident memory goes: the script heaps (as of each thread's last collection), what
// is allocated, and what the allocator keeps free in its caches.
void printWhere() {
  const double cached = allocatorMiB("tcmalloc.thread_cache_free_bytes") +
                        allocatorMiB("tcmalloc.central_cache_free_bytes") +
                        allocatorMiB("tcmalloc.transfer_cache_free_bytes");
  std::printf("  where: script heaps %.1f MiB, allocated %.1f MiB, allocator caches %.1f MiB\n",
              static_cast<double>(script::Heaps().heapBytes) / (1 << 20),
              allocatorMiB("generic.current_allocated_bytes"), cached);
}

void raiseOpenFiles() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// ---- the table ----

// ---- queues and the App ----

using testsupport::DiscardMQ;

// The host's side for the bench: points go through a PointWriter onto the queue; each
// completion is counted and, when asked, its latency from the time the message carried
// (unix microseconds) recorded. Everything else does nothing.
// Thread-safety: completions arrive on queue threads; counters are atomics, the latency
// list and the wait are guarded by mu_.
class BenchApp : public testsupport::StubApp {
 public:
  explicit BenchApp(std::shared_ptr<mq::MQ> q) : writer_(std::move(q), nullptr, publish::Options{"p1"}) {}

  void WritePointsAsync(const core::Context& ctx, const entity::Point& point,
                        std::function<void(core::Error)> done) override {
    if (countTables_) {
      std::lock_guard l(mu_);
      if (tables_.insert(point.Table).second) cv_.notify_all();
    }
    int64_t sent = point.UnixTime;
    writer_.WritePointsAsync(ctx, point, [this, sent, done = std::move(done)](core::Error err) {
      completed(static_cast<bool>(err), sent);
      done(std::move(err));
    });
  }
  core::Error WritePoints(const core::Context& ctx, const entity::Point& point) override {
    return writer_.WritePoints(ctx, point);
  }

  void RecordLatency(bool on) { recordLatency_ = on; }
  // Counts the tables that handed over a point; set before any table starts.
  void CountTables(bool on) { countTables_ = on; }
  bool WaitTables(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return tables_.size() >= n; });
  }
  uint64_t Published() const { return published_.load(); }
  uint64_t Failed() const { return failed_.load(); }
  // Waits until n publishes completed in all (published or failed).
  bool WaitCompleted(uint64_t n, std::chrono::milliseconds timeout) {
    std::unique_lock l(mu_);
    target_ = n;
    return cv_.wait_for(l, timeout, [&] { return published_.load() + failed_.load() >= n; });
  }
  std::vector<int64_t> TakeLatencies() {
    std::lock_guard l(mu_);
    return std::move(latencies_);
  }
  void Reset() {
    std::lock_guard l(mu_);
    published_ = 0;
    failed_ = 0;
    latencies_.clear();
  }

 private:
  void completed(bool failed, int64_t sent) {
    ++(failed ? failed_ : published_);
    if (recordLatency_ && !failed) {
      int64_t latency = unixMicros() - sent;
      std::lock_guard l(mu_);
      latencies_.push_back(latency);
    }
    if (published_.load() + failed_.load() >= target_.load()) {
      std::lock_guard l(mu_);
      cv_.notify_all();
    }
  }

  publish::PointWriter writer_;
  std::atomic<uint64_t> published_{0}, failed_{0};
  std::atomic<uint64_t> target_{~uint64_t{0}};
  std::atomic<bool> recordLatency_{false};
  bool countTables_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> latencies_;  // guarded by mu_
  std::set<std::string> tables_;    // guarded by mu_
};

// A mosquitto started here and a connected MQTT queue on it.
struct Broker {
  testsupport::Mosquitto mosquitto;
  mq::Queue queue;
  pid_t pid = -1;

  Broker() {
    if (!mosquitto.Start()) fail("mosquitto did not start");
    pid = findChild("mosquitto");
    mq::MQTTConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = mosquitto.port();
    auto q = mq::NewMQTTClient(cfg);
    if (!q.Ok()) fail("mqtt: " + q.Err().Message());
    queue = std::move(q.Value());
  }
  ~Broker() {
    spool.reset();
    if (queue.closer) queue.closer();
    queue = {};
  }
  // The queue behind the memory spool, as the driver publishes by default.
  std::shared_ptr<mq::MQ> Spooled() {
    if (!spool) {
      auto made = mq::Spool::New(queue.mq, mq::SpoolOptions{});
      if (!made) fail("spool: " + made.Err().Message());
      spool = std::move(*made);
    }
    return spool;
  }
  std::shared_ptr<mq::Spool> spool;
};

// Launches tables the way a start request does: every client first, then wait and start.
std::vector<std::shared_ptr<WsClient>> launchTables(contract::App& app, const std::string& url, int first, int n) {
  std::vector<std::shared_ptr<WsClient>> clients;
  clients.reserve(static_cast<size_t>(n));
  for (int i = first; i < first + n; ++i)
    clients.push_back(WsClient::Launch(app, table("tb" + std::to_string(i), url), "g1"));
  for (auto& c : clients) {
    if (auto err = c->WaitCreated()) fail("table not created: " + err.Message());
    if (auto err = c->start()) fail("table not started: " + err.Message());
  }
  return clients;
}

void closeTables(std::vector<std::shared_ptr<WsClient>>& clients) {
  for (auto& c : clients) c->close();
  for (auto& c : clients) c->join();
  clients.clear();
}

// ---- a, b: throughput ----

struct RunResult {
  uint64_t messages = 0;
  uint64_t failed = 0;
  double wall = 0;       // s
  double cpu = 0;        // process CPU, s
  double serverCpu = 0;  // the device server's I/O thread, s
  double brokerCpu = 0;  // mosquitto, s
  double rss = 0;        // resident at the end of a flood, MiB: flat when the window holds
};

// Floods n messages into one table and waits for every publish to complete.
RunResult floodTable(BenchApp& app, uint64_t n, pid_t broker) {
  testsupport::WsServer server;
  if (!server.Start()) fail("device server: " + server.Error());
  auto clients = launchTables(app, server.Url("/data"), 1, 1);
  if (!server.WaitConnections(1, kWait)) fail("the table did not connect");
  while (clients[0]->State() != driver::Connected) std::this_thread::sleep_for(1ms);
  app.Reset();

  // The generator runs on the server's I/O thread: it names that thread's CPU clock.
  clockid_t serverClock{};
  double serverStart = 0;
  std::once_flag once;
  auto gen = [&](uint64_t i) {
    std::call_once(once, [&] {
      pthread_getcpuclockid(pthread_self(), &serverClock);
      serverStart = clockCpu(serverClock);
    });
    return message(i, 1'700'000'000'000 + static_cast<int64_t>(i));
  };

  RunResult r;
  double cpu0 = processCpu(), broker0 = childCpu(broker);
  auto t0 = Clock::now();
  server.Flood(gen, n);
  if (!app.WaitCompleted(n, kWait)) fail("not every message was published in time");
  r.wall = seconds(Clock::now() - t0);
  r.cpu = processCpu() - cpu0;
  r.brokerCpu = childCpu(broker) - broker0;
  server.WaitWritten(kWait);  // also makes the generator's writes visible here
  r.serverCpu = clockCpu(serverClock) - serverStart;
  r.messages = app.Published();
  r.failed = app.Failed();
  r.rss = readMemory().rss;
  closeTables(clients);
  return r;
}

void printRun(const char* name, const RunResult& r) {
  double n = static_cast<double>(r.messages + r.failed);
  std::printf("  %-16s %9.0f msg/s  %6.2f s  process CPU %6.2f us/msg", name, n / r.wall, r.wall, r.cpu / n * 1e6);
  if (r.serverCpu > 0)
    std::printf(" (driver %6.2f, device server %5.2f)", (r.cpu - r.serverCpu) / n * 1e6, r.serverCpu / n * 1e6);
  if (r.brokerCpu > 0) std::printf("  mosquitto %5.2f us/msg", r.brokerCpu / n * 1e6);
  if (r.rss > 0) std::printf("  VmRSS %.0f MiB", r.rss);
  if (r.failed) std::printf("  FAILED %llu", static_cast<unsigned long long>(r.failed));
  std::printf("\n");
}

// The payloads the driver publishes for messages 0..count-1, through a PointWriter.
std::vector<std::string> samplePayloads(mq::Topic& topic, int count) {
  auto capture = std::make_shared<testsupport::RecordingMQ>();
  publish::PointWriter writer(capture, nullptr, publish::Options{"p1"});
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    entity::Point p;
    p.Table = "tb1";
    p.ID = "dev-1";
    p.UnixTime = 1'700'000'000'000 + i;
    auto t = benchtable::tags();
    double voltage = 220 + (i % 2000) * 0.01, current = 4 + (i % 997) * 0.001;
    std::vector<double> values{voltage, current, voltage * current, 12345.67 + i * 0.01};
    for (size_t k = 0; k < t.size(); ++k) p.Fields.push_back({t[k], core::Any(values[k])});
    if (auto err = writer.WritePoints(core::Background(), p)) fail("sample point: " + err.Message());
    if (capture->sent.size() != out.size() + 1) fail("sample point: not published");
    out.push_back(capture->sent.back().payload);
  }
  topic = capture->sent.back().topic;
  return out;
}

// The broker's ceiling: one thread publishing with a window of 64 in flight.
RunResult brokerCeiling(mq::MQ& q, pid_t broker, uint64_t n) {
  mq::Topic topic;
  auto payloads = samplePayloads(topic, 256);
  std::mutex mu;
  std::condition_variable cv;
  int inflight = 0;     // guarded by mu
  uint64_t done = 0;    // guarded by mu
  uint64_t failed = 0;  // guarded by mu
  RunResult r;
  double cpu0 = processCpu(), broker0 = childCpu(broker);
  auto t0 = Clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return inflight < driver::kPublishWindow; });
      ++inflight;
    }
    q.PublishAsync(core::Background(), topic, payloads[i % payloads.size()], [&](core::Error err) {
      std::lock_guard l(mu);
      --inflight;
      ++done;
      if (err) ++failed;
      cv.notify_one();
    });
  }
  {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, kWait, [&] { return done == n; })) fail("the plain publisher did not finish");
  }
  r.wall = seconds(Clock::now() - t0);
  r.cpu = processCpu() - cpu0;
  r.brokerCpu = childCpu(broker) - broker0;
  r.failed = failed;
  r.messages = n - failed;
  return r;
}

// The broker's own ceiling: the same publishes as MQTT packets framed beforehand and
// written 64 KiB at a time on one connection, then a ping; its answer comes once the
// broker has read everything before it. The driver frames its QoS 0 publishes the same
// way, but writes each batch as it comes.
RunResult preframedCeiling(int port, pid_t broker, uint64_t n) {
  mq::Topic parts;
  auto payloads = samplePayloads(parts, 256);
  const std::string topic = mq::Join(parts, "/");
  std::vector<std::string> packets;
  for (const auto& payload : payloads) {
    std::string p;
    mq::AppendPublishPacket(p, topic, payload, false);
    packets.push_back(std::move(p));
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("pre-framed: connect");
  auto writeAll = [&](const std::string& data) {
    for (size_t off = 0; off < data.size();) {
      ssize_t w = ::write(fd, data.data() + off, data.size() - off);
      if (w <= 0) fail("pre-framed: write");
      off += static_cast<size_t>(w);
    }
  };
  auto readExactly = [&](size_t len) {
    std::string got(len, '\0');
    for (size_t off = 0; off < len;) {
      ssize_t r = ::read(fd, got.data() + off, len - off);
      if (r <= 0) fail("pre-framed: read");
      off += static_cast<size_t>(r);
    }
    return got;
  };
  // CONNECT, MQTT 3.1.1, clean session, keep-alive 60 s, empty client id.
  writeAll(std::string("\x10\x0c\x00\x04MQTT\x04\x02\x00\x3c\x00\x00", 14));
  if (readExactly(4) != std::string("\x20\x02\x00\x00", 4)) fail("pre-framed: no CONNACK");

  RunResult r;
  double cpu0 = processCpu(), broker0 = childCpu(broker);
  auto t0 = Clock::now();
  std::string buf;
  buf.reserve(70 * 1024);
  for (uint64_t i = 0; i < n; ++i) {
    buf += packets[i % packets.size()];
    if (buf.size() >= 64 * 1024) {
      writeAll(buf);
      buf.clear();
    }
  }
  buf += std::string("\xc0\x00", 2);  // PINGREQ
  writeAll(buf);
  if (readExactly(2) != std::string("\xd0\x00", 2)) fail("pre-framed: no PINGRESP");
  r.wall = seconds(Clock::now() - t0);
  r.cpu = processCpu() - cpu0;
  r.brokerCpu = childCpu(broker) - broker0;
  r.messages = n;
  ::close(fd);
  return r;
}

void partA(uint64_t n) {
  std::printf("(a) one table through a local mosquitto, %llu messages of %zu bytes\n",
              static_cast<unsigned long long>(n), message(0, 1'700'000'000'000).size());
  Broker broker;
  auto ceiling = preframedCeiling(broker.mosquitto.port(), broker.pid, n);
  printRun("pre-framed packets", ceiling);
  printRun("plain publisher", brokerCeiling(*broker.queue.mq, broker.pid, n));
  BenchApp app(broker.queue.mq);
  auto run = floodTable(app, n, broker.pid);
  printRun("driver", run);
  double driverRate = static_cast<double>(run.messages) / run.wall;
  double ceilingRate = static_cast<double>(ceiling.messages) / ceiling.wall;
  std::printf("  driver / broker ceiling: %.0f %%\n", 100 * driverRate / ceilingRate);
}

// The same flood as (a) through the other adapters: RabbitMQ with publisher confirms, and
// Kafka on librdkafka's mock cluster (which runs in this process, so its CPU is counted).
void partOtherQueue(char part, const char* name, const mq::Queue& queue, uint64_t n) {
  std::printf("(%c) one table through %s, %llu messages\n", part, name, static_cast<unsigned long long>(n));
  BenchApp app(queue.mq);
  printRun("driver", floodTable(app, n, -1));
}

void partB(uint64_t n) {
  std::printf("(b) one table, queue that completes at once, %llu messages\n", static_cast<unsigned long long>(n));
  BenchApp app(std::make_shared<DiscardMQ>());
  printRun("driver", floodTable(app, n, -1));
}

// ---- c, m, i: paced and idle tables ----

double percentile(std::vector<int64_t>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))] / 1000.0;
}

// Sends rate messages a second for secs, one at a time, to the server's connections 1..n in
// turn, and prints what arrived, the latency, and what the driver's threads spent per
// message: the device server and this pacer are left out.
void pacedRun(testsupport::WsServer& server, BenchApp& app, int n, int rate, double secs) {
  app.Reset();
  app.RecordLatency(true);
  prctl(PR_SET_TIMERSLACK, 1000UL);  // wake the pacer within ~1 us of its slot
  auto period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate));
  auto total = static_cast<uint64_t>(secs * rate);
  uint64_t sent = 0;
  auto before = benchthreads::Take();
  auto t0 = Clock::now();
  for (uint64_t i = 0; i < total; ++i) {
    std::this_thread::sleep_until(t0 + period * i);
    if (server.SendText(message(i, unixMicros()), static_cast<int>(i % static_cast<uint64_t>(n)) + 1)) ++sent;
  }
  double sendWall = seconds(Clock::now() - t0);
  server.WaitWritten(kWait);
  app.WaitCompleted(sent, 10s);
  auto spent = benchthreads::Between(before, benchthreads::Take());
  auto lat = app.TakeLatencies();
  std::printf("  sent %llu in %.2f s (%.0f msg/s), published %llu, failed %llu, lost %lld\n",
              static_cast<unsigned long long>(sent), sendWall, static_cast<double>(sent) / sendWall,
              static_cast<unsigned long long>(app.Published()), static_cast<unsigned long long>(app.Failed()),
              static_cast<long long>(sent) - static_cast<long long>(app.Published()));
  std::printf("  latency ms: p50 %.3f  p90 %.3f  p99 %.3f  p99.9 %.3f  max %.3f\n", percentile(lat, 0.5),
              percentile(lat, 0.9), percentile(lat, 0.99), percentile(lat, 0.999), percentile(lat, 1));
  auto driver = benchthreads::DriverTotal(spent);
  double msgs = static_cast<double>(std::max<uint64_t>(sent, 1));
  std::printf("  driver threads: CPU %.2f us/msg, wake-ups %.3f /msg (%.0f /s), by thread:\n", driver.cpu * 1e6 / msgs,
              static_cast<double>(driver.slices) / msgs, static_cast<double>(driver.slices) / sendWall);
  benchthreads::Print(spent, msgs, "msg");
}

// One table at a fixed rate, through the memory spool into a local mosquitto.
void partC(double secs, int rate) {
  std::printf("(c) one table at %d msg/s for %.0f s through the spool and a local mosquitto\n", rate, secs);
  Broker broker;
  BenchApp app(broker.Spooled());
  testsupport::WsServer server;
  if (!server.Start()) fail("device server: " + server.Error());
  auto clients = launchTables(app, server.Url("/data"), 1, 1);
  if (!server.WaitConnections(1, kWait)) fail("the table did not connect");
  while (clients[0]->State() != driver::Connected) std::this_thread::sleep_for(1ms);
  double broker0 = childCpu(broker.pid);
  pacedRun(server, app, 1, rate, secs);
  std::printf("  mosquitto: CPU %.2f us/msg\n", (childCpu(broker.pid) - broker0) * 1e6 / (secs * rate));
  closeTables(clients);
}

// n tables at 1 msg/s each, the same way.
void partM(int n, double secs) {
  std::printf("(m) %d tables at 1 msg/s each for %.0f s through the spool and a local mosquitto\n", n, secs);
  Broker broker;
  BenchApp app(broker.Spooled());
  testsupport::WsServer server;
  if (!server.Start()) fail("device server: " + server.Error());
  auto clients = launchTables(app, server.Url("/data"), 0, n);
  if (!server.WaitConnections(n, kWait)) fail("not every table connected");
  for (int c = 1; c <= n; ++c) server.SendText(message(0, unixMicros()), c);  // warms every handler
  app.WaitCompleted(static_cast<uint64_t>(n), kWait);
  pacedRun(server, app, n, n, secs);
  closeTables(clients);
}

// n connected tables that are sent nothing: the driver's CPU and wake-ups per second.
void partI(int n, double secs) {
  std::printf("(i) %d connected tables sent nothing for %.0f s\n", n, secs);
  BenchApp app(std::make_shared<DiscardMQ>());
  testsupport::WsServer server;
  if (!server.Start()) fail("device server: " + server.Error());
  auto clients = launchTables(app, server.Url("/data"), 0, n);
  if (!server.WaitConnections(n, kWait)) fail("not every table connected");
  std::this_thread::sleep_for(2s);  // the start's work done
  auto before = benchthreads::Take();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  double wall = seconds(Clock::now() - t0);
  auto spent = benchthreads::Between(before, benchthreads::Take());
  auto driver = benchthreads::DriverTotal(spent);
  std::printf("  driver threads: CPU %.3f %% of one core, wake-ups %.1f /s, by thread (per second):\n",
              100 * driver.cpu / wall, static_cast<double>(driver.slices) / wall);
  benchthreads::Print(spent, wall, "s");
  closeTables(clients);
}

// ---- d: memory and start-up of many tables ----

void printMemory(const char* what, const Memory& m) {
  std::printf("  %-34s VmRSS %7.1f MiB  RssAnon %7.1f MiB  threads %d\n", what, m.rss, m.anon, m.threads);
}

// Lets the new threads settle, then returns freed memory to the system.
Memory settledMemory() {
  std::this_thread::sleep_for(2s);
  script::Collect();
  malloc_trim(0);
  return readMemory();
}

void partD(int n) {
  std::printf("(d) memory and start-up, 1 + %d tables (4 handler runtimes each)\n", n);
  BenchApp app(std::make_shared<DiscardMQ>());
  testsupport::WsServer server;
  if (!server.Start()) fail("device server: " + server.Error());
  auto idle = settledMemory();
  printMemory("idle (engine started)", idle);

  auto clients = launchTables(app, server.Url("/data"), 0, 1);
  if (!server.WaitConnections(1, kWait)) fail("the first table did not connect");
  auto one = settledMemory();
  printMemory("one connected table", one);

  auto t0 = Clock::now();
  auto more = launchTables(app, server.Url("/data"), 1, n);
  auto started = Clock::now();
  if (!server.WaitConnections(n + 1, kWait)) fail("not every table connected");
  auto connected = Clock::now();
  std::printf("  launch -> all %d created and started %.2f s, -> all connected %.2f s\n", n, seconds(started - t0),
              seconds(connected - t0));
  auto asConnected = readMemory();
  printMemory("all connected", asConnected);
  auto settled = settledMemory();
  printMemory("all connected, settled", settled);
  printWhere();
  double dn = n;
  std::printf("  per further table: VmRSS %.3f MiB (settled %.3f), RssAnon %.3f MiB (settled %.3f)\n",
              (asConnected.rss - one.rss) / dn, (settled.rss - one.rss) / dn, (asConnected.anon - one.anon) / dn,
              (settled.anon - one.anon) / dn);
  // Each thread measures its tables' budgets after its first collection, mostly while they load.
  auto heaps = script::Heaps();
  std::printf("  budget measurements: %llu on %d executors, mean %.0f us, latest per thread at most %.0f us\n",
              static_cast<unsigned long long>(heaps.measurements), heaps.executors,
              heaps.measurements ? heaps.measureNs / 1e3 / heaps.measurements : 0.0, heaps.lastMeasureNsMax / 1e3);

  auto c0 = Clock::now();
  closeTables(more);
  closeTables(clients);
  std::printf("  closing all %.2f s\n", seconds(Clock::now() - c0));
}

// ---- e: many tables at a few messages per second, with two that block ----

// n tables, each receiving one message per second, while a table whose parse handler
// sleeps and one whose handler loops until its time limit receive theirs too: the others'
// latency shows whether they were held up.
void partE(int n, double secs) {
  std::printf("(e) %d tables at 1 msg/s each for %.0f s, beside a sleeping and a looping table\n", n, secs);
  BenchApp app(std::make_shared<DiscardMQ>());
  BenchApp hostileApp(std::make_shared<DiscardMQ>());
  testsupport::WsServer server, hostile;
  if (!server.Start() || !hostile.Start()) fail("device server: " + server.Error() + hostile.Error());
  auto before = readMemory();

  auto t0 = Clock::now();
  auto clients = launchTables(app, server.Url("/data"), 0, n);
  if (!server.WaitConnections(n, kWait)) fail("not every table connected");
  auto connected = Clock::now();
  app.Reset();
  for (int c = 1; c <= n; ++c) server.SendText(message(0, unixMicros()), c);
  if (!app.WaitCompleted(static_cast<uint64_t>(n), kWait)) fail("not every table delivered");
  auto delivering = Clock::now();
  auto atGo = readMemory();
  std::printf("  start -> all %d connected %.2f s, -> all delivering %.2f s\n", n, seconds(connected - t0),
              seconds(delivering - t0));
  std::printf("  memory at go: VmRSS %.1f MiB (%.3f MiB per table over the idle process), threads %d\n", atGo.rss,
              (atGo.rss - before.rss) / n, atGo.threads);

  // One message a second to every table for secs; with the blocking tables, once a second
  // to each of them too, wherever it reconnected.
  std::vector<std::shared_ptr<WsClient>> bad;
  std::atomic<int> moveAsked{-1};
  auto phase = [&](const char* name, bool blocking) {
    app.Reset();
    app.RecordLatency(true);
    prctl(PR_SET_TIMERSLACK, 1000UL);
    auto period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / n));
    auto total = static_cast<uint64_t>(secs * n);
    double cpu0 = processCpu();
    auto s0 = Clock::now();
    uint64_t sent = 0;
    for (uint64_t i = 0; i < total; ++i) {
      std::this_thread::sleep_until(s0 + period * i);
      if (server.SendText(message(i, unixMicros()), static_cast<int>(i % static_cast<uint64_t>(n)) + 1)) ++sent;
      if (blocking && i % static_cast<uint64_t>(n) == 0) {
        for (int c = 1; c <= 4; ++c) hostile.SendText(message(i, unixMicros()), c);
        // As the driver does: a table whose call overran its shared thread moves to its own.
        if (int index = moveAsked.exchange(-1); index >= 0) {
          auto old = std::move(bad[static_cast<size_t>(index)]);
          old->close();
          old->join();
          bad[static_cast<size_t>(index)] = WsClient::Launch(hostileApp, old->Config(), "g1", true);
          if (bad[static_cast<size_t>(index)]->WaitCreated() || bad[static_cast<size_t>(index)]->start())
            fail("a moved table did not start");
          std::printf("  %s moved to a thread of its own\n", old->Config().Id.c_str());
        }
      }
    }
    server.WaitWritten(kWait);
    app.WaitCompleted(sent, 10s);
    double cpu = processCpu() - cpu0;
    auto lat = app.TakeLatencies();
    double p50 = percentile(lat, 0.5), p99 = percentile(lat, 0.99), max = percentile(lat, 1);
    std::printf("  %s: sent %llu, lost %lld; latency ms p50 %.3f  p99 %.3f  max %.3f", name,
                static_cast<unsigned long long>(sent),
                static_cast<long long>(sent) - static_cast<long long>(app.Published()), p50, p99, max);
    if (!blocking)
      std::printf("; CPU %.1f us/msg (the in-process device server included)",
                  cpu * 1e6 / static_cast<double>(std::max<uint64_t>(sent, 1)));
    std::printf("\n");
  };
  phase("steady", false);

  Model sleeper = table("sleeper", hostile.Url("/data"));
  sleeper.Config.Settings.ParseScript = "function handler(c, d) { apilib.SleepMill(500); return []; }";
  Model looper = table("looper", hostile.Url("/data"));
  looper.Config.Settings.ParseScript = "function handler(c, d) { for (;;) {} }";
  for (const Model* m : {&sleeper, &looper}) {
    int index = static_cast<int>(bad.size());
    bad.push_back(WsClient::Launch(hostileApp, *m, "g1", false, [&moveAsked, index] { moveAsked = index; }));
    if (bad.back()->WaitCreated() || bad.back()->start()) fail("a blocking table did not start");
  }
  if (!hostile.WaitConnections(2, kWait)) fail("the blocking tables did not connect");
  phase("beside a sleeping and a looping table", true);
  auto peak = readMemory();
  std::printf("  memory: VmRSS %.1f MiB, peak (VmHWM) %.1f MiB, threads %d\n", peak.rss, peak.peak, peak.threads);
  printWhere();
  closeTables(bad);
  closeTables(clients);
}

// ---- s: start requests through the driver ----

int openFiles() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A loopback port where nothing listens: bound once, then closed.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    fail("no free port");
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The start request of these tables, as the platform sends it.
core::Bytes startRequest(const std::vector<Model>& tables) {
  driver::model::DriverInstance inst;
  inst.ID = "inst1";
  inst.Name = "bench";
  inst.DriverType = "ws";
  inst.Models = tables;
  auto json = core::json::Marshal(inst);
  if (!json.Ok()) fail("start request: " + json.Err().Message());
  return core::Bytes(json->begin(), json->end());
}

// Sends a message a second to every connection of the server, and one to each new
// connection as soon as it is upgraded. Connections are numbered as TCP accepted them,
// upgraded or not: one not upgraded yet is tried again.
class Pacer {
 public:
  explicit Pacer(testsupport::WsServer& server) : server_(server), thread_([this] { run(); }) {}
  ~Pacer() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    int seen = 0;
    std::set<int> waiting, open;
    auto nextRound = Clock::now() + 1s;
    uint64_t seq = 0;
    while (!stop_) {
      for (int accepted = server_.Attempts(); seen < accepted;) waiting.insert(++seen);
      for (auto it = waiting.begin(); it != waiting.end();) {
        if (!server_.SendText(message(seq++, unixMicros()), *it)) {
          ++it;
          continue;
        }
        open.insert(*it);
        it = waiting.erase(it);
      }
      if (Clock::now() >= nextRound) {
        for (int c : open) server_.SendText(message(seq++, unixMicros()), c);
        nextRound += 1s;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  testsupport::WsServer& server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void partS(int n, int live, double after) {
  live = std::min(live, n);
  std::printf("(s) one start request of %d tables (%d live, the rest dialling a closed port), then one of 1\n", n,
              live);
  BenchApp app(std::make_shared<DiscardMQ>());
  app.CountTables(true);
  testsupport::WsServer server;
  if (!server.Start()) fail("device server: " + server.Error());
  std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM from here
  auto idle = readMemory();
  int idleFiles = openFiles();
  std::printf("  before: VmRSS %.1f MiB, threads %d, open files %d\n", idle.rss, idle.threads, idleFiles);
  const std::string dead = "ws://127.0.0.1:" + std::to_string(closedPort()) + "/data";
  std::vector<Model> tables;
  tables.reserve(static_cast<size_t>(n));
  // The live tables spread through the request: first, last and in between.
  for (int i = 0; i < n; ++i) {
    bool isLive = live > 0 && (static_cast<int64_t>(i) * live) % n < live;
    tables.push_back(table("tb" + std::to_string(i), isLive ? server.Url("/data") : dead));
  }
  auto request = startRequest(tables);
  tables.clear();
  driver::TcpClientDriver drv([] { return std::string("g1"); });
  Pacer pacer(server);
  auto t0 = Clock::now();
  if (auto err = drv.Start(core::Background(), app, request)) fail("start: " + err.Message());
  auto replied = Clock::now();
  std::printf("  reply %.2f s\n", seconds(replied - t0));
  request = core::Bytes();  // not to be counted in what the driver keeps
  bool all = app.WaitTables(static_cast<size_t>(live), kWait);
  auto delivering = Clock::now();
  if (all)
    std::printf("  every live table delivering %.2f s\n", seconds(delivering - t0));
  else
    std::printf("  NOT every live table delivered within %.0f s\n", seconds(kWait));
  // Built: every table has its client.
  auto builtAll = [&] {
    for (int i = n - 1; i >= 0; --i)
      if (!drv.Client("tb" + std::to_string(i))) return false;
    return true;
  };
  while (!builtAll() && Clock::now() - t0 < kWait) std::this_thread::sleep_for(20ms);
  std::printf("  every table built %.2f s; the device server accepted %d connections, upgraded %d\n",
              seconds(Clock::now() - t0), server.Attempts(), server.Connections());
  auto full = readMemory();
  std::printf("  peak VmHWM %.1f MiB; VmRSS %.1f MiB, threads %d, open files %d; script heaps %.1f MiB\n", full.peak,
              full.rss, full.threads, openFiles(), static_cast<double>(script::Heaps().heapBytes) / 1048576);

  Model one = table("tb0", server.Url("/data"));
  auto s0 = Clock::now();
  if (auto err = drv.Start(core::Background(), app, startRequest({one}))) fail("start: " + err.Message());
  std::printf("  one-table start request: reply %.2f s\n", seconds(Clock::now() - s0));
  for (double at : {0.0, 1.0, 2.0, 5.0, 10.0, 20.0, 30.0}) {
    if (at > after) break;
    std::this_thread::sleep_until(s0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at)));
    auto m = readMemory();
    std::printf("    after %4.0f s: VmRSS %7.1f MiB  RssAnon %7.1f MiB  threads %d  open files %d\n", at, m.rss, m.anon,
                m.threads, openFiles());
  }
  drv.Stop(core::Background(), app);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli("driver_bench: the driver's data path and table costs", "driver_bench");
  std::string parts = "dabc";  // d first: it measures the memory of a fresh process
  uint64_t messagesA = 200'000, messagesB = 300'000;
  double latencySeconds = 5;
  int rate = 10'000, tables = 1000;
  cli.add_option("--parts", parts,
                 "which parts run, in order: a, b, c, d, e, m, i, s; r, k and K are (a) through RabbitMQ, Kafka and "
                 "a Kafka cluster");
  cli.add_option("--messages-a", messagesA, "messages for (a)");
  cli.add_option("--messages-b", messagesB, "messages for (b)");
  cli.add_option("--seconds-c", latencySeconds, "duration of (c), (e), (m) and (i)");
  cli.add_option("--rate-c", rate, "paced messages/s of (c)");
  cli.add_option("--tables", tables, "further tables for (d), tables for (e), (m), (i) and (s)");
  int live = 4;
  cli.add_option("--live", live, "tables of (s) on a live device server");
  double after = 30;
  cli.add_option("--after", after, "seconds (s) watches the memory after its one-table start request");
  std::string logFile;
  cli.add_option("--log", logFile,
                 "keep the driver's log (info and up) in this file; errors only, discarded, by default");
  double scriptTimeout = 10;
  cli.add_option("--script-timeout", scriptTimeout,
                 "seconds one handler call (or script load) may run; the driver's default");
  bool threadPerTable = false;
  cli.add_flag("--thread-per-table", threadPerTable, "every table on a thread of its own, as before shared threads");
  int sharedCallLimitMs = 50;
  cli.add_option("--shared-call-limit", sharedCallLimitMs, "ms one handler call may run on a shared thread");
  CLI11_PARSE(cli, argc, argv);
  driver::ClientOptions clientOptions;
  clientOptions.threadPerTable = threadPerTable;
  clientOptions.sharedCallLimit = std::chrono::milliseconds(sharedCallLimitMs);
  driver::SetClientOptions(clientOptions);

  raiseOpenFiles();
  // The driver's log goes to a file: closing hundreds of connections logs an error each.
  // Without --log, errors only, into a directory removed at exit.
  static testsupport::TempDir logDir;
  logger::Config lc;
  lc.Level = logFile.empty() ? logger::ErrorLevel : logger::InfoLevel;
  lc.Output = "file";
  lc.OutputFile = logFile.empty() ? logDir.path() + "/driver.log" : logFile;
  logger::InitLogger(lc);
  script::Options so;
  so.timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(scriptTimeout));
  if (auto err = script::Start(so)) fail("script engine: " + err.Message());

  for (char p : parts) {
    switch (p) {
      case 'a': partA(messagesA); break;
      case 'b': partB(messagesB); break;
      case 'c': partC(latencySeconds, rate); break;
      case 'd': partD(tables); break;
      case 'e': partE(tables, latencySeconds); break;
      case 'm': partM(tables, latencySeconds); break;
      case 'i': partI(tables, latencySeconds); break;
      case 's': partS(tables, live, after); break;
      case 'r': partOtherQueue(p, "rabbitmq", benchq::RabbitQueue(), messagesA); break;
      case 'k': partOtherQueue(p, "kafka", benchq::KafkaQueue(), messagesA); break;
      case 'K': partOtherQueue(p, "a kafka cluster of 3 brokers", benchq::KafkaClusterQueue(), messagesA); break;
      default: fail(std::string("unknown part ") + p);
    }
    std::fflush(stdout);
  }
  script::Stop();
  return 0;
}
