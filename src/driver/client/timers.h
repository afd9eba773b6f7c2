#pragma once
// The timer scripts of one connection: each enabled timer ticks from the connection's start
// until it ends or the timer has run its number of times.
//
// Threads: the table's thread only. The ticks' waits keep the Timers alive.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "driver/model/model.h"
#include "driver/vm/runtimes.h"

namespace driver {

using TimerClock = std::chrono::steady_clock;

// When the tick after one scheduled at `scheduled` runs: a period later, or at once when
// that is already past. Late ticks do not pile up: the period restarts from now.
inline TimerClock::time_point NextTick(TimerClock::time_point scheduled, TimerClock::duration interval,
                                       TimerClock::time_point now) {
  auto next = scheduled + interval;
  return next < now ? now : next;
}

class Timers : public std::enable_shared_from_this<Timers> {
 public:
  struct Env {
    boost::asio::any_io_executor io;
    const model::Model& model;
    HandlerRuntimes& vms;
    const std::vector<std::string>& deviceIds;
    const std::atomic<int32_t>& state;  // ClientState
    std::string group;
    std::shared_ptr<const void> lease;  // the table's: it stays up while a tick may run
  };
  explicit Timers(Env env) : env_(env) {}

  void Start();
  // Ends every tick; each logs that its connection is gone unless the client stopped.
  void Cancel();

 private:
  struct Tick {
    size_t index;
    std::chrono::milliseconds interval;
    int64_t times;
    int64_t count = 0;
    boost::asio::steady_timer timer;
    TimerClock::time_point next;
  };
  void start(size_t index, const model::TimerConfig& cfg);
  void arm(const std::shared_ptr<Tick>& tick);
  void onTick(const std::shared_ptr<Tick>& tick);
  core::Context logContext() const;

  Env env_;
  bool cancelled_ = false;
  std::vector<std::shared_ptr<Tick>> ticks_;
};

}  // namespace driver
