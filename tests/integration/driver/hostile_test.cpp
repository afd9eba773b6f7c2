// Device servers, settings and scripts that try to take the driver down or stall a table:
// each must end one connection with a line, never the process, and the table recovers.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client_fixture.h"
#include "driver/client/client_options.h"
#include "driver/client/publish_window.h"
#include "metrics/metrics.h"
#include "raw_ws_server.h"

namespace {

using namespace clienttest;
using testsupport::Frame;
using testsupport::FrameHeader;
using testsupport::RawWsServer;
using testsupport::WriteAll;

const std::string kPoint = R"({"id": "c1", "t": 7})";

class HostileTest : public ClientTest {
 protected:
  void TearDown() override {
    ClientTest::TearDown();
    driver::SetClientOptions({});
  }
  void options(const std::function<void(driver::ClientOptions&)>& change) {
    driver::ClientOptions o;
    change(o);
    driver::SetClientOptions(o);
  }
  // Waits for the point kPoint makes.
  bool waitPoint() { return app_.WaitPoints(1) && app_.Points().back().Fields.at(0).Value == core::Any(7.0); }
};

// The code of the client's close frame, read after what the server sent; then the server
// ends the connection.
int closeCodeFrom(int fd) {
  for (;;) {
    auto f = testsupport::ReadClientFrame(fd, kWait);
    if (!f) return 0;
    if (f->opcode != 0x8) continue;
    close(fd);
    return f->payload.size() < 2 ? 1005
                                 : (static_cast<uint8_t>(f->payload[0]) << 8) | static_cast<uint8_t>(f->payload[1]);
  }
}

TEST_F(HostileTest, HugeFrameHeadersEndOnlyTheirConnection) {
  for (uint64_t announced : {uint64_t{1} << 35, uint64_t{1} << 62}) {
    std::atomic<int> code{0};
    RawWsServer server([&](int fd, int n) {
      if (n > 1) return (void)WriteAll(fd, Frame(0x1, kPoint));
      WriteAll(fd, FrameHeader(0x2, announced));
      code = closeCodeFrom(fd);
    });
    options([](auto& o) { o.maxMessageSize = 1 << 20; });
    auto c = startClient(table("huge", server.Url()));
    ASSERT_TRUE(server.WaitConnections(2, kWait)) << announced << log();
    EXPECT_EQ(code.load(), 1009);
    EXPECT_TRUE(waitLog("消息超过最大长度 1048576 字节")) << announced;
    EXPECT_TRUE(waitPoint()) << announced;
    c->close();
    c->join();
  }
}

TEST_F(HostileTest, EndlessFragmentsAreClosedWith1009AtTheLimit) {
  std::atomic<int> code{0};
  RawWsServer server([&](int fd, int n) {
    if (n > 1) return (void)WriteAll(fd, Frame(0x1, kPoint));
    std::string chunk(64 << 10, 'x');
    // FIN never set: the message grows just past the limit, then the server waits for the
    // client's close (more bytes would race the close against the client's reset).
    for (int i = 0; i < 17 && WriteAll(fd, Frame(i == 0 ? 0x1 : 0x0, chunk, false)); ++i) {
    }
    code = closeCodeFrom(fd);
  });
  options([](auto& o) { o.maxMessageSize = 1 << 20; });
  startClient(table("fragments", server.Url()));
  ASSERT_TRUE(server.WaitConnections(2, kWait)) << log();
  EXPECT_EQ(code.load(), 1009) << log();
  EXPECT_TRUE(waitLog("消息超过最大长度 1048576 字节"));
  EXPECT_TRUE(waitPoint());
}

TEST_F(HostileTest, AnUnfinishedMessageDoesNotLeakIntoTheNextConnection) {
  RawWsServer server([&](int fd, int n) {
    if (n == 1) {
      WriteAll(fd, Frame(0x1, std::string(1 << 20, ' ') + "garbage", false));
      close(fd);  // dropped in the middle of the message
      return;
    }
    WriteAll(fd, Frame(0x1, kPoint));
  });
  startClient(table("leak", server.Url()));
  ASSERT_TRUE(server.WaitConnections(2, kWait));
  ASSERT_TRUE(waitPoint());
  EXPECT_EQ(metrics::Default().Table("leak")->parseFailures.Value(), 0u);
}

TEST_F(HostileTest, ASilentPeerIsALostConnection) {
  // Upgrades, then neither sends nor answers pings.
  RawWsServer server([&](int, int) {});
  options([](auto& o) { o.idleTimeout = std::chrono::milliseconds(600); });
  Model m = table("silent", server.Url());
  m.Config.Settings.ConnectionScript = R"(function handler(c, up) { if (!up) logger.Info("went-down"); })";
  startClient(std::move(m));
  ASSERT_TRUE(server.WaitConnections(2, kWait));
  EXPECT_TRUE(waitLog("服务器无响应: 600ms 内未收到任何数据"));
  EXPECT_TRUE(waitLog("went-down"));
}

TEST_F(HostileTest, AnUpgradeThatIsNeverAnsweredTimesOutAndIsRetried) {
  WsServer silent({.silent = true});
  ASSERT_TRUE(silent.Start());
  options([](auto& o) { o.handshakeTimeout = std::chrono::milliseconds(300); });
  Model m = table("mute", silent.Url());
  m.Config.Settings.ReconnectInterval = 1;
  startClient(std::move(m));
  EXPECT_TRUE(waitLog("第 1 次连接服务器失败, WebSocket 握手超时, 超过 300ms"));
  EXPECT_TRUE(waitLog("第 2 次连接服务器"));
}

TEST_F(HostileTest, ACloseFrameWithoutTcpCloseIsBounded) {
  RawWsServer server([&](int fd, int n) {
    if (n == 1) {
      WriteAll(fd, Frame(0x8, std::string("\x03\xe9", 2) + "going"));  // 1001, then silence
      return;
    }
    WriteAll(fd, Frame(0x1, kPoint));
  });
  options([](auto& o) { o.closeTimeout = std::chrono::milliseconds(300); });
  auto t0 = std::chrono::steady_clock::now();
  startClient(table("lingering", server.Url()));
  ASSERT_TRUE(server.WaitConnections(2, kWait)) << log();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(waitLog("与服务器的连接已断开, 1001,  going"));
  EXPECT_TRUE(waitPoint());
}

// A close code that no endpoint may send is a protocol error: the client answers 1002 and
// does not echo it. Codes the protocol allows are echoed.
TEST_F(HostileTest, ACloseCodeOutsideTheAllowedRangesIsAnsweredWith1002) {
  struct Case {
    int sent, answer;
  };
  const Case cases[] = {{1000, 1000}, {1001, 1001}, {3000, 3000}, {4999, 4999}, {5000, 1002}, {65535, 1002},
                        {999, 1002},  {1004, 1002}, {1005, 1002}, {1006, 1002}, {1015, 1002}, {2999, 1002}};
  options([](auto& o) { o.closeTimeout = std::chrono::milliseconds(100); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    std::atomic<int> answer{-1};
    RawWsServer server([&](int fd, int n) {
      if (n > 1) return (void)WriteAll(fd, Frame(0x1, kPoint));
      const char code[2] = {static_cast<char>(c.sent >> 8), static_cast<char>(c.sent & 0xff)};
      WriteAll(fd, Frame(0x8, std::string(code, 2) + "bye"));
      int got = 0;
      while (auto f = testsupport::ReadClientFrame(fd, kWait)) {
        if (f->opcode != 0x8) continue;
        got = f->payload.size() < 2 ? 1005
                                    : (static_cast<uint8_t>(f->payload[0]) << 8) | static_cast<uint8_t>(f->payload[1]);
        break;
      }
      shutdown(fd, SHUT_WR);  // the end of TCP the client waits for; the server closes fd
      answer = got;
    });
    auto client = startClient(table("closer", server.Url()));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return answer.load() >= 0; }, kWait));
    EXPECT_EQ(answer.load(), c.answer);
    if (c.answer == 1002) {
      EXPECT_TRUE(waitLog(c.sent >= 5000
                              ? "服务器的关闭帧带有无效的关闭码 " + std::to_string(c.sent) + ", 已以 1002 关闭连接"
                              : std::string("服务器的关闭帧带有无效的关闭码, 已以 1002 关闭连接")));
    }
    EXPECT_TRUE(server.WaitConnections(2, kWait));  // and the table reconnects
    client->close();  // the second connection never answers the close: closeTimeout ends it
    client->join();
  }
}

