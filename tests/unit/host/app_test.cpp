#include "host/app.h"

#include <gtest/gtest.h>

#include "host/null_driver.h"
#include "host/pprof.h"
#include "process.h"

namespace {

class NewAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::Cfg = host::Config();
    host::Cfg.ServiceID = "s";
    host::Cfg.Project = "p";
    host::Cfg.Driver = {"d", "name"};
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
  EXPECT_EQ(host::TryNewApp().Err().Message(), "服务id不能为空");
}

TEST_F(NewAppTest, QueueFailuresStopTheHost) {
  host::Cfg.MQ.Type = "amqp";
  EXPECT_EQ(host::TryNewApp().Err().Message(), "初始化消息队列错误,未知mq类型");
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
  host::NullDriver driver;
  (*a)->Shutdown(driver, 15);
  EXPECT_TRUE((*a)->Stopped());
}

TEST(PprofAddress, BracketsIPv6Hosts) {
  EXPECT_EQ(host::PprofAddress("127.0.0.1", "6060"), "127.0.0.1:6060");
  EXPECT_EQ(host::PprofAddress("::1", "6060"), "[::1]:6060");
  EXPECT_EQ(host::PprofAddress("", "6060"), ":6060");
}

}  // namespace
