/*
 * Checks that the host is built from the global configuration, refuses incomplete settings with a
 * fixed message, and carries a point to the message queue and through shutdown. TryNewApp takes no
 * arguments and reads host::Cfg, so the fixture fills that with a valid configuration and a test
 * spoils or completes one part before the call. The last tests cover the address helpers of the
 * debug endpoint, which need no host.
 */
#include "host/app.h"

#include <gtest/gtest.h>

#include <mutex>

#include "host/null_driver.h"
#include "host/pprof.h"
#include "process.h"

namespace {

class NewAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cfg is shared by the whole process, and TryNewApp writes to it too, as the syslog names
    // below show. Without the reset a test would inherit values from the one before.
    host::Cfg = host::Config();
    host::Cfg.ServiceID = "s";
    host::Cfg.Project = "p";
    host::Cfg.Driver = {"d", "name"};
    // Mixed case on purpose: the test with a broker builds its queue from this value, so the type
    // must be matched in any letter case.
    host::Cfg.MQ.Type = "MqTt";
    host::Cfg.MQ.MQTT.Host = "127.0.0.1";
  }
};

TEST_F(NewAppTest, RequiredIdentity) {
  host::Cfg.Driver.Name = "";
  auto a = host::TryNewApp();
  ASSERT_FALSE(a.Ok());
  EXPECT_EQ(a.Err().Message(), "驱动id或name不能为空");
  host::Cfg.ServiceID = "";
  // The driver name is still empty here, so getting this message shows that the service id is
  // checked first.
  EXPECT_EQ(host::TryNewApp().Err().Message(), "服务id不能为空");
}

TEST_F(NewAppTest, QueueFailuresStopTheHost) {
  host::Cfg.MQ.Type = "amqp";
  EXPECT_EQ(host::TryNewApp().Err().Message(), "初始化消息队列错误,未知mq类型");
  // The names, joined from project, service and driver id, are filled in before the queue fails.
  EXPECT_EQ(host::Cfg.Log.Syslog.ServiceName, "p-s-d");
  EXPECT_EQ(host::Cfg.Log.Syslog.ProjectId, "p");
}

TEST_F(NewAppTest, BuildsWithABrokerAndStopsCleanly) {
  testsupport::Mosquitto broker;
  ASSERT_TRUE(broker.Start());
  host::Cfg.MQ.MQTT.Port = broker.port();
  auto a = host::TryNewApp();
  ASSERT_TRUE(a.Ok()) << a.Err().Message();
  EXPECT_EQ((*a)->GetProjectId(), "p");
  EXPECT_FALSE((*a)->Stopped());

  // A point without a table reaches the queue under the table the start request named.
  std::mutex mu;
  std::vector<std::string> topics;
  // Subscribes before the point is written, so that its message is not missed. The handler may run
  // on another thread, hence the lock around topics.
  ASSERT_FALSE((*a)->Queue().Consume(core::Background(), {"data", "#"}, -1,
                                     [&](const std::string& topic, const std::vector<std::string>&, std::string_view) {
                                       std::lock_guard lk(mu);
                                       topics.push_back(topic);
                                     }));
  (*a)->Caches().Fill({{"t1", {"d1", "d2"}}});
  entity::Point point;
  point.ID = "d1";
  point.Fields.push_back(entity::Field{entity::Tag{"temp", "温度"}, core::Any(21.5)});
  ASSERT_FALSE((*a)->WritePoints(core::Background(), point));
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        std::lock_guard lk(mu);
        return !topics.empty();
      },
      std::chrono::seconds(10)));
  {
    std::lock_guard lk(mu);
    ASSERT_FALSE(topics.empty());
    EXPECT_EQ(topics[0], "data/p/t1/d1");
  }
  point.ID = "unknown";
  // A device in no cached table has no topic to go to, and the write returns an error.
  EXPECT_TRUE((*a)->WritePoints(core::Background(), point));
  host::NullDriver driver;
  (*a)->Shutdown(driver, 15);
  EXPECT_TRUE((*a)->Stopped());
}

// Debug endpoints warn when they listen where other machines reach them.
TEST(PprofAddress, OnlyLoopbackHostsCountAsLocal) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {{"127.0.0.1", true},
               {"127.1.2.3", true},
               {"localhost", true},
               {"::1", true},
               {"", false},
               {"0.0.0.0", false},
               {"::", false},
               {"10.0.0.5", false},
               {"128.0.0.1", false},
               {"example.com", false},
               {"127.0.0.1.example.com", false}};
  for (const auto& c : cases) EXPECT_EQ(host::IsLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(PprofAddress, BracketsIPv6Hosts) {
  EXPECT_EQ(host::PprofAddress("127.0.0.1", "6060"), "127.0.0.1:6060");
  // Without brackets the colons of the address could not be told from the one before the port.
  EXPECT_EQ(host::PprofAddress("::1", "6060"), "[::1]:6060");
  EXPECT_EQ(host::PprofAddress("", "6060"), ":6060");
}

}  // namespace
