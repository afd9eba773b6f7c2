// The platform connection over real gRPC: the host's App with its platform client against a
// platform server written here, a driver written here, and a real mosquitto for the queue.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "broker_suite.h"
#include "core/json.h"
#include "host/app.h"
#include "host/pprof.h"
#include "platform/client.h"
#include "platform_server.h"
#include "process.h"
#include "test_ca.h"

namespace {

using namespace std::chrono_literals;
using fakeplatform::PlatformServer;

constexpr auto kWait = 10s;  // bound of every wait; never reached when things work

const std::vector<std::string> kStreams = {"SchemaStream",   "StartStream", "RunStream",      "WriteTagStream",
                                           "BatchRunStream", "DebugStream", "HttpProxyStream"};

std::string text(const core::Bytes& b) { return std::string(b.begin(), b.end()); }

// A driver whose operations tests can replace; by default each answers with a text that
// names its arguments.
class TestDriver : public contract::Driver {
 public:
  using Op = std::function<core::Result<core::Any>(const entity::Command&)>;

  Op run;  // Run; echo when unset
  std::function<core::Result<std::string>()> schema;
  std::function<core::Error(const core::Bytes&)> start;
  std::atomic<int> starts{0};

  core::Result<core::Any> BatchRun(const core::Context&, contract::App&, const entity::BatchCommand& c) override {
    return core::Any(core::Sprintf("batch %s %v %s %s", c.Table, c.Ids, c.SerialNo, text(c.Command)));
  }
  core::Result<core::Any> Debug(const core::Context&, contract::App&, const core::Bytes& data) override {
    if (text(data) == "fail") return core::Error::New("debug failed");
    return core::Any("debug " + text(data));
  }
  core::Result<core::Any> HttpProxy(const core::Context&, contract::App&, const std::string& type,
                                    const contract::Header& header, const core::Bytes& body) override {
    std::string h;
    for (const auto& [k, v] : header) h += core::Sprintf("%s=%v;", k, v);
    return core::Any(core::Sprintf("%s %s %s", type, h, text(body)));
  }
  core::Result<core::Any> Run(const core::Context& ctx, contract::App&, const entity::Command& c) override {
    if (run) return run(c);
    return core::Any(core::Sprintf("run %s %s %s %s deadline=%t", c.Table, c.Id, c.SerialNo, text(c.Command),
                                   ctx.Deadline().has_value()));
  }
  core::Result<std::string> Schema(const core::Context&, contract::App&) override {
    if (schema) return schema();
    return std::string(R"({"type":"object"})");
  }
  core::Error Start(const core::Context&, contract::App&, const core::Bytes& config) override {
    ++starts;
    return start ? start(config) : core::Error();
  }
  core::Error Stop(const core::Context&, contract::App&) override { return {}; }
  core::Result<core::Any> WriteTag(const core::Context&, contract::App&, const entity::Command& c) override {
    return core::Any(core::Sprintf("write %s %s %s %s", c.Table, c.Id, c.SerialNo, text(c.Command)));
  }
};

driver::RunRequest runRequest(const std::string& request, const std::string& command) {
  driver::RunRequest r;
  r.set_request(request);
  r.set_tableid("t1");
  r.set_id("d1");
  r.set_serialno("s1");
  r.set_command(command);
  return r;
}

// A platform that keeps a stream open after the driver has stopped reading it: the first
// RunStream call gets a request that does not decode (invalid UTF-8 in a string field) and
// is then held open, whatever the driver writes, until the driver cancels it. Later calls
// are served as usual.
class HoldingPlatform : public PlatformServer {
 public:
  grpc::Status RunStream(grpc::ServerContext* ctx,
                         grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* rw) override {
    if (!first_.exchange(false)) return PlatformServer::RunStream(ctx, rw);
    driver::RunRequest bad = runRequest("bad", "{}");
    bad.set_tableid("\xff\xfe");
    rw->Write(bad);
    driver::RunResult ignored;
    while (rw->Read(&ignored)) {
    }
    // The synchronous API has no event for the cancellation: look at it now and then.
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(20ms);
    return grpc::Status::OK;
  }

 private:
  std::atomic<bool> first_{true};
};

class PlatformTest : public testsupport::BrokerSuite {
 protected:
  void SetUp() override {
    server_ = std::make_unique<PlatformServer>();
    host::Cfg = host::Config();
    host::Cfg.ServiceID = "svc";
    host::Cfg.Project = "p1";
    host::Cfg.Driver = {"drv", "温度"};
    host::Cfg.MQ.Type = "mqtt";
    host::Cfg.MQ.MQTT.Host = "127.0.0.1";
    host::Cfg.MQ.MQTT.Port = Broker().port();
    host::Cfg.MQ.Timeout = 5s;
    host::Cfg.Log.Output = "file";
    host::Cfg.Log.OutputFile = dir_.path() + "/wsdriver.log";
    auto& g = host::Cfg.DriverGrpc;
    g.Host = "127.0.0.1";
    g.Port = server_->port();
    g.Health.RequestTime = 2s;
    g.Health.Retry = 1000;  // the stream check far away unless a test wants it
    g.WaitTime = 50ms;
    g.Timeout = 10s;
    g.Limit = 4;
    host::SetGroupID("");
  }

