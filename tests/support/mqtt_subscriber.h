#pragma once
// An MQTT subscriber with a kept session and QoS 1 (libmosquitto, its own thread): across a
// broker restart it misses nothing the broker took, so what it receives is what a publisher
// delivered. Payloads are "device seq [sent-ns]"; each arrival is noted with its time.
// Link libmosquitto to use it.
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class MqttSubscriber {
 public:
  struct Arrival {
    int64_t seq;
    int64_t sentNs;  // steady clock, 0 when the payload has none
    std::chrono::steady_clock::time_point at;
  };
  struct Received {
    std::string payload;
    std::chrono::steady_clock::time_point at;
  };

  MqttSubscriber(int port, std::string filter, std::string id = "test-subscriber") : filter_(std::move(filter)) {
    mosquitto_lib_init();
    m_ = mosquitto_new(id.c_str(), false, this);
    mosquitto_connect_callback_set(m_, [](mosquitto* m, void* self, int rc) {
      if (rc == 0) mosquitto_subscribe(m, nullptr, static_cast<MqttSubscriber*>(self)->filter_.c_str(), 1);
    });
    mosquitto_subscribe_callback_set(m_, [](mosquitto*, void* self, int, int, const int*) {
      static_cast<MqttSubscriber*>(self)->subscribed_ = true;
    });
    mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
      static_cast<MqttSubscriber*>(self)->got(std::string(static_cast<const char*>(msg->payload), msg->payloadlen));
    });
    mosquitto_reconnect_delay_set(m_, 1, 1, false);
    mosquitto_connect(m_, "127.0.0.1", port, 10);
    mosquitto_loop_start(m_);
  }
  ~MqttSubscriber() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, true);
    mosquitto_destroy(m_);
  }
  MqttSubscriber(const MqttSubscriber&) = delete;
  MqttSubscriber& operator=(const MqttSubscriber&) = delete;

  bool WaitSubscribed() {
    for (int i = 0; i < 500 && !subscribed_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return subscribed_;
  }
  // Waits until every device has its last number, or the bound passes.
  bool WaitForLast(const std::map<std::string, int64_t>& last, std::chrono::seconds bound) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] {
      for (const auto& [d, n] : last) {
        auto it = got_.find(d);
        if (it == got_.end() ||
            std::none_of(it->second.begin(), it->second.end(), [&](const Arrival& a) { return a.seq == n; }))
          return false;
      }
      return true;
    });
  }
  std::map<std::string, std::vector<Arrival>> Arrivals() {
    std::lock_guard lk(mu_);
    return got_;
  }
  // Every payload as it came, in arrival order.
  std::vector<std::string> Payloads() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    out.reserve(received_.size());
    for (const auto& r : received_) out.push_back(r.payload);
    return out;
  }
  // The same with the time each arrived, for payloads of any other form.
  std::vector<Received> Timeline() {
    std::lock_guard lk(mu_);
    return received_;
  }
  // The sequence numbers per device, in arrival order.
  std::map<std::string, std::vector<int64_t>> Seqs() {
    std::map<std::string, std::vector<int64_t>> out;
    for (const auto& [d, as] : Arrivals())
      for (const auto& a : as) out[d].push_back(a.seq);
    return out;
  }

 private:
  void got(const std::string& payload) {
    std::istringstream in(payload);
    std::string device;
    Arrival a{-1, 0, std::chrono::steady_clock::now()};
    in >> device >> a.seq >> a.sentNs;
    {
      std::lock_guard lk(mu_);
      got_[device].push_back(a);
      received_.push_back({payload, a.at});
    }
    cv_.notify_all();
  }

  std::string filter_;
  mosquitto* m_;
  std::atomic<bool> subscribed_{false};
  std::mutex mu_;  // guards got_ and received_
  std::condition_variable cv_;
  std::map<std::string, std::vector<Arrival>> got_;
  std::vector<Received> received_;
};

}  // namespace testsupport
