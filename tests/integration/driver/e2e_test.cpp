// The real executable end to end: a platform stand-in pushes start and run requests, the
// driver connects to real WebSocket servers, and points reach a real mosquitto.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "device_feed.h"
#include "mq/mq.h"
#include "platform_server.h"
#include "process.h"
#include "ws_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::WsServer;

constexpr auto kWait = 15s;  // bound of every wait; never reached when things work

// Messages delivered on a subscription, awaitable.
class Inbox {
 public:
  mq::Handler Handler() {
    return [this](const std::string& topic, const std::vector<std::string>&, std::string_view payload) {
      std::lock_guard l(mu_);
      got_.emplace_back(topic, std::string(payload));
      cv_.notify_all();
    };
  }
  // By record id, the "seq" fields of every record received so far.
  std::map<std::string, std::set<uint64_t>> Seqs() {
    std::lock_guard l(mu_);
    std::map<std::string, std::set<uint64_t>> out;
    for (const auto& [topic, p] : got_) {
      auto id = p.find("\"id\":\""), seq = p.find("\"seq\":");
      if (id == std::string::npos || seq == std::string::npos) continue;
      id += 6;
      out[p.substr(id, p.find('"', id) - id)].insert(std::strtoull(p.c_str() + seq + 6, nullptr, 10));
    }
    return out;
  }
  // Takes the oldest message on topic; empty on time-out.
  std::optional<std::string> Wait(const std::string& topic, std::chrono::milliseconds t = kWait) {
    std::unique_lock l(mu_);
    std::optional<std::string> found;
    cv_.wait_for(l, t, [&] {
      for (size_t i = 0; i < got_.size(); ++i)
        if (got_[i].first == topic) {
          found = got_[i].second;
          got_.erase(got_.begin() + static_cast<long>(i));
          return true;
        }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> got_;
};

// Spliced into a JSON string by tableJson, so the script holds no double quotes, backslashes or
// line breaks; its strings would need single quotes. The fixed time lets tests compare whole
// published payloads literally.
const char* kParseJson =
    "function handler(c, d) { var m = JSON.parse(d.toString()); return [{id: m.id, time: 1700000000000, values: {t: "
    "m.t}}]; }";

// settings holds more members of the table's settings, each followed by a comma.
std::string tableJson(const std::string& id, const std::string& url, const std::string& customId,
                      const std::string& device, const std::string& parse = kParseJson,
                      const std::string& settings = "") {
  // Arguments are pasted in without escaping, so each must already be valid inside JSON. The
  // device tag maps raw 0..100 to 0..10 with one decimal: 12 becomes 1.2. A frame's id is matched
  // to customID, not to the device id: "ca" is published under devA. The connection handler sends
  // "up" or "down", which tests read at the server, and the command handler turns the first op's
  // messageType and value into the frame to send.
  return R"({"id": ")" + id + R"(", "project": "p1", "device": {"tags": [{"id": "t", "name": "temperature",
      "tagValue": {"minRaw": 0, "maxRaw": 100, "minValue": 0, "maxValue": 10}, "fixed": 1}],
    "settings": {)" +
         settings + R"("address": ")" + url + R"(", "reconnectInterval": 1,
      "parseHandler": ")" +
         parse + R"(",
      "connectionHandler": "function handler(c, up) { c.send(Buffer.from(up ? 'up' : 'down')); }",
      "commandHandler": "function handler(client, serialNo, table, deviceId, command) { return {messageType: command.ops[0].messageType, data: Buffer.from(command.ops[0].value)}; }"}},
    "devices": [{"id": ")" +
         device + R"(", "device": {"settings": {"customID": ")" + customId + R"("}}}]})";
}