  void start() {
    auto a = host::TryNewApp();
    ASSERT_TRUE(a.Ok()) << a.Err().Message();
    app_ = std::move(*a);
    app_->StartPlatform(driver_);
  }

  void waitAllOpen(int n = 1) {
    for (const auto& m : kStreams) ASSERT_TRUE(server_->WaitOpen(m, n, kWait)) << m;
  }

  // Pushes a request and returns the reply's payload.
  std::string ask(const std::string& method, const google::protobuf::Message& req, const std::string& id) {
    if (!server_->Push(method, req)) return "<not pushed>";
    return server_->WaitReply(method, id, kWait).value_or("<no reply>");
  }

  std::string logText() const {
    std::ifstream in(host::Cfg.Log.OutputFile);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  void TearDown() override {
    if (app_) {
      app_->Shutdown(driver_, 15);
      app_.reset();
    }
    server_.reset();
    logger::SetLevel(logger::InfoLevel);
  }

  testsupport::TempDir dir_;
  std::unique_ptr<PlatformServer> server_;
  TestDriver driver_;
  std::unique_ptr<host::app> app_;
};

TEST_F(PlatformTest, OpensTheSevenStreamsWithHexEncodedIdentity) {
  host::Cfg.Project = "";  // an empty value is sent, not left out
  start();
  waitAllOpen();
  const PlatformServer::Metadata want = {
      {"serviceid", "737663"}, {"projectid", ""}, {"driverid", "647276"}, {"drivername", "e6b8a9e5baa6"}};
  for (const auto& m : kStreams) {
    auto md = server_->OpenMetadata(m);
    ASSERT_FALSE(md.empty()) << m;
    EXPECT_EQ(md[0], want) << m;
  }

  // Health requests identify the host in the message and carry no identity metadata.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !server_->HealthRequests().empty(); }, kWait));
  auto req = server_->HealthRequests()[0];
  EXPECT_EQ(req.service(), "svc");
  EXPECT_EQ(req.projectid(), "");
  EXPECT_EQ(req.driverid(), "drv");
  EXPECT_EQ(server_->HealthMetadata()[0].count("serviceid"), 0u);
}

TEST(PlatformMetadata, HexEncodesUtf8Bytes) {
  EXPECT_EQ(platform::HexEncode("温度"), "e6b8a9e5baa6");
  EXPECT_EQ(platform::HexEncode(""), "");
  EXPECT_EQ(platform::HexEncode(std::string("\x00\xff", 2)), "00ff");
}

// Each situation makes the client close everything and dial again: every stream, even
// those that never failed, is opened a second time.
TEST_F(PlatformTest, ReconnectsWhenTheServiceIsLostOrAStreamIsMissing) {
  struct Case {
    std::string name;
    std::function<void(PlatformServer&)> breakIt, mendIt;
    int attempts = 0;  // failed health requests before the reconnection, when they count
  };
  const std::vector<Case> cases = {
      {"service unknown", [](PlatformServer& s) { s.SetHealth(driver::HealthCheckResponse::SERVICE_UNKNOWN); },
       [](PlatformServer& s) { s.SetHealth(driver::HealthCheckResponse::SERVING); }},
      // One request and one retry.
      {"failed health requests", [](PlatformServer& s) { s.FailHealth(true); },
       [](PlatformServer& s) { s.FailHealth(false); }, 2},
      {"missing stream",
       [](PlatformServer& s) {
         s.Refuse("DebugStream", true);
         s.CloseStream("DebugStream");
       },
       [](PlatformServer& s) { s.Refuse("DebugStream", false); }},
  };
  host::Cfg.DriverGrpc.Health.Retry = 1;
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    waitAllOpen();
    int before = server_->Opens("SchemaStream");
    c.breakIt(*server_);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server_->Opens("SchemaStream") > before; }, kWait));
    if (c.attempts > 0) {
      // The numbered error lines: every attempt is made, and none beyond them. The reopening
      // seen above may still be the previous case's, so the last attempt's line is awaited.
      std::string last = core::Sprintf("健康检查第 %d 次错误", c.attempts);
      EXPECT_TRUE(testsupport::WaitUntil([&] { return logText().find(last) != std::string::npos; }, kWait))
          << logText();
      std::string log = logText();
      EXPECT_EQ(log.find(core::Sprintf("健康检查第 %d 次错误", c.attempts + 1)), std::string::npos) << log;
    }
    c.mendIt(*server_);
    // The rebuilt connection serves requests again.
    waitAllOpen();
    std::string id = "r-" + c.name;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return server_->Push("RunStream", runRequest(id, "{}")) && server_->WaitReply("RunStream", id, 1s); },
        kWait));
  }
}

// Statuses other than SERVICE_UNKNOWN pass the health check: with one retry, a failing
// check would have rebuilt the connection after two requests.
TEST_F(PlatformTest, OtherHealthStatusesPass) {
  driver::Error e;
  e.set_code(driver::Error::Run);
  e.set_message("run stream broken");
  struct Case {
    driver::HealthCheckResponse::ServingStatus status;
    std::vector<driver::Error> errors;
  };
  const std::vector<Case> cases = {{driver::HealthCheckResponse::NOT_SERVING, {}},
                                   {driver::HealthCheckResponse::UNKNOWN, {}},
                                   {driver::HealthCheckResponse::SERVING, {e}}};
  host::Cfg.DriverGrpc.Health.Retry = 1;
  host::Cfg.DriverGrpc.WaitTime = 20ms;
  start();
  waitAllOpen();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server_->SetHealth(c.status, c.errors);
    size_t seen = server_->HealthRequests().size();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server_->HealthRequests().size() >= seen + 4; }, kWait));
  }
  // Reconnections only for a stream check that came before all streams were open.
  std::string log = logText();
  int counted = 0;
  for (size_t p = log.find("找到流数量不匹配"); p != std::string::npos; p = log.find("找到流数量不匹配", p + 1))
    ++counted;
  EXPECT_EQ(server_->Opens("SchemaStream"), 1 + counted);
  EXPECT_NE(log.find("健康检查: code=Run,错误=run stream broken"), std::string::npos);
}