TEST_F(HostileTest, APublishThatNeverCompletesFailsAtItsDeadlineAndReadingGoesOn) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  options([](auto& o) { o.publishTimeout = std::chrono::milliseconds(300); });
  app_.Hold(true);  // a queue that accepts and never answers
  startClient(table("stuck", server.Url()));
  ASSERT_TRUE(server.WaitConnections(1, kWait));
  const int n = driver::kPublishWindow * 3;
  for (int i = 0; i < n; ++i) server.SendText(kPoint);
  auto stats = metrics::Default().Table("stuck");
  EXPECT_TRUE(
      testsupport::WaitUntil([&] { return stats->publishFailures.Value() >= static_cast<uint64_t>(n); }, kWait));
  EXPECT_EQ(stats->published.Value(), 0u);
  EXPECT_TRUE(waitLog("发布超时 (mq.timeout)"));
  app_.Release();  // late answers change nothing: each point settled once
  EXPECT_EQ(stats->published.Value(), 0u);
}

TEST_F(HostileTest, OverflowingIntervalsAreCappedWithAWarning) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  Model m = table("intervals", server.Url());
  m.Config.Settings.Timers = {{true, 0, 9223372036854775, 0, "function handler(c, ids) { c.send(Buffer.from('t')); }"}};
  startClient(std::move(m));
  EXPECT_TRUE(waitLog("定时器[0]的执行间隔 9223372036854775 过长, 使用最大值 86400s"));
  EXPECT_FALSE(server.WaitMessage(std::chrono::milliseconds(500)));

  Model gone = table("redial", "ws://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/");
  gone.Config.Settings.ReconnectInterval = 10000000000;
  startClient(std::move(gone));
  EXPECT_TRUE(waitLog("重连间隔 10000000000 过长, 使用最大值 86400s"));
  EXPECT_TRUE(waitLog("设备表=redial,地址=ws://127.0.0.1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(log().find("第 2 次连接服务器"), std::string::npos);
}

TEST_F(HostileTest, APeerThatDropsEveryConnectionIsBackedOff) {
  RawWsServer server([&](int fd, int) { close(fd); });
  Model m = table("storm", server.Url());
  m.Config.Settings.ReconnectInterval = 0;
  startClient(std::move(m));
  ASSERT_TRUE(server.WaitConnections(2, kWait));  // 0 still means at once for the first retry
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // At once, at once, then 0.25-0.5 s, 0.5-1 s, 1-2 s: a handful, not thousands.
  EXPECT_LE(server.Connections(), 7);
}

TEST_F(HostileTest, RunningOutOfFilesIsSaidOnce) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  auto c = launch(table("nofiles", server.Url()));
  ASSERT_FALSE(c->WaitCreated());
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  logger::Default().Infof("the log file is open");
  int lowestFree = dup(0);  // every descriptor below it is taken
  close(lowestFree);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_FALSE(c->start());
  // Reading the log takes a file too: wait for the dial's line with the limit restored.
  std::this_thread::sleep_for(300ms);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(waitLog("设备表=nofiles. 进程的文件描述符已用完")) << log();
  EXPECT_TRUE(waitLog("第 1 次连接服务器失败"));
}

