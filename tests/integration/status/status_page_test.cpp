// The status page at / on the metrics port of the real executable, with two tables (one
// connected, one whose server refuses connections), as a headless Chromium renders it
// after the page's script has filled it from /status.json.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "host/metrics_server.h"
#include "http_client.h"
#include "platform_server.h"
#include "process.h"
#include "ws_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::WsServer;

constexpr auto kWait = 20s;  // bound of every wait; never reached when things work

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string get(int port, const std::string& path) {
  auto r = testsupport::HttpGet(port, path);
  return r.status == 200 ? r.body : "";
}

// The table row <tr data-table="ID" ...>...</tr> of a rendered page; empty when absent.
std::string rowOf(const std::string& dom, const std::string& id) {
  auto start = dom.find("<tr data-table=\"" + id + "\"");
  if (start == std::string::npos) return "";
  return dom.substr(start, dom.find("</tr>", start) - start);
}

const char* kTables = R"({"id": "inst1", "name": "demo", "driverType": "ws", "tables": [
  {"id": "tbA", "project": "p1", "device": {"tags": [{"id": "t", "name": "temperature"}],
    "settings": {"address": "URL_A", "reconnectInterval": 1,
      "parseHandler": "function handler(c, d) { var m = JSON.parse(d.toString()); return [{id: m.id, values: {t: m.t}}]; }",
      "connectionHandler": "function handler(c, up) {}",
      "commandHandler": "function handler(c, s, t, d, cmd) { return Buffer.from('x'); }"}},
   "devices": [{"id": "devA", "device": {"settings": {"customID": "ca"}}}]},
  {"id": "tbB", "project": "p1", "device": {"tags": [{"id": "t", "name": "temperature"}],
    "settings": {"address": "URL_B", "reconnectInterval": 1,
      "parseHandler": "function handler(c, d) { return []; }",
      "connectionHandler": "function handler(c, up) {}",
      "commandHandler": "function handler(c, s, t, d, cmd) { return Buffer.from('x'); }"}},
   "devices": [{"id": "devB", "device": {"settings": {"customID": "cb"}}}]}]})";

class StatusPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Start());
    metricsPort_ = testsupport::FreePort();
    int platformPort = testsupport::FreePort();
    platform_.emplace("127.0.0.1:" + std::to_string(platformPort));
    dir_.Write("etc/config.yaml",
               "serviceId: s1\nproject: p1\ndriver:\n  id: d1\n  name: n1\n"
               "driverGrpc:\n  host: 127.0.0.1\n  port: " +
                   std::to_string(platformPort) +
                   "\n  waitTime: 1s\n"
                   "mq:\n  mqtt:\n    host: 127.0.0.1\n    port: " +
                   std::to_string(broker_.port()) +
                   "\nmetrics:\n  enable: true\n  host: 127.0.0.1\n  port: " + std::to_string(metricsPort_) + "\n");
    out_ = dir_.path() + "/out.txt";
    ASSERT_TRUE(proc_.Start({WSDRIVER_BIN, "--config=" + dir_.path() + "/etc"}, {}, out_, dir_.path() + "/err.txt"));
    ASSERT_TRUE(platform_->WaitOpen("StartStream", 1, kWait)) << slurp(out_);
  }
  void TearDown() override {
    if (!proc_.running()) return;
    proc_.Signal(SIGTERM);
    EXPECT_EQ(proc_.Wait(30s), 0) << slurp(out_);
  }

  // Runs Chromium on the status page with extra arguments; its standard output.
  std::string chromium(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                     "--no-first-run", "--disable-background-networking", "--disable-component-update",
                                     "--disable-sync", "--hide-scrollbars",
                                     "--user-data-dir=" + dir_.path() + "/chromium-" + std::to_string(runs_++),
                                     // Lets the page's fetch and script finish before the dump.
                                     "--virtual-time-budget=5000"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("http://127.0.0.1:" + std::to_string(metricsPort_) + "/");
    std::string out = dir_.path() + "/chromium.out";
    testsupport::Process p;
    EXPECT_TRUE(p.Start(args, {}, out, dir_.path() + "/chromium.err"));
    EXPECT_EQ(p.Wait(60s), 0) << slurp(dir_.path() + "/chromium.err");
    return slurp(out);
  }

  testsupport::Mosquitto broker_;
  std::optional<fakeplatform::PlatformServer> platform_;
  testsupport::TempDir dir_;
  std::string out_;
  testsupport::Process proc_;
  int metricsPort_ = 0;
  int runs_ = 0;
};

