#pragma once
// Test helpers shared by the broker tests: a handler that records deliveries and a
// callback that records connection events, both awaitable with a bound.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "mq/mq.h"

namespace mqtest {

using namespace std::chrono_literals;

struct Delivery {
  std::string topic;
  std::vector<std::string> parts;
  std::string payload;
};

// Thread-safety: all methods may be called from any thread.
class Recorder {
 public:
  mq::Handler Handler() {
    return [this](const std::string& topic, const std::vector<std::string>& parts, std::string_view payload) {
      std::lock_guard lk(mu_);
      got_.push_back({topic, parts, std::string(payload)});
      cv_.notify_all();
    };
  }
  // Waits until at least n deliveries arrived; false after the timeout.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return got_.size() >= n; });
  }
  std::vector<Delivery> Got() {
    std::lock_guard lk(mu_);
    return got_;
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Delivery> got_;
};

// Records "lost" and "connect" in the order they were called; optionally fails Connect.
class EventLog : public mq::Callback {
 public:
  explicit EventLog(std::string failConnect = "") : failConnect_(std::move(failConnect)) {}
  core::Error Connect(mq::MQ&) override {
    add("connect");
    return failConnect_.empty() ? core::Error() : core::Error::New(failConnect_);
  }
  core::Error Lost(mq::MQ&) override {
    add("lost");
    return {};
  }
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return events_.size() >= n; });
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  void add(const char* e) {
    std::lock_guard lk(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  std::string failConnect_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

}  // namespace mqtest