driver::model::Command command(const std::string& value) {
  driver::model::Command cmd;
  cmd.Name = "n";
  cmd.Ops = {{"p", 1, value}};
  return cmd;
}

// A command reported failed is never written: the one being written when its time ran
// out ends its connection (the peer cannot keep half a frame), the one queued behind it
// is taken back.
TEST_F(HostileTest, ACommandThatTimedOutIsNeverDeliveredLater) {
  std::atomic<bool> readNow{false};
  std::atomic<size_t> received{0};
  std::atomic<bool> sawQueued{false};
  RawWsServer server([&](int fd, int n) {
    if (n > 1) return;
    while (!readNow.load()) std::this_thread::sleep_for(10ms);  // a server that has stopped reading
    std::string all;
    char buf[65536];
    for (ssize_t r; (r = read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(r));
    received = all.size();
    sawQueued = all.find("queued-marker") != std::string::npos;
  });
  // Making a 16 MiB message takes longer than a shared thread allows one call.
  options([](auto& o) {
    o.commandWriteTimeout = 500ms;
    o.threadPerTable = true;
  });
  Model m = table("slowreader", server.Url());
  const size_t big = 16 << 20;  // more than the socket buffers of both ends hold
  m.Config.Settings.CommandScript = R"(function handler(c, sn, t, id, cmd) {
    var v = cmd.ops[0].value;
    return v === "big" ? Buffer.alloc(16 << 20, 120) : Buffer.from(v);
  })";
  auto c = startClient(std::move(m));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return c->State() == driver::Connected; }, kWait));
  core::Error first, second;
  std::thread a([&] { first = c->sendCommand(core::Background(), "sn1", "slowreader", "dev-1", command("big")); });
  std::this_thread::sleep_for(100ms);
  second = c->sendCommand(core::Background(), "sn2", "slowreader", "dev-1", command("queued-marker"));
  a.join();
  EXPECT_EQ(first.Message(), "指令发送失败, 写入超时");
  EXPECT_TRUE(second) << "queued behind the timed-out write";
  EXPECT_FALSE(driver::IsCommandFault(first));
  readNow = true;
  ASSERT_TRUE(server.WaitConnections(2, kWait));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return received.load() > 0; }, kWait));
  EXPECT_LT(received.load(), big);  // the connection ended inside the big message
  EXPECT_FALSE(sawQueued.load());
}

