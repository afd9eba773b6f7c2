// The metrics and health endpoint of the real executable: what it counts as frames,
// commands and failures go through, checked by promtool and scraped by a real Prometheus;
// readiness as the platform connects and the broker comes and goes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "http_client.h"
#include "mq/mq.h"
#include "platform_server.h"
#include "process.h"
#include "ws_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::WsServer;

// Two waits pass a longer bound of their own: 40 s for readiness after the broker returns, and 60
// s for queries to Prometheus.
constexpr auto kWait = 20s;  // bound of every wait; never reached when things work

struct Answer {
  int status = 0;
  std::string body;
};

// Keeps only the status and body of HttpGet's result, which is what the predicates given to
// waitFor look at.
Answer get(int port, const std::string& path) {
  auto r = testsupport::HttpGet(port, path);
  return {r.status, r.body};
}

// Polls until pred holds for the answer, or the bound passes; the last answer.
template <class Pred>
Answer waitFor(int port, const std::string& path, Pred pred, std::chrono::milliseconds bound = kWait) {
  // The bound is checked between polls, so a request already under way can run past it.
  auto until = std::chrono::steady_clock::now() + bound;
  Answer a;
  while (std::chrono::steady_clock::now() < until) {
    a = get(port, path);
    if (pred(a)) return a;
    std::this_thread::sleep_for(100ms);
  }
  // A timeout is not reported as such: the caller gets the last answer that failed pred and has to
  // assert on it again, which also lets it print what the endpoint said.
  return a;
}

// The value of one series ("name{labels}") in an exposition; nullopt when absent.
std::optional<double> sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  // A line matches only when the whole series text, labels in the same order, is followed by a
  // space. For "wsdriver_queue_connected 1" the series is 24 characters long, line[24] is the
  // space and the value is read from position 25. A name given without its labels therefore does
  // not match a labelled line.
  for (std::string line; std::getline(in, line);)
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ')
      return std::stod(line.substr(series.size() + 1));
  return std::nullopt;
}

// Runs a command with stdin from text; its exit status and output.
std::pair<int, std::string> runWithInput(const std::string& cmd, const std::string& input,
                                         const testsupport::TempDir& dir) {
  // Both file names are fixed, so a second call with the same dir overwrites the first one's input
  // and output.
  std::string in = dir.Write("stdin.txt", input);
  std::string out = dir.path() + "/cmd-out.txt";
  // The command goes through the shell with unquoted paths, so they must hold no spaces or shell
  // characters. Errors land in the same file as the output.
  int rc = std::system((cmd + " < " + in + " > " + out + " 2>&1").c_str());
  // -1 stands for a command that was ended by a signal or a shell that could not be started; a
  // program that is not found gives the shell's own status, 127.
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, testsupport::ReadFile(out)};
}

// URL is a placeholder that startTable replaces with the test server's address. The parse script
// throws on text that is not JSON, and the id it returns is matched to a device through customID,
// so "ca" leads to devA.
const char* kTable = R"({"id": "inst1", "name": "demo", "driverType": "ws", "tables": [
  {"id": "tbA", "project": "p1", "device": {"tags": [{"id": "t", "name": "temperature"}],
    "settings": {"address": "URL", "reconnectInterval": 1,
      "parseHandler": "function handler(c, d) { var m = JSON.parse(d.toString()); return [{id: m.id, time: 1700000000000, values: {t: m.t}}]; }",
      "connectionHandler": "function handler(c, up) {}",
      "commandHandler": "function handler(client, serialNo, table, deviceId, command) { return {messageType: 1, data: Buffer.from('go')}; }"}},
   "devices": [{"id": "devA", "device": {"settings": {"customID": "ca"}}}]}]})";

