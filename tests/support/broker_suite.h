#pragma once
// A test fixture whose suite shares one mosquitto, started before its first test and
// stopped after its last.
#include <gtest/gtest.h>

#include <memory>

#include "process.h"

namespace testsupport {

class BrokerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    broker_ = std::make_unique<Mosquitto>();
    ASSERT_TRUE(broker_->Start());
  }
  static void TearDownTestSuite() { broker_.reset(); }
  static Mosquitto& Broker() { return *broker_; }

 private:
  static inline std::unique_ptr<Mosquitto> broker_;
};

}  // namespace testsupport
