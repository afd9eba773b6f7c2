// Tables on one shared thread beside a table whose scripts are slow, or whose messages are
// huge: the slow table's correct calls complete and its data arrives, it ends on a thread
// of its own, and its neighbour keeps publishing, held up at most once and briefly.
#include <atomic>
#include <thread>

#include "client_fixture.h"
#include "driver/client/client_options.h"

namespace clienttest {
namespace {

// Busy for `ms` of wall time (at least as much CPU time on an idle machine).
std::string busy(int ms) { return "var end = Date.now() + " + std::to_string(ms) + "; while (Date.now() < end) {}"; }

std::string tableJson(const std::string& id, const std::string& url, const std::string& parse,
                      const std::string& command = "function handler() {}") {
  auto q = [](const std::string& s) {
    std::string out;
    core::json::AppendString(out, s);
    return out;
  };
  return R"({"id": ")" + id + R"(", "device": {"tags": [{"id": "t", "name": "t"}], "settings": {"address": )" + q(url) +
         R"(, "parseHandler": )" + q(parse) + R"(, "connectionHandler": )" + q(kQuietConnection) +
         R"(, "commandHandler": )" + q(command) +
         R"(}}, "devices": [{"id": "dev-1", "device": {"settings": {"customID": "c1"}}}]})";
}

core::Bytes bytes(const std::string& s) { return core::Bytes(s.begin(), s.end()); }

std::vector<std::string> linesWith(const std::string& log, const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) out.push_back(line);
  return out;
}

// The values of a table's points, as whole numbers.
std::set<int> valuesOf(const RecordingApp& app, const std::string& table) {
  std::set<int> got;
  for (const auto& p : app.Points())
    if (p.Table == table) got.insert(static_cast<int>(p.Fields.at(0).Value.AsDouble()));
  return got;
}

struct ScopedOptions {
  explicit ScopedOptions(const std::function<void(driver::ClientOptions&)>& change) {
    driver::ClientOptions o;
    o.sharedThreads = 1;
    change(o);
    driver::SetClientOptions(o);
  }
  ~ScopedOptions() { driver::SetClientOptions({}); }
};

// A healthy table: it is sent a message every 10 ms while it lives, and notes when each of
// its points is published.
class Neighbour {
 public:
  explicit Neighbour(RecordingApp& app) {
    app.fail = [this](const entity::Point& p) -> core::Error {
      if (p.Table == "steady") {
        std::lock_guard l(mu_);
        times_.push_back(std::chrono::steady_clock::now());
      }
      return {};
    };
  }
  ~Neighbour() { Stop(); }
  bool Start() { return server_.Start(); }
  std::string Url() const { return server_.Url(); }
  bool WaitConnected() { return server_.WaitConnections(1, kWait); }
  void Feed() {
    feeder_ = std::thread([this] {
      for (int i = 0; !stop_.load(); ++i) {
        server_.SendText(R"({"id": "c1", "t": )" + std::to_string(i) + "}");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  void Stop() {
    stop_.store(true);
    if (feeder_.joinable()) feeder_.join();
  }
  size_t Published() const {
    std::lock_guard l(mu_);
    return times_.size();
  }
  // The longest wait for one of its points from the n-th on.
  std::chrono::milliseconds WorstGap(size_t from = 0) const {
    std::lock_guard l(mu_);
    std::chrono::steady_clock::duration worst{};
    for (size_t i = std::max<size_t>(from, 1); i < times_.size(); ++i)
      worst = std::max(worst, times_[i] - times_[i - 1]);
    return std::chrono::duration_cast<std::chrono::milliseconds>(worst);
  }

 private:
  WsServer server_;
  std::thread feeder_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

class SharedThreadTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    // Warnings and errors only: a 16 MiB command's info line is not what is measured.
    logger::Config c;
    c.Output = "file";
    c.OutputFile = logPath_;
    c.Format = "json";
    c.Level = 3;
    logger::InitLogger(c);
  }
  // The log from offset `from` on.
  std::string logSince(size_t from) const { return log().substr(std::min(from, log().size())); }
  std::vector<std::string> errorsOf(const std::string& table, size_t from = 0) const {
    std::vector<std::string> out;
    std::stringstream in(logSince(from));
    for (std::string line; std::getline(in, line);)
      if (line.find(R"("level":"ERROR")") != std::string::npos && line.find(table) != std::string::npos)
        out.push_back(line);
    return out;
  }
  static core::Result<core::Any> command(driver::TcpClientDriver& drv, RecordingApp& app, int n) {
    std::string content = R"({"ops": [{"messageType": 2, "value": ")" + std::to_string(n) + R"("}]})";
    return drv.Run(core::Context(), app, entity::Command{"slow", "dev-1", "sn" + std::to_string(n), bytes(content)});
  }
};

// Each of the slow table's messages takes 150 ms, each of its commands builds 16 MiB and
// takes as long; some arrive while it moves. Whichever overruns first, every message and
// every command goes through, the table ends on a thread of its own without an error line,
// and the neighbour waits at most for the one call that overran. A call past the hard limit
// is interrupted there and made again on the table's own thread.
TEST_F(SharedThreadTest, SlowCallsCompleteAndTheirTableMovesWithoutLosingData) {
  struct Case {
    const char* name;
    int parseMs, commandMs;
    bool commandFirst;
    std::chrono::milliseconds gap;  // bound on the neighbour's worst wait
  };
  const Case cases[] = {
      {"a message overruns first", 150, 150, false, 450ms},
      {"a command overruns first", 150, 150, true, 450ms},
      {"a message runs past the hard limit", 700, 150, false, 900ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedOptions scoped([](auto& o) {
      o.sharedCallLimit = 50ms;
      o.sharedHardLimit = 500ms;
    });
    RecordingApp app;
    const size_t logMark = log().size();
    driver::TcpClientDriver drv([] { return std::string("g1"); });
    WsServer slow;
    ASSERT_TRUE(slow.Start());
    Neighbour steady(app);
    ASSERT_TRUE(steady.Start());
    const std::string parse = "function handler(client, data) { var n = Number(data.toString()); " + busy(c.parseMs) +
                              "; return [{id: 'c1', time: 1700000000000, values: {t: n}}]; }";
    const std::string build =
        "function handler(client, serialNo, table, id, command) {"
        "  var b = Buffer.alloc(16 << 20); for (var i = 0; i < b.length; i++) b[i] = i & 255; " +
        busy(c.commandMs) + "; b[0] = Number(command.ops[0].value); return {messageType: 2, data: b}; }";
    std::string tables =
        tableJson("slow", slow.Url(), parse, build) + "," + tableJson("steady", steady.Url(), kJsonParse);
    ASSERT_FALSE(drv.Start(core::Context(), app, bytes(R"({"tables": [)" + tables + "]}")));
    ASSERT_TRUE(slow.WaitConnections(1, kWait));
    ASSERT_TRUE(steady.WaitConnected());
    ASSERT_FALSE(drv.Client("slow")->OwnThread());
    steady.Feed();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return steady.Published() >= 5; }, kWait));
    const size_t before = steady.Published();

    // All on the first connection, before the table can have moved: what came after the
    // overrun is parsed on the table's own thread; commands given meanwhile wait for it.
    struct Joined : std::vector<std::thread> {
      ~Joined() {
        for (auto& t : *this)
          if (t.joinable()) t.join();
      }
    } commands;
    std::atomic<int> commandsOk{0};
    auto sendCommand = [&](int n) {
      commands.emplace_back([&, n] {
        auto r = command(drv, app, n);
        EXPECT_TRUE(r.Ok()) << "command " << n << ": " << r.Err().Message();
        if (r.Ok()) ++commandsOk;
      });
    };
    if (c.commandFirst) {
      sendCommand(1);
      ASSERT_TRUE(testsupport::WaitUntil(
          [&] { return drv.Client("slow")->MoveWanted() || drv.Client("slow")->OwnThread(); }, kWait))
          << log();
    }
    for (int i = 1; i <= 4; ++i) ASSERT_TRUE(slow.SendText(std::to_string(i), 1));
    sendCommand(2);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return drv.Client("slow")->OwnThread(); }, kWait)) << log();
    ASSERT_TRUE(slow.WaitConnections(2, kWait)) << log();
    // And on the new connection, on the table's own thread. One 16 MiB message at a time
    // fits the connection's send queue.
    ASSERT_TRUE(slow.SendText("5", 2));
    for (auto& t : commands) t.join();
    sendCommand(3);
    commands.back().join();
    const int want = 2 + (c.commandFirst ? 1 : 0);
    EXPECT_EQ(commandsOk.load(), want);

    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          return valuesOf(app, "slow") == std::set<int>{1, 2, 3, 4, 5};
        },
        kWait))
        << ::testing::PrintToString(valuesOf(app, "slow")) << log();
    auto written = [&] {
      size_t n = 0;
      for (const auto& m : slow.Received()) n += m.binary && m.data.size() == (16u << 20);
      return n;
    };
    EXPECT_TRUE(testsupport::WaitUntil([&] { return written() == static_cast<size_t>(want); }, kWait)) << written();
    EXPECT_TRUE(drv.Client("slow")->OwnThread());
    EXPECT_FALSE(drv.Client("steady")->OwnThread());
    EXPECT_EQ(linesWith(logSince(logMark), "该设备表改在独立线程中运行").size(), 1u) << logSince(logMark);
    EXPECT_TRUE(errorsOf("slow", logMark).empty()) << ::testing::PrintToString(errorsOf("slow", logMark));

    // The neighbour went on throughout.
    const size_t mark = steady.Published();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return steady.Published() >= mark + 5; }, kWait));
    steady.Stop();
    EXPECT_LT(steady.WorstGap(before), c.gap);
    EXPECT_FALSE(drv.Stop(core::Context(), app));
  }
}