// SetUp starts only the broker and picks ports; each test then calls launch, and startTable after
// that if it needs frames. startTable uses platform_, so it needs launch(true).
class Metrics : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Start());
    // Both ports are chosen before anything listens on them, so the configuration can name a
    // platform that appears only later.
    metricsPort_ = testsupport::FreePort();
    platformPort_ = testsupport::FreePort();
  }

  // Starts the driver, after the platform stand-in when platformFirst.
  void launch(bool platformFirst) {
    if (platformFirst) platform_.emplace("127.0.0.1:" + std::to_string(platformPort_));
    dir_.Write("etc/config.yaml",
               "serviceId: s1\nproject: p1\ndriver:\n  id: d1\n  name: n1\n"
               "driverGrpc:\n  host: 127.0.0.1\n  port: " +
                   std::to_string(platformPort_) +
                   "\n  waitTime: 1s\n  health:\n    requestTime: 1s\n    retry: 1\n"
                   "mq:\n  mqtt:\n    host: 127.0.0.1\n    port: " +
                   std::to_string(broker_.port()) + "\n    connectTimeout: 2\n    keepAlive: 2\n" +
                   "metrics:\n  enable: true\n  host: 127.0.0.1\n  port: " + std::to_string(metricsPort_) + "\n");
    out_ = dir_.path() + "/out.txt";
    ASSERT_TRUE(proc_.Start({WSDRIVER_BIN, "--config=" + dir_.path() + "/etc"}, {}, out_, dir_.path() + "/err.txt"));
    // Health answers 200 with or without a platform, so it marks the end of startup in both modes.
    ASSERT_EQ(waitFor(metricsPort_, "/healthz", [](const Answer& a) { return a.status == 200; }).status, 200)
        << testsupport::ReadFile(out_);
    // Later pushes go out on these two streams, so they have to be open before the test goes on.
    if (platformFirst) {
      ASSERT_TRUE(platform_->WaitOpen("StartStream", 1, kWait)) << testsupport::ReadFile(out_);
      ASSERT_TRUE(platform_->WaitOpen("RunStream", 1, kWait));
    }
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed, and then there is no process to signal.
    if (!proc_.running()) return;
    proc_.Signal(SIGTERM);
    EXPECT_EQ(proc_.Wait(30s), 0) << testsupport::ReadFile(out_);
  }

  // Starts table tbA on server and waits for its connection.
  void startTable(WsServer& server) {
    std::string config = kTable;
    // Only the first "URL" is replaced, so the table must not contain that text before its
    // address.
    config.replace(config.find("URL"), 3, server.Url());
    driver::StartRequest req;
    req.set_request("s1");
    req.set_config(config);
    ASSERT_TRUE(platform_->Push("StartStream", req));
    ASSERT_TRUE(platform_->WaitReply("StartStream", "s1", kWait)) << testsupport::ReadFile(out_);
    ASSERT_TRUE(server.WaitConnections(1, kWait)) << testsupport::ReadFile(out_);
  }

  testsupport::Mosquitto broker_;
  std::optional<fakeplatform::PlatformServer> platform_;
  testsupport::TempDir dir_;
  std::string out_;
  testsupport::Process proc_;
  int metricsPort_ = 0;
  int platformPort_ = 0;
};

