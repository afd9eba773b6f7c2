// Start requests against the real executable: a platform stand-in pushes them, real
// WebSocket servers see the tables' connections, points reach a real mosquitto. What the
// platform is told (the replies and their order) must match what the plant runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include "mq/mq.h"
#include "platform_server.h"
#include "process.h"
#include "ws_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::WsServer;

constexpr auto kWait = 20s;  // bound of every wait; never reached when things work
constexpr auto kLong = 90s;  // bound of waits for thousands of tables on a slow machine

// Points delivered on the broker, by table.
class Inbox {
 public:
  mq::Handler Handler() {
    return [this](const std::string& topic, const std::vector<std::string>&, std::string_view) {
      std::lock_guard l(mu_);
      ++points_[topic];
      cv_.notify_all();
    };
  }
  // Waits until every topic given has had a point.
  bool Wait(const std::vector<std::string>& topics, std::chrono::milliseconds t = kWait) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, t, [&] {
      for (const auto& topic : topics)
        if (!points_.count(topic)) return false;
      return true;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> points_;
};

// A table of one device ("d-<id>", custom id "c") whose parse handler reads {"t": ...}.
std::string tableJson(const std::string& id, const std::string& url, int reconnectInterval = 1) {
  return R"({"id": ")" + id + R"(", "project": "p1", "device": {"tags": [{"id": "t", "name": "t"}],
    "settings": {"address": ")" +
         url + R"(", "reconnectInterval": )" + std::to_string(reconnectInterval) + R"(,
      "parseHandler": "function handler(c, d) { var m = JSON.parse(d.toString()); return [{id: 'c', time: 1700000000000, values: {t: m.t}}]; }",
      "connectionHandler": "function handler(c, up) {}",
      "commandHandler": "function handler(c, serialNo, table, deviceId, command) { return null; }"}},
    "devices": [{"id": "d-)" +
         id + R"(", "device": {"settings": {"customID": "c"}}}]})";
}

std::string topicOf(const std::string& table) { return "data/p1/" + table + "/d-" + table; }

// A loopback address where nothing listens: its tables dial and are refused.
std::string closedUrl() { return "ws://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/"; }

std::vector<std::string> linesWith(const std::string& text, const std::string& what) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(what) != std::string::npos) out.push_back(line);
  return out;
}

// The driver's own threads carry the process's name; gRPC's and the engine's helpers have
// names of their own, and gRPC starts and ends its threads as it sees fit.
const std::string kOwnThreads = "wsdriver";

// The driver process as the system sees it.
struct Usage {
  int files = 0;
  double rssMiB = 0;
  std::map<std::string, int> names;  // threads by name
  int own() const {
    auto it = names.find(kOwnThreads);
    return it == names.end() ? 0 : it->second;
  }
};

Usage usageOf(pid_t pid) {
  Usage u;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream in(dir + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      double kib = 0;
      in >> kib;
      u.rssMiB = kib / 1024;
    }
    in.ignore(1 << 20, '\n');
  }
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir + "/fd")) ++u.files;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/task")) {
    std::string name;
    std::getline(std::ifstream(e.path() / "comm"), name);
    ++u.names[name];
  }
  return u;
}

// The tables of a start request, in order.
std::string join(const std::vector<std::string>& tables) {
  std::string out;
  for (const auto& t : tables) out += (out.empty() ? "" : ",") + t;
  return out;
}

class StartRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    // The servers of thousands of tables live in this process.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    ASSERT_TRUE(broker_.Start());
    mq::MQTTConfig c;
    c.Host = "127.0.0.1";
    c.Port = broker_.port();
    auto q = mq::NewMQTTClient(c);
    ASSERT_TRUE(q.Ok()) << q.Err().Message();
    queue_ = *q;
    ASSERT_FALSE(queue_.mq->Consume(core::Background(), {"data/#"}, -1, inbox_.Handler()));

    dir_.Write("etc/config.yaml",
               "serviceId: s1\nproject: p1\ndriver:\n  id: d1\n  name: n1\n"
               "driverGrpc:\n  host: 127.0.0.1\n  port: " +
                   std::to_string(platform_.port()) +
                   "\n  waitTime: 1s\nmq:\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(broker_.port()) +
                   "\n");
    out_ = dir_.path() + "/out.txt";
    ASSERT_TRUE(proc_.Start({WSDRIVER_BIN, "--config=" + dir_.path() + "/etc"}, {}, out_, dir_.path() + "/err.txt"));
    ASSERT_TRUE(platform_.WaitOpen("StartStream", 1, kWait)) << log();
  }
  void TearDown() override {
    proc_.Signal(SIGTERM);
    EXPECT_EQ(proc_.Wait(60s), 0) << log();
    if (queue_.closer) queue_.closer();
  }

  bool push(const std::string& id, const std::vector<std::string>& tables) {
    driver::StartRequest req;
    req.set_request(id);
    req.set_config(R"({"id": "inst1", "name": "demo", "driverType": "ws", "tables": [)" + join(tables) + "]}");
    return platform_.Push("StartStream", req);
  }
  std::optional<std::string> start(const std::string& id, const std::vector<std::string>& tables,
                                   std::chrono::milliseconds wait = kWait) {
    if (!push(id, tables)) return std::nullopt;
    return platform_.WaitReply("StartStream", id, wait);
  }
  std::string log() const { return testsupport::ReadFile(out_); }
  // Waits until n lines hold text.
  bool waitLines(const std::string& text, size_t n, std::chrono::milliseconds t = kWait) const {
    return testsupport::WaitUntil([&] { return linesWith(log(), text).size() >= n; }, t);
  }

  testsupport::Mosquitto broker_;
  fakeplatform::PlatformServer platform_;
  mq::Queue queue_;
  Inbox inbox_;
  testsupport::TempDir dir_;
  std::string out_;
  testsupport::Process proc_;
};

