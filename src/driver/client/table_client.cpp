#include "driver/client/table_client.h"

#include "core/clip.h"
#include "core/format.h"
#include "core/mask.h"
#include "driver/client/reconnect_policy.h"
#include "driver/client/session.h"
#include "driver/model/merge.h"
#include "logger/logger.h"

namespace driver {

namespace {

std::string mebibytes(uint64_t bytes) { return core::Sprintf("%.1f MiB", static_cast<double>(bytes) / (1 << 20)); }

// What a moving table keeps for its successor, at most: the messages that come between the
// move and the server's answer to the close, which a flood could make many.
constexpr size_t kMaxCarriedFrames = 4096;
constexpr size_t kMaxCarriedBytes = 64u << 20;  // or one message, however large

}  // namespace

TableClient::TableClient(contract::App& app, model::Model model, std::string group, ClientOptions options,
                         std::shared_ptr<LoopThread> shared, std::function<void()> onMove, bool movedIn)
    : app_(app),
      model_(std::move(model)),
      group_(std::move(group)),
      options_(options),
      loop_(std::move(shared)),
      onMove_(std::move(onMove)),
      movedIn_(movedIn) {
  stats_ = metrics::Default().Table(model_.Id);
  statsOwner_ = stats_->Claim();
  devices_ = DeviceMgr::NewDeviceMgr(model_.Devices);
  for (const auto& d : model_.Devices) {
    auto id = trimSpace(d.Config.Settings.CustomId);
    if (!id.empty()) deviceIds_.emplace_back(id);
  }
  core::Context ctx = logger::NewTableContext(core::Background(), model_.Id);
  if (!group_.empty()) ctx = logger::NewGroupContext(ctx, group_);
  clientCtx_ = logger::NewModuleContext(ctx, "WebSocket客户端");
  recvCtx_ = logger::NewModuleContext(ctx, "WebSocket接收数据");
  parseCtx_ = logger::NewModuleContext(ctx, "WebSocket数据解析");
}

TableClient::~TableClient() { dropCarried(carried_); }

// Separate from the constructor because shared_from_this needs an owning shared_ptr to exist
// already. The pointer passed along keeps this client alive until teardown has run.
void TableClient::Launch() {
  retry_ = std::make_unique<boost::asio::steady_timer>(loop_.Io());
  // The third hook is the quiet test: a use count of 1 means that only lease_ itself is left, so
  // no session or timer can still call into the runtimes.
  loop_.Start({[this] { return setup(); }, [this](const std::exception& e) { onFault(e); },
               [this] { return lease_.use_count() == 1; }, [this] { teardown(); }},
              shared_from_this());
}

std::function<bool(std::function<void()>)> TableClient::Poster() {
  return [weak = weak_from_this()](std::function<void()> job) {
    auto self = weak.lock();
    return self && self->Post(std::move(job));
  };
}

bool TableClient::setup() {
  auto ex = loop_.Executor();
  if (!ex.Ok()) {
    createdPromise_.set_value(ex.Err());
    return false;
  }
  recorder_ = FrameRecorder::ForTable(options_.record, model_.Id, loop_.Io(), recvCtx_);
  core::Error err = vms_.Create(**ex, model_, group_, stats_.get(), overBudget());
  // Loading is bounded like a call. A table that loaded slowly here loads again on a thread
  // of its own, where the whole script limit applies; the driver makes it there.
  if (canMove() && (vms_.Overran() || script::IsTimeout(err))) {
    moveWanted_.store(true);
    clientLog().Warnf("客户端: 设备表=%s. 脚本加载超过共享线程的时间限制 %s, 该设备表改在独立线程中运行", model_.Id,
                      core::FormatDuration(options_.sharedCallLimit));
    createdPromise_.set_value(err);
    return false;
  }
  if (!err && canMove()) vms_.OnOverrun([this](bool) { return overran(); });
  if (!err) vms_.OnOutOfMemory([this] { outOfMemory(); });
  createdPromise_.set_value(err);
  return !err;
}

// What the table's scripts hold was measured over script.heapLimit (their budget). On a
// shared thread the table moves to a thread of its own, where that limit also bounds its
// whole heap and its neighbours get back what it held; a table that cannot move has its
// runtimes made anew, its calls failing with out of memory until then. Runs during a call
// of some runtime of the thread: the move is posted.
std::function<bool(uint64_t, uint64_t)> TableClient::overBudget() {
  return [this](uint64_t bytes, uint64_t limit) {
    const std::string held =
        core::Sprintf("脚本占用内存 %s, 超过上限 %s (script.heapLimit)", mebibytes(bytes), mebibytes(limit));
    if (!canMove()) {
      clientLog().Warnf("客户端: 设备表=%s. %s", model_.Id, held);
      outOfMemory();
      return false;
    }
    Post([this, held] {
      if (canMove()) startMove(core::Sprintf("客户端: 设备表=%s. %s, 该设备表改在独立线程中运行", model_.Id, held));
    });
    return true;
  };
}

// What the table's scripts keep filled their budget or their thread's heap, and every later
// call would fail as well. Once the call is over the runtimes are made anew.
void TableClient::outOfMemory() {
  if (rebuildQueued_ || moving_ || closed_.load()) return;
  rebuildQueued_ = Post([this] { rebuildRuntimes(); });
}

void TableClient::rebuildRuntimes() {
  rebuildQueued_ = false;
  if (closed_.load()) return;
  clientLog().Warnf(
      "客户端: 设备表=%s. 脚本内存不足, 重新创建该设备表的脚本运行时, 脚本保存的状态 (全局变量, _state) 已丢失",
      model_.Id);
  vms_.Reset();  // first: the old runtimes hold what filled the heap
  script::CollectHere();
  auto ex = loop_.Executor();
  core::Error err = ex.Ok() ? core::Error() : ex.Err();
  if (!err) err = vms_.Create(**ex, model_, group_, stats_.get(), overBudget());
  if (!err) err = vms_.Bind(this);
  if (!err) return vms_.OnOutOfMemory([this] { outOfMemory(); });
  // Half made: nothing may call them. The table stops until the next start request.
  vms_.Reset();
  clientLog().Errorf("客户端: 设备表=%s. 重新创建脚本运行时失败, 该设备表停止运行, %+v", model_.Id, core::Clip(err));
  Close();
  if (auto s = session_) s->Abandon();
}

// A call held up every table of the shared thread past its limit: once is enough. The call
// completed (or is made again there): nothing is lost by the move.
bool TableClient::overran() {
  if (moving_) return true;
  if (!canMove()) return false;
  startMove(core::Sprintf("客户端: 设备表=%s. 脚本调用超过共享线程的时间限制 %s, 该设备表改在独立线程中运行", model_.Id,
                          core::FormatDuration(options_.sharedCallLimit)));
  return true;
}

void TableClient::startMove(const std::string& why) {
  moving_ = true;
  moveWanted_.store(true);
  clientLog().Warnf("%s", why);
  if (session_) session_->StopTimers();
  if (auto move = std::move(onMove_)) move();
}

bool TableClient::Divert(MessageType type, std::span<const uint8_t> data,
                         std::chrono::steady_clock::time_point arrival) {
  if (!moving_) {
    // Copies, toString and JSON.parse of a message take native time that no interrupt
    // ends: a large one is parsed on the table's own thread.
    if (data.size() <= options_.sharedMessageSize || !canMove()) return false;
    startMove(
        core::Sprintf("客户端: 设备表=%s. 收到 %d 字节的数据包, 超过共享线程的限制 %d 字节, 该设备表改在独立线程中运行",
                      model_.Id, data.size(), options_.sharedMessageSize));
  }
  carry(type, data, arrival);
  return true;
}

void TableClient::carry(MessageType type, std::span<const uint8_t> data,
                        std::chrono::steady_clock::time_point arrival) {
  auto& c = carried_;
  if (c.frames.size() >= kMaxCarriedFrames || (!c.frames.empty() && c.bytes + data.size() > kMaxCarriedBytes)) {
    stats_->parseFailures.Inc();
    logger::WithContext(recvCtx_).Errorf(
        "接收数据: 设备表=%s. 转往独立线程时暂存的数据包已达上限 (%d 个, %d 字节), 丢弃 %d 字节的数据包并断开连接",
        model_.Id, c.frames.size(), c.bytes, data.size());
    if (session_) session_->Drop();
    return;
  }
  c.bytes += data.size();
  c.frames.push_back({type, std::vector<uint8_t>(data.begin(), data.end()), arrival});
}

void TableClient::Defer(std::function<void(TableClient*)> command) { carried_.commands.push_back(std::move(command)); }

Carried TableClient::TakeHeld() { return std::exchange(carried_, Carried{}); }

Carried TableClient::TakeCarried() { return std::exchange(carried_, Carried{}); }

void TableClient::Adopt(Carried c) {
  if (c.Empty()) return;
  auto given = std::make_shared<Carried>(std::move(c));
  bool posted = Post([this, given] {
    auto& mine = carried_;
    for (auto it = given->frames.rbegin(); it != given->frames.rend(); ++it) mine.frames.push_front(std::move(*it));
    mine.bytes += given->bytes;
    given->commands.insert(given->commands.end(), std::make_move_iterator(mine.commands.begin()),
                           std::make_move_iterator(mine.commands.end()));
    mine.commands = std::move(given->commands);
    given->frames.clear();
    given->commands.clear();
  });
  if (!posted) dropCarried(*given);
}

// What nobody will handle any more: its commands fail, its messages are counted and said.
void TableClient::dropCarried(Carried& c) {
  for (auto& command : c.commands) command(nullptr);
  if (!c.frames.empty()) {
    stats_->parseFailures.Inc(c.frames.size());
    logger::WithContext(recvCtx_).Errorf("接收数据: 设备表=%s. 客户端已关闭, %d 个已接收的数据包未处理", model_.Id,
                                         c.frames.size());
  }
  c = Carried{};
}

void TableClient::teardown() {
  if (!moving_) dropCarried(carried_);  // a moving table's leftovers go to its successor
  session_.reset();
  recorder_.reset();
  dialing_.reset();
  retry_.reset();
  vms_.Reset();
}

// A fault escaped a job of the loop: it ends the connection it came from, never the process.
void TableClient::onFault(const std::exception& e) {
  if (session_) return session_->Fault(e.what());
  logger::WithContext(recvCtx_).Errorf("panic: 读取数据异常, %+v", std::string(e.what()));
  if (dialing_) dialing_->Drop();
}

core::Error TableClient::Start() {
  if (closed_.load()) return core::Error::New("客户端已关闭");
  int32_t expected = Stopped;
  if (!state_.compare_exchange_strong(expected, Connecting)) return core::Error::New("客户端已启动, 不能重复启动");
  showState(Connecting);
  auto done = std::make_shared<std::promise<core::Error>>();
  auto bound = done->get_future();
  if (!Post([this, done] {
        core::Error err = vms_.Bind(this);
        if (!err) connect();
        done->set_value(err);
      }))
    return core::Error::New("客户端已关闭");
  // Binding runs no script code: the wait is short.
  core::Error err = bound.get();
  if (err) state_.store(Stopped);
  return err;
}

void TableClient::Close() {
  if (closed_.exchange(true)) return;
  // Stored before shutdown is posted, so that the end of the session it drops finds the client
  // stopped and does not reconnect. The loop is stopped after that post, because it refuses jobs
  // once it has stopped.
  state_.store(Stopped);
  showState(Stopped);
  Post([this] { shutdown(); });
  loop_.Stop();
}

void TableClient::shutdown() {
  if (retry_) retry_->cancel();
  if (dialing_) dialing_->Drop();
  dialing_.reset();
  if (session_) session_->Close();
  std::lock_guard lock(addrMu_);
  remoteAddr_.clear();
}

std::string TableClient::getRemoteAddr() const {
  std::lock_guard lock(addrMu_);
  return remoteAddr_.empty() ? std::string("未连接") : remoteAddr_;
}

logger::Logger TableClient::clientLog() const { return logger::WithContext(clientCtx_); }

core::Error TableClient::send(const core::Context& ctx, int messageType, std::vector<uint8_t> data) {
  if (state_.load() != Connected) return core::Error::New("连接已断开, 无法发送数据");
  if (!session_) return core::Error::New("未连接或连接已断开");
  auto log = logger::WithContext(ctx);
  if (logger::IsLevelEnabled(logger::InfoLevel))
    log.Infof("发送数据: 消息类型 %d, 发送内容 %+v", messageType, core::ClipBytes(data));
  auto queued = session_->Send(
      static_cast<MessageType>(messageType), std::move(data),
      [ctx, messageType](core::Error err, const std::vector<uint8_t>& sent) {
        auto log = logger::WithContext(ctx);
        if (err)
          log.Errorf("脚本发送数据, messageType = %d, data = %+v, %+v", messageType, core::ClipBytes(sent), err);
        else if (logger::IsLevelEnabled(logger::InfoLevel))
          log.Infof("发送数据: 数据已发送. 消息类型 %d, 发送内容 %+v", messageType, core::ClipBytes(sent));
      });
  return queued.Ok() ? core::Error() : queued.Err();
}

void TableClient::ConnectionClosed(int code, const std::string& text) {
  clientLog().Warnf("客户端: 设备表=%s,地址=%s. 与服务器的连接已断开, %d,  %s", model_.Id,
                    core::MaskURL(model_.Config.Settings.Address), code, text);
  // The exchange works only from Connected, so a Stopped set by Close in the meantime is not
  // overwritten.
  int32_t expected = Connected;
  if (state_.compare_exchange_strong(expected, Connecting)) showState(Connecting);
}

void TableClient::SessionEnded(Session& s) {
  if (&s != session_.get()) return;
  // A session that ends 3 s after it was created counts as quick; one that lasted exactly 5 s does
  // not.
  bool quick = std::chrono::steady_clock::now() - s.Started() < kQuickDrop;
  auto keep = std::move(session_);  // s lives until this job returns
  {
    std::lock_guard lock(addrMu_);
    remoteAddr_.clear();
  }
  reconnect(quick);
}

}  // namespace driver
