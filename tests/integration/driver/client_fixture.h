#pragma once
// The fixture of the client's tests: a recording App, a table for a JSON parse handler, and
// a logger writing to a file the tests can wait on.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/format.h"
#include "core/json.h"
#include "driver/client/ws_client.h"
#include "driver/driver/tcp_client_driver.h"
#include "driver/model/merge.h"
#include "driver/model/schema.h"
#include "logger/logger.h"
#include "process.h"
#include "script/script.h"
#include "stub_app.h"
#include "ws_server.h"

namespace clienttest {

using namespace std::chrono_literals;
using driver::WsClient;
using driver::model::Model;
using testsupport::WsServer;

constexpr auto kWait = 10s;  // bound of every wait; never reached when things work

// Records what the client hands to the host.
class RecordingApp : public testsupport::StubApp {
 public:
  std::vector<entity::Point> Points() const {
    std::lock_guard l(mu_);
    return points_;
  }
  bool WaitPoints(size_t n, std::chrono::milliseconds t = kWait) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, t, [&] { return points_.size() >= n; });
  }
  std::vector<std::string> Logs() const {
    std::lock_guard l(mu_);
    return logs_;
  }
  std::function<core::Error(const entity::Point&)> fail;  // set before the client starts

  // While held, publishes wait unanswered, as behind a queue that has fallen behind; a
  // publish that came in while held completes on Release, or never.
  void Hold(bool on) {
    // Turning the hold off here answers nothing that is already held; that takes Release.
    std::lock_guard l(mu_);
    hold_ = on;
  }
  size_t Held() const {
    std::lock_guard l(mu_);
    return held_.size();
  }
  bool WaitHeld(size_t n, std::chrono::milliseconds t = kWait) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, t, [&] { return held_.size() >= n; });
  }
  void Release() {
    std::deque<std::pair<entity::Point, std::function<void(core::Error)>>> held;
    {
      // The held publishes are taken out under the lock and completed after it: WritePoints locks
      // the same mutex, and a callback may lead straight to another publish.
      std::lock_guard l(mu_);
      hold_ = false;
      held.swap(held_);
    }
    for (auto& [p, done] : held) done(WritePoints(core::Background(), p));
  }
  // Every point handed over, in the order the client handed them.
  std::vector<entity::Point> HandedOver() const {
    std::lock_guard l(mu_);
    return handedOver_;
  }
  // The arrival is noted before the point is held or written, so handedOver_ also has points that
  // fail or wait. When nothing is held, the callback runs before this call returns.
  void WritePointsAsync(const core::Context& ctx, const entity::Point& p,
                        std::function<void(core::Error)> done) override {
    {
      std::lock_guard l(mu_);
      handedOver_.push_back(p);
      if (hold_) {
        held_.emplace_back(p, std::move(done));
        cv_.notify_all();
        return;
      }
    }
    done(WritePoints(ctx, p));
  }

  void LogError(const std::string& t, const std::string& id, const core::Any& m) override { log("error", t, id, m); }
  void LogInfo(const std::string& t, const std::string& id, const core::Any& m) override { log("info", t, id, m); }
  core::Error WritePoints(const core::Context&, const entity::Point& p) override {
    // Called without the lock, so a test's function may throw or take its time. A rejected point
    // does not reach points_.
    if (fail)
      if (auto err = fail(p)) return err;
    std::lock_guard l(mu_);
    points_.push_back(p);
    cv_.notify_all();
    return {};
  }

 private:
  void log(const char* level, const std::string& t, const std::string& id, const core::Any& m) {
    std::lock_guard l(mu_);
    logs_.push_back(core::Sprintf("%s %s %s %v", level, t, id, m));
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<entity::Point> points_;
  std::vector<std::string> logs_;
  std::vector<entity::Point> handedOver_;
  bool hold_ = false;
  std::deque<std::pair<entity::Point, std::function<void(core::Error)>>> held_;
};

// A parse handler for {"id": ..., "t": ...} text messages.
const char* kJsonParse = R"(function handler(client, data) {
  var m = JSON.parse(data.toString());
  return [{"id": m.id, "time": 1700000000000, "values": {"t": m.t}}];
})";
const char* kQuietConnection = "function handler(client, state) {}";

// One device, "dev-1", which messages name by its custom id "c1", and one tag "t". Tests change
// the returned model, and those changes come after this merge.
Model table(const std::string& id, const std::string& address) {
  Model m;
  m.Id = id;
  m.ProjectId = "p1";
  auto& s = m.Config.Settings;
  s.Address = address;
  s.ParseScript = kJsonParse;
  s.ConnectionScript = kQuietConnection;
  s.CommandScript = std::string(driver::model::DefaultCommandScript());
  m.Config.Tags = {entity::Tag{"t", "temperature"}};
  driver::model::Device d;
  d.Id = "dev-1";
  d.Config.Settings.CustomId = "c1";
  m.Devices = {d};
  return driver::mergeConfig(m);
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logPath_ = dir_.path() + "/log.json";
    logger::Config c;
    c.Output = "file";
    c.OutputFile = logPath_;
    c.Format = "json";
    c.Level = 5;
    logger::InitLogger(c);
  }
  // Clients are closed and released before the logger is reset, so their last lines still go to
  // the test's file.
  void TearDown() override {
    for (auto& c : clients_) c->close();
    clients_.clear();
    logger::InitLogger(logger::Config{});
  }
  // Keeps a reference to the client, so TearDown closes it even when the test ends early on a
  // failed assertion.
  std::shared_ptr<WsClient> launch(Model m) {
    auto c = WsClient::Launch(app_, std::move(m), "g1");
    clients_.push_back(c);
    return c;
  }
  std::shared_ptr<WsClient> startClient(Model m) {
    auto c = launch(std::move(m));
    // An error converts to true, so EXPECT_FALSE means success. The ASSERT forms need a function
    // returning void and cannot be used here.
    EXPECT_FALSE(c->WaitCreated());
    EXPECT_FALSE(c->start());
    return c;
  }
  std::string log() const {
    // Reads the whole file afresh on each call, as waitLog does on every poll.
    std::ifstream in(logPath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool waitLog(const std::string& text, std::chrono::milliseconds t = kWait) const {
    return testsupport::WaitUntil([&] { return log().find(text) != std::string::npos; }, t);
  }

  testsupport::TempDir dir_;
  std::string logPath_;
  RecordingApp app_;
  std::vector<std::shared_ptr<WsClient>> clients_;
};

// The script directory of the tests' engine: require loads files from here.
inline std::string gScriptDir;

// Runs the tests with the script engine started (time limit 2 s unless given).
inline int RunTests(int argc, char** argv, std::chrono::seconds timeout = std::chrono::seconds(2)) {
  ::testing::InitGoogleTest(&argc, argv);
  testsupport::TempDir scripts;
  gScriptDir = scripts.path();
  script::Options o;
  o.timeout = timeout;
  o.heapLimit = 16 << 20;
  o.moduleDir = gScriptDir;
  if (auto err = script::Start(o)) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  int rc = RUN_ALL_TESTS();
  script::Stop();
  return rc;
}

}  // namespace clienttest
