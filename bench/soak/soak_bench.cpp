// A soak of the real executable under a plant's steady load: many tables, each sent a
// message at a steady rate by a WebSocket device server, published through the spool with
// QoS 1 to a local mosquitto, for as long as asked. Optional faults: the broker stopped for
// a few seconds every minute, a few device connections dropped every 90 s, the same start
// request sent again on a schedule.
//
// Every few seconds it samples the driver's resident memory, file descriptors, threads,
// CPU and spool gauges; at the end it prints the RSS slope after the warm-up (least
// squares, MiB/h), what a QoS 1 subscriber with a kept session missed, received twice or
// out of order, the close codes the device servers saw, and writes the samples as CSV and
// as an SVG plot.
//
//   soak_bench --tables 100 --rate 10 --seconds 1800 --warmup 300 --broker-faults
//              --drop-faults --restart-every 600 --csv soak.csv --svg soak.svg
#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device_feed.h"
#include "platform_server.h"
#include "process.h"
#include "ws_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Thrown to end the run: what the run started (the driver, mosquitto) is stopped on the way out.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void fail(const std::string& what) { throw Failure(what); }

// Steady clock, so a wall-clock adjustment during a long run can't bend the sample times or the
// deadlines.
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---- what arrives at the broker ----

// A QoS 1 subscriber with a kept session: across broker restarts it misses nothing the
// broker took. Checks each device's sequence: what is missing below the highest number
// seen, what came twice, what came late.
class Subscriber {
 public:
  // The callbacks are all set before the loop thread starts, because that thread is the one that
  // calls them. The fixed client id and clean_session=false make the broker keep this session, and
  // queue QoS 1 messages for it, while the connection is down.
  explicit Subscriber(int port) {
    mosquitto_lib_init();
    m_ = mosquitto_new("soak-subscriber", false, this);
    // Subscribing from the connect callback repeats the subscription after every reconnect, so it
    // also holds if a restarted broker has no session to resume.
    mosquitto_connect_callback_set(m_, [](mosquitto* m, void*, int rc) {
      if (rc == 0) mosquitto_subscribe(m, nullptr, "data/#", 1);
    });
    mosquitto_subscribe_callback_set(
        m_, [](mosquitto*, void* self, int, int, const int*) { static_cast<Subscriber*>(self)->subscribed_ = true; });
    // The payload carries no terminating zero, so its length goes along with it. This runs on
    // mosquitto's loop thread, while the main thread reads the totals.
    mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
      static_cast<Subscriber*>(self)->got({static_cast<const char*>(msg->payload), size_t(msg->payloadlen)});
    });
    // A constant one-second retry without back-off, so that after an outage the subscriber is soon
    // back to take the backlog.
    mosquitto_reconnect_delay_set(m_, 1, 1, false);
    mosquitto_connect(m_, "127.0.0.1", port, 10);
    mosquitto_loop_start(m_);
  }
  ~Subscriber() {
    // The loop thread has to be finished before the handle is freed, since its callbacks use both
    // the handle and this object.
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, true);
    mosquitto_destroy(m_);
  }
  // Polls for the broker's answer to the subscription for about 10 s (1000 x 10 ms); false means
  // it never came.
  bool WaitSubscribed() {
    for (int i = 0; i < 1000 && !subscribed_; ++i) std::this_thread::sleep_for(10ms);
    return subscribed_;
  }

  struct Totals {
    // received counts every message with an id and a seq, duplicates and late ones included. late
    // counts numbers that filled a gap after a higher one had come.
    uint64_t received = 0, duplicates = 0, late = 0, missing = 0;
  };
  // missing: below each device's highest number, not received, and not in skip (numbers
  // the device server never wrote).
  Totals Count(const std::map<std::string, std::set<uint64_t>>& skip) const {
    // The loop thread may still be delivering, so the counters and the gaps are read under one
    // lock to agree with each other.
    std::lock_guard lk(mu_);
    Totals t{received_, duplicates_, late_, 0};
    for (const auto& [dev, d] : devices_) {
      auto s = skip.find(dev);
      // With gaps {4, 7} for a device and 7 in its skip set, only 4 counts as missing.
      for (uint64_t seq : d.missing)
        if (s == skip.end() || !s->second.count(seq)) ++t.missing;
    }
    return t;
  }
  // Highest number received per device.
  std::map<std::string, uint64_t> Highest() const {
    std::lock_guard lk(mu_);
    std::map<std::string, uint64_t> out;
    // next is one past the highest number. A device nothing has arrived from has no entry at all,
    // so the caller must take absence as 0.
    for (const auto& [dev, d] : devices_) out[dev] = d.next - 1;
    return out;
  }

 private:
  // Invariant: each number from 1 up to next - 1 has either arrived or is in missing. Numbers
  // start at 1, so a first message with seq 3 leaves 1 and 2 as gaps.
  struct Device {
    uint64_t next = 1;
    std::set<uint64_t> missing;
  };
  // The driver's record: {"id":"dN",...,"fields":{"seq":S,...},...}
  void got(std::string_view p) {
    // A plain text search, not a JSON parse: it takes the first "id" and the first "seq" in the
    // record, and depends on there being no space after the colon. A message lacking either is
    // left out of every count.
    auto id = p.find("\"id\":\"");
    auto seqAt = p.find("\"seq\":");
    if (id == std::string_view::npos || seqAt == std::string_view::npos) return;
    // Six characters is the length of both search strings, so each offset lands on the first
    // character of the value.
    id += 6;
    std::string dev(p.substr(id, p.find('"', id) - id));
    // strtoull stops at the first character that is no digit, the comma after the number in the
    // record's shape above.
    uint64_t seq = std::strtoull(p.data() + seqAt + 6, nullptr, 10);
    std::lock_guard lk(mu_);
    ++received_;
    Device& d = devices_[dev];
    // Traced: 1, 2, 5 gives next = 6 and gaps {3, 4}. A 4 then is below next and in the gaps, so
    // it is late and the gap closes; a second 4 finds no gap and is a duplicate.
    if (seq >= d.next) {
      for (uint64_t s = d.next; s < seq; ++s) d.missing.insert(s);
      d.next = seq + 1;
    } else if (d.missing.erase(seq)) {
      ++late_;
    } else {
      ++duplicates_;
    }
  }

  mosquitto* m_;
  // Set on the loop thread and polled by WaitSubscribed on the main one, hence atomic.
  std::atomic<bool> subscribed_{false};
  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, Device> devices_;
  uint64_t received_ = 0, duplicates_ = 0, late_ = 0;
};

