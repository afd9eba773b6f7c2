// The connect task of a table: dial with its attempts and retry waits, the hand-over of a
// new connection to its session, and the reconnect after a session ends.
#include <sys/resource.h>

#include <random>

#include "core/mask.h"
#include "driver/client/dial_gate.h"
#include "driver/client/reconnect_policy.h"
#include "driver/client/session.h"
#include "driver/client/table_client.h"
#include "logger/logger.h"

namespace driver {

namespace {

// The limit counts only on the first call in the process; later calls get the same gate whatever
// they pass.
DialGate& gate(const ClientOptions& o) { return DialGate::Process(o.maxConcurrentDials); }

// Said once per process: past this point every table that dials fails the same way.
void reportOutOfFiles(const std::string& table) {
  static std::atomic<bool> said{false};
  // Tables can fail on several threads at once; the exchange lets just one of them see false and
  // go on to log.
  if (said.exchange(true)) return;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  logger::Default().Errorf(
      "客户端: 设备表=%s. 进程的文件描述符已用完 (上限 %d), 无法连接服务器; 请提高打开文件数的上限 (LimitNOFILE / "
      "ulimit -n)",
      table, static_cast<int64_t>(lim.rlim_cur));
}

}  // namespace

// URL and headers are built here and kept for the retries, which go back to dial() and not to this
// method; attempt_ therefore counts the dials since the last connect().
void TableClient::connect() {
  const auto& s = model_.Config.Settings;
  url_ = BuildURL(s.Address, s.Params);
  shownURL_ = core::MaskURL(url_);
  headers_ = BuildHeaders(s.Headers);
  clientLog().Infof("客户端: 设备表=%s,地址=%s. 连接服务器, 请求头 %+v", model_.Id, shownURL_,
                    core::MaskHeaders(headers_));
  if (s.ReconnectInterval > kMaxInterval.count())
    clientLog().Warnf("客户端: 设备表=%s. 重连间隔 %d 过长, 使用最大值 %ds", model_.Id, s.ReconnectInterval,
                      kMaxInterval.count());
  attempt_ = 0;
  dial();
}

// Waits for a turn of the process's dial gate, then dials on the table's thread.
void TableClient::dial() {
  if (state_.load() == Stopped) return;
  // The weak pointer keeps a queued turn from holding the table alive. A table that is gone, or
  // whose Post refuses the job, yields false, and the gate offers the slot to the next in line.
  gate(options_).Acquire([weak = weak_from_this()] {
    auto self = weak.lock();
    return self && self->Post([self] { self->dialNow(); });
  });
}

void TableClient::dialNow() {
  // From here the table holds a slot of the gate, so each way out gives it back once: this return,
  // the bad URL below, or the dial's callback.
  if (state_.load() == Stopped) return gate(options_).Release();
  ++attempt_;
  clientLog().Infof("客户端: 设备表=%s,地址=%s. 第 %d 次连接服务器", model_.Id, shownURL_, attempt_);
  auto target = ParseTarget(url_);
  if (!target.Ok()) {
    gate(options_).Release();
    DialResult failed;
    failed.err = target.Err();
    return onDialed(std::move(failed));
  }
  StreamOptions so;
  so.handshakeTimeout = options_.handshakeTimeout;
  so.idleTimeout = options_.idleTimeout;
  so.closeTimeout = options_.closeTimeout;
  so.maxMessageSize = options_.maxMessageSize;
  so.tlsCaFile = options_.tlsCaFile;
  so.tlsCertFile = options_.tlsCertFile;
  so.tlsKeyFile = options_.tlsKeyFile;
  // The gate is a static of the process, so the reference stays good when the table is gone before
  // the dial ends; the slot comes back even then, and a stream nobody takes is dropped.
  dialing_ = Dial(Io(), *target, headers_, so, [weak = weak_from_this(), &turns = gate(options_)](DialResult r) {
    turns.Release();
    if (auto self = weak.lock())
      self->onDialed(std::move(r));
    else if (r.stream)
      r.stream->Drop();
  });
}

void TableClient::onDialed(DialResult r) {
  dialing_.reset();
  if (state_.load() == Stopped) {
    if (r.stream) r.stream->Drop();
    return;
  }
  if (r.stream) return connected(std::move(r.stream));
  if (r.status != 0) {
    clientLog().Errorf("客户端: 设备表=%s,地址=%s. 第 %d 次连接服务器失败, code = %d, message = %s, %+v", model_.Id,
                       shownURL_, attempt_, r.status, r.body, r.err);
  } else {
    if (r.outOfFiles) reportOutOfFiles(model_.Id);
    clientLog().Errorf("客户端: 设备表=%s,地址=%s. 第 %d 次连接服务器失败, %+v", model_.Id, shownURL_, attempt_, r.err);
  }
  retry_->expires_after(DialRetryWait(model_.Config.Settings.ReconnectInterval));
  retry_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (auto self = weak.lock(); self && !ec) self->dial();
  });
}

void TableClient::connected(std::shared_ptr<WsStream> stream) {
  clientLog().Infof("客户端: 设备表=%s,地址=%s. 已连接到服务器", model_.Id, shownURL_);
  {
    std::lock_guard lock(addrMu_);
    remoteAddr_ = stream->Remote();
  }
  int32_t expected = Connecting;
  // Only Connecting may become Connected. If the state turns to Stopped after the load, the
  // exchange fails and the stream is dropped without a session.
  if (state_.load() == Stopped || !state_.compare_exchange_strong(expected, Connected)) return stream->Drop();
  clientLog().Infof("客户端: 设备表=%s,地址=%s. 连接已创建, 本地地址为 %s", model_.Id, shownURL_, stream->Local());
  showState(Connected);
  everConnected_ = true;
  session_ = std::make_shared<Session>(*this, std::move(stream));
  session_->Start();
}

void TableClient::reconnect(bool quickDrop) {
  // A moving table's successor connects instead: here it would call its scripts again.
  if (state_.load() == Stopped || moving_) return;
  state_.exchange(Connecting);
  showState(Connecting);
  stats_->reconnects.Inc();
  quickDrops_ = quickDrop ? quickDrops_ + 1 : 0;
  double jitter = std::uniform_real_distribution<double>(0, 1)(jitter_);
  auto wait = ReconnectWait(model_.Config.Settings.ReconnectInterval, quickDrops_, options_.maxBackoff, jitter);
  if (wait.count() <= 0) return connect();
  retry_->expires_after(wait);
  retry_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (auto self = weak.lock(); self && !ec && self->state_.load() != Stopped) self->connect();
  });
}

}  // namespace driver
