#pragma once
// Bounds how many tables of the process dial at once, so that after an outage a thousand
// tables do not all connect in the same millisecond.
//
// Thread-safety: every member may be called from any thread.
#include <deque>
#include <functional>
#include <mutex>

namespace driver {

class DialGate {
 public:
  // A turn is handed to a waiting table by calling its function, which posts the dial to
  // the table's thread; false (the table has closed) passes the turn on.
  using Turn = std::function<bool()>;

  // The process's gate, sized by the first call (websocket.maxConcurrentDials).
  static DialGate& Process(int limit);

  explicit DialGate(int limit) : limit_(limit < 1 ? 1 : limit) {}
  // Runs turn now when a slot is free, else when one frees up. Every turn that returned
  // true must be followed by one Release.
  void Acquire(Turn turn);
  void Release();

 private:
  std::mutex mu_;  // guards active_ and waiting_
  int limit_;
  int active_ = 0;
  std::deque<Turn> waiting_;
};

}  // namespace driver
