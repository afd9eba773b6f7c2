/*
 * Checks the registry that links platform ids and custom ids in both directions: GetDevice looks
 * up by custom id, GetCustomId by platform id. Devices are given at construction, where the first
 * holder of a custom id keeps it and later ones are reported in the log. The fixture sends the
 * process-wide logger to a file so that tests can read what construction wrote.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "driver/registry/device_mgr.h"
#include "logger/logger.h"
#include "process.h"

namespace {

using driver::DeviceMgr;
using driver::model::Device;

Device device(std::string id, std::string customId, std::string tag) {
  Device d;
  d.Id = std::move(id);
  d.Config.Settings.CustomId = std::move(customId);
  d.Config.Tags = {entity::Tag{std::move(tag), ""}};
  return d;
}

// Routes the default logger into a file for the duration of a test.
class DeviceMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/log.json";
    logger::Config c;
    c.Output = "file";
    c.OutputFile = path_;
    c.Format = "json";
    logger::InitLogger(c);
  }
  // The logger outlives the test, so it is set back to the default configuration before the
  // fixture and its directory go away.
  void TearDown() override { logger::InitLogger(logger::Config{}); }
  // Reads the file anew at each call; a file that was not created reads as empty text.
  std::string log() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  testsupport::TempDir dir_;
  std::string path_;
};

TEST_F(DeviceMgrTest, EachCustomIdLeadsToItsOwnDevice) {
  auto mgr = DeviceMgr::NewDeviceMgr({device("d1", "A", "x"), device("d2", "B", "y")});
  EXPECT_EQ(mgr->GetCustomId("d1"), "A");
  EXPECT_EQ(mgr->GetCustomId("d2"), "B");
  // The two directions do not mix: a custom id is no key here, just as "d1" is none for GetDevice.
  EXPECT_EQ(mgr->GetCustomId("A"), std::nullopt);
  ASSERT_NE(mgr->GetDevice("B"), nullptr);
  EXPECT_EQ(mgr->GetDevice("B")->Id, "d2");
  EXPECT_EQ(mgr->GetDevice("B")->Config.Tags.at(0).ID, "y");
  EXPECT_EQ(mgr->GetDevice("d1"), nullptr);
  EXPECT_EQ(log(), "");  // no duplicates, nothing logged
}

TEST_F(DeviceMgrTest, FirstDeviceWinsAndLaterDuplicatesAreLoggedOnce) {
  // d1 takes A and d3 takes B. d2 and d4 then lose A, and d5 loses B, so these three are reachable
  // in neither direction.
  DeviceMgr mgr({device("d1", "A", "x"), device("d2", "A", "y"), device("d3", "B", "z"), device("d4", "A", "w"),
                 device("d5", "B", "v")});
  ASSERT_NE(mgr.GetDevice("A"), nullptr);
  EXPECT_EQ(mgr.GetDevice("A")->Id, "d1");
  EXPECT_EQ(mgr.GetDevice("B")->Id, "d3");
  EXPECT_EQ(mgr.GetCustomId("d1"), "A");
  EXPECT_EQ(mgr.GetCustomId("d2"), std::nullopt);  // a command for it finds no device
  EXPECT_EQ(mgr.GetCustomId("d4"), std::nullopt);
  EXPECT_EQ(mgr.GetCustomId("d5"), std::nullopt);

  std::string out = log();
  // A line break ends each log entry, so one break means both conflicts were gathered into a
  // single message, grouped by custom id.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find(R"("level":"ERROR")"), std::string::npos) << out;
  EXPECT_NE(out.find("存在多个资产标识对应自定义标识, map[A:[d2 d4] B:[d5]]"), std::string::npos) << out;
  EXPECT_EQ(out.find(R"("table")"), std::string::npos) << out;  // no context fields
}

// The registry does not trim: " A " is found with its blanks and not without them.
TEST_F(DeviceMgrTest, CustomIdsAreUsedAsStored) {
  DeviceMgr mgr({device("d1", " A ", "x"), device("d2", "", "y")});
  EXPECT_EQ(mgr.GetDevice("A"), nullptr);
  ASSERT_NE(mgr.GetDevice(" A "), nullptr);
  EXPECT_EQ(mgr.GetDevice(" A ")->Id, "d1");
  EXPECT_EQ(mgr.GetCustomId("d1"), " A ");
  ASSERT_NE(mgr.GetDevice(""), nullptr);  // a blank custom id is a key like any other
  EXPECT_EQ(mgr.GetDevice("")->Id, "d2");
}

}  // namespace