// Top-level code runs under the shared thread's limits too: a loader that never ends, and
// one that takes longer than the hard limit, hold their neighbour up once, for at most that
// limit; each loads again on a thread of its own (where the script limit, 5 s here,
// applies), and the finite one delivers. A later start request places both on threads of
// their own at once.
TEST_F(SharedThreadTest, SlowLoadersHoldTheirNeighboursNoLongerThanTheHardLimit) {
  ScopedOptions scoped([](auto& o) {
    o.sharedCallLimit = 50ms;
    o.sharedHardLimit = 300ms;
  });
  RecordingApp app;
  driver::TcpClientDriver drv([] { return std::string("g1"); });
  WsServer loaders;
  ASSERT_TRUE(loaders.Start());
  Neighbour steady(app);
  ASSERT_TRUE(steady.Start());
  const std::string handler = "function handler(client, data) { return [{id: 'c1', time: 1, values: {t: 9}}]; }";
  // The loaders come first: the tables after them must not wait for their loading either.
  std::string tables = tableJson("looper", loaders.Url(), "for (;;) {}\n" + handler) + "," +
                       tableJson("loader", loaders.Url(), busy(800) + "\n" + handler) + "," +
                       tableJson("steady", steady.Url(), kJsonParse);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("start request " + std::to_string(round));
    const size_t logMark = log().size();
    auto t0 = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point connected;
    std::thread start([&] { EXPECT_FALSE(drv.Start(core::Context(), app, bytes(R"({"tables": [)" + tables + "]}"))); });
    EXPECT_TRUE(steady.WaitConnected());
    connected = std::chrono::steady_clock::now();
    start.join();
    // Held up by the loaders' hard limit at most, far from the 5 s a loader takes under
    // the script limit.
    EXPECT_LT(connected - t0, 2s);
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return drv.Client("loader") && drv.Client("loader")->OwnThread(); }, kWait));
    ASSERT_TRUE(loaders.WaitConnections(round, kWait)) << logSince(logMark);
    ASSERT_TRUE(loaders.SendText("go"));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return valuesOf(app, "loader").count(9) == 1; }, kWait));
    ASSERT_TRUE(waitLog("设备表=looper. 创建客户端失败")) << logSince(logMark);
    EXPECT_EQ(drv.Client("looper"), nullptr);
    EXPECT_FALSE(drv.Client("steady")->OwnThread());
    const auto moves = linesWith(logSince(logMark), "脚本加载超过共享线程的时间限制 50ms, 该设备表改在独立线程中运行");
    EXPECT_EQ(moves.size(), round == 1 ? 2u : 0u) << ::testing::PrintToString(moves);
  }
  EXPECT_FALSE(drv.Stop(core::Context(), app));
}

