// Runs the real executable: exit statuses, the version line, the stop sequence on a
// signal, and that no password reaches its output.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "http_client.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;

// Launches the built driver as a child process and judges it from outside: by exit status,
// captured output and its HTTP profiling pages. Start writes the configuration into the fixture's
// temporary directory, runs the binary, can signal it once a marker shows in its output, and hands
// back an Outcome. The startup and signal tests go through Start, while the profiling tests hold a
// testsupport::Process themselves because they must talk to the driver while it runs. Tests that
// need a working message queue start a Mosquitto broker first and put its port into the
// configuration.
struct Outcome {
  int code;
  std::string out, err;
};

class WsdriverProcess : public ::testing::Test {
 protected:
  // Starts the driver with config.yaml holding `config`; sends `sig` once `ready` appears
  // in its output (or waits for it to exit by itself when sig is 0).
  Outcome Start(const std::string& config, std::vector<std::string> args = {}, int sig = 0,
                const std::string& ready = "") {
    // An empty config writes nothing. In a fresh directory the driver then finds no file; after an
    // earlier Start in the same test it would find the file that run left.
    if (!config.empty()) dir_.Write("etc/config.yaml", config);
    // The binary goes in front and --config at the end, so {"--nope"} becomes binary, --nope,
    // --config=<dir>/etc.
    args.insert(args.begin(), WSDRIVER_BIN);
    args.push_back("--config=" + dir_.path() + "/etc");
    std::string out = dir_.path() + "/out.txt", err = dir_.path() + "/err.txt";
    std::remove(out.c_str());  // so that `ready` is not found in an earlier run's output
    testsupport::Process p;
    EXPECT_TRUE(p.Start(args, {}, out, err));
    if (sig) {
      // A marker that does not show within 20s fails the test but does not leave the function, so
      // the child still gets its signal and is waited for.
      EXPECT_TRUE(
          testsupport::WaitUntil([&] { return testsupport::ReadFile(out).find(ready) != std::string::npos; }, 20s))
          << testsupport::ReadFile(out) << testsupport::ReadFile(err);
      p.Signal(sig);
    }
    // The files are read after the wait, so they hold what the driver wrote up to its exit.
    int code = p.Wait(30s);
    return {code, testsupport::ReadFile(out), testsupport::ReadFile(err)};
  }
  testsupport::TempDir dir_;
};

// The text ends inside mq.mqtt, so extra has to start with a top-level key such as "pprof:". The
// password is a recognisable string that the signal test searches for in the output.
std::string configFor(int mqttPort, const std::string& extra = "") {
  return "serviceId: s1\ndriver:\n  id: d1\n  name: n1\nlog:\n  level: 5\nmq:\n  mqtt:\n    host: 127.0.0.1\n"
         "    port: " +
         std::to_string(mqttPort) + "\n    password: s3cret-pw\n" + extra;
}

TEST_F(WsdriverProcess, StartupFailuresExitWithTheirStatus) {
  Outcome noFile = Start("");
  EXPECT_EQ(noFile.code, 1);
  EXPECT_NE(noFile.err.find("读取配置错误"), std::string::npos);

  // This config.yaml stays in place for the rest of the test, and each later case overwrites it.
  Outcome badFlag = Start("serviceId: s\n", {"--nope"});
  EXPECT_EQ(badFlag.code, 2);

  Outcome noName = Start("serviceId: s\ndriver:\n  id: d\n");
  EXPECT_EQ(noName.code, 2);
  EXPECT_NE(noName.err.find("驱动id或name不能为空"), std::string::npos);
  EXPECT_NE(noName.err.find("版本: v4.0.8"), std::string::npos);

  // Nothing is expected to listen on a port just found free, so the driver cannot reach its broker
  // and gives up with status 2.
  Outcome noBroker = Start(configFor(testsupport::FreePort()));
  EXPECT_EQ(noBroker.code, 2);
  EXPECT_NE(noBroker.err.find("初始化消息队列错误,"), std::string::npos);
}

