#include "driver/client/session.h"

#include "core/clip.h"
#include "driver/client/table_client.h"
#include "logger/logger.h"
#include "mq/mq.h"

namespace driver {

Session::Session(TableClient& table, std::shared_ptr<WsStream> stream)
    : table_(table),
      lease_(table.Lease()),
      stream_(std::move(stream)),
      outbox_(stream_, table.Options().maxQueuedMessages, table.Options().maxQueuedBytes),
      stallTimer_(table.Io()),
      overdueTimer_(table.Io()) {}

Session::~Session() = default;

void Session::Start() {
  const auto& t = table_;
  std::weak_ptr<Session> weak = weak_from_this();
  auto post = table_.Poster();
  window_ = std::make_shared<PublishWindow>(kPublishWindow, t.Options().publishTimeout, t.Stats(),
                                            PublishWindow::Log{t.Model().Id, Remote(), t.RecvContext()}, [weak, post] {
                                              post([weak] {
                                                if (auto s = weak.lock()) s->resume();
                                              });
                                            });
  timers_ = std::make_shared<Timers>(
      Timers::Env{table_.Io(), t.Model(), table_.Runtimes(), t.DeviceIds(), table_.StateRef(), t.Group(), t.Lease()});
  timers_->Start();
  connectionHandler(true);
  logger::WithContext(t.RecvContext()).Infof("接收数据: 设备表=%s,地址=%s. 开始接收客户端数据", t.Model().Id, Remote());
  // A table moved from a shared thread: what it received there and the commands it was
  // given, before anything new.
  Carried held = table_.TakeHeld();
  for (auto& f : held.frames)
    if (!dispatch(f.type, f.data, f.arrival)) return end(false);
  for (auto& command : held.commands) command(&table_);
  readNext();
  scheduleHandOff();
}

core::Result<uint64_t> Session::Send(MessageType type, std::vector<uint8_t> data, Outbox::Done done) {
  if (ended_) return core::Error::New("未连接或连接已断开");
  return outbox_.Push(type, std::move(data), std::move(done));
}

void Session::Fault(const std::string& what) {
  if (ended_) return;
  table_.Stats()->parseFailures.Inc();
  logger::WithContext(table_.RecvContext()).Errorf("panic: 读取数据异常, %+v", what);
  end(false);
}

void Session::Close() {
  if (ended_ || closing_) return;
  closing_ = true;
  timers_->Cancel();
  stream_->Close(1001);
  // The table takes no more jobs now, so nothing would resume a paused reader: read on
  // and keep the points in pending_ until the end, which writes them all.
  if (!paused_) return;
  paused_ = false;
  stallTimer_.cancel();
  if (held_) {
    auto r = std::move(*held_);
    held_.reset();
    return handle(r, heldArrival_);
  }
  readNext();
}

// lost: the connection ended as connections do (read error, close frame, the client's
// close); false after a fault, which skips the stop line and the handler.
void Session::end(bool lost) {
  if (ended_) return;
  ended_ = true;
  timers_->Cancel();
  stallTimer_.cancel();
  overdueTimer_.cancel();
  stream_->Drop();
  outbox_.FailAll(core::Error::New("未连接或连接已断开"));
  // What was already received still goes to the queue; only the connection is gone.
  if (lost) {
    if (held_) {
      auto r = std::move(*held_);
      held_.reset();
      if (!dispatch(r.type, r.data, Clock::now())) lost = false;
    }
    mq::PublishBatch batch;
    for (auto& [point, arrival] : pending_) window_->Write(table_.App(), std::move(point), arrival);
  }
  pending_.clear();
  held_.reset();
  if (lost) {
    logger::WithContext(table_.RecvContext())
        .Infof("接收数据: 设备表=%s,地址=%s. 停止接收数据", table_.Model().Id, Remote());
    if (!table_.Moving()) connectionHandler(false);  // a moving table calls no script here
  }
  table_.SessionEnded(*this);
}

void Session::connectionHandler(bool up) {
  core::Error err = table_.Runtimes().connection->CallWithClient(
      [up](script::Scope& s, std::vector<script::Value>& args) { args.push_back(s.FromAny(core::Any(up))); });
  // A call made again on the table's own thread is no failure: its next connection calls
  // the handler there.
  if (err && !IsMovedCall(err))
    logger::Default().Errorf("连接状态: 设备表=%s. 连接状态发生变化, 调用连接状态变化处理脚本失败, 新状态为 %v, %+v",
                             table_.Model().Id, up, core::Clip(err));
}

}  // namespace driver