// A message of tens of MiB takes hundreds of milliseconds of native work (copies, toString,
// JSON.parse) that no interrupt ends: its table moves before its script sees it, and the
// neighbour is not held up by it. The message's point still comes, from the table's own
// thread.
TEST_F(SharedThreadTest, AHugeMessageIsParsedOnItsTablesOwnThread) {
  ScopedOptions scoped([](auto& o) { o.maxMessageSize = 128u << 20; });
  RecordingApp app;
  driver::TcpClientDriver drv([] { return std::string("g1"); });
  WsServer big;
  ASSERT_TRUE(big.Start());
  Neighbour steady(app);
  ASSERT_TRUE(steady.Start());
  const std::string parse = R"(function handler(client, data) {
    var m = JSON.parse(data.toString());
    return [{id: m.id, time: 1700000000000, values: {t: m.v.length}}];
  })";
  std::string tables = tableJson("big", big.Url(), parse) + "," + tableJson("steady", steady.Url(), kJsonParse);
  ASSERT_FALSE(drv.Start(core::Context(), app, bytes(R"({"tables": [)" + tables + "]}")));
  ASSERT_TRUE(big.WaitConnections(1, kWait));
  ASSERT_TRUE(steady.WaitConnected());
  std::string frame = R"({"id": "c1", "v": [)";
  int n = 0;
  for (; frame.size() < (64u << 20); ++n) frame += std::to_string(n % 1000) + ".5,";
  frame += "0]}";
  ++n;
  steady.Feed();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return steady.Published() >= 5; }, kWait));
  const size_t before = steady.Published();
  ASSERT_TRUE(big.SendText(std::move(frame)));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return valuesOf(app, "big").count(n) == 1; }, 30s)) << log();
  const size_t mark = steady.Published();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return steady.Published() >= mark + 5; }, kWait));
  steady.Stop();
  EXPECT_TRUE(drv.Client("big")->OwnThread());
  EXPECT_TRUE(waitLog("设备表=big. 收到 ")) << log();
  // Parsing it on the shared thread holds the neighbour for some 400 ms here.
  EXPECT_LT(steady.WorstGap(before), 200ms);
  EXPECT_FALSE(drv.Stop(core::Context(), app));
}