// Two drivers on one spool directory would overwrite each other's segments: the second is
// refused at start, naming the directory and the first one's pid.
TEST_F(WsdriverProcess, ASecondDriverOnTheSameSpoolDirectoryIsRefused) {
  testsupport::Mosquitto broker;
  ASSERT_TRUE(broker.Start());
  const std::string spool = dir_.path() + "/spool";
  dir_.Write("etc/config.yaml", configFor(broker.port(), "spool:\n  dir: " + spool + "\n"));
  testsupport::Process first;
  ASSERT_TRUE(first.Start({WSDRIVER_BIN, "--config=" + dir_.path() + "/etc"}, {}, dir_.path() + "/first.txt"));
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return testsupport::ReadFile(dir_.path() + "/first.txt").find("连接driver") != std::string::npos; }, 20s));
  Outcome second = Start("");
  EXPECT_EQ(second.code, 2);
  EXPECT_NE(second.err.find(spool), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("pid " + std::to_string(first.pid())), std::string::npos) << second.err;
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(30s), 0);
}

TEST_F(WsdriverProcess, SignalRunsTheStopSequenceAndExitsZero) {
  testsupport::Mosquitto broker;
  ASSERT_TRUE(broker.Start());
  for (int sig : {SIGTERM, SIGINT}) {
    // Waiting for the connected line makes the signal hit a driver that is already up, not one
    // still starting.
    Outcome r = Start(configFor(broker.port()), {"--project", "p"}, sig, "MQTT 已连接");
    EXPECT_EQ(r.code, 0) << r.err;
    // The name joins the project from the command line, the serviceId and the driver id: p, s1 and
    // d1 give p-s1-d1.
    EXPECT_NE(r.out.find("ServiceName:p-s1-d1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("关闭服务: 信号="), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("s3cret-pw"), std::string::npos);
    EXPECT_EQ(r.err.find("s3cret-pw"), std::string::npos);
  }
}

// A broker that takes one login: the password reaches it from a file named in the
// configuration, a systemd credential or an underscore variable, and shows nowhere; the
// built-in one is refused, with one warning that it was used.
TEST_F(WsdriverProcess, PasswordsReachTheBrokerFromAFileACredentialOrTheEnvironment) {
  const std::string kPassword = "s3cret pw:1";
  testsupport::Mosquitto broker;
  broker.RequireLogin("drv", kPassword);
  ASSERT_TRUE(broker.Start());
  const std::string pwFile = dir_.Write("secrets/mqtt.pw", kPassword + "\n");
  const std::string creds = dir_.path() + "/creds";
  dir_.Write("creds/mq.mqtt.password", kPassword);
  const std::string base =
      "serviceId: s1\ndriver:\n  id: d1\n  name: n1\nlog:\n  level: 5\nmq:\n  mqtt:\n"
      "    host: 127.0.0.1\n    connectTimeout: 2\n    username: drv\n    port: " +
      std::to_string(broker.port()) + "\n";
  const std::string kFactoryWarning = "消息队列使用内置的默认密码 (mq.mqtt.password)";
  struct Case {
    const char* name;
    std::string extra;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"password file", "    passwordFile: " + pwFile + "\n", {}},
      {"credential", "", {{"CREDENTIALS_DIRECTORY", creds}}},
      {"variable", "    password: wrong\n", {{"MQ_MQTT_PASSWORD", kPassword}}},
  };
  for (const auto& c : cases) {
    dir_.Write("etc/config.yaml", base + c.extra);
    const std::string out = dir_.path() + "/out.txt", err = dir_.path() + "/err.txt";
    std::remove(out.c_str());  // so that the line is not found in an earlier run's output
    testsupport::Process p;
    ASSERT_TRUE(p.Start({WSDRIVER_BIN, "--config=" + dir_.path() + "/etc"}, c.env, out, err));
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return testsupport::ReadFile(out).find("MQTT 已连接") != std::string::npos; }, 20s))
        << c.name << ": " << testsupport::ReadFile(out) << testsupport::ReadFile(err);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(30s), 0) << c.name;
    const std::string all = testsupport::ReadFile(out) + testsupport::ReadFile(err);
    EXPECT_EQ(all.find("s3cret"), std::string::npos) << c.name;
    EXPECT_EQ(all.find(kFactoryWarning), std::string::npos) << c.name;
  }

  dir_.Write("etc/config.yaml", base);
  Outcome factory = Start("");
  EXPECT_EQ(factory.code, 2);
  EXPECT_NE(factory.err.find("初始化消息队列错误,"), std::string::npos) << factory.err;
  const std::string all = factory.out + factory.err;
  size_t warned = all.find(kFactoryWarning);
  EXPECT_NE(warned, std::string::npos) << all;
  EXPECT_EQ(all.find(kFactoryWarning, warned + 1), std::string::npos) << "warned more than once: " << all;
  EXPECT_EQ(all.find("tamrix"), std::string::npos);
}