class EndToEnd : public ::testing::Test {
 protected:
  // logConfig is appended to the end of config.yaml, so it has to be a complete top-level YAML
  // section; empty adds nothing.
  explicit EndToEnd(std::string logConfig = "") : logConfig_(std::move(logConfig)) {}
  void SetUp() override {
    ASSERT_TRUE(broker_.Start());
    mq::MQTTConfig c;
    c.Host = "127.0.0.1";
    c.Port = broker_.port();
    auto q = mq::NewMQTTClient(c);
    ASSERT_TRUE(q.Ok()) << q.Err().Message();
    queue_ = *q;
    // Subscribed to all topics before the driver starts, so that nothing it publishes early is
    // missed. Consume's result is true on failure, hence ASSERT_FALSE.
    ASSERT_FALSE(queue_.mq->Consume(core::Background(), {"#"}, -1, inbox_.Handler()));

    // Written after the broker has started, because its port goes into the file.
    dir_.Write("etc/config.yaml",
               "serviceId: s1\nproject: p1\ndriver:\n  id: d1\n  name: n1\n"
               "driverGrpc:\n  host: 127.0.0.1\n  port: " +
                   std::to_string(platform_.port()) +
                   "\n  waitTime: 1s\nmq:\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(broker_.port()) +
                   "\n" + logConfig_);
    out_ = dir_.path() + "/out.txt";
    // Standard output goes to out_, the file that the log checks read; standard error is kept
    // apart.
    ASSERT_TRUE(proc_.Start({WSDRIVER_BIN, "--config=" + dir_.path() + "/etc"}, {}, out_, dir_.path() + "/err.txt"));
    // Tests push start and run requests straight away, so setup ends once the driver has opened
    // both streams.
    ASSERT_TRUE(platform_.WaitOpen("StartStream", 1, kWait)) << testsupport::ReadFile(out_);
    ASSERT_TRUE(platform_.WaitOpen("RunStream", 1, kWait));
  }
  void TearDown() override {
    // Runs after each test, so a driver that exits with a non-zero status fails even a test that
    // never looks at shutdown.
    EXPECT_EQ(stop(), 0) << testsupport::ReadFile(out_);
    // The closer is empty when SetUp gave up before the queue was made; TearDown runs in that case
    // too.
    if (queue_.closer) queue_.closer();
  }

  // Stops the driver as its service manager does; the exit status.
  int stop() {
    // The status is remembered, so a test may stop the driver itself to read the finished log, and
    // TearDown then gets the same status without signalling again.
    if (!exit_) {
      proc_.Signal(SIGTERM);
      exit_ = proc_.Wait(30s);
    }
    return *exit_;
  }

  // tables is one or more tableJson results joined by commas, without brackets. Empty means that
  // the push failed or that no reply to this id came in time; a reply that reports an error is
  // still returned, so callers check its code where it matters.
  std::optional<std::string> start(const std::string& id, const std::string& tables) {
    driver::StartRequest req;
    req.set_request(id);
    req.set_config(R"({"id": "inst1", "name": "demo", "driverType": "ws", "tables": [)" + tables + "]}");
    if (!platform_.Push("StartStream", req)) return std::nullopt;
    return platform_.WaitReply("StartStream", id, kWait);
  }

  testsupport::Mosquitto broker_;
  fakeplatform::PlatformServer platform_;
  mq::Queue queue_;
  Inbox inbox_;
  testsupport::TempDir dir_;
  std::string logConfig_;
  std::string out_;
  // Declared after the broker, platform and directory, so it is destroyed before them.
  testsupport::Process proc_;
  std::optional<int> exit_;
};

// Lines of text that contain what.
std::vector<std::string> linesWith(const std::string& text, const std::string& what) {
  std::vector<std::string> out;
  std::stringstream in(text);
  // getline also yields a last line that has no newline, so a log cut off in mid-line is still
  // searched to its end.
  for (std::string line; std::getline(in, line);)
    if (line.find(what) != std::string::npos) out.push_back(line);
  return out;
}