TEST_F(PlatformTest, AClosedStreamIsReopenedOnTheSameConnection) {
  start();
  waitAllOpen();
  server_->CloseStream("RunStream");
  ASSERT_TRUE(server_->WaitOpen("RunStream", 2, kWait));
  EXPECT_EQ(ask("RunStream", runRequest("r1", "{}"), "r1"),
            R"({"code":200,"error":"","result":"run t1 d1 s1 {} deadline=true"})");
  // Only the closed stream was reopened: the connection itself was kept.
  EXPECT_EQ(server_->Opens("SchemaStream"), 1);
  EXPECT_EQ(server_->Opens("RunStream"), 2);
}

TEST_F(PlatformTest, RepliesCarryTheirRequestIdsInAnyOrder) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  driver_.run = [released](const entity::Command& c) -> core::Result<core::Any> {
    if (text(c.Command) == "slow") released.wait();
    return core::Any(text(c.Command));
  };
  start();
  waitAllOpen();
  ASSERT_TRUE(server_->Push("RunStream", runRequest("r1", "slow")));
  ASSERT_TRUE(server_->Push("RunStream", runRequest("r2", "fast")));
  // The slow request does not hold up the one behind it.
  EXPECT_EQ(server_->WaitReply("RunStream", "r2", kWait).value_or(""), R"({"code":200,"error":"","result":"fast"})");
  release.set_value();
  EXPECT_EQ(server_->WaitReply("RunStream", "r1", kWait).value_or(""), R"({"code":200,"error":"","result":"slow"})");
  auto replies = server_->Replies("RunStream");
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].request, "r2");
  EXPECT_EQ(replies[1].request, "r1");
}

// A request that does not decode ends the stream's reading; the stream is cancelled and
// opened again at once instead of waiting for the platform to end the call.
TEST_F(PlatformTest, AStreamThatDeliversAnUndecodableRequestIsReopened) {
  server_ = std::make_unique<HoldingPlatform>();
  host::Cfg.DriverGrpc.Port = server_->port();
  start();
  ASSERT_TRUE(server_->WaitOpen("RunStream", 1, kWait));
  EXPECT_EQ(ask("RunStream", runRequest("r1", "{}"), "r1"),
            R"({"code":200,"error":"","result":"run t1 d1 s1 {} deadline=true"})");
  // Only the stream was reopened, not the connection.
  EXPECT_EQ(server_->Opens("SchemaStream"), 1);
}

// Threads of this process now.
size_t threadCount() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

// A burst far beyond the handler pool: handlers run on at most HandlerThreads threads, the
// requests that find the queue full are refused at once without waiting for a handler, and
// every request gets exactly one reply.
TEST_F(PlatformTest, ABurstOfRequestsRunsOnABoundedPoolAndEveryRequestIsAnswered) {
  constexpr size_t kBurst = 10000;
  constexpr size_t kAccepted = platform::HandlerThreads + platform::HandlerQueue;
  constexpr size_t kOtherThreads = 32;  // room for threads gRPC and the queue client start meanwhile
  constexpr auto kLong = 6 * kWait;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<size_t> mostThreads{0};
  driver_.run = [&mostThreads, released](const entity::Command& c) -> core::Result<core::Any> {
    size_t n = threadCount(), seen = mostThreads.load();
    while (n > seen && !mostThreads.compare_exchange_weak(seen, n)) {
    }
    released.wait();
    return core::Any(text(c.Command));
  };
  start();
  waitAllOpen();
  const size_t before = threadCount();
  for (size_t i = 0; i < kBurst; ++i)
    ASSERT_TRUE(server_->Push("RunStream", runRequest("b" + std::to_string(i), "ok"))) << i;
  // Every handler is held: all but the accepted ones are answered while they wait.
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return server_->Replies("RunStream").size() >= kBurst - kAccepted; }, kLong));
  EXPECT_LE(threadCount(), before + platform::HandlerThreads + kOtherThreads);
  release.set_value();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return server_->Replies("RunStream").size() >= kBurst; }, kLong));
  EXPECT_LE(mostThreads.load(), before + platform::HandlerThreads + kOtherThreads);

  const std::string ok = R"({"code":200,"error":"","result":"ok"})";
  const std::string busy = R"({"code":400,"error":"驱动繁忙, 请稍后重试","result":null})";
  auto replies = server_->Replies("RunStream");
  std::set<std::string> ids;
  size_t answered = 0, refused = 0;
  for (const auto& r : replies) {
    ids.insert(r.request);
    if (r.payload == ok)
      ++answered;
    else if (r.payload == busy)
      ++refused;
    else
      ADD_FAILURE() << r.payload;
  }
  EXPECT_EQ(replies.size(), kBurst);
  EXPECT_EQ(ids.size(), kBurst);
  EXPECT_GE(answered, platform::HandlerQueue);
  EXPECT_GE(refused, kBurst - kAccepted);
  // The pool serves again once the burst has passed.
  EXPECT_EQ(ask("RunStream", runRequest("after", "ok"), "after"), ok);
}