// Between connections a command goes to the last connection and fails as a failed write;
// a table that never connected cannot send at all.
TEST_F(HostileTest, ACommandWhileReconnectingIsAFailedWrite) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  Model m = table("between", server.Url());
  m.Config.Settings.ReconnectInterval = 3600;
  auto c = startClient(std::move(m));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return c->State() == driver::Connected; }, kWait));
  server.Stop();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return c->State() == driver::Connecting; }, kWait));
  core::Error err = c->sendCommand(core::Background(), "sn", "between", "dev-1", command("x"));
  EXPECT_EQ(err.Message(), "指令发送失败, 未连接或连接已断开");
  EXPECT_FALSE(driver::IsCommandFault(err));

  Model never = table("never", "ws://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/");
  never.Config.Settings.ReconnectInterval = 3600;
  auto n = startClient(std::move(never));
  ASSERT_TRUE(waitLog("设备表=never,地址=ws://127.0.0.1"));
  EXPECT_TRUE(driver::IsCommandFault(n->sendCommand(core::Background(), "sn", "never", "dev-1", command("x"))));
}

TEST_F(HostileTest, AScriptThatAllocatesWithoutBoundFailsItsCallNotTheProcess) {
  WsServer hog, fine;
  ASSERT_TRUE(hog.Start());
  ASSERT_TRUE(fine.Start());
  Model m = table("hog", hog.Url());
  m.Config.Settings.ParseScript =
      "var keep = []; function handler(c, d) { for (var i = 0;; ++i) keep.push({i: i, s: \"v\" + i}); }";
  // The heap limit is a table's own thread's; on a shared thread the call limit ends the
  // call, and the driver then moves the table to a thread of its own.
  options([](auto& o) { o.threadPerTable = true; });
  startClient(std::move(m));
  startClient(table("fine", fine.Url()));
  ASSERT_TRUE(hog.WaitConnections(1, kWait));
  ASSERT_TRUE(fine.WaitConnections(1, kWait));
  hog.SendText("grow");
  EXPECT_TRUE(waitLog("设备表=hog,地址=127.0.0.1"));
  EXPECT_TRUE(waitLog("执行数据处理脚本失败")) << log();
  EXPECT_TRUE(waitLog("out of memory")) << log();
  fine.SendText(kPoint);
  EXPECT_TRUE(waitPoint());
}