TEST_F(EndToEnd, FramesFromTwoServersArriveOnTheBrokerAsPoints) {
  WsServer a, b;
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  auto reply = start("s1", tableJson("tbA", a.Url(), "ca", "devA") + "," + tableJson("tbB", b.Url(), "cb", "devB"));
  ASSERT_TRUE(reply) << testsupport::ReadFile(out_);
  EXPECT_NE(reply->find("\"code\":200"), std::string::npos) << *reply;
  // A frame needs a connected client to receive it, so both connections are awaited before
  // anything is sent.
  ASSERT_TRUE(a.WaitConnections(1, kWait)) << testsupport::ReadFile(out_);
  ASSERT_TRUE(b.WaitConnections(1, kWait));
  // Also takes this "up" off the server's queue, so the one read after the restart must be a new
  // message.
  EXPECT_EQ(a.WaitMessage(kWait)->data, "up");

  // 55.55 scales to 5.555 and is published as 5.6.
  a.SendText(R"({"id": "ca", "t": 55.55})");
  b.SendText(R"({"id": "cb", "t": 12})");
  // Scaled from 0..100 to 0..10 and rounded to one decimal.
  EXPECT_EQ(inbox_.Wait("data/p1/tbA/devA"),
            R"({"id":"devA","cid":"","source":"device","fields":{"t":5.6},"time":1700000000000,"fieldTypes":{}})");
  EXPECT_EQ(inbox_.Wait("data/p1/tbB/devB"),
            R"({"id":"devB","cid":"","source":"device","fields":{"t":1.2},"time":1700000000000,"fieldTypes":{}})");

  // A server that goes away and comes back: the connection handler hears false, then true.
  a.Stop();
  // The driver knows just the address from its configuration, so the restarted server has to be
  // reachable at the same URL.
  ASSERT_TRUE(a.Start());
  // Connection counts are totals over the whole test: 1 at first, 2 after this restart, 3 after
  // the second start request. The longer bound leaves time to notice the loss and reconnect.
  ASSERT_TRUE(a.WaitConnections(2, 40s)) << testsupport::ReadFile(out_);
  EXPECT_EQ(a.WaitMessage(kWait)->data, "up");  // "down" went to the dropped connection
  EXPECT_NE(testsupport::ReadFile(out_).find("停止接收数据"), std::string::npos);

  // A second start request replaces the first: table B is gone, table A is served anew.
  ASSERT_TRUE(start("s2", tableJson("tbA", a.Url(), "ca", "devA")));
  ASSERT_TRUE(b.WaitDisconnections(1, kWait));
  // Table A's configuration is unchanged, yet a fresh connection is expected; waiting for it keeps
  // the next frame off the old one.
  ASSERT_TRUE(a.WaitConnections(3, kWait));
  // The top of the raw range gives the top of the scaled range, printed as 10 with no decimal.
  a.SendText(R"({"id": "ca", "t": 100})");
  EXPECT_EQ(inbox_.Wait("data/p1/tbA/devA"),
            R"({"id":"devA","cid":"","source":"device","fields":{"t":10},"time":1700000000000,"fieldTypes":{}})");
}

// A start request that replaces running tables closes their connections in order: the
// servers hear 1001 (going away), and every message they wrote before their close reaches
// the queue, though they keep writing until the very end.
TEST_F(EndToEnd, ARepeatedStartRequestClosesInOrderAndLosesNoMessage) {
  constexpr int kTables = 20;
  WsServer server;
  ASSERT_TRUE(server.Start());
  std::string tables;
  for (int i = 0; i < kTables; ++i)
    tables += (i ? "," : "") + testsupport::DeviceFeed::TableJson(i, server.Url("/t" + std::to_string(i)));
  ASSERT_TRUE(start("s1", tables));
  ASSERT_TRUE(server.WaitConnections(kTables, kWait)) << testsupport::ReadFile(out_);
  testsupport::DeviceFeed feed(server, kTables, 200);
  feed.Start();
  std::this_thread::sleep_for(300ms);
  auto reply = start("s2", tables);
  ASSERT_TRUE(reply) << testsupport::ReadFile(out_);
  EXPECT_NE(reply->find("\"code\":200"), std::string::npos) << *reply;
  ASSERT_TRUE(server.WaitConnections(2 * kTables, kWait)) << testsupport::ReadFile(out_);
  std::this_thread::sleep_for(300ms);
  feed.Stop();

  // Every message written arrives; only those queued on a connection that was already
  // closing (never written) are not expected.
  const auto last = feed.LastWritten();
  const auto never = feed.NeverWritten();
  auto missing = [&] {
    std::map<std::string, std::vector<uint64_t>> out;
    const auto got = inbox_.Seqs();
    for (const auto& [dev, n] : last) {
      const auto it = got.find(dev);
      for (uint64_t seq = 1; seq <= n; ++seq)
        if (!never.at(dev).count(seq) && (it == got.end() || !it->second.count(seq))) out[dev].push_back(seq);
    }
    return out;
  };
  testsupport::WaitUntil([&] { return missing().empty(); }, kWait);
  const std::string log = testsupport::ReadFile(out_);
  for (const auto& [dev, seqs] : missing()) {
    std::string lines;  // the table's own log lines
    for (const auto& l : linesWith(log, "设备表=t" + dev.substr(1) + ",")) lines += l + "\n";
    ADD_FAILURE() << dev << " lost " << seqs.size() << " messages, the first " << seqs.front() << "\n" << lines;
  }
  for (const auto& [dev, n] : last) EXPECT_GT(n, 50u) << dev << " hardly sent";

  std::map<int, int> codes;  // of the first connections, which the second request replaced
  for (const auto& c : server.Closes())
    if (c.connection <= kTables) codes[c.connection] = c.code;
  for (int conn = 1; conn <= kTables; ++conn) EXPECT_EQ(codes[conn], 1001) << "connection " << conn;
  EXPECT_EQ(linesWith(testsupport::ReadFile(out_), "接收数据失败"), std::vector<std::string>{});
}