// A handler outlives the stream that delivered its request: it still runs the driver and
// then logs that the reply could not be sent.
TEST_F(PlatformTest, AReplyForAnEndedStreamIsLoggedAsNotSent) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  driver_.run = [&entered, released](const entity::Command&) -> core::Result<core::Any> {
    entered.set_value();
    released.wait();
    return core::Any("late");
  };
  start();
  waitAllOpen();
  ASSERT_TRUE(server_->Push("RunStream", runRequest("late", "x")));
  entered.get_future().wait();
  server_->CloseStream("RunStream");
  ASSERT_TRUE(server_->WaitOpen("RunStream", 2, kWait));
  release.set_value();
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return logText().find("执行指令: 执行指令结果返回到驱动管理错误") != std::string::npos; }, kWait));
  EXPECT_TRUE(server_->Replies("RunStream").empty());
}

TEST_F(PlatformTest, EachStreamCallsItsDriverOperation) {
  start();
  waitAllOpen();
  struct Case {
    std::string method;
    std::function<std::unique_ptr<google::protobuf::Message>(const std::string& id)> request;
    std::string payload;
  };
  auto schema = [](const std::string& id) {
    auto r = std::make_unique<driver::SchemaRequest>();
    r->set_request(id);
    return r;
  };
  auto proxy = [](std::string headers) {
    return [headers](const std::string& id) {
      auto r = std::make_unique<driver::HttpProxyRequest>();
      r->set_request(id);
      r->set_type("GET");
      r->set_headers(headers);
      r->set_data("body");
      return r;
    };
  };
  const std::vector<Case> cases = {
      // The schema goes back as a JSON string holding the schema text.
      {"SchemaStream", schema, R"({"code":200,"error":"","result":"{\"type\":\"object\"}"})"},
      {"RunStream", [](const std::string& id) { return std::make_unique<driver::RunRequest>(runRequest(id, "a&b")); },
       R"({"code":200,"error":"","result":"run t1 d1 s1 a\u0026b deadline=true"})"},
      {"WriteTagStream",
       [](const std::string& id) { return std::make_unique<driver::RunRequest>(runRequest(id, R"({"v":1})")); },
       R"({"code":200,"error":"","result":"write t1 d1 s1 {\"v\":1}"})"},
      {"BatchRunStream",
       [](const std::string& id) {
         auto r = std::make_unique<driver::BatchRunRequest>();
         r->set_request(id);
         r->set_tableid("t1");
         r->add_id("d1");
         r->add_id("d2");
         r->set_serialno("s2");
         r->set_command("c");
         return r;
       },
       R"({"code":200,"error":"","result":"batch t1 [d1 d2] s2 c"})"},
      {"DebugStream",
       [](const std::string& id) {
         auto r = std::make_unique<driver::Debug>();
         r->set_request(id);
         r->set_data("ping");
         return r;
       },
       R"({"code":200,"error":"","result":"debug ping"})"},
      {"DebugStream",
       [](const std::string& id) {
         auto r = std::make_unique<driver::Debug>();
         r->set_request(id);
         r->set_data("fail");
         return r;
       },
       R"({"code":400,"error":"debug failed","result":null})"},
      {"HttpProxyStream", proxy(R"({"X-Token":["a","b"]})"),
       R"({"code":200,"error":"","result":"GET X-Token=[a b]; body"})"},
      {"HttpProxyStream", proxy(""), R"({"code":200,"error":"","result":"GET  body"})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "q" + std::to_string(++n);
    SCOPED_TRACE(c.method + " " + id);
    EXPECT_EQ(ask(c.method, *c.request(id), id), c.payload);
  }

  // Headers that are not an object of string lists: the driver is not called.
  auto bad = proxy("[1,2]")("bad");
  std::string payload = ask("HttpProxyStream", *bad, "bad");
  entity::GrpcResult r;
  ASSERT_FALSE(core::json::Unmarshal(payload, r)) << payload;
  EXPECT_EQ(r.Code, 400);
  EXPECT_EQ(r.Error.rfind("httpProxy流错误:", 0), 0u) << r.Error;

  // An empty request id is copied as it is.
  EXPECT_EQ(ask("RunStream", runRequest("", "e"), ""),
            R"({"code":200,"error":"","result":"run t1 d1 s1 e deadline=true"})");

  // The profiling endpoint lists the requests.
  bool listed = false;
  for (const auto& line : host::RecentRequests()) listed |= line.find("RunStream request=q2") != std::string::npos;
  EXPECT_TRUE(listed);
}

// The request list of the profiling endpoint is kept whatever the log level: credentials in
// recorded payloads are masked, also where the line is cut inside a secret. Every secret
// here starts with "QZX", so even a part of one shows.
TEST_F(PlatformTest, TheRequestListMasksCredentials) {
  start();
  waitAllOpen();
  struct Case {
    std::string method;
    std::function<std::unique_ptr<google::protobuf::Message>(const std::string& id)> request;
    std::vector<std::string> kept;  // what is no secret stays readable
  };
  auto proxy = [](std::string headers, std::string data) {
    return [headers, data](const std::string& id) {
      auto r = std::make_unique<driver::HttpProxyRequest>();
      r->set_request(id);
      r->set_type("POST");
      r->set_headers(headers);
      r->set_data(data);
      return r;
    };
  };
  auto run = [](std::string command) {
    return [command](const std::string& id) { return std::make_unique<driver::RunRequest>(runRequest(id, command)); };
  };
  auto debug = [](std::string data) {
    return [data](const std::string& id) {
      auto r = std::make_unique<driver::Debug>();
      r->set_request(id);
      r->set_data(data);
      return r;
    };
  };
  const std::vector<Case> cases = {
      {"HttpProxyStream",
       proxy(R"({"Authorization":["Bearer QZX1"],"cookie":["sid=QZX2"],"SET-COOKIE":["QZX3"],"Accept":["text/plain"]})",
             R"({"user":"u1","Password":"QZX4","apiToken":123,"nested":{"client_secret":{"v":"QZX5"}}})"),
       {"Accept", "text/plain", "u1", "******"}},
      // Handshake headers of a table configuration: name and value are separate members.
      {"RunStream",
       run(R"({"headers":[{"key":"Proxy-Authorization","value":"Basic QZX6"},{"value":"QZX7","key":"x-auth-token"},)"
           R"({"key":"Accept","value":"a/b"}]})"),
       {"Proxy-Authorization", "a/b"}},
      // JSON carried inside a JSON string.
      {"WriteTagStream", run(R"({"config":"{\"password\":\"QZX8\"}"})"), {"config"}},
      // Cut after 256 bytes, inside the secret's value.
      {"DebugStream",
       debug(R"({"pad":")" + std::string(220, 'x') + R"(","clientSecret":"QZX9abcdefghijklmnop"})"),
       {"clientSecret"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "m" + std::to_string(++n);
    SCOPED_TRACE(c.method + " " + id);
    ask(c.method, *c.request(id), id);
    std::string line;
    for (const auto& l : host::RecentRequests())
      if (l.find(" request=" + id + " ") != std::string::npos) line = l;
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.find("QZX"), std::string::npos) << line;
    for (const auto& k : c.kept) EXPECT_NE(line.find(k), std::string::npos) << k << " in " << line;
  }
}

TEST_F(PlatformTest, StartRequestsSetCachesGroupAndLogLevelBeforeTheDriverStarts) {
  struct Seen {
    std::optional<std::string> d1, d2, d3;
    size_t d1Count = 0;
    std::string group;
    bool debug = false;
  };
  std::mutex mu;
  Seen seen;
  driver_.start = [&](const core::Bytes&) {
    std::lock_guard lk(mu);
    auto& c = app_->Caches();
    seen = Seen{c.TableOf("d1"),    c.TableOf("d2"), c.TableOf("d3"),
                c.TableCount("d1"), host::GroupID(), logger::IsLevelEnabled(logger::DebugLevel)};
    return core::Error();
  };
  start();
  waitAllOpen();

  struct Case {
    std::string config;
    bool ok;  // answered 200 and the driver started
    Seen want;
  };
  const std::string ok = R"({"code":200,"error":"","result":null})";
  const std::vector<Case> cases = {
      // A device under two tables: the last table wins, both are counted.
      {R"({"id":"i1","debug":true,"groupId":"g1","tables":[{"id":"t1","devices":[{"id":"d1"},{"id":"d2"}]},
          {"id":"t2","devices":[{"id":"d1"}]}]})",
       true, Seen{"t2", "t1", std::nullopt, 2, "g1", true}},
      // Not JSON: nothing changes and the driver is not called.
      {"not json", false, Seen{"t2", "t1", std::nullopt, 2, "g1", true}},
      // Without debug and group both stay as they were; the caches are rebuilt.
      {R"({"tables":[{"id":"t3","devices":[{"id":"d3"}]}]})", true,
       Seen{std::nullopt, std::nullopt, "t3", 0, "g1", true}},
      {R"({"debug":false,"tables":[]})", true, Seen{std::nullopt, std::nullopt, std::nullopt, 0, "g1", false}},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "s" + std::to_string(++n);
    SCOPED_TRACE(id);
    int starts = driver_.starts;
    driver::StartRequest req;
    req.set_request(id);
    req.set_config(c.config);
    std::string payload = ask("StartStream", req, id);
    if (c.ok) {
      EXPECT_EQ(payload, ok);
      EXPECT_EQ(driver_.starts, starts + 1);
      std::lock_guard lk(mu);
      EXPECT_EQ(seen.d1, c.want.d1);
      EXPECT_EQ(seen.d2, c.want.d2);
      EXPECT_EQ(seen.d3, c.want.d3);
      EXPECT_EQ(seen.d1Count, c.want.d1Count);
      EXPECT_EQ(seen.group, c.want.group);
      EXPECT_EQ(seen.debug, c.want.debug);
    } else {
      entity::GrpcResult r;
      ASSERT_FALSE(core::json::Unmarshal(payload, r)) << payload;
      EXPECT_EQ(r.Code, 400);
      EXPECT_FALSE(r.Error.empty());
      EXPECT_EQ(driver_.starts, starts);
      auto& cache = app_->Caches();
      EXPECT_EQ(cache.TableOf("d1"), c.want.d1);
      EXPECT_EQ(cache.TableCount("d1"), c.want.d1Count);
      EXPECT_EQ(host::GroupID(), c.want.group);
      EXPECT_EQ(logger::IsLevelEnabled(logger::DebugLevel), c.want.debug);
    }
  }

  // A driver Start that fails is answered with its error.
  driver_.start = [](const core::Bytes&) { return core::Error::New("配置错误"); };
  driver::StartRequest req;
  req.set_request("s-fail");
  req.set_config("{}");
  EXPECT_EQ(ask("StartStream", req, "s-fail"), R"({"code":400,"error":"配置错误","result":null})");
}