// A script that keeps what it allocates fills its table's heap: after the failed call the
// table's runtimes are made anew (their state lost, with a line), and the next messages are
// handled again, the timers tick on, without a start request.
TEST_F(HostileTest, ATableThatRanOutOfScriptHeapRecoversWithFreshRuntimes) {
  WsServer hog;
  ASSERT_TRUE(hog.Start());
  Model m = table("hog", hog.Url());
  m.Config.Settings.ParseScript = R"(var keep = [];
    function handler(c, d) {
      if (d.toString() === "grow") for (var i = 0;; ++i) keep.push({i: i, s: "v" + i});
      return [{"id": "c1", "values": {"t": keep.length}}];
    })";
  m.Config.Settings.Timers = {{true, 0, 1, 0, "function handler(c, ids) { c.send(Buffer.from('tick')); }"}};
  options([](auto& o) { o.threadPerTable = true; });
  startClient(std::move(m));
  ASSERT_TRUE(hog.WaitConnections(1, kWait));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    hog.SendText("grow");
    hog.SendText("after");
    ASSERT_TRUE(app_.WaitPoints(round + 1)) << log();
    EXPECT_EQ(app_.Points().back().Fields.at(0).Value, core::Any(0.0));  // a new runtime: keep is empty
  }
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const std::string l = log();
  // One failed call per round: the parse step's line and the read task's.
  EXPECT_EQ(count(l, "执行数据处理脚本失败, uncaught exception: out of memory"), 4u) << l;
  EXPECT_EQ(
      count(l, "设备表=hog. 脚本内存不足, 重新创建该设备表的脚本运行时, 脚本保存的状态 (全局变量, _state) 已丢失"), 2u);
  EXPECT_EQ(hog.Connections(), 1);  // the connection stayed
  // The timer's runtime is new too, and ticks on.
  const size_t ticks = hog.Received().size();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return hog.Received().size() > ticks; }, kWait));
}

// When the runtimes cannot be made again (here the script's top level now fills the heap
// itself), the table stops with a line, until the next start request; nothing else breaks.
TEST_F(HostileTest, ATableWhoseRuntimesCannotBeRemadeStops) {
  WsServer hog, fine;
  ASSERT_TRUE(hog.Start());
  ASSERT_TRUE(fine.Start());
  std::ofstream(gScriptDir + "/hog.json") << R"({"atLoad": false})";
  Model m = table("remade", hog.Url());
  m.Config.Settings.ParseScript = R"(var keep = [];
    if (require("./hog.json").atLoad) for (var j = 0;; ++j) keep.push({j: j});
    function handler(c, d) { for (var i = 0;; ++i) keep.push({i: i}); })";
  options([](auto& o) { o.threadPerTable = true; });
  auto c = startClient(std::move(m));
  startClient(table("fine", fine.Url()));
  ASSERT_TRUE(hog.WaitConnections(1, kWait));
  ASSERT_TRUE(fine.WaitConnections(1, kWait));
  std::ofstream(gScriptDir + "/hog.json") << R"({"atLoad": true})";
  hog.SendText("grow");
  EXPECT_TRUE(waitLog("设备表=remade. 重新创建脚本运行时失败, 该设备表停止运行, 解析数据处理脚本失败: 解析脚本失败, "
                      "uncaught exception: out of memory"))
      << log();
  EXPECT_TRUE(hog.WaitDisconnections(1, kWait));
  EXPECT_TRUE(driver::IsCommandFault(c->sendCommand(core::Background(), "sn", "remade", "dev-1", command("x"))));
  fine.SendText(kPoint);
  EXPECT_TRUE(waitPoint());
  EXPECT_EQ(hog.Connections(), 1);  // stopped: no reconnection
}