TEST_F(StatusPage, ShowsEachTablesStateCountsAndLastError) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  std::string config = kTables;
  config.replace(config.find("URL_A"), 5, server.Url());
  // Nothing listens there: every connection attempt is refused.
  config.replace(config.find("URL_B"), 5, "ws://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/");
  driver::StartRequest req;
  req.set_request("s1");
  req.set_config(config);
  ASSERT_TRUE(platform_->Push("StartStream", req));
  ASSERT_TRUE(platform_->WaitReply("StartStream", "s1", kWait)) << slurp(out_);
  ASSERT_TRUE(server.WaitConnections(1, kWait)) << slurp(out_);
  server.SendText(R"({"id": "ca", "t": 1})");
  server.SendText(R"({"id": "ca", "t": 2})");

  // The JSON the page reads, once both tables have something to show.
  std::string json;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        json = get(metricsPort_, "/status.json");
        return json.find(R"("id":"tbA","state":"connected")") != std::string::npos &&
               json.find(R"("points":2)") != std::string::npos &&
               std::regex_search(json, std::regex(R"re("id":"tbB",[^}]*"lastError":"[^"]+")re")) &&
               json.find(R"("streamsOpen":7)") != std::string::npos;
      },
      kWait))
      << json << slurp(out_);
  EXPECT_NE(json.find(R"("version":"v4.0.8")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("queueType":"mqtt","queueConnected":true)"), std::string::npos) << json;
  EXPECT_TRUE(std::regex_search(json, std::regex(R"re("id":"tbA",[^}]*"messages":2,"points":2,"failures":0)re")))
      << json;
  // What tbA's scripts hold: 0 until its thread's first measurement after a collection.
  EXPECT_TRUE(std::regex_search(json, std::regex(R"re("id":"tbA",[^}]*"scriptBytes":[0-9]+)re"))) << json;

  std::string dom = chromium({"--dump-dom"});
  ASSERT_NE(dom.find("data-loaded=\"1\""), std::string::npos) << "the page's script did not run:\n" << dom;
  EXPECT_EQ(dom.find("<script src"), std::string::npos);
  EXPECT_EQ(dom.find("<link"), std::string::npos);

  std::string a = rowOf(dom, "tbA"), b = rowOf(dom, "tbB");
  ASSERT_FALSE(a.empty()) << dom;
  ASSERT_FALSE(b.empty()) << dom;
  struct Cell {
    const std::string& row;
    std::string contains;
  } cells[] = {
      {a, R"(data-state="connected")"},
      {a, R"(<td class="connected">connected</td>)"},
      {a, R"(<td class="num">2</td><td class="num">2</td><td class="num">0</td>)"},  // messages, points, failures
      {a, R"(<td class="error"></td>)"},
      {a, R"re( MiB</td><td class="error">)re"},  // script memory
      {b, R"(<td class="connecting">connecting</td>)"},
      {b, "<td>never</td>"},
      {b, "连接服务器失败"},
  };
  for (const auto& c : cells) EXPECT_NE(c.row.find(c.contains), std::string::npos) << c.contains << "\n" << c.row;
  EXPECT_NE(dom.find(R"(<span id="streams" class="ok">7 of 7</span>)"), std::string::npos) << dom;
  EXPECT_NE(dom.find(R"(<span id="queue" class="ok">mqtt connected</span>)"), std::string::npos) << dom;
  EXPECT_NE(dom.find(R"(<span id="ready" class="ok">yes</span>)"), std::string::npos) << dom;

  // For people to look at; the build directory keeps it.
  chromium({"--screenshot=" SCREENSHOT, "--window-size=1280,420"});
  std::ifstream png(SCREENSHOT, std::ios::binary);
  char magic[4] = {};
  png.read(magic, 4);
  EXPECT_EQ(std::string(magic + 1, 3), "PNG");
}

// The figures behind each row, from a registry of its own.
TEST(TablesStatus, SumsFailuresAndMeasuresTheTimeSinceTheLastMessage) {
  metrics::Registry reg;
  auto t = reg.Table("t1");
  reg.Table("t0");
  EXPECT_EQ(reg.Find("gone"), nullptr);  // a late error line of a removed table adds none
  t->state.Set(2);
  t->Received(5);
  t->Received(7);
  t->published.Inc(3);
  t->parseFailures.Inc();
  t->Of(metrics::Handler::Parse).failures.Inc();  // the same failure, seen by the handler
  t->publishFailures.Inc(2);
  t->Of(metrics::Handler::Timer).failures.Inc();
  t->SetLastError("boom");
  ASSERT_TRUE(t->LastMessage());
  auto last = *t->LastMessage();

  auto rows = host::TablesStatus(reg, last + 1500ms);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ID, "t0");
  EXPECT_EQ(rows[0].State, "stopped");
  EXPECT_FALSE(rows[0].SinceLastMessageMs);
  EXPECT_FALSE(rows[0].LastErrorAt);
  const auto& r = rows[1];
  EXPECT_EQ(r.State, "connected");
  EXPECT_EQ(r.SinceLastMessageMs, 1500);
  EXPECT_EQ(r.Messages, 2u);
  EXPECT_EQ(t->bytes.Value(), 12u);
  EXPECT_EQ(r.Points, 3u);
  EXPECT_EQ(r.Failures, 4u);  // parse 1, publish 2, timer 1
  EXPECT_EQ(r.LastError, "boom");
  EXPECT_TRUE(r.LastErrorAt);
  // A long line is cut to its first KiB, between characters.
  t->SetLastError("x" + std::string(2000, 'y') + "温度");
  EXPECT_EQ(t->LastError().line, "x" + std::string(1023, 'y') + "…");
  t->SetLastError(std::string(1022, 'y') + "温度");  // the cut falls inside a character
  EXPECT_EQ(t->LastError().line, std::string(1022, 'y') + "…");
  // A probe taken before the message (threads race) never shows a negative age.
  EXPECT_EQ(host::TablesStatus(reg, last - 1s)[1].SinceLastMessageMs, 0);
}

}  // namespace