TEST_F(Metrics, ReadinessFollowsThePlatformStreamsAndTheBroker) {
  launch(false);
  auto notReady = get(metricsPort_, "/readyz");
  EXPECT_EQ(notReady.status, 503);
  EXPECT_NE(notReady.body.find("\"ready\":false"), std::string::npos) << notReady.body;
  EXPECT_NE(notReady.body.find("platform streams: 0 of 7 open"), std::string::npos) << notReady.body;

  platform_.emplace("127.0.0.1:" + std::to_string(platformPort_));
  auto ready = waitFor(metricsPort_, "/readyz", [](const Answer& a) { return a.status == 200; });
  EXPECT_EQ(ready.status, 200) << ready.body << testsupport::ReadFile(out_);
  EXPECT_EQ(ready.body, "{\"ready\":true}\n");

  broker_.Stop();
  // The reason is checked along with the status, so a 503 with another cause does not end the
  // wait.
  auto lost = waitFor(metricsPort_, "/readyz", [](const Answer& a) {
    return a.status == 503 && a.body.find("message queue not connected") != std::string::npos;
  });
  EXPECT_EQ(lost.status, 503) << testsupport::ReadFile(out_);
  EXPECT_NE(lost.body.find("message queue not connected"), std::string::npos) << lost.body;
  // Losing the broker takes away readiness but not health.
  EXPECT_EQ(get(metricsPort_, "/healthz").status, 200);

  ASSERT_TRUE(broker_.Start());
  EXPECT_EQ(waitFor(
                metricsPort_, "/readyz", [](const Answer& a) { return a.status == 200; }, 40s)
                .status,
            200)
      << testsupport::ReadFile(out_);
}

TEST_F(Metrics, CountersFollowFramesAndCommandsAndPassPromtool) {
  launch(true);
  WsServer server;
  ASSERT_TRUE(server.Start());
  startTable(server);

  // Four frames: two become points, one makes the script throw, and one names an id that no device
  // has.
  server.SendText(R"({"id": "ca", "t": 1})");
  server.SendText("not json");
  server.SendText(R"({"id": "ca", "t": 2})");
  server.SendText(R"({"id": "nobody", "t": 3})");  // the script succeeds, but no such device: a parse failure

  driver::RunRequest run;
  run.set_request("r1");
  run.set_tableid("tbA");
  run.set_id("devA");
  run.set_serialno("sn-1");
  run.set_command(R"({"name": "go", "ops": [{"param": "p", "messageType": 1, "value": "x"}]})");
  ASSERT_TRUE(platform_->Push("RunStream", run));
  ASSERT_TRUE(platform_->WaitReply("RunStream", "r1", kWait));
  // The same message is sent again with only the request and device ids changed. It is refused
  // before the command script runs, which is why that script's call count stays at 1.
  run.set_request("r2");
  run.set_id("unknown-device");
  ASSERT_TRUE(platform_->Push("RunStream", run));
  ASSERT_TRUE(platform_->WaitReply("RunStream", "r2", kWait));

  // Counters trail the frames, so poll. Both conditions are needed: the last frame publishes
  // nothing, so two published points do not show that the fourth frame has arrived. A series still
  // absent compares unequal and keeps the poll going.
  auto settled = waitFor(metricsPort_, "/metrics", [](const Answer& a) {
    return sample(a.body, R"(wsdriver_points_published_total{table="tbA"})") == 2.0 &&
           sample(a.body, R"(wsdriver_messages_received_total{table="tbA"})") == 4.0;
  });
  const std::string& m = settled.body;
  ASSERT_EQ(settled.status, 200);
  struct Row {
    std::string series;
    double want;
  };
  // The four frames split into 2 parsed and 2 parse failures, but only 1 script failure, because
  // the script itself succeeds for "nobody". Rows that want 0 also require the series to be
  // present, since an absent one does not equal 0.
  const Row rows[] = {
      {R"(wsdriver_table_connection_state{table="tbA"})", 2},
      {R"(wsdriver_messages_received_total{table="tbA"})", 4},
      {R"(wsdriver_messages_parsed_total{table="tbA"})", 2},
      {R"(wsdriver_parse_failures_total{table="tbA"})", 2},
      {R"(wsdriver_points_written_total{table="tbA"})", 2},
      {R"(wsdriver_points_published_total{table="tbA"})", 2},
      {R"(wsdriver_publish_failures_total{table="tbA"})", 0},
      {R"(wsdriver_script_calls_total{table="tbA",handler="parse"})", 4},
      {R"(wsdriver_script_failures_total{table="tbA",handler="parse"})", 1},
      {R"(wsdriver_script_timeouts_total{table="tbA",handler="parse"})", 0},
      {R"(wsdriver_script_calls_total{table="tbA",handler="command"})", 1},
      {R"(wsdriver_commands_total{table="tbA",outcome="sent"})", 1},
      {R"(wsdriver_commands_total{table="tbA",outcome="refused"})", 1},
      {R"(wsdriver_commands_total{table="tbA",outcome="failed"})", 0},
      {R"(wsdriver_platform_streams_open)", 7},
      {R"(wsdriver_queue_connected)", 1},
      {R"(wsdriver_message_to_publish_seconds_count)", 2},
  };
  for (const auto& r : rows) EXPECT_EQ(sample(m, r.series), r.want) << r.series << "\n" << m;
  // Histogram buckets are cumulative, so the +Inf bucket holds all 4 parse calls.
  EXPECT_EQ(sample(m, R"(wsdriver_script_call_duration_seconds_bucket{handler="parse",le="+Inf"})"), 4) << m;
  // The four texts add up to 20 + 8 + 20 + 24 = 72 bytes; 30 is a loose lower bound.
  EXPECT_GT(sample(m, R"(wsdriver_received_bytes_total{table="tbA"})").value_or(0), 30);
  for (const char* p :
       {"process_resident_memory_bytes", "process_cpu_seconds_total", "process_open_fds", "process_threads"})
    EXPECT_GT(sample(m, p).value_or(0), 0) << p;

  // Needs promtool on the PATH; it reads the exposition from stdin and exits non-zero when it
  // objects to it.
  auto [rc, out] = runWithInput("promtool check metrics", m, dir_);
  EXPECT_EQ(rc, 0) << out;
}