// The script's send queue is bounded in bytes: a server that does not read cannot make the
// driver hold more than the bound.
TEST_F(HostileTest, ScriptSendsAreBoundedInBytes) {
  RawWsServer server([&](int, int) {});  // upgrades, never reads
  Model m = table("flooder", server.Url());
  m.Config.Settings.ConnectionScript = R"(function handler(c, up) {
    if (!up) return;
    for (var i = 0; i < 64; i++) {
      var r = c.send(Buffer.alloc(1 << 20, 120));
      if (r) { logger.Info("refused after " + i + ": " + r); return; }
    }
    logger.Info("all 64 MiB queued");
  })";
  // Sixty-four 1 MiB sends take longer than a shared thread allows one call.
  options([](auto& o) {
    o.maxQueuedBytes = 8 << 20;
    o.threadPerTable = true;
  });
  startClient(std::move(m));
  ASSERT_TRUE(waitLog("refused after ")) << log();
  EXPECT_TRUE(waitLog(": 发送队列已满"));
  EXPECT_EQ(log().find("all 64 MiB queued"), std::string::npos);
  size_t at = log().find("refused after ");
  EXPECT_LE(std::stoi(log().substr(at + std::string("refused after ").size())), 9);
}

// Run requests racing start requests that replace every client (and its runtimes).
TEST_F(HostileTest, RunRequestsRacingStartRequestsNeverCrash) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  driver::model::DriverInstance inst;
  inst.Models.push_back(table("raced", server.Url()));
  auto json = core::json::Marshal(inst);
  ASSERT_TRUE(json.Ok());
  core::Bytes config(json->begin(), json->end());
  driver::TcpClientDriver drv(nullptr);
  ASSERT_FALSE(drv.Start(core::Background(), app_, config));
  std::string params(1 << 20, 'p');
  std::string content =
      R"({"name": "n", "ops": [{"param": "p", "messageType": 1, "value": "v"}], "params": {"big": ")" + params +
      R"("}})";
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> runners;
  for (int t = 0; t < 2; ++t)
    runners.emplace_back([&] {
      while (!stop.load()) {
        entity::Command cmd{"raced", "dev-1", "sn", core::Bytes(content.begin(), content.end())};
        (void)drv.Run(core::Background(), app_, cmd);
        ++answered;
      }
    });
  for (int i = 0; i < 15; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(drv.Start(core::Background(), app_, config));
    // A replaced client stops at once: nothing of it (a command's deadline) holds it open.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << i;
    std::this_thread::sleep_for(20ms);
  }
  stop = true;
  for (auto& r : runners) r.join();
  EXPECT_GT(answered.load(), 0);
  drv.Stop(core::Background(), app_);
}

