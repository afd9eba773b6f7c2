/*
 * Checks the timing and concurrency rules around a client's connections: how long to wait before
 * dialling again, when a timer next fires, how many dials may run together and how a job loop
 * outlives a job that throws. The waits and ticks are computed from their arguments alone, with
 * the jitter and the current time passed in, so exact results can be tabled. The gate is driven
 * step by step through callbacks, while the loop test waits on promises with a time limit.
 */
#include "driver/client/reconnect_policy.h"

#include <gtest/gtest.h>

#include "driver/client/timers.h"

namespace {

using namespace std::chrono_literals;
using driver::Millis;

TEST(ReconnectPolicy, DialRetryAndReconnectWaits) {
  struct Case {
    int64_t interval;
    std::chrono::seconds dialRetry;
    Millis reconnect;  // after a connection that lived
  };
  // An interval of zero or less gives a 30s dial retry but an immediate reconnect. INT64_MAX
  // seconds would overflow if multiplied by 1000, so the cap must apply before the change to
  // milliseconds.
  const Case cases[] = {
      {-5, 30s, 0ms},
      {0, 30s, 0ms},
      {7, 7s, 7000ms},
      {10000000000, driver::kMaxInterval, driver::kMaxInterval},
      {INT64_MAX, driver::kMaxInterval, driver::kMaxInterval},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(driver::DialRetryWait(c.interval), c.dialRetry) << c.interval;
    // The jitter of 0.5 must leave the wait untouched here: neither zero nor one quick drop starts
    // the backoff.
    EXPECT_EQ(driver::ReconnectWait(c.interval, 0, 60s, 0.5), c.reconnect) << c.interval;
    EXPECT_EQ(driver::ReconnectWait(c.interval, 1, 60s, 0.5), c.reconnect) << c.interval;  // first quick drop
  }
}

TEST(ReconnectPolicy, PeersThatDropAtOnceAreBackedOffWithJitterUpToTheCap) {
  struct Case {
    int64_t interval;
    int quickDrops;
    double jitter;
    Millis want;
  };
  // From the second quick drop the backoff is 500ms, doubled per further drop: the fourth gives
  // 2000ms, and jitter 0.5 takes a quarter off. The ninth would be 64000ms and is capped. With
  // interval 7 the larger of the two waits wins: 7000ms at two drops, 500 * 32 = 16000ms at seven.
  const Case cases[] = {
      {0, 2, 0.0, 500ms},   {0, 3, 0.0, 1000ms},     {0, 4, 0.0, 2000ms},
      {0, 4, 0.5, 1500ms},                                                 // shortened by up to half
      {0, 9, 0.0, 60000ms}, {0, 1000, 0.0, 60000ms}, {7, 2, 0.0, 7000ms},  // never shorter than the configured interval
      {7, 7, 0.0, 16000ms},
  };
  for (const auto& c : cases)
    EXPECT_EQ(driver::ReconnectWait(c.interval, c.quickDrops, 60s, c.jitter), c.want)
        << c.interval << " " << c.quickDrops << " " << c.jitter;
}

TEST(NextTick, LateTicksDoNotPileUp) {
  using T = driver::TimerClock::time_point;
  const T t0{};
  struct Case {
    T scheduled;
    T now;
    T want;
  };
  // The result is the later of scheduled + period and now.
  const Case cases[] = {
      {t0, t0 + 100ms, t0 + 1s},  // on time: a period after the scheduled tick
      {t0, t0 + 999ms, t0 + 1s},
      {t0, t0 + 1s, t0 + 1s},
      {t0, t0 + 3500ms, t0 + 3500ms},  // late by several periods: once, now
  };
  for (const auto& c : cases) EXPECT_EQ(driver::NextTick(c.scheduled, 1s, c.now), c.want);
}

}  // namespace

#include <boost/asio/post.hpp>
#include <future>
#include <stdexcept>

#include "driver/client/dial_gate.h"
#include "driver/client/table_loop.h"

namespace {

TEST(DialGate, AtMostTheLimitDialAtOnceAndClosedTablesPassTheirTurnOn) {
  driver::DialGate gate(2);
  int dialling = 0, most = 0;
  std::vector<int> order;
  auto turn = [&](int id, bool open) {
    // The gate calls this when a turn comes up. True takes the slot until Release; false hands it
    // on. id and open are copied because they are gone once turn returns.
    return [&, id, open] {
      if (!open) return false;  // the table closed while it waited
      order.push_back(id);
      most = std::max(most, ++dialling);
      return true;
    };
  };
  for (int i = 0; i < 5; ++i) gate.Acquire(turn(i, i != 3));
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  for (int done = 0; done < 4; ++done) {
    // Must come before Release, which starts the next waiting dial inside the call; otherwise most
    // would reach 3. The second Release offers the turn to 3, which declines, and 4 starts.
    --dialling;
    gate.Release();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 4}));  // 3 gave its turn to 4
  EXPECT_EQ(most, 2);
}

TEST(TableLoop, AFaultInAJobEndsThatJobNotTheLoop) {
  driver::TableLoop loop;
  std::vector<std::string> faults;
  std::promise<void> ran;
  std::promise<void> tornDown;
  loop.Start({[] { return true; }, [&](const std::exception& e) { faults.emplace_back(e.what()); }, [] { return true; },
              [&] { tornDown.set_value(); }},
             nullptr);
  ASSERT_TRUE(loop.Post([] { throw std::length_error("header too long"); }));
  ASSERT_TRUE(loop.Post([&] { ran.set_value(); }));
  // The second job completing shows that the exception went to the fault callback and the loop
  // carried on.
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  loop.Stop();
  EXPECT_EQ(tornDown.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  loop.Join();
  // Read after Join, when the loop can no longer be appending to faults.
  EXPECT_EQ(faults, (std::vector<std::string>{"header too long"}));
  EXPECT_FALSE(loop.Post([] {}));  // a stopped loop takes no more jobs
}

}  // namespace