// Each start request replaces the configuration: they run one at a time, in the order
// received, however long one takes, and their replies go out in that order, a refused
// configuration's included.
TEST_F(PlatformTest, StartRequestsRunOneAtATimeAndAreAnsweredInOrder) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<std::string> ran;  // guarded by mu
  int running = 0, most = 0;     // guarded by mu
  driver_.start = [&](const core::Bytes& config) {
    const std::string c = text(config);
    bool first;
    {
      std::lock_guard lk(mu);
      ran.push_back(c.substr(c.find("\"id\":\"") + 6, 2));
      most = std::max(most, ++running);
      first = ran.size() == 1;
    }
    if (first) released.wait();
    std::lock_guard lk(mu);
    --running;
    return core::Error();
  };
  start();
  waitAllOpen();
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"s1", R"({"id":"i1","tables":[{"id":"t1","devices":[{"id":"d1"}]}]})"},
      {"s2", "not json"},
      {"s3", R"({"id":"i3","tables":[{"id":"t3","devices":[{"id":"d3"}]}]})"},
      {"s4", R"({"id":"i4","tables":[{"id":"t4","devices":[{"id":"d4"}]}]})"},
  };
  for (const auto& [id, config] : requests) {
    driver::StartRequest req;
    req.set_request(id);
    req.set_config(config);
    ASSERT_TRUE(server_->Push("StartStream", req));
  }
  // The stream has read all four (it fills the caches as it reads) while the first runs.
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return app_->Caches().TableOf("d4") == std::optional<std::string>("t4"); }, kWait));
  release.set_value();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return server_->Replies("StartStream").size() >= requests.size(); }, kWait));
  auto replies = server_->Replies("StartStream");
  ASSERT_EQ(replies.size(), requests.size());
  for (size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(replies[i].request, requests[i].first);
  EXPECT_EQ(replies[0].payload, R"({"code":200,"error":"","result":null})");
  EXPECT_NE(replies[1].payload.find(R"("code":400)"), std::string::npos) << replies[1].payload;
  std::lock_guard lk(mu);
  EXPECT_EQ(ran, (std::vector<std::string>{"i1", "i3", "i4"}));
  EXPECT_EQ(most, 1);
}