const std::string kOk = R"({"code":200,"error":"","result":null})";

// Start requests pushed back to back, alternating two configurations, are applied one at a
// time in the order sent: replies come back in that order, and once the driver is idle it
// runs the last configuration, with every table of the others closed at the servers.
TEST_F(StartRequests, AStormIsAppliedInOrderAndTheLastConfigurationRuns) {
  WsServer five, three;
  ASSERT_TRUE(five.Start());
  ASSERT_TRUE(three.Start());
  std::vector<std::string> a, b;
  for (int i = 0; i < 5; ++i) a.push_back(tableJson("a" + std::to_string(i), five.Url("/a" + std::to_string(i))));
  for (int i = 0; i < 3; ++i) b.push_back(tableJson("b" + std::to_string(i), three.Url("/b" + std::to_string(i))));
  constexpr int kRequests = 40;  // the last one is b
  for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(push("s" + std::to_string(i), i % 2 ? b : a));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return platform_.Replies("StartStream").size() >= kRequests; }, kLong))
      << platform_.Replies("StartStream").size() << " replies\n"
      << log();
  auto replies = platform_.Replies("StartStream");
  ASSERT_EQ(replies.size(), static_cast<size_t>(kRequests));
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(replies[i].request, "s" + std::to_string(i));
    EXPECT_EQ(replies[i].payload, kOk) << replies[i].request;
  }

  ASSERT_TRUE(testsupport::WaitUntil([&] { return three.OpenConnections() == 3; }, kWait)) << log();
  // Connections are numbered as TCP accepted them, upgraded or not.
  for (int c = three.Attempts(); c > 0; --c) three.SendText(R"({"t": 1})", c);
  EXPECT_TRUE(inbox_.Wait({topicOf("b0"), topicOf("b1"), topicOf("b2")})) << log();
  EXPECT_EQ(five.OpenConnections(), 0);
  EXPECT_EQ(three.OpenConnections(), 3);
  EXPECT_EQ(five.Disconnections(), five.Connections());
}

// A start request that comes while the previous one's tables are still being built stops
// that build: one line says how many were not built, and none of them stays connected.
TEST_F(StartRequests, AStartRequestSupersedesTheBuildBeforeIt) {
  constexpr int kBig = 2000;
  WsServer big, small;
  ASSERT_TRUE(big.Start());
  ASSERT_TRUE(small.Start());
  std::vector<std::string> tables;
  for (int i = 0; i < kBig; ++i) tables.push_back(tableJson("t" + std::to_string(i), big.Url()));
  ASSERT_TRUE(push("big", tables));
  auto reply = start("small", {tableJson("s0", small.Url())}, kLong);
  ASSERT_TRUE(reply) << log();
  EXPECT_EQ(*reply, kOk);
  auto replies = platform_.Replies("StartStream");
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].request, "big");
  EXPECT_EQ(replies[0].payload, kOk);

  ASSERT_TRUE(testsupport::WaitUntil([&] { return small.OpenConnections() == 1; }, kWait)) << log();
  EXPECT_EQ(big.OpenConnections(), 0);
  EXPECT_EQ(big.Disconnections(), big.Connections());
  const std::string text = log();
  auto lines = linesWith(text, "个设备表不再创建");
  ASSERT_EQ(lines.size(), 1u) << text;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines[0], m, std::regex("共 (\\d+) 个设备表, 其中 (\\d+) 个设备表不再创建")))
      << lines[0];
  EXPECT_EQ(std::stoi(m[1]), kBig);
  const int notBuilt = std::stoi(m[2]);
  EXPECT_GT(notBuilt, kBig / 2) << lines[0];
  // Every table of the big request was either built or counted as not built.
  int built = 0;
  for (int i = 0; i < kBig; ++i)
    built += static_cast<int>(linesWith(text, "设备表=t" + std::to_string(i) + ". 客户端已创建").size());
  EXPECT_EQ(built + notBuilt, kBig);
}