// A table on a shared thread whose parse handler keeps what it makes, in the collected heap
// or outside it, is measured over its budget (script.heapLimit, 16 MiB here): one line names
// it with its figure and it moves to a thread of its own. There that limit holds for its
// heap, so that as it keeps growing a call fails with "out of memory" and its runtimes are
// made anew; its next message finds them empty. The neighbour on the shared thread keeps
// publishing throughout, with no failure.
TEST_F(SharedThreadTest, ATableOverItsMemoryBudgetMovesThenFailsAloneAndRecovers) {
  struct Case {
    const char* name;
    const char* keep;  // what one "grow" message adds to `keep`
    int most;          // messages it takes at most to pass the budget in each place, with room
  };
  const Case cases[] = {
      {"small objects", "for (var i = 0; i < 2000; i++) keep.push({i: i, s: i});", 600},
      {"a numeric array (8 MB of elements)", "keep.push(new Array(1000000).fill(1.5));", 40},
      {"a typed array (8 MB of contents)", "keep.push(new Float64Array(1000000));", 40},
      // A frame's text made long, with a counter: each one a string of its own, held by no realm.
      {"distinct strings (1 MB each)", "keep.push(new Array(250001).join(data.toString()) + keep.length);", 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedOptions scoped([](auto&) {});
    RecordingApp app;
    const size_t logMark = log().size();
    driver::TcpClientDriver drv([] { return std::string("g1"); });
    WsServer hog;
    ASSERT_TRUE(hog.Start());
    Neighbour steady(app);
    ASSERT_TRUE(steady.Start());
    const std::string parse = std::string("var keep = []; function handler(client, data) {"
                                          "  if (data.toString() === 'grow') { ") +
                              c.keep +
                              " }"
                              "  return [{id: 'c1', time: 1700000000000, values: {t: keep.length}}]; }";
    std::string tables = tableJson("hog", hog.Url(), parse) + "," + tableJson("steady", steady.Url(), kJsonParse);
    ASSERT_FALSE(drv.Start(core::Context(), app, bytes(R"({"tables": [)" + tables + "]}")));
    ASSERT_TRUE(hog.WaitConnections(1, kWait));
    ASSERT_TRUE(steady.WaitConnected());
    steady.Feed();
    const std::string failed = "执行数据处理脚本失败";
    auto hogPoints = [&] {
      size_t n = 0;
      for (const auto& p : app.Points()) n += p.Table == "hog";
      return n;
    };
    // One message at a time, each handled (its point, or its failure) before the next,
    // until `until` shows in the log.
    auto growUntil = [&](const std::string& until, int connections) {
      for (int i = 0; i < c.most; ++i) {
        if (logSince(logMark).find(until) != std::string::npos) return true;
        const size_t seen = hogPoints() + linesWith(logSince(logMark), failed).size();
        if (!hog.WaitConnections(connections, kWait) || !hog.SendText("grow")) return false;
        if (!testsupport::WaitUntil(
                [&] { return hogPoints() + linesWith(logSince(logMark), failed).size() > seen; }, kWait))
          return false;
      }
      return logSince(logMark).find(until) != std::string::npos;
    };
    ASSERT_TRUE(growUntil("超过上限 16.0 MiB (script.heapLimit), 该设备表改在独立线程中运行", 1)) << logSince(logMark);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return drv.Client("hog")->OwnThread(); }, kWait));
    EXPECT_TRUE(linesWith(logSince(logMark), failed).empty()) << logSince(logMark);  // moving is no failure
    // On its own thread: the successor connects anew and starts with an empty `keep`.
    ASSERT_TRUE(growUntil("设备表=hog. 脚本内存不足, 重新创建该设备表的脚本运行时", 2)) << logSince(logMark);
    const auto failures = linesWith(logSince(logMark), failed);
    ASSERT_FALSE(failures.empty()) << logSince(logMark);
    for (const auto& line : failures) EXPECT_NE(line.find("设备表=hog,"), std::string::npos) << line;
    for (const auto& line : failures) EXPECT_NE(line.find("out of memory"), std::string::npos) << line;
    const size_t mark = steady.Published();
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          hog.SendText("after");  // the new runtime's `keep` is empty
          return valuesOf(app, "hog").count(0) == 1;
        },
        kWait))
        << logSince(logMark);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return steady.Published() >= mark + 5; }, kWait));
    steady.Stop();
    const std::string l = logSince(logMark);
    const auto moved = linesWith(l, "该设备表改在独立线程中运行");
    ASSERT_EQ(moved.size(), 1u) << l;
    EXPECT_NE(moved[0].find("设备表=hog. 脚本占用内存 "), std::string::npos) << moved[0];
    EXPECT_TRUE(errorsOf("steady", logMark).empty()) << l;
    EXPECT_FALSE(drv.Client("steady")->OwnThread());
    EXPECT_FALSE(drv.Stop(core::Context(), app));
  }
}

}  // namespace
}  // namespace clienttest

int main(int argc, char** argv) { return clienttest::RunTests(argc, argv, std::chrono::seconds(5)); }