// A plant CA trusted besides the system store, and a client certificate for a server that
// demands one.
TEST_F(HostileTest, APrivateCaAndAClientCertificateAreUsedWhenConfigured) {
  testsupport::TempDir d;
  auto sh = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; };
  const std::string p = d.path() + "/";
  ASSERT_TRUE(sh("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=plant-ca -keyout " + p + "ca.key -out " +
                 p + "ca.pem"));
  auto issue = [&](const std::string& name, const std::string& ext) {
    return sh("openssl req -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout " + p + name + ".key -out " + p +
              name + ".csr") &&
           sh("openssl x509 -req -in " + p + name + ".csr -CA " + p + "ca.pem -CAkey " + p +
              "ca.key -CAcreateserial -days 1 " + ext + " -out " + p + name + ".pem");
  };
  d.Write("san.ext", "subjectAltName=IP:127.0.0.1\n");
  ASSERT_TRUE(issue("server", "-extfile " + p + "san.ext"));
  ASSERT_TRUE(issue("client", ""));
  const std::string ca = p + "ca.pem", cert = p + "client.pem", key = p + "client.key";

  struct Case {
    std::string id;
    driver::ClientOptions tls;
    bool serverWantsCert;
    bool connects;
  };
  driver::ClientOptions none, caOnly, full;
  caOnly.tlsCaFile = full.tlsCaFile = ca;
  full.tlsCertFile = cert;
  full.tlsKeyFile = key;
  const Case cases[] = {
      {"nocafile", none, false, false},  // an unknown issuer
      {"cafile", caOnly, false, true},
      {"nocert", caOnly, true, false},  // the server demands a certificate
      {"cert", full, true, true},
  };
  for (const auto& c : cases) {
    WsServer server({.certFile = p + "server.pem",
                     .keyFile = p + "server.key",
                     .clientCaFile = c.serverWantsCert ? ca : std::string()});
    ASSERT_TRUE(server.Start()) << server.Error();
    driver::SetClientOptions(c.tls);
    auto client = startClient(table(c.id, server.Url()));
    if (c.connects) {
      EXPECT_TRUE(server.WaitConnections(1, kWait)) << c.id << log();
    } else {
      // With TLS 1.3 a missing client certificate is refused after the client's side of the
      // handshake: it surfaces at the upgrade, not as a TLS error.
      EXPECT_TRUE(waitLog("设备表=" + c.id + ",地址=wss://127.0.0.1:" + std::to_string(server.Port()) +
                          "/. 第 1 次连接服务器失败, " + (c.serverWantsCert ? "" : "tls: ")))
          << c.id;
      EXPECT_EQ(server.Connections(), 0) << c.id;
    }
    client->close();
    client->join();
  }
}

// Settings that cannot be right refuse their table at start; the other tables are served.
TEST_F(HostileTest, TablesWithImpossibleSettingsAreRefusedAtStart) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  struct Case {
    std::string id;
    std::function<void(driver::model::Settings&)> change;
    std::string line;
  };
  const Case cases[] = {
      {"port", [](auto& s) { s.Address = "ws://127.0.0.1:99999/"; }, "端口 99999 无效, 应为 1-65535"},
      {"crlf",
       [](auto& s) {
         s.Headers = {{"X-A", "v\r\nX-Injected: 1"}};
       },
       "请求头 X-A 含有换行或空字符"},
      {"long",
       [](auto& s) {
         s.Headers = {{"X-A", std::string(65534, 'a')}};
       },
       "请求头 X-A 过长"},
  };
  driver::model::DriverInstance inst;
  for (const auto& c : cases) {
    Model m = table(c.id, server.Url());
    c.change(m.Config.Settings);
    inst.Models.push_back(m);
  }
  inst.Models.push_back(table("fine", server.Url()));
  auto json = core::json::Marshal(inst);
  ASSERT_TRUE(json.Ok());
  driver::TcpClientDriver drv(nullptr);
  EXPECT_FALSE(drv.Start(core::Background(), app_, core::Bytes(json->begin(), json->end())));
  for (const auto& c : cases) EXPECT_TRUE(waitLog("设备表=" + c.id + ". 设备表的配置不正确, " + c.line)) << c.id;
  ASSERT_TRUE(server.WaitConnections(1, kWait));
  EXPECT_EQ(server.Handshakes().size(), 1u);
  drv.Stop(core::Background(), app_);
}

}  // namespace

int main(int argc, char** argv) { return clienttest::RunTests(argc, argv); }
