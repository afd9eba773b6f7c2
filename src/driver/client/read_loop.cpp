// The read loop of a session: read, parse, hand the points to the queue, and push back on
// the server when the queue falls behind.
//
// Bursts. The points of every message that is already at hand (read by an earlier system
// call, or waiting in the socket) go to the queue in one hand-off, which costs its thread
// one wake-up: a hand-off job waits behind the reads that complete at once, and runs when
// the next read has to wait for the network, or when the points would fill the window.
//
// Back-pressure. At most a window of publishes is in flight. When it is full, the points
// still to write wait in pending_, and reading pauses: one more read stays pending so that
// the server's pings are answered; the message it brings is held until there is room.

#include "core/clip.h"
#include "core/format.h"
#include "driver/client/session.h"
#include "driver/client/table_client.h"
#include "driver/receive/parse.h"
#include "logger/logger.h"
#include "mq/mq.h"

namespace driver {

namespace {

constexpr std::chrono::seconds kStallWarning{5};
}  // namespace

void Session::readNext() {
  if (ended_ || reading_) return;
  // A table being stopped reads on: its shutdown job, already posted, closes in order.
  if (const auto state = table_.State(); state != Connected && state != Stopped) return end(true);
  reading_ = true;
  stream_->Read([self = shared_from_this()](ReadResult r) { self->onRead(std::move(r)); });
}

void Session::onRead(ReadResult r) {
  reading_ = false;
  if (ended_) return;
  if (r.kind != ReadResult::Message) {
    auto log = logger::WithContext(table_.RecvContext());
    if (closing_ && r.kind == ReadResult::Closed)
      log.Infof("接收数据: 设备表=%s,地址=%s. 连接已关闭, %d %s", table_.Model().Id, Remote(), r.closeCode,
                r.closeReason);
    else if (closing_)
      log.Infof("接收数据: 设备表=%s,地址=%s. 连接已关闭, %+v", table_.Model().Id, Remote(), r.err);
    else {
      if (r.kind == ReadResult::Closed) table_.ConnectionClosed(r.closeCode, r.closeReason);
      log.Errorf("接收数据: 设备表=%s,地址=%s. 接收数据失败, %+v", table_.Model().Id, Remote(), r.err);
    }
    return end(true);
  }
  auto arrival = Clock::now();
  table_.Stats()->Received(r.data.size(), arrival);
  if (auto* recorder = table_.Recorder()) recorder->Record(r.type, r.data, std::chrono::system_clock::now());
  if (paused_) {
    held_ = std::move(r);
    heldArrival_ = arrival;
    return;
  }
  handle(r, arrival);
}

void Session::handle(ReadResult& r, Clock::time_point arrival) {
  bool ok = dispatch(r.type, r.data, arrival);
  stream_->Consume();
  if (!ok) return end(false);
  ++handled_;
  if (closing_)
    writePending();  // no hand-off job runs any more; the end writes what is left
  else if (pending_.size() >= static_cast<size_t>(std::max(window_->Room(), 1)) && !writePending())
    return onPaused();
  readNext();  // first: a read that completes at once is queued ahead of the hand-off
  scheduleHandOff();
}

void Session::scheduleHandOff() {
  if (handOffQueued_ || pending_.empty()) return;
  handOffMark_ = handled_;
  // A table job: what escapes it ends this connection, with its line.
  handOffQueued_ = table_.Post([self = shared_from_this()] { self->handOff(); });
}

void Session::handOff() {
  handOffQueued_ = false;
  if (ended_ || paused_) return;  // a resume writes what is pending
  // A message came in meanwhile without waiting: more may be at hand.
  if (handled_ != handOffMark_) return scheduleHandOff();
  if (!writePending()) onPaused();
}

// False after an unexpected fault.
bool Session::dispatch(MessageType type, std::span<const uint8_t> bytes, Clock::time_point arrival) {
  const std::string& id = table_.Model().Id;
  try {
    if (table_.Divert(type, bytes, arrival)) return true;  // parsed on the table's own thread
    if (logger::IsLevelEnabled(logger::DebugLevel))
      logger::WithContext(table_.RecvContext())
          .Debugf("接收数据: 设备表=%s,地址=%s. 接收到数据, messageType = %d, data = %+v", id, Remote(), Number(type),
                  core::ClipBytes(bytes));
    auto points = Parse(*table_.Runtimes().parse, table_.Devices(), ParseLog{id, Remote(), table_.ParseContext()},
                        static_cast<int>(Number(type)), bytes);
    // Interrupted by the shared thread's hard limit: parsed again on the table's own thread.
    if (!points.Ok() && IsMovedCall(points.Err()) && table_.Divert(type, bytes, arrival)) return true;
    auto& stats = *table_.Stats();
    (points.Ok() ? stats.parsed : stats.parseFailures).Inc();
    if (!points.Ok()) {
      logger::Default().Errorf("接收数据: 设备表=%s,地址=%s. 脚本处理数据包失败, data = %+v, %+v", id, Remote(),
                               core::ClipBytes(bytes), core::Clip(points.Err()));
      return true;
    }
    if (points->empty()) {
      if (logger::IsLevelEnabled(logger::DebugLevel))
        logger::WithContext(table_.RecvContext())
            .Debugf("接收数据: 设备表=%s,地址=%s. 数据处理脚本的返回值解析结果为空, %+v", id, Remote(),
                    core::ClipBytes(bytes));
      return true;
    }
    for (auto& p : *points) pending_.push_back({std::move(p), arrival});
    return true;
  } catch (const std::exception& e) {
    table_.Stats()->parseFailures.Inc();
    logger::WithContext(table_.RecvContext()).Errorf("panic: 读取数据异常, %+v", std::string(e.what()));
    return false;
  }
}

// Writes pending points while the window has room; true when all went and room is left.
bool Session::writePending() {
  mq::PublishBatch batch;
  while (!pending_.empty() && window_->HasRoom()) {
    auto& [point, arrival] = pending_.front();
    window_->Write(table_.App(), std::move(point), arrival);
    pending_.pop_front();
  }
  watchPublishes();
  return pending_.empty() && window_->HasRoom();
}

void Session::onPaused() {
  if (!paused_) {
    paused_ = true;
    stream_->SetIdleCheck(false);  // the silence is ours, not the server's
    stallTimer_.expires_after(kStallWarning);
    stallTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->ended_ || !self->paused_) return;
      self->stallLogged_ = true;
      logger::WithContext(self->table_.RecvContext())
          .Warnf("接收数据: 设备表=%s,地址=%s. 等待消息队列: %d 个数据点的发布未完成, 暂停接收数据",
                 self->table_.Model().Id, self->Remote(), self->window_->InFlight());
    });
  }
  pauseWindow();
  readNext();  // keeps pings answered; the message it brings waits in held_
}

// Waits for a completion to make room; when one did before the pause was seen, goes on
// from the loop, not from here.
void Session::pauseWindow() {
  if (!window_->Pause()) table_.Post([self = shared_from_this()] { self->resume(); });
}

void Session::resume() {
  if (ended_ || !paused_) return;
  if (!writePending()) return pauseWindow();
  paused_ = false;
  stallTimer_.cancel();
  stream_->SetIdleCheck(true);
  if (stallLogged_) {
    stallLogged_ = false;
    logger::WithContext(table_.RecvContext())
        .Infof("接收数据: 设备表=%s,地址=%s. 消息队列已恢复, 继续接收数据", table_.Model().Id, Remote());
  }
  if (held_) {
    auto r = std::move(*held_);
    held_.reset();
    return handle(r, heldArrival_);
  }
  readNext();
}

// Keeps one wait on the oldest publish's deadline while any is in flight.
void Session::watchPublishes() {
  if (watching_ || window_->InFlight() == 0) return;
  auto next = window_->ExpireOverdue(Clock::now());
  if (!next) return;
  watching_ = true;
  overdueTimer_.expires_at(*next);
  overdueTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    self->watching_ = false;
    if (!ec && !self->ended_) self->watchPublishes();
  });
}

}  // namespace driver
