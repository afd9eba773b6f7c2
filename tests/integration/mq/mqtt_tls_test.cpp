// The MQTT adapter over TLS against real mosquitto TLS listeners, with a CA made here.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "logger/logger.h"
#include "mq/mq.h"
#include "process.h"
#include "recorder.h"
#include "test_ca.h"

namespace {

using namespace std::chrono_literals;
using mqtest::Recorder;

// One CA; a broker that takes any client and one that demands a certificate, both with a
// certificate for 127.0.0.1; a broker whose certificate names another host.
class MQTTTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = std::make_unique<testsupport::TestCa>();
    ASSERT_TRUE(ca_->ok());
    ASSERT_TRUE(ca_->Issue("server", testsupport::TestCa::kLoopback));
    ASSERT_TRUE(ca_->Issue("elsewhere", "DNS:broker.invalid"));
    ASSERT_TRUE(ca_->Issue("client"));
    ASSERT_TRUE(ca_->Issue("locked", "", "s3cret"));
    open_ = start({ca_->Cert("server"), ca_->Key("server"), "", false});
    demanding_ = start({ca_->Cert("server"), ca_->Key("server"), ca_->Ca(), true});
    misnamed_ = start({ca_->Cert("elsewhere"), ca_->Key("elsewhere"), "", false});
  }
  static void TearDownTestSuite() {
    open_.reset();
    demanding_.reset();
    misnamed_.reset();
    ca_.reset();
  }
  static std::unique_ptr<testsupport::Mosquitto> start(testsupport::MosquittoTls t) {
    auto m = std::make_unique<testsupport::Mosquitto>(std::move(t));
    EXPECT_TRUE(m->Start());
    return m;
  }

  void TearDown() override {
    if (q_.closer) q_.closer();
  }

  static mq::MQTTConfig config(const testsupport::Mosquitto& broker, tls::Settings t) {
    mq::MQTTConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = broker.port();
    cfg.Tls = std::move(t);
    return cfg;
  }
  static tls::Settings trusting() { return {.CaFile = ca_->Ca()}; }
  static tls::Settings withCert(std::string name, std::string password = "") {
    return {.CaFile = ca_->Ca(), .CertFile = ca_->Cert(name), .KeyFile = ca_->Key(name), .KeyPassword = password};
  }

  // A publish of n points in one burst, and their arrival through a subscription of the
  // same connection.
  void roundTrip(mq::MQ& q, const std::string& table, int n, size_t size) {
    Recorder rec;
    ASSERT_FALSE(q.Consume(core::Background(), {"tls", table, "#"}, -1, rec.Handler()));
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
    std::vector<std::string> failures;
    {
      mq::PublishBatch batch;
      for (int i = 0; i < n; ++i) {
        std::string payload = std::to_string(i) + ":" + std::string(size, 'x');
        q.PublishAsync(core::Background(), {"tls", table, "d"}, payload, [&](core::Error e) {
          std::lock_guard lk(mu);
          if (e) failures.push_back(e.Message());
          ++done;
          cv.notify_all();
        });
      }
    }
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return done == n; })) << done << " of " << n << " done";
      EXPECT_TRUE(failures.empty()) << failures[0];
    }
    ASSERT_TRUE(rec.WaitFor(n, 30s)) << rec.Count() << " of " << n;
    // Handlers run on several threads: every point once, in whatever order.
    std::set<int> seen;
    for (const auto& d : rec.Got()) {
      EXPECT_EQ(d.payload.size(), d.payload.find(':') + 1 + size);
      seen.insert(std::stoi(d.payload.substr(0, d.payload.find(':'))));
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(n));
    EXPECT_EQ(*seen.rbegin(), n - 1);
  }

  static inline std::unique_ptr<testsupport::TestCa> ca_;
  static inline std::unique_ptr<testsupport::Mosquitto> open_, demanding_, misnamed_;
  mq::Queue q_;
};