TEST_F(EndToEnd, ARunRequestReachesTheServerAndIsLogged) {
  WsServer a;
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(start("s1", tableJson("tbA", a.Url(), "ca", "devA")));
  ASSERT_TRUE(a.WaitConnections(1, kWait)) << testsupport::ReadFile(out_);
  // Takes the greeting first; otherwise the next WaitMessage would return "up" instead of the
  // command's data.
  EXPECT_EQ(a.WaitMessage(kWait)->data, "up");

  driver::RunRequest run;
  run.set_request("r1");
  run.set_tableid("tbA");
  run.set_id("devA");
  run.set_serialno("sn-1");
  // The table's commandHandler copies messageType and value from this op, so the server should
  // receive "hello" as a text frame.
  run.set_command(R"({"name": "say", "ops": [{"param": "p", "messageType": 1, "value": "hello"}]})");
  ASSERT_TRUE(platform_.Push("RunStream", run));
  auto reply = platform_.WaitReply("RunStream", "r1", kWait);
  ASSERT_TRUE(reply) << testsupport::ReadFile(out_);
  EXPECT_NE(reply->find("\"code\":200"), std::string::npos) << *reply;
  auto msg = a.WaitMessage(kWait);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->data, "hello");
  EXPECT_FALSE(msg->binary);
  // This log entry comes through the broker, on a topic carrying project, level, table and device,
  // not from the driver's standard output. The text looked for means "command sent successfully".
  auto log = inbox_.Wait("logs/p1/info/tbA/devA");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("指令发送成功"), std::string::npos) << *log;

  // The same request with a new id and an unknown table: it must still be answered, with a message
  // that no client connection was found for the device.
  run.set_request("r2");
  run.set_tableid("nowhere");
  ASSERT_TRUE(platform_.Push("RunStream", run));
  reply = platform_.WaitReply("RunStream", "r2", kWait);
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find("未找到设备对应的客户端连接"), std::string::npos) << *reply;
}

// A BigInt from a handler is a number like any other: scaled, and published as a number.
TEST_F(EndToEnd, BigIntValuesAreScaledNumbers) {
  WsServer a;
  ASSERT_TRUE(a.Start());
  // The value goes through an 8-byte big-endian buffer and comes back as a BigInt: 55 becomes 55n,
  // then 5.5. The sample is whole because BigInt() throws on a fraction.
  const std::string parse =
      "function handler(c, d) { var m = JSON.parse(d.toString()); var b = Buffer.alloc(8); "
      "b.writeBigUInt64BE(BigInt(m.t)); return [{id: m.id, time: 1700000000000, values: {t: b.readBigUInt64BE(0)}}]; }";
  ASSERT_TRUE(start("s1", tableJson("tbA", a.Url(), "ca", "devA", parse)));
  ASSERT_TRUE(a.WaitConnections(1, kWait)) << testsupport::ReadFile(out_);
  a.SendText(R"({"id": "ca", "t": 55})");
  EXPECT_EQ(inbox_.Wait("data/p1/tbA/devA"),
            R"({"id":"devA","cid":"","source":"device","fields":{"t":5.5},"time":1700000000000,"fieldTypes":{}})");
}

// Stopping the driver is asked for: the platform connection's streams and connection end
// with information lines, not errors.
TEST_F(EndToEnd, AStopLogsThePlatformConnectionsEndAsInformation) {
  WsServer a;
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(start("s1", tableJson("tbA", a.Url(), "ca", "devA")));
  ASSERT_TRUE(a.WaitConnections(1, kWait)) << testsupport::ReadFile(out_);
  // Stopped before the log is read, so the shutdown lines are already in the file.
  ASSERT_EQ(stop(), 0);
  std::string log = testsupport::ReadFile(out_);
  ASSERT_FALSE(linesWith(log, "停止驱动管理连接").empty()) << log;
  auto ends = linesWith(log, "stream创建错误");
  auto closes = linesWith(log, "关闭grpc连接");
  // Either kind of line satisfies the check for emptiness, which keeps the loop below from passing
  // with nothing to look at; whatever is found must be at INFO.
  ends.insert(ends.end(), closes.begin(), closes.end());
  EXPECT_FALSE(ends.empty()) << log;
  for (const auto& line : ends) EXPECT_NE(line.find(R"("level":"INFO")"), std::string::npos) << line;
}

class EndToEndDebug : public EndToEnd {
 protected:
  EndToEndDebug() : EndToEnd("log:\n  level: 5\n") {}
};