TEST_F(PlatformTest, ADriverOperationThatThrowsIsAnswered400AndServingGoesOn) {
  struct Case {
    std::string command;
    std::function<void()> thrower;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"std", [] { throw std::runtime_error("boom"); }, "boom"},
      {"error", [] { throw core::Error::WithStack("坏了"); }, "坏了"},
      {"other", [] { throw 7; }, "unknown exception"},
  };
  driver_.run = [&](const entity::Command& c) -> core::Result<core::Any> {
    for (const auto& k : cases)
      if (text(c.Command) == k.command) k.thrower();
    return core::Any("fine");
  };
  driver_.schema = []() -> core::Result<std::string> { throw std::logic_error("no schema"); };
  start();
  waitAllOpen();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(ask("RunStream", runRequest("x-" + c.command, c.command), "x-" + c.command),
              core::Sprintf(R"({"code":400,"error":"%s","result":null})", c.error));
    EXPECT_EQ(ask("RunStream", runRequest("ok-" + c.command, "ok"), "ok-" + c.command),
              R"({"code":200,"error":"","result":"fine"})");
  }
  driver::SchemaRequest schema;
  schema.set_request("sc");
  EXPECT_EQ(ask("SchemaStream", schema, "sc"), R"({"code":400,"error":"no schema","result":null})");
  // The failure is logged; an error value with its stack.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return logText().find("坏了") != std::string::npos; }, kWait));
  EXPECT_NE(logText().find("boom"), std::string::npos);
}