// ---- the driver's process ----

struct Sample {
  double t = 0;  // seconds since the start request
  double rssMiB = 0;
  int fds = 0, threads = 0;
  double cpu = 0;  // seconds, in all
  double spoolPoints = 0, spoolBytes = 0;
  double mallocMiB = 0;  // the allocator's bytes in use (tcmalloc's figure, from the heap page)
  double scriptMiB = 0;  // the script engine's heaps as of their last collection
  double majorGCs = 0;
  uint64_t sent = 0;  // messages the device servers queued
};

std::string slurp(const std::string& path) {
  // A file that can't be opened gives an empty string, so sampling a process that has just gone
  // yields zeros instead of an error.
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The end of a log, for a failure's message.
std::string tail(const std::string& path) {
  std::string s = slurp(path);
  return s.size() > 3000 ? "..." + s.substr(s.size() - 3000) : s;
}

// A GET on 127.0.0.1:port; the body, empty on any failure. The bench's own small client:
// one request, the connection closed by the server.
std::string httpGet(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // At most 2 s for each read, so a driver that accepts but doesn't answer can't hold up the
  // sampling loop for good. A timed-out read returns -1 and ends the loop below.
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[16384];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  auto body = out.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : out.substr(body + 4);
}

// The newline before the name and the space after it keep a "# HELP" line or a longer name with
// the same beginning from matching. Labels are part of the name to look for. From
// "\nwsdriver_spool_points 42" the result is 42; an absent metric, or an empty page, reads as 0.
double metric(const std::string& page, const std::string& name) {
  auto at = page.find("\n" + name + " ");
  return at == std::string::npos ? 0 : std::atof(page.c_str() + at + name.size() + 2);
}

// Gathers one sample from /proc and the driver's two HTTP pages. t and sent are not known here and
// are filled in by the caller. A source that can't be read leaves its fields at 0.
Sample sample(pid_t pid, int metricsPort, int pprofPort) {
  Sample s;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::istringstream status(slurp(proc + "/status"));
  // Each pass reads the first word of a line, then skips the rest of it. VmRSS is in KiB: 204800
  // becomes 200 MiB.
  for (std::string key; status >> key;) {
    if (key == "VmRSS:") {
      double kib = 0;
      status >> kib;
      s.rssMiB = kib / 1024;
    } else if (key == "Threads:") {
      status >> s.threads;
    }
    status.ignore(1 << 20, '\n');
  }
  // The error_code overloads keep a vanished process from throwing filesystem_error, which main
  // doesn't catch.
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++s.fds;
  std::string stat = slurp(proc + "/stat");
  // The second field, the program name in parentheses, may itself hold spaces, so counting starts
  // after the last ")" and its space, at field 3. With an empty stat, npos + 2 wraps to 1 and
  // min() brings it back to 0, which keeps substr in range.
  std::istringstream rest(stat.substr(std::min(stat.size(), stat.rfind(')') + 2)));
  std::string f;
  unsigned long ticks = 0;
  // Fields 14 and 15 are user and system time in clock ticks, summed over the process's threads.
  // At 100 ticks a second, 250 + 50 ticks make 3 s.
  for (int field = 3; field <= 15 && rest >> f; ++field)
    if (field == 14 || field == 15) ticks += std::stoul(f);
  s.cpu = static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::string page = httpGet(metricsPort, "/metrics");
  s.spoolPoints = metric(page, "wsdriver_spool_points");
  s.spoolBytes = metric(page, "wsdriver_spool_bytes");
  s.scriptMiB = metric(page, "wsdriver_script_heap_bytes") / (1 << 20);
  s.majorGCs = metric(page, "wsdriver_script_collections_total{kind=\"major\"}");
  std::string heap = httpGet(pprofPort, "/debug/pprof/heap");
  if (auto at = heap.find("heap in use: "); at != std::string::npos)
    s.mallocMiB = std::atof(heap.c_str() + at + 13) / (1 << 20);
  return s;
}

// Least-squares slope (per hour) and r² of y over t, for the samples from `from` seconds.
struct Fit {
  double perHour = 0, r2 = 0;
};
// The field to fit is passed as a member pointer. For 100, 102 and 104 MiB at 0, 1 and 2 h: cov =
// 310 - 3 * 306 / 3 = 4 and vt = 5 - 9 / 3 = 2, so the slope is 2 MiB/h; vy = 8 gives r2 = 16 / 16
// = 1.
Fit fit(const std::vector<Sample>& samples, double from, double Sample::*y) {
  double n = 0, st = 0, sy = 0, stt = 0, sty = 0, syy = 0;
  for (const auto& s : samples) {
    if (s.t < from) continue;
    // Hours, not seconds, which is what makes the slope come out per hour.
    const double t = s.t / 3600, v = s.*y;
    n += 1, st += t, sy += v, stt += t * t, sty += t * v, syy += v * v;
  }
  // Two points always lie on a line, so fewer than three samples after the warm-up say nothing and
  // give a zero fit.
  if (n < 3) return {};
  const double cov = sty - st * sy / n, vt = stt - st * st / n, vy = syy - sy * sy / n;
  if (vt <= 0) return {};
  // A perfectly flat series has vy = 0; it counts as an exact fit, which also avoids dividing 0 by
  // 0.
  return {cov / vt, vy > 0 ? cov * cov / (vt * vy) : 1};
}

// The samples as an SVG plot: RSS (MiB) on the left axis, threads and fds on the right.
void writeSvg(const std::string& path, const std::vector<Sample>& samples, double warmup, const Fit& rss) {
  if (samples.empty()) return;
  const double W = 900, H = 420, L = 70, R = 70, T = 40, B = 50;
  // Starting the maxima at 1 keeps the scales below from dividing by zero when there is a single
  // sample at t = 0 or the readings are all zero.
  double tMax = 1, mMax = 1, cMax = 1;
  for (const auto& s : samples) {
    tMax = std::max(tMax, s.t);
    mMax = std::max(mMax, s.rssMiB);
    cMax = std::max({cMax, double(s.threads), double(s.fds)});
  }
  // 15 % of headroom, so the highest point stays clear of the top edge.
  mMax *= 1.15, cMax *= 1.15;
  // Time 0 maps to x = 70 and tMax to 830. SVG's y grows downwards, so values are subtracted from
  // the base line: 0 lands at y = 370 and the axis maximum at 40.
  auto x = [&](double t) { return L + (W - L - R) * t / tMax; };
  auto ym = [&](double v) { return H - B - (H - T - B) * v / mMax; };
  auto yc = [&](double v) { return H - B - (H - T - B) * v / cMax; };
  // yOf turns a sample into a y coordinate, so the caller picks both the field and the axis it is
  // drawn against.
  auto line = [&](auto yOf, const char* color) {
    std::string pts;
    for (const auto& s : samples) pts += std::to_string(x(s.t)) + "," + std::to_string(yOf(s)) + " ";
    return "<polyline fill='none' stroke='" + std::string(color) + "' stroke-width='1.5' points='" + pts + "'/>\n";
  };
  std::ofstream o(path);
  o << "<svg xmlns='http://www.w3.org/2000/svg' width='" << W << "' height='" << H << "' font-family='sans-serif' "
    << "font-size='12'>\n<rect width='100%' height='100%' fill='white'/>\n";
  o << "<line x1='" << L << "' y1='" << H - B << "' x2='" << W - R << "' y2='" << H - B << "' stroke='black'/>\n";
  o << "<line x1='" << L << "' y1='" << T << "' x2='" << L << "' y2='" << H - B << "' stroke='black'/>\n";
  o << "<line x1='" << W - R << "' y1='" << T << "' x2='" << W - R << "' y2='" << H - B << "' stroke='black'/>\n";
  // Six labels, from 0 to 100 % in steps of 20 %, for both value axes and the time axis in one
  // pass.
  for (int i = 0; i <= 5; ++i) {
    double f = i / 5.0;
    o << "<text x='" << L - 8 << "' y='" << ym(mMax * f) + 4 << "' text-anchor='end'>" << int(mMax * f) << "</text>\n";
    o << "<text x='" << W - R + 8 << "' y='" << yc(cMax * f) + 4 << "'>" << int(cMax * f) << "</text>\n";
    o << "<text x='" << x(tMax * f) << "' y='" << H - B + 18 << "' text-anchor='middle'>" << int(tMax * f / 60)
      << " min</text>\n";
  }
  // The dashed line marks the end of the warm-up: only samples from there on enter the slope in
  // the title.
  o << "<line x1='" << x(warmup) << "' y1='" << T << "' x2='" << x(warmup) << "' y2='" << H - B
    << "' stroke='#999' stroke-dasharray='4'/>\n";
  o << line([&](const Sample& s) { return ym(s.rssMiB); }, "#c0392b");
  o << line([&](const Sample& s) { return yc(s.threads); }, "#2980b9");
  o << line([&](const Sample& s) { return yc(s.fds); }, "#27ae60");
  char title[200];
  std::snprintf(title, sizeof title,
                "RSS (MiB, red, left): %+.1f MiB/h after %.0f s (r2 %.2f); threads (blue), fds (green)", rss.perHour,
                warmup, rss.r2);
  o << "<text x='" << L << "' y='" << T - 15 << "'>" << title << "</text>\n</svg>\n";
}

}  // namespace