// What the broker and the client's settings make of a connection: refused with the
// verification result or the broker's alert, or accepted.
TEST_F(MQTTTlsTest, ConnectsOnlyWhenBothSidesAreSatisfied) {
  struct Case {
    const char* name;
    testsupport::Mosquitto* broker;
    tls::Settings tls;
    std::string refusal;  // a part of the error; empty: accepted
  };
  const Case cases[] = {
      {"system store alone",
       open_.get(),
       {.Enable = true},
       "tls: certificate verify failed (unable to get local issuer certificate)"},
      {"ca file", open_.get(), trusting(), ""},
      {"address not in the certificate", misnamed_.get(), trusting(),
       "tls: certificate verify failed (IP address mismatch)"},
      {"verification skipped", misnamed_.get(), {.InsecureSkipVerify = true}, ""},
      {"certificate demanded, none given", demanding_.get(), trusting(), "alert from the server: certificate required"},
      {"certificate demanded and given", demanding_.get(), withCert("client"), ""},
      {"encrypted key with its passphrase", demanding_.get(), withCert("locked", "s3cret"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = mq::NewMQTTClient(config(*c.broker, c.tls));
    if (!c.refusal.empty()) {
      ASSERT_FALSE(q.Ok());
      const std::string want = "MQTT connect to ssl://127.0.0.1:" + std::to_string(c.broker->port()) + ": ";
      EXPECT_EQ(q.Err().Message().rfind(want, 0), 0u) << q.Err().Message();
      EXPECT_NE(q.Err().Message().find(c.refusal), std::string::npos) << q.Err().Message();
      continue;
    }
    ASSERT_TRUE(q.Ok()) << q.Err().Message();
    mq::Queue queue = std::move(q.Value());
    EXPECT_FALSE(queue.mq->Publish(core::Background(), {"tls", "one"}, "x"));
    queue.closer();
  }
}

// A burst far larger than one TLS record or the socket's buffer leaves in framed batches;
// a byte written around the session would cost the connection and the points.
TEST_F(MQTTTlsTest, BurstsOfFramedPointsGoThroughTheSession) {
  auto q = mq::NewMQTTClient(config(*demanding_, withCert("client")));
  ASSERT_TRUE(q.Ok()) << q.Err().Message();
  q_ = std::move(q.Value());
  roundTrip(*q_.mq, "small", 5000, 100);
  roundTrip(*q_.mq, "large", 200, 64 * 1024);
}

// Each connection after a loss makes a new TLS session on the same context.
TEST_F(MQTTTlsTest, ReconnectsOverTls) {
  testsupport::Mosquitto broker({ca_->Cert("server"), ca_->Key("server"), ca_->Ca(), true});
  ASSERT_TRUE(broker.Start());
  auto q = mq::NewMQTTClient(config(broker, withCert("client")));
  ASSERT_TRUE(q.Ok()) << q.Err().Message();
  q_ = std::move(q.Value());
  auto events = std::make_shared<mqtest::EventLog>();
  q_.mq->Callback(events);
  broker.Stop();
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(events->WaitFor(2));
  EXPECT_EQ(events->Events(), (std::vector<std::string>{"lost", "connect"}));
  roundTrip(*q_.mq, "again", 100, 100);
  q_.closer();  // before its broker goes
  q_ = {};
}

TEST_F(MQTTTlsTest, AcknowledgedPublishesWork) {
  auto cfg = config(*open_, trusting());
  cfg.QoS = 1;
  auto q = mq::NewMQTTClient(cfg);
  ASSERT_TRUE(q.Ok()) << q.Err().Message();
  q_ = std::move(q.Value());
  roundTrip(*q_.mq, "qos1", 500, 200);
}

// Settings that cannot work stop the start with the setting and the file named; a key
// that is encrypted never makes OpenSSL ask on the terminal.
TEST_F(MQTTTlsTest, UnusableFilesAreRefusedAtStart) {
  struct Case {
    const char* name;
    tls::Settings tls;
    std::string error;
  };
  const std::string missing = ca_->Dir() + "/missing.pem";
  const Case cases[] = {
      {"missing ca file",
       {.CaFile = missing},
       "tls: 无法读取 mq.mqtt.tls.caFile " + missing + ": No such file or directory"},
      {"not a certificate", {.CaFile = ca_->Key("client")}, "tls: 无法读取 mq.mqtt.tls.caFile " + ca_->Key("client")},
      {"certificate without key",
       {.CertFile = ca_->Cert("client")},
       "mq.mqtt.tls.certFile 与 mq.mqtt.tls.keyFile 需要同时设置"},
      {"encrypted key, no passphrase", withCert("locked"), "the key is encrypted and mq.mqtt.tls.keyPassword is empty"},
      {"encrypted key, wrong passphrase", withCert("locked", "wrong"),
       "tls: 无法读取 mq.mqtt.tls.keyFile " + ca_->Key("locked")},
      {"key of another certificate",
       {.CertFile = ca_->Cert("client"), .KeyFile = ca_->Key("server")},
       "mq.mqtt.tls.keyFile " + ca_->Key("server") + " 与 mq.mqtt.tls.certFile " + ca_->Cert("client") + " 不匹配"},
  };
  for (const auto& c : cases) {
    auto q = mq::NewMQTTClient(config(*open_, c.tls));
    ASSERT_FALSE(q.Ok()) << c.name;
    EXPECT_NE(q.Err().Message().find(c.error), std::string::npos) << c.name << ": " << q.Err().Message();
  }
}

// Skipping verification is said once, at start.
TEST_F(MQTTTlsTest, SkippedVerificationIsWarnedOf) {
  testsupport::TempDir dir;
  logger::Config lc;
  lc.Output = "file";
  lc.Format = "json";
  lc.OutputFile = dir.path() + "/driver.log";
  logger::InitLogger(lc);
  auto q = mq::NewMQTTClient(config(*open_, {.InsecureSkipVerify = true}));
  logger::InitLogger(logger::Config{});
  ASSERT_TRUE(q.Ok()) << q.Err().Message();
  q_ = std::move(q.Value());
  const std::string log = testsupport::ReadFile(lc.OutputFile);
  EXPECT_NE(log.find("mq.mqtt.tls.insecureSkipVerify: 不校验 MQTT 服务器 ssl://127.0.0.1:" +
                     std::to_string(open_->port()) + " 的证书和主机名"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\"level\":\"WARN\""), std::string::npos) << log;
}

}  // namespace
