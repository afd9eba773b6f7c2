#pragma once
// The points of one connection that are on their way to the queue: at most a window of
// them, each bounded by the publish time limit.
//
// Threads. Write, Pause and ExpireOverdue run on the table's thread. A publish completes on
// a queue thread (or inline): it touches only atomics and its own ticket, and when it makes
// room for a paused reader it calls resume, which posts to the table's thread. A publish
// settles once: by its completion or by its deadline, whichever comes first.
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "contract/driver.h"
#include "core/context.h"
#include "metrics/metrics.h"

namespace driver {

// Publishes in flight per connection before reading pauses.
inline constexpr int kPublishWindow = 64;

class PublishWindow : public std::enable_shared_from_this<PublishWindow> {
 public:
  using Clock = std::chrono::steady_clock;
  struct Log {
    std::string table, addr;
    core::Context ctx;
  };

  PublishWindow(int capacity, std::chrono::milliseconds deadline, std::shared_ptr<metrics::TableMetrics> stats, Log log,
                std::function<void()> resume);

  bool HasRoom() const { return inflight_.load() < capacity_; }
  int InFlight() const { return inflight_.load(); }
  int Room() const { return capacity_ - inflight_.load(); }
  // The reader stops until resume; false when room was made meanwhile (read on instead).
  bool Pause();
  // Hands the point to the queue.
  void Write(contract::App& app, std::shared_ptr<entity::Point> point, Clock::time_point arrival);
  // Fails the publishes whose deadline has passed, each with its line. Returns the time of
  // the next deadline, or none when nothing is in flight.
  std::optional<Clock::time_point> ExpireOverdue(Clock::time_point now);

 private:
  struct Ticket {
    std::atomic<bool> settled{false};
    Clock::time_point deadline;
    std::shared_ptr<entity::Point> point;
  };
  void settle(Ticket& t, const core::Error& err, Clock::time_point arrival);

  const int capacity_;
  const std::chrono::milliseconds deadline_;
  std::shared_ptr<metrics::TableMetrics> stats_;
  const Log log_;
  const std::function<void()> resume_;
  std::atomic<int> inflight_{0};
  std::atomic<bool> paused_{false};
  // Points the queue refused for themselves are logged once a minute per reason (topic,
  // size, other): steady clock nanoseconds of the last line, 0 for none yet.
  std::array<std::atomic<int64_t>, 3> refusalSaid_{};
  std::deque<std::shared_ptr<Ticket>> tickets_;  // the table's thread only, oldest first
};

}  // namespace driver