TEST_F(PlatformTest, UnaryCallsCheckTheirArgumentsAndReportThePlatformsAnswer) {
  start();
  waitAllOpen();
  auto respond = [&](const std::string& method, bool status, std::string info, std::string result) {
    driver::Response r;
    r.set_status(status);
    r.set_info(std::move(info));
    r.set_result(std::move(result));
    server_->SetResponse(method, r);
  };
  std::map<std::string, core::Any> found;
  struct Case {
    std::string name;
    std::string method;  // the call expected, empty for none
    std::function<void()> arrange;
    std::function<core::Error()> call;
    std::optional<std::string> error;  // exact text; nullopt for success
  };
  auto ctx = core::Background();
  const std::vector<Case> cases = {
      {"event", "Event", [] {},
       [&] {
         return app_->WriteEvent(ctx, entity::Event{"t1", "d1", "e1", 5, core::Any(core::Any::Map{{"a", 1}})});
       },
       std::nullopt},
      {"event without id", "", [] {},
       [&] {
         return app_->WriteEvent(ctx, entity::Event{"t1", "d1", "", 0, {}});
       },
       "表、设备或事件ID为空"},
      {"event refused", "Event", [&] { respond("Event", false, "100%d失败", ""); },
       [&] {
         return app_->WriteEvent(ctx, entity::Event{"t1", "d1", "e1", 0, {}});
       },
       "100%d失败"},
      {"command log", "CommandLog", [] {},
       [&] {
         return app_->RunLog(ctx, entity::Log{"s1", "ok", 0, ""});
       },
       std::nullopt},
      {"command log without serial", "", [] {},
       [&] {
         return app_->RunLog(ctx, entity::Log{"", "ok", 0, ""});
       },
       "流水号为空"},
      {"command log refused with empty info", "CommandLog", [&] { respond("CommandLog", false, "", ""); },
       [&] {
         return app_->RunLog(ctx, entity::Log{"s2", "fail", 1, "x"});
       },
       ""},
      {"update", "UpdateTableData", [&] { respond("UpdateTableData", true, "", R"({"id":"d1"})"); },
       [&] {
         return app_->UpdateTableData(ctx, "t1", "d1", {{"name", core::Any("n")}});
       },
       std::nullopt},
      {"update without id", "", [] {}, [&] { return app_->UpdateTableData(ctx, "t1", "", {}); }, "表或记录id为空"},
      {"find", "FindTableData", [&] { respond("FindTableData", true, "", R"({"id":"d1","name":"泵"})"); },
       [&] { return app_->FindDevice(ctx, "", "d1", contract::Into(found)); }, std::nullopt},
      {"find without id", "", [] {}, [&] { return app_->FindDevice(ctx, "t1", "", contract::Into(found)); },
       "设备ID为空"},
      {"find refused", "FindTableData", [&] { respond("FindTableData", false, "无此设备", ""); },
       [&] { return app_->FindDevice(ctx, "t1", "d9", contract::Into(found)); }, "无此设备"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = c.method.empty() ? 0 : server_->Calls(c.method).size();
    size_t events = server_->Calls("Event").size() + server_->Calls("CommandLog").size() +
                    server_->Calls("UpdateTableData").size() + server_->Calls("FindTableData").size();
    c.arrange();
    core::Error err = c.call();
    if (c.error) {
      EXPECT_TRUE(err);
      EXPECT_EQ(err.Message(), *c.error);
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    if (c.method.empty()) {
      EXPECT_EQ(server_->Calls("Event").size() + server_->Calls("CommandLog").size() +
                    server_->Calls("UpdateTableData").size() + server_->Calls("FindTableData").size(),
                events);
    } else {
      EXPECT_EQ(server_->Calls(c.method).size(), before + 1);
    }
  }

  // What went over the wire.
  driver::Request event;
  ASSERT_TRUE(event.ParseFromString(server_->Calls("Event").at(0)));
  EXPECT_EQ(event.project(), "p1");
  EXPECT_EQ(event.data(), R"({"table":"t1","id":"d1","eventId":"e1","time":5,"data":{"a":1}})");
  driver::Request log;
  ASSERT_TRUE(log.ParseFromString(server_->Calls("CommandLog").at(0)));
  EXPECT_EQ(log.data(), R"({"serialNo":"s1","status":"ok","time":0,"desc":""})");
  driver::Request update;
  ASSERT_TRUE(update.ParseFromString(server_->Calls("UpdateTableData").at(0)));
  EXPECT_EQ(update.data(), R"({"table":"t1","id":"d1","data":{"name":"n"}})");
  auto find = server_->FindRequests().at(0);
  EXPECT_EQ(find.projectid(), "p1");
  EXPECT_EQ(find.service(), "svc");
  EXPECT_EQ(find.driverid(), "drv");
  EXPECT_EQ(find.tableid(), "");
  EXPECT_EQ(find.tabledataid(), "d1");
  EXPECT_EQ(found["name"].get<std::string>(), "泵");
}

TEST_F(PlatformTest, UnaryAnswersThatDoNotDecodeAreErrors) {
  start();
  waitAllOpen();
  driver::Response r;
  r.set_status(true);
  r.set_result("");  // not a JSON object
  server_->SetResponse("UpdateTableData", r);
  EXPECT_TRUE(app_->UpdateTableData(core::Background(), "t1", "d1", {}));

  r.set_result(R"({"id":5})");
  server_->SetResponse("FindTableData", r);
  std::map<std::string, std::string> dest;
  core::Error err = app_->FindDevice(core::Background(), "t1", "d1", contract::Into(dest));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("解析请求结果错误: ", 0), 0u) << err.Message();

  // With the platform gone the call fails with the transport's error.
  server_.reset();
  err = app_->RunLog(core::Background(), entity::Log{"s1", "ok", 0, ""});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("rpc error: ", 0), 0u) << err.Message();
}