// Brings up broker, subscriber, device server and platform, then the driver, and puts load on it
// until the time is up. After that it lets the messages settle, stops the driver and reports.
// Set-up errors leave by way of fail().
int run(int argc, char** argv) {
  CLI::App cli{"Soak of the driver under steady load"};
  int tables = 100, sampleEvery = 5, qos = 1;
  double rate = 10, seconds = 1800, warmup = 300, restartEvery = 0;
  bool brokerFaults = false, dropFaults = false, threadPerTable = false;
  std::string csv = "soak.csv", svg = "soak.svg", bin = WSDRIVER_BIN, driverLog;
  cli.add_option("--tables", tables, "tables, each with one device");
  cli.add_option("--rate", rate, "messages per second per table");
  cli.add_option("--seconds", seconds, "length of the run");
  cli.add_option("--warmup", warmup, "seconds left out of the slope");
  cli.add_option("--sample", sampleEvery, "seconds between samples");
  cli.add_option("--qos", qos, "mq.mqtt.qos");
  cli.add_flag("--broker-faults", brokerFaults, "stop mosquitto for 5 s every minute");
  cli.add_flag("--drop-faults", dropFaults, "drop 10 device connections every 90 s");
  cli.add_option("--restart-every", restartEvery, "send the same start request again every N seconds (0: never)");
  cli.add_flag("--thread-per-table", threadPerTable, "websocket.threadPerTable");
  cli.add_option("--csv", csv, "samples as CSV");
  cli.add_option("--svg", svg, "samples as an SVG plot");
  cli.add_option("--wsdriver", bin, "the driver's executable");
  cli.add_option("--log", driverLog, "the driver's output (default: a temporary file)");
  // Returns from run() on --help or a bad option, before anything has been started.
  CLI11_PARSE(cli, argc, argv);
  // A write to a peer that has closed then returns an error instead of killing the bench.
  signal(SIGPIPE, SIG_IGN);

  // Locals are destroyed in reverse order, so the driver, declared further down, goes before the
  // servers it talks to and before the directory holding its configuration.
  testsupport::TempDir dir;
  testsupport::Mosquitto broker(true);
  if (!broker.Start()) fail("mosquitto did not start");
  // Subscribed before the driver exists, so the kept session covers its very first message.
  Subscriber sub(broker.port());
  if (!sub.WaitSubscribed()) fail("the subscriber did not subscribe");

  testsupport::WsServer server;
  if (!server.Start()) fail("device server: " + server.Error());
  fakeplatform::PlatformServer platform;
  // The driver is told its ports in the configuration file, so they have to be chosen before it
  // starts.
  const int metricsPort = testsupport::FreePort(), pprofPort = testsupport::FreePort();
  dir.Write("etc/config.yaml",
            "serviceId: s1\nproject: p1\ndriver:\n  id: d1\n  name: n1\n"
            "driverGrpc:\n  host: 127.0.0.1\n  port: " +
                std::to_string(platform.port()) + "\n  waitTime: 1s\n" +
                "mq:\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(broker.port()) +
                "\n    qos: " + std::to_string(qos) +
                "\nmetrics:\n  enable: true\n  host: 127.0.0.1\n  port: " + std::to_string(metricsPort) +
                "\npprof:\n  enable: true\n  host: 127.0.0.1\n  port: " + std::to_string(pprofPort) + "\n" +
                (threadPerTable ? "websocket:\n  threadPerTable: true\n" : "") + "");
  testsupport::Process driver;
  const std::string log = driverLog.empty() ? dir.path() + "/driver.log" : driverLog;
  if (!driver.Start({bin, "--config=" + dir.path() + "/etc"}, {}, log, log)) fail("the driver did not start");
  // A start request can only be pushed once the driver has opened this stream.
  if (!platform.WaitOpen("StartStream", 1, 30s)) fail("no start stream:\n" + tail(log));

  // Built once and reused, so that a repeated start request carries exactly the same
  // configuration.
  std::string config = R"({"id": "inst1", "name": "soak", "driverType": "ws", "tables": [)";
  for (int i = 0; i < tables; ++i)
    config += (i ? "," : "") + testsupport::DeviceFeed::TableJson(i, server.Url("/t" + std::to_string(i)));
  config += "]}";
  int starts = 0;
  // Each request gets an id of its own ("soak-1", "soak-2", ...), by which its reply is found.
  // Anything but a reply containing code 200 within 120 s ends the run.
  auto start = [&] {
    driver::StartRequest req;
    req.set_request("soak-" + std::to_string(++starts));
    req.set_config(config);
    if (!platform.Push("StartStream", req)) fail("start request not sent");
    auto reply = platform.WaitReply("StartStream", req.request(), 120s);
    if (!reply || reply->find("\"code\":200") == std::string::npos) fail("start request failed: " + reply.value_or(""));
  };
  start();
  // The feed starts only when every table is connected, so the full load is there from the first
  // sample.
  if (!server.WaitConnections(tables, 60s)) fail("tables did not connect:\n" + tail(log));

  testsupport::DeviceFeed devices(server, tables, rate);
  devices.Start();
  // Sample times and fault schedules count from here, with the tables connected and the feed
  // started.
  const auto begin = Clock::now();
  std::vector<Sample> samples;
  // A fixed seed, so the generator gives the same sequence in every run.
  std::mt19937 rng(7);
  // 1e18 seconds is never reached, which switches the repeated start off.
  double nextSample = 0, nextOutage = 60, nextDrop = 90, nextRestart = restartEvery > 0 ? restartEvery : 1e18;
  int outages = 0, drops = 0;
  std::printf("%8s %9s %11s %11s %6s %5s %7s %9s %11s %10s\n", "t(s)", "rss(MiB)", "malloc(MiB)", "script(MiB)",
              "majGC", "fds", "threads", "cpu(s)", "spool pts", "sent");
  while (since(begin) < seconds) {
    std::this_thread::sleep_for(100ms);
    const double t = since(begin);
    if (t >= nextSample) {
      Sample s = sample(driver.pid(), metricsPort, pprofPort);
      // The time actually reached, not the scheduled one. After a blocking outage or restart the
      // overdue samples are taken on the next passes, about 100 ms or more apart, and the fit
      // needs their real times.
      s.t = t;
      s.sent = devices.Sent();
      samples.push_back(s);
      std::printf("%8.0f %9.1f %11.1f %11.1f %6.0f %5d %7d %9.1f %11.0f %10llu\n", s.t, s.rssMiB, s.mallocMiB,
                  s.scriptMiB, s.majorGCs, s.fds, s.threads, s.cpu, s.spoolPoints,
                  static_cast<unsigned long long>(s.sent));
      std::fflush(stdout);
      // Steps from the schedule and not from t, so small delays don't add up over a long run.
      nextSample += sampleEvery;
    }
    if (brokerFaults && t >= nextOutage) {
      broker.Stop();
      // This blocks the whole loop: no sample, drop or restart happens while the broker is down.
      // The next outage is due 60 s after this one was due, not after it ended.
      std::this_thread::sleep_for(5s);
      if (!broker.Start()) fail("mosquitto did not come back");
      ++outages;
      nextOutage += 60;
    }
    if (dropFaults && t >= nextDrop) {
      devices.Drop(10, rng);
      drops += 10;
      nextDrop += 90;
    }
    if (t >= nextRestart) {
      // Waits for the driver's reply, so a restart that is refused or not answered fails the run.
      start();
      nextRestart += restartEvery;
    }
  }
  // Stopped first, so that the last written numbers read below no longer move.
  devices.Stop();

  // Everything written should arrive; wait for it with a bound.
  const auto written = devices.LastWritten();
  const auto settleFrom = Clock::now();
  while (since(settleFrom) < 60) {
    auto high = sub.Highest();
    bool all = true;
    // A device that wrote nothing (last is 0) has nothing to wait for. high[dev] adds a 0 for a
    // device nothing came from, which keeps the wait going if it did write.
    for (const auto& [dev, last] : written) all = all && (last == 0 || high[dev] >= last);
    if (all) break;
    std::this_thread::sleep_for(200ms);
  }
  // Only after the settling wait, so the driver has had the chance to publish what was still in
  // its spool.
  driver.Signal(SIGTERM);
  const int exit = driver.Wait(30s);
  const auto totals = sub.Count(devices.NeverWritten());
  uint64_t neverWritten = 0;
  for (const auto& [dev, set] : devices.NeverWritten()) neverWritten += set.size();
  // Tallied after the driver has ended, so closes from its shutdown can be among them.
  std::map<int, int> codes;
  for (const auto& c : server.Closes()) ++codes[c.code];

  const Fit rss = fit(samples, warmup, &Sample::rssMiB);
  std::ofstream out(csv);
  // The column order here has to match the row written below.
  out << "t,rss_mib,malloc_mib,script_mib,major_gcs,fds,threads,cpu_s,spool_points,spool_bytes,sent\n";
  for (const auto& s : samples)
    out << s.t << ',' << s.rssMiB << ',' << s.mallocMiB << ',' << s.scriptMiB << ',' << s.majorGCs << ',' << s.fds
        << ',' << s.threads << ',' << s.cpu << ',' << s.spoolPoints << ',' << s.spoolBytes << ',' << s.sent << '\n';
  writeSvg(svg, samples, warmup, rss);

  // A generic lambda, so it takes a pointer to a member of whatever number type; the bounds are
  // cut to whole numbers for printing.
  auto range = [&](auto field) {
    double lo = 1e18, hi = -1e18;
    for (const auto& s : samples)
      if (s.t >= warmup) lo = std::min(lo, double(s.*field)), hi = std::max(hi, double(s.*field));
    return std::to_string(int(lo)) + ".." + std::to_string(int(hi));
  };
  // Both branches yield a Sample by value; the const reference keeps that temporary alive to the
  // end of the function.
  const Sample& lastSample = samples.empty() ? Sample{} : samples.back();
  std::printf("\n%d tables x %.0f msg/s for %.0f s (qos %d%s%s%s%s)\n", tables, rate, seconds, qos,
              brokerFaults ? ", broker stopped 5 s a minute" : "",
              dropFaults ? ", 10 connections dropped per 90 s" : "", restartEvery > 0 ? ", start request repeated" : "",
              threadPerTable ? ", a thread per table" : "");
  std::printf("rss: %.1f -> %.1f MiB; slope after %.0f s: %+.1f MiB/h (r2 %.2f)\n",
              samples.empty() ? 0 : samples.front().rssMiB, lastSample.rssMiB, warmup, rss.perHour, rss.r2);
  std::printf("fds after warm-up: %s; threads: %s\n", range(&Sample::fds).c_str(), range(&Sample::threads).c_str());
  // CPU time runs from the driver's launch, start-up included, so short runs show a higher cost
  // per message. 90 s over 1,800,000 messages is 50 us each. The check avoids dividing by zero.
  if (lastSample.sent > 0)
    std::printf("cpu: %.1f s, %.1f us per message\n", lastSample.cpu, lastSample.cpu / double(lastSample.sent) * 1e6);
  std::printf(
      "messages: %llu sent, %llu never written (connection ended first), %llu received, %llu lost, "
      "%llu duplicates, %llu late\n",
      static_cast<unsigned long long>(devices.Sent()), static_cast<unsigned long long>(neverWritten),
      static_cast<unsigned long long>(totals.received), static_cast<unsigned long long>(totals.missing),
      static_cast<unsigned long long>(totals.duplicates), static_cast<unsigned long long>(totals.late));
  std::printf("faults: %d broker outages, %d connections dropped, %d start requests\n", outages, drops, starts);
  std::printf("close codes the device servers saw:");
  for (const auto& [code, n] : codes) std::printf(" %d x%d", code, n);
  std::printf("\ndriver exit status %d; samples in %s, plot in %s\n", exit, csv.c_str(), svg.c_str());
  // Success needs no lost message and a driver exit status of 0. Duplicates and late arrivals are
  // only reported: QoS 1 allows a message to be delivered more than once.
  return totals.missing == 0 && exit == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  // Catching here is what makes sure the stack unwinds: with an uncaught exception the destructors
  // in run() might not run, and the driver and mosquitto could be left behind.
  try {
    return run(argc, argv);
  } catch (const Failure& f) {
    std::fprintf(stderr, "soak_bench: %s\n", f.what());
    return 1;
  }
}