// Thousands of tables: the reply comes once the configuration is checked, and each table
// dials as soon as it is built, so the live ones deliver while the rest are still built.
TEST_F(StartRequests, ALargeStartRequestIsAnsweredBeforeItsTablesAreBuilt) {
  constexpr int kTables = 3000;
  const std::set<int> live = {0, 7, 300, 600};
  WsServer server;
  ASSERT_TRUE(server.Start());
  const std::string closed = closedUrl();
  std::vector<std::string> tables, topics;
  for (int i = 0; i < kTables; ++i) {
    std::string id = "t" + std::to_string(i);
    // A refused table dials again only after an hour: one line each.
    tables.push_back(live.count(i) ? tableJson(id, server.Url("/" + id)) : tableJson(id, closed, 3600));
    if (live.count(i)) topics.push_back(topicOf(id));
  }
  // A table whose settings are refused is said in the reply's time; so is an empty one.
  tables.push_back(tableJson("blank", " "));
  auto reply = start("big", tables, kLong);
  ASSERT_TRUE(reply) << log();
  EXPECT_EQ(*reply, kOk);
  std::string text = log();
  EXPECT_TRUE(linesWith(text, "启动驱动: 设备表创建完成").empty()) << "answered only once every table was built";
  EXPECT_FALSE(linesWith(text, "启动驱动: 设备表=blank. 设备表的配置不正确, 未定义服务器地址").empty());

  // Each live table delivers as soon as it is connected.
  for (int n = 1; n <= static_cast<int>(live.size()); ++n) {
    ASSERT_TRUE(server.WaitConnections(n, kLong)) << log();
    server.SendText(R"({"t": 5})", n);
  }
  ASSERT_TRUE(inbox_.Wait(topics, kLong)) << log();
  EXPECT_TRUE(linesWith(log(), "启动驱动: 设备表创建完成").empty()) << "the live tables delivered only after the build";
  ASSERT_TRUE(waitLines("启动驱动: 设备表创建完成", 1, kLong));
  text = log();
  auto done = linesWith(text, "启动驱动: 设备表创建完成");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_NE(done[0].find("共 3000 个设备表, 已创建 3000 个"), std::string::npos) << done[0];
  EXPECT_EQ(linesWith(text, ". 客户端已创建").size(), static_cast<size_t>(kTables));
}

// After a start request that shrinks the configuration, the threads and descriptors are
// back where one table left them, and most of the memory goes back to the system.
TEST_F(StartRequests, AShrinkingStartRequestGivesMemoryThreadsAndDescriptorsBack) {
  constexpr int kTables = 2000;
  WsServer server;
  ASSERT_TRUE(server.Start());
  const std::vector<std::string> one = {tableJson("one", server.Url("/one"))};
  ASSERT_EQ(start("one", one), kOk);
  ASSERT_TRUE(server.WaitConnections(1, kWait)) << log();
  // The pool thread that served the request, the resolver and the shared thread are there;
  // a configuration this small is built before its reply, with no worker left behind.
  const Usage small = usageOf(proc_.pid());

  const std::string closed = closedUrl();
  std::vector<std::string> tables = one;
  for (int i = 0; i < kTables; ++i) tables.push_back(tableJson("t" + std::to_string(i), closed, 3600));
  ASSERT_EQ(start("big", tables, kLong), kOk);
  ASSERT_TRUE(waitLines("启动驱动: 设备表创建完成", 2, kLong)) << log();
  const Usage full = usageOf(proc_.pid());
  ASSERT_GT(full.rssMiB, small.rssMiB + 100) << "2000 tables cost less than 100 MiB: the check below says nothing";

  ASSERT_EQ(start("shrink", one, kLong), kOk);
  ASSERT_TRUE(server.WaitConnections(3, kWait)) << log();
  Usage now;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        now = usageOf(proc_.pid());
        return now.own() == small.own() && now.files == small.files;
      },
      kWait))
      << "threads " << ::testing::PrintToString(now.names) << " (with one table "
      << ::testing::PrintToString(small.names) << "), files " << now.files << " (" << small.files << ")";
  // Loosely: a quarter of what the big configuration took may stay.
  const double bound = small.rssMiB + (full.rssMiB - small.rssMiB) / 4;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        now = usageOf(proc_.pid());
        return now.rssMiB < bound;
      },
      kWait))
      << "resident " << now.rssMiB << " MiB, with one table " << small.rssMiB << ", with " << kTables << " "
      << full.rssMiB;
}

}  // namespace