// Credentials of a table's configuration and of the platform's requests never reach the log,
// at any level. Every secret starts with "QZX", so even a part of one shows.
TEST_F(EndToEndDebug, CredentialsAreMaskedInEveryLine) {
  WsServer a;
  ASSERT_TRUE(a.Start());
  // One row per place where a secret can appear. Each marker must occur in the log, no line with
  // it may show the secret, and at least one must show the mask.
  struct Case {
    const char* name;
    const char* secret;
    std::vector<std::string> lines;  // the lines that name the secret's place, masked
  };
  const std::vector<Case> cases = {
      {"Authorization header", "QZXauth", {"启动驱动, "}},
      {"X-Api-Key header", "QZXapikey", {"启动驱动, "}},
      {"query password", "QZXqpass", {"启动驱动, "}},
      {"query token", "QZXqtoken", {"启动驱动, "}},
      {"URL user information", "QZXurlpass", {"启动驱动, "}},
      {"command params.password",
       "QZXcmdpass",
       {"执行指令: 设备表=tbA,设备=devA,serialNo=sn-1. {", "执行指令: 设备表=tbA,设备=devA,指令="}},
      {"form body", "QZXform", {"httpProxy: type="}},
  };
  // Built by hand to put a user name and password before the host; the port is known because the
  // server has started.
  std::string url = "ws://admin:QZXurlpass@127.0.0.1:" + std::to_string(a.Port()) + "/";
  // Ends with a comma because tableJson puts "address" right after it. The site parameter is an
  // ordinary value that must survive masking.
  std::string settings =
      R"("headers": [{"key": "Authorization", "value": "Bearer QZXauth"}, {"key": "X-Api-Key", "value": "QZXapikey"}],)"
      R"( "params": [{"key": "password", "value": "QZXqpass"}, {"key": "token", "value": "QZXqtoken"}, )"
      R"({"key": "site", "value": "s1"}],)";
  ASSERT_TRUE(start("s1", tableJson("tbA", url, "ca", "devA", kParseJson, settings))) << testsupport::ReadFile(out_);

  driver::RunRequest run;
  run.set_request("r1");
  run.set_tableid("tbA");
  run.set_id("devA");
  run.set_serialno("sn-1");
  // The password sits beside a harmless user value, so the test can tell masking one member from
  // dropping the whole params object.
  run.set_command(R"({"name": "login", "ops": [{"param": "p", "messageType": 1, "value": "hi"}], )"
                  R"("params": {"user": "u1", "password": "QZXcmdpass"}})");
  ASSERT_TRUE(platform_.Push("RunStream", run));
  ASSERT_TRUE(platform_.WaitReply("RunStream", "r1", kWait)) << testsupport::ReadFile(out_);

  driver::HttpProxyRequest proxy;
  proxy.set_request("h1");
  proxy.set_type("POST");
  proxy.set_headers(R"({"Content-Type": ["application/x-www-form-urlencoded"]})");
  // The password stands between two ordinary fields, and u2 must still be readable afterwards.
  proxy.set_data("user=u2&password=QZXform&remember=1");
  ASSERT_TRUE(platform_.Push("HttpProxyStream", proxy));
  ASSERT_TRUE(platform_.WaitReply("HttpProxyStream", "h1", kWait)) << testsupport::ReadFile(out_);
  ASSERT_EQ(stop(), 0);

  std::string log = testsupport::ReadFile(out_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& marker : c.lines) {
      auto lines = linesWith(log, marker);
      // Without this, a marker that no longer occurs in the log would let the masking checks pass
      // unseen.
      ASSERT_FALSE(lines.empty()) << marker << "\n" << log;
      bool masked = false;
      for (const auto& line : lines) {
        EXPECT_EQ(line.find(c.secret), std::string::npos) << line;
        // Gathered over all lines with the marker, since one of them may have nothing to mask.
        masked |= line.find("******") != std::string::npos;
      }
      EXPECT_TRUE(masked) << marker;
    }
  }
  // What is no secret stays readable.
  for (const char* kept : {"admin:******@", "Authorization", "X-Api-Key", "site", "u1", "u2"})
    EXPECT_NE(log.find(kept), std::string::npos) << kept;
  // No other line shows any part of a secret.
  std::stringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // Searches for the shared prefix, so a shortened secret such as "QZXqp" is caught where a
    // search for the full "QZXqpass" would miss it.
    EXPECT_EQ(line.find("QZX"), std::string::npos) << line;
  }
}

}  // namespace