TEST_F(WsdriverProcess, ProfilingEndpointServesItsPages) {
  testsupport::Mosquitto broker;
  ASSERT_TRUE(broker.Start());
  int port = testsupport::FreePort();
  dir_.Write("etc/config.yaml", configFor(broker.port(), "pprof:\n  enable: true\n  host: 127.0.0.1\n  port: \"" +
                                                             std::to_string(port) + "\"\n"));
  testsupport::Process p;
  ASSERT_TRUE(p.Start({WSDRIVER_BIN, "--config=" + dir_.path() + "/etc"}, {}, dir_.path() + "/out.txt"));
  ASSERT_TRUE(testsupport::WaitForPort(port, 20s));
  struct Case {
    const char* path;
    const char* contains;
  } cases[] = {{"/debug/pprof/", "profile?seconds"},
               {"/debug/pprof/cmdline", "--config"},
               {"/debug/pprof/heap", "heap in use"},
               {"/debug/pprof/symbol", "num_symbols"},
               {"/debug/requests", "Recent platform requests"},
               {"/debug/events", "Recent platform events"}};
  for (const auto& c : cases) {
    auto res = testsupport::HttpGet(port, c.path);
    EXPECT_EQ(res.status, 200) << c.path;
    EXPECT_NE(res.body.find(c.contains), std::string::npos) << c.path << ": " << res.body;
  }
  // The report is the allocator the process runs on: the engine alone holds megabytes.
  auto heap = testsupport::HttpGet(port, "/debug/pprof/heap");
  unsigned long long inUse = 0;
  ASSERT_EQ(std::sscanf(heap.body.c_str(), "heap in use: %llu bytes", &inUse), 1) << heap.body;
  EXPECT_GT(inUse, 1ull << 20) << heap.body;
  EXPECT_EQ(testsupport::HttpGet(port, "/debug/pprof/trace").status, 501);
  // A profile samples while the endpoint goes on answering; one at a time, 60 s at most.
  testsupport::HttpAnswer profile;
  std::thread taking([&] { profile = testsupport::HttpGet(port, "/debug/pprof/profile?seconds=1"); });
  std::this_thread::sleep_for(300ms);
  auto during = testsupport::HttpGet(port, "/debug/pprof/cmdline", 2s);
  EXPECT_EQ(during.status, 200);
  EXPECT_LT(during.took, 500ms);
  EXPECT_EQ(testsupport::HttpGet(port, "/debug/pprof/profile?seconds=1").status, 409);
  taking.join();
  EXPECT_EQ(profile.status, 200);
  EXPECT_FALSE(profile.body.empty());
  EXPECT_EQ(profile.header["content-type"], "application/octet-stream");
  for (const char* bad : {"61", "3600", "abc", "1.5"}) {
    auto refused = testsupport::HttpGet(port, std::string("/debug/pprof/profile?seconds=") + bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_NE(refused.body.find("at most 60"), std::string::npos) << refused.body;
  }
  EXPECT_NE(testsupport::ReadFile(dir_.path() + "/out.txt").find("pprof启动: 地址=127.0.0.1:" + std::to_string(port)),
            std::string::npos);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(30s), 0);
}

// Without a port the endpoint listens where the system puts it, and its line names the port.
TEST_F(WsdriverProcess, ProfilingEndpointWithoutAPortNamesThePortItGot) {
  testsupport::Mosquitto broker;
  ASSERT_TRUE(broker.Start());
  dir_.Write("etc/config.yaml", configFor(broker.port(), "pprof:\n  enable: true\n  host: 127.0.0.1\n"));
  testsupport::Process p;
  std::string out = dir_.path() + "/out.txt";
  ASSERT_TRUE(p.Start({WSDRIVER_BIN, "--config=" + dir_.path() + "/etc"}, {}, out));
  const std::regex started("pprof启动: 地址=127\\.0\\.0\\.1:([0-9]+)");
  std::smatch m;
  std::string log;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        log = testsupport::ReadFile(out);
        return std::regex_search(log, m, started);
      },
      20s))
      << log;
  if (!m.empty()) {
    int port = std::stoi(m[1].str());
    EXPECT_GT(port, 0);
    EXPECT_EQ(testsupport::HttpGet(port, "/debug/pprof/").status, 200);
  }
  // Loopback only: no warning.
  EXPECT_EQ(testsupport::ReadFile(out).find("调试端点在本机回环接口以外监听"), std::string::npos);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(30s), 0);
}

}  // namespace
