#pragma once
// How long a table waits before dialling again. Pure functions, so that the rules can be
// read and tested on their own.
#include <algorithm>
#include <chrono>
#include <cstdint>

namespace driver {

using Seconds = std::chrono::seconds;
using Millis = std::chrono::milliseconds;

// The longest wait any interval setting of a table can ask for; longer ones are capped
// (a day: a larger value is a typo, and seconds * 1000 must not overflow).
inline constexpr Seconds kMaxInterval{24 * 3600};

// A setting in seconds, saturated into [0, kMaxInterval].
inline constexpr Seconds ClampSeconds(int64_t s) {
  return s <= 0 ? Seconds(0) : Seconds(std::min<int64_t>(s, kMaxInterval.count()));
}

// After a failed dial: the table's reconnect interval, or 30 s when it is 0 or negative.
inline constexpr Seconds DialRetryWait(int64_t reconnectInterval) {
  return reconnectInterval <= 0 ? Seconds(30) : ClampSeconds(reconnectInterval);
}

// A connection that ends sooner than this after its upgrade counts as dropped at once.
inline constexpr Seconds kQuickDrop{5};

// After a connection ended: the table's reconnect interval as configured (0 or negative:
// at once). quickDrops counts the connections in a row that the peer ended at once; from
// the second one on the wait doubles from 500 ms up to maxBackoff, shortened by up to half
// at random (jitter in [0, 1)) so that many tables do not come back in step.
inline Millis ReconnectWait(int64_t reconnectInterval, int quickDrops, Millis maxBackoff, double jitter) {
  Millis base = ClampSeconds(reconnectInterval);
  if (quickDrops < 2) return base;
  int doublings = std::min(quickDrops - 2, 30);
  Millis backoff = std::min<Millis>(Millis(500) * (int64_t{1} << doublings), maxBackoff);
  backoff = Millis(static_cast<int64_t>(static_cast<double>(backoff.count()) * (1.0 - jitter / 2)));
  return std::max(base, backoff);
}

}  // namespace driver
