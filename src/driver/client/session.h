#pragma once
// One WebSocket connection of a table, from its upgrade to its end: the read loop with its
// back-pressure, the write queue, the connection's timers, and the connection handler's
// up and down calls. A new connection is a new Session; a completion that finds its
// session ended does nothing.
//
// Threads: the table's thread only. Asio's completions keep the session alive; the queue's
// completion threads reach it only by posting (through the publish window's resume).
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "driver/client/outbox.h"
#include "driver/client/publish_window.h"
#include "driver/client/timers.h"
#include "driver/client/ws_stream.h"

namespace driver {

class TableClient;

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Clock = std::chrono::steady_clock;

  Session(TableClient& table, std::shared_ptr<WsStream> stream);
  ~Session();

  // The connection handler hears `true`, the timers start, and reading begins.
  void Start();
  // Ends the session after a fault escaped one of its jobs: no stop line, no handler call.
  void Fault(const std::string& what);
  // Closes the TCP connection at once; the pending read ends the session as a lost connection.
  void Drop() { stream_->Drop(); }
  // Ends the session now, as a fault does, without a line: no message or handler call
  // reaches the table's runtimes any more.
  void Abandon() { end(false); }
  // The table moves away: its timers call no script here any more.
  void StopTimers() {
    if (timers_) timers_->Cancel();
  }
  // Ends the connection in order (the driver stops the table): a close frame saying the
  // client goes away, and every message the server sent before its own close is still read
  // and handled; the session ends with the server's close, or after the close time limit.
  void Close();

  // Queues a message on this connection (see Outbox::Push).
  core::Result<uint64_t> Send(MessageType type, std::vector<uint8_t> data, Outbox::Done done);
  bool CancelWrite(uint64_t id) { return outbox_.Cancel(id); }

  bool Ended() const { return ended_; }
  const std::string& Remote() const { return stream_->Remote(); }
  Clock::time_point Started() const { return started_; }

 private:
  // read_loop.cpp
  void readNext();
  void onRead(ReadResult r);
  void handle(ReadResult& r, Clock::time_point arrival);
  bool dispatch(MessageType type, std::span<const uint8_t> bytes, Clock::time_point arrival);
  void scheduleHandOff();
  void handOff();
  bool writePending();
  void pauseWindow();
  void resume();
  void watchPublishes();
  void onPaused();

  void end(bool lost);
  void connectionHandler(bool up);

  TableClient& table_;
  const std::shared_ptr<const void> lease_;  // the table's: it stays up while this may run
  std::shared_ptr<WsStream> stream_;
  std::shared_ptr<PublishWindow> window_;
  Outbox outbox_;
  std::shared_ptr<Timers> timers_;
  Clock::time_point started_ = Clock::now();
  bool ended_ = false;
  bool closing_ = false;  // Close was called: the end is ours, not a fault

  // Read loop state.
  bool reading_ = false;            // a read is pending
  std::optional<ReadResult> held_;  // a message read while the window was full
  Clock::time_point heldArrival_;
  // Points not yet written, each with the time its message came.
  std::deque<std::pair<std::shared_ptr<entity::Point>, Clock::time_point>> pending_;
  uint64_t handled_ = 0;  // messages handled
  bool handOffQueued_ = false;
  uint64_t handOffMark_ = 0;  // handled_ when the hand-off was queued
  bool paused_ = false;
  bool stallLogged_ = false;
  boost::asio::steady_timer stallTimer_;    // the wait-for-the-queue warning
  boost::asio::steady_timer overdueTimer_;  // publishes past their deadline
  bool watching_ = false;
};

}  // namespace driver