TEST_F(Metrics, APrometheusServerScrapesTheDriver) {
  launch(true);
  WsServer server;
  ASSERT_TRUE(server.Start());
  startTable(server);
  // One frame lifts the received counter above 0, which the second query below filters on.
  server.SendText(R"({"id": "ca", "t": 1})");

  int promPort = testsupport::FreePort();
  std::string config = dir_.Write("prometheus.yml",
                                  "global:\n  scrape_interval: 1s\n"
                                  "scrape_configs:\n  - job_name: wsdriver\n"
                                  "    static_configs:\n      - targets: ['127.0.0.1:" +
                                      std::to_string(metricsPort_) + "']\n");
  testsupport::Process prom;
  ASSERT_TRUE(prom.Start({"prometheus", "--config.file=" + config, "--storage.tsdb.path=" + dir_.path() + "/tsdb",
                          "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
                         {}, dir_.path() + "/prom.txt", dir_.path() + "/prom.txt"));
  // q goes into the URL as it is, so callers must percent-encode it. Prometheus also answers 200
  // with an empty result before its first scrape, hence the search for needle in the body.
  auto query = [&](const std::string& q, const std::string& needle) {
    return waitFor(
        promPort, "/api/v1/query?query=" + q,
        [&](const Answer& a) { return a.status == 200 && a.body.find(needle) != std::string::npos; }, 60s);
  };
  // A sample's value is a quoted string after its timestamp, so this matches up being 1, meaning
  // that the last scrape succeeded.
  auto up = query("up", ",\"1\"]");
  EXPECT_NE(up.body.find("\"job\":\"wsdriver\""), std::string::npos)
      << up.body << testsupport::ReadFile(dir_.path() + "/prom.txt");
  EXPECT_NE(up.body.find(",\"1\"]"), std::string::npos) << up.body;
  // %3E is ">": the comparison drops series that are still 0.
  auto received = query("wsdriver_messages_received_total%3E0", "\"table\":\"tbA\"");
  EXPECT_NE(received.body.find("\"table\":\"tbA\""), std::string::npos) << received.body;
  prom.Signal(SIGTERM);
  // Accepts any non-negative result, whereas the driver itself must exit with 0.
  EXPECT_GE(prom.Wait(30s), 0);
}

}  // namespace