TEST_F(PlatformTest, DriverLogsArePublishedUnderProjectLevelTableAndDevice) {
  start();
  std::mutex mu;
  std::map<std::string, std::string> got;  // topic -> payload
  ASSERT_FALSE(
      app_->Queue().Consume(core::Background(), {"logs", "#"}, -1,
                            [&](const std::string& topic, const std::vector<std::string>&, std::string_view payload) {
                              std::lock_guard lk(mu);
                              got[topic] = std::string(payload);
                            }));
  struct Case {
    std::function<void()> log;
    std::string topic;
    std::string message;  // JSON of the message, first key of the payload
  };
  const std::vector<Case> cases = {
      {[&] { app_->LogDebug("t1", "d1", core::Any("调试")); }, "logs/p1/debug/t1/d1", R"("调试")"},
      {[&] {
         app_->LogInfo("t1", "d1", core::Any(core::Any::Map{{"ok", true}}));
       },
       "logs/p1/info/t1/d1", R"({"ok":true})"},
      {[&] { app_->LogWarn("t2", "d2", core::Any(3)); }, "logs/p1/warn/t2/d2", "3"},
      {[&] { app_->LogError("t2", "d3", core::Any("x<y")); }, "logs/p1/error/t2/d3", R"("x\u003cy")"},
      {[&] { app_->Log("custom", core::Any()); }, "logs/custom", "null"},
  };
  // The subscription may take a moment: publish until the first line arrives.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        cases[0].log();
        std::lock_guard lk(mu);
        return got.count(cases[0].topic) > 0;
      },
      kWait));
  for (const auto& c : cases) c.log();
  const std::regex time(R"("time":"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}"\}$)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          std::lock_guard lk(mu);
          return got.count(c.topic) > 0;
        },
        kWait));
    std::lock_guard lk(mu);
    const std::string& p = got[c.topic];
    EXPECT_EQ(p.rfind(R"({"message":)" + c.message + R"(,"time":")", 0), 0u) << p;
    EXPECT_TRUE(std::regex_search(p, time)) << p;
  }
}

// The link to the platform over TLS: accepted once the client trusts the server (and gives
// the certificate a server demands), refused otherwise with the verification result or the
// server's alert in the streams' error lines, and no stream opened.
TEST_F(PlatformTest, TlsLinkToThePlatform) {
  testsupport::TestCa ca;
  ASSERT_TRUE(ca.ok() && ca.Issue("server", testsupport::TestCa::kLoopback) && ca.Issue("client") &&
              ca.Issue("locked", "", "pw"));
  auto serverCredentials = [&](bool demandCertificate) {
    grpc::SslServerCredentialsOptions o(demandCertificate ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY
                                                          : GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    o.pem_key_cert_pairs.push_back({testsupport::ReadFile(ca.Key("server")), testsupport::ReadFile(ca.Cert("server"))});
    if (demandCertificate) o.pem_root_certs = testsupport::ReadFile(ca.Ca());
    return grpc::SslServerCredentials(o);
  };
  const tls::Settings trusting{.CaFile = ca.Ca()};
  const tls::Settings withCert{.CaFile = ca.Ca(), .CertFile = ca.Cert("client"), .KeyFile = ca.Key("client")};
  struct Case {
    const char* name;
    bool demandCertificate;
    tls::Settings tls;
    std::string refusal;  // a part of the error line; empty: accepted
  };
  const Case cases[] = {
      {"system store alone",
       false,
       {.Enable = true},
       "tls: certificate verify failed (unable to get local issuer certificate)"},
      {"ca file", false, trusting, ""},
      {"verification skipped", false, {.InsecureSkipVerify = true}, ""},
      // Which alert depends on the server's TLS stack.
      {"certificate demanded, none given", true, trusting, "(alert from the server: "},
      {"certificate demanded and given", true, withCert, ""},
      {"encrypted key with its passphrase",
       true,
       {.CaFile = ca.Ca(), .CertFile = ca.Cert("locked"), .KeyFile = ca.Key("locked"), .KeyPassword = "pw"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_ = std::make_unique<PlatformServer>("127.0.0.1:0", serverCredentials(c.demandCertificate));
    ASSERT_NE(server_->port(), 0);
    host::Cfg.DriverGrpc.Port = server_->port();
    host::Cfg.DriverGrpc.Tls = c.tls;
    start();
    if (c.refusal.empty()) {
      waitAllOpen();
      if (c.tls.InsecureSkipVerify) {
        EXPECT_NE(logText().find("driverGrpc.tls.insecureSkipVerify: 不校验平台 127.0.0.1:" +
                                 std::to_string(server_->port()) + " 的证书和主机名"),
                  std::string::npos)
            << logText();
      }
    } else {
      EXPECT_TRUE(testsupport::WaitUntil([&] { return logText().find(c.refusal) != std::string::npos; }, kWait))
          << logText();
      EXPECT_NE(logText().find("the driver service cannot be reached: 127.0.0.1:" + std::to_string(server_->port()) +
                               " tls: "),
                std::string::npos)
          << logText();
      EXPECT_EQ(server_->Opens("SchemaStream"), 0);
    }
    app_->Shutdown(driver_, 15);
    app_.reset();
    std::ofstream(host::Cfg.Log.OutputFile, std::ios::trunc);
  }
}

// A file the link cannot use stops the start, naming the setting.
TEST_F(PlatformTest, UnusableTlsFilesStopTheStart) {
  host::Cfg.DriverGrpc.Tls.CaFile = dir_.path() + "/missing.pem";
  auto a = host::TryNewApp();
  ASSERT_FALSE(a.Ok());
  EXPECT_EQ(a.Err().Message(), "初始化平台连接错误,tls: 无法读取 driverGrpc.tls.caFile " + dir_.path() +
                                   "/missing.pem: No such file or directory");
}

}  // namespace
