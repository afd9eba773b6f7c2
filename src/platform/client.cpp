/*
 * Keeps one gRPC connection to the driver service alive from a background task. Start stores the
 * app and the driver and spawns a loop; each pass dials, opens the request streams, then blocks in
 * the health check until that connection should be replaced or the client stops. Calls borrow the
 * current connection through a shared pointer and register on it, so closing it can cancel them.
 * Request handlers run on a bounded pool of detached threads, with a separate queue for those that
 * must keep their order. Teardown has to cancel first and wait for the task count to reach zero
 * afterwards.
 */
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <climits>
#include <system_error>
#include <thread>

#include "core/thread_name.h"
#include "platform/detail/impl.h"

namespace platform {

namespace {

// Codes not listed, such as a number outside the enum sent by a server, fall to the default and
// read "Unknown".
std::string_view codeName(grpc::StatusCode c) {
  switch (c) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

// The longest a handshake that tells why TLS failed may take.
constexpr std::chrono::milliseconds kProbeLimit{5000};

// Plaintext, or TLS: gRPC's own checks with the system bundle and the CA file as roots;
// with insecureSkipVerify, TLS credentials that check nothing.
core::Result<std::shared_ptr<grpc::ChannelCredentials>> credentials(const tls::Settings& t) {
  if (!t.On()) return grpc::InsecureChannelCredentials();
  // Loaded before the branch, so an unusable file is an error even when verification is skipped.
  auto pem = tls::LoadPem(t, "driverGrpc.tls");
  if (!pem) return pem.Err();
  if (t.InsecureSkipVerify) {
    grpc::experimental::TlsChannelCredentialsOptions o;
    // All three settings go together: with certificate verification alone turned off, gRPC's
    // default verifier would still compare the host name.
    o.set_verify_server_certs(false);
    o.set_check_call_host(false);
    o.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
    if (!pem->chain.empty()) {
      o.set_certificate_provider(std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
          std::vector<grpc::experimental::IdentityKeyCertPair>{{pem->key, pem->chain}}));
      // The provider only holds the pair; this call makes the credentials present it. With an
      // empty chain neither is set and the client shows no certificate.
      o.watch_identity_key_cert_pairs();
    }
    auto creds = grpc::experimental::TlsCredentials(o);
    if (!creds) return core::Error::New("tls: driverGrpc.tls: cannot create the credentials");
    return creds;
  }
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = pem->roots;
  o.pem_private_key = pem->key;
  o.pem_cert_chain = pem->chain;
  return grpc::SslCredentials(o);
}

}  // namespace

core::Error CheckTls(const tls::Settings& s) {
  if (!s.On()) return {};
  return tls::LoadPem(s, "driverGrpc.tls").Err();
}

core::Error StatusError(const grpc::Status& st) {
  if (st.ok()) return {};
  // For example, UNAVAILABLE with the message "down" becomes "rpc error: code = Unavailable desc =
  // down".
  return core::Error::New(
      core::Sprintf("rpc error: code = %s desc = %s", codeName(st.error_code()), st.error_message()));
}

core::Error ErrConnClosing() {
  static const core::Error e =
      core::Error::New("rpc error: code = Canceled desc = grpc: the client connection is closing");
  return e;
}

std::string HexEncode(std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  // The bytes are taken as unsigned because a signed char of 0x80 or more would give a negative
  // index. 0xE9 gives digits[14] and digits[9], "e9".
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// ---- conn

conn::conn(std::shared_ptr<grpc::Channel> channel, std::function<core::Error()> diagnose)
    : channel_(std::move(channel)), stub_(driver::DriverService::NewStub(channel_)), diagnose_(std::move(diagnose)) {}

core::Error conn::waitReady(const core::Context& ctx) {
  // Passing true makes an idle channel start connecting; without it the channel could stay idle
  // and the loop would not end by itself.
  grpc_connectivity_state st = channel_->GetState(true);
  while (st == GRPC_CHANNEL_IDLE || st == GRPC_CHANNEL_CONNECTING) {
    if (core::Error err = ctx.Err()) return err;
    // The wait ends on a state change or after 100 ms, so a cancelled context is noticed within
    // about that time.
    channel_->WaitForStateChange(st, std::chrono::system_clock::now() + std::chrono::milliseconds(100));
    st = channel_->GetState(true);
  }
  if (st == GRPC_CHANNEL_READY) return {};
  std::string text = "rpc error: code = Unavailable desc = connection error: the driver service cannot be reached";
  if (diagnose_) {
    // The streams wait for the one diagnosis of their connection.
    std::call_once(diagnosed_, [this] { why_ = diagnose_(); });
    // Reading why_ without a lock is allowed because call_once returns only after the diagnosis
    // has finished. Later failures reuse that result, and an empty one leaves the general text
    // alone.
    if (why_) text += ": " + why_.Message();
  }
  return core::Error::New(text);
}

bool conn::track(grpc::ClientContext* call) {
  std::lock_guard lk(mu_);
  // Checked under the mutex that close holds: a call is either in the set when close walks it, or
  // refused here. The set does not own the contexts, so a caller must untrack its call before the
  // context is destroyed.
  if (closed_) return false;
  calls_.insert(call);
  return true;
}

void conn::untrack(grpc::ClientContext* call) {
  std::lock_guard lk(mu_);
  calls_.erase(call);
}

core::Error conn::close() {
  std::lock_guard lk(mu_);
  if (closed_) return core::Error::New("grpc: the client connection is closing");
  closed_ = true;
  // TryCancel only requests the end and does not wait for it. Holding mu_ keeps each context alive
  // meanwhile, since its owner cannot get past untrack.
  for (auto* call : calls_) call->TryCancel();
  return {};
}

// ---- Client

Client::Client(Options opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}

Client::~Client() {
  // Stopping comes first because the background loop ends only once its context is cancelled;
  // waiting alone would block forever. For the same reason the client must not be destroyed from
  // one of its own tasks, which would wait for itself.
  if (!impl_->stopped_.load()) impl_->Stop();
  impl_->waitTasks();
}

Client& Client::Start(contract::App& app, contract::Driver& driver) {
  // Both pointers are set before start() spawns the thread that leads to their use.
  impl_->app_ = &app;
  impl_->driver_ = &driver;
  impl_->streamCount_ = 0;
  impl_->start();
  return *this;
}

void Client::Stop() {
  if (!impl_->stopped_.load()) impl_->Stop();
}

int32_t Client::StreamCount() const { return impl_->streamCount_.load(); }
uint64_t Client::Reconnects() const {
  uint64_t n = impl_->connections_.load();
  // The first connection is not a reconnection: three connections give 2. The test keeps zero from
  // wrapping round to the largest uint64_t.
  return n > 0 ? n - 1 : 0;
}

// ---- Impl: tasks

bool Client::Impl::spawn(std::function<void()> fn) {
  {
    // Counted before the thread exists, so waitTasks cannot see zero while a task is about to
    // begin.
    std::lock_guard lk(tasksMu_);
    ++tasks_;
  }
  try {
    // The thread is detached, so its shared pointer is what keeps the Impl alive until the task
    // ends.
    std::thread([self = shared_from_this(), fn = std::move(fn)] {
      core::NameThisThread("wsd-request");
      fn();
      std::lock_guard lk(self->tasksMu_);
      if (--self->tasks_ == 0) self->tasksCv_.notify_all();
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    // Out of threads: the caller copes (a stream left closed is noticed by the health check).
    logger::Errorf("创建线程失败: %v", std::string(e.what()));
    std::lock_guard lk(tasksMu_);
    if (--tasks_ == 0) tasksCv_.notify_all();
    return false;
  }
}

bool Client::Impl::post(std::function<void()> fn) {
  std::unique_lock lk(handlersMu_);
  if (handlerQueue_.size() >= HandlerQueue) return false;
  // Each waiting request is matched against an idle worker: with two queued and two idle a third
  // request needs a new worker, with one queued it does not.
  if (handlerQueue_.size() >= idleHandlers_ && handlerThreads_ < HandlerThreads) {
    // The place is taken before unlocking, so that concurrent posts cannot together exceed
    // HandlerThreads.
    ++handlerThreads_;
    lk.unlock();
    bool started = spawn([this] { serveHandlers(); });
    lk.lock();
    if (!started) {
      --handlerThreads_;
      // When other workers exist the request is still queued, since one of them will get to it.
      if (handlerThreads_ == 0) return false;  // nobody would ever run it
    }
    // Other posts may have filled the queue while the lock was released.
    if (handlerQueue_.size() >= HandlerQueue) return false;
  }
  handlerQueue_.push_back(std::move(fn));
  lk.unlock();
  handlersCv_.notify_one();
  return true;
}

// Posting under orderedMu_ is safe: nothing takes it while holding handlersMu_.
bool Client::Impl::postInOrder(std::function<void()> fn) {
  std::lock_guard lk(orderedMu_);
  if (ordered_.size() >= HandlerQueue) return false;
  if (!orderedRunning_) {
    // The runner may start before the task is queued, but it blocks on orderedMu_ until this
    // method returns and so finds the task.
    if (!post([this] { serveInOrder(); })) return false;
    orderedRunning_ = true;
  }
  ordered_.push_back(std::move(fn));
  return true;
}

void Client::Impl::serveInOrder() {
  std::unique_lock lk(orderedMu_);
  while (!ordered_.empty()) {
    std::function<void()> task = std::move(ordered_.front());
    ordered_.pop_front();
    // Unlocked while the task runs, so more can be posted meanwhile; this same loop picks them up,
    // in order.
    lk.unlock();
    task();
    task = nullptr;
    lk.lock();
  }
  // Cleared under the lock that saw the queue empty: a later post finds either a runner that will
  // still look, or no runner and starts one.
  orderedRunning_ = false;
}

void Client::Impl::serveHandlers() {
  // An idle worker lingers this long, so a steady trickle of requests does not start a
  // thread for each.
  constexpr auto kIdle = std::chrono::seconds(30);
  std::unique_lock lk(handlersMu_);
  while (true) {
    if (handlerQueue_.empty()) {
      // Looked at only when the queue is empty, which is how requests already queued are still run
      // after a stop.
      if (handlersStopping_) break;
      ++idleHandlers_;
      bool woken = handlersCv_.wait_for(lk, kIdle, [this] { return !handlerQueue_.empty() || handlersStopping_; });
      --idleHandlers_;
      if (!woken) break;
      // The wait returns with the lock held, so the next pass sees the request or the stop that
      // ended it.
      continue;
    }
    std::function<void()> task = std::move(handlerQueue_.front());
    handlerQueue_.pop_front();
    lk.unlock();
    task();
    task = nullptr;  // the handler's captures go before the lock is taken again
    lk.lock();
  }
  --handlerThreads_;
}

void Client::Impl::waitTasks() {
  std::unique_lock lk(tasksMu_);
  tasksCv_.wait(lk, [this] { return tasks_ == 0; });
}

std::shared_ptr<conn> Client::Impl::current() {
  // The copy keeps the connection alive for the caller even if a reconnection replaces conn_. It
  // is null before the first successful dial.
  std::shared_lock lk(lock_);
  return conn_;
}

core::Context Client::Impl::withGroup(const core::Context& ctx) const {
  std::string g = groupId();
  return g.empty() ? ctx : logger::NewGroupContext(ctx, std::move(g));
}

// ---- Impl: lifecycle

void Client::Impl::start() {
  auto top = withGroup(logger::NewModuleContext(core::Background(), "运行驱动"));
  auto [ctx, cancel] = core::WithCancel(top);
  clean_ = cancel;
  spawn([this, ctx = ctx] {
    while (!ctx.Done()) {
      auto wait = opts_.DriverGrpc.WaitTime;
      if (core::Error err = run(ctx)) logger::WithContext(ctx).Errorf("%v", err);
      // The pause follows failed and finished runs alike, so an unreachable service is not dialled
      // in a tight loop.
      ctx.WaitFor(wait);
    }
  });
}

void Client::Impl::Stop() {
  if (stopped_.exchange(true)) return;
  auto ctx = withGroup(logger::NewModuleContext(core::Background(), "运行驱动"));
  logger::WithContext(ctx).Infof("停止驱动管理连接");
  recordEvent("停止驱动管理连接");
  // Cancelled before closing: in the other order the loop could take the broken connection for a
  // failed health check and dial again. clean_ is empty if Start was never called.
  if (clean_) clean_();
  close(ctx);
  {
    // Idle handler workers end now; busy ones once the queue is drained.
    std::lock_guard lk(handlersMu_);
    // Set under the mutex so that a worker between testing its condition and falling asleep cannot
    // miss the notification.
    handlersStopping_ = true;
  }
  handlersCv_.notify_all();
}

core::Error Client::Impl::run(const core::Context& ctx) {
  if (core::Error err = connDriver(ctx)) return err;
  // A child context, so that ending this connection's streams leaves the outer loop running.
  auto [sctx, cancel] = core::WithCancel(ctx);
  startSteam(sctx);
  healthCheck(sctx);
  cancel();
  close(ctx);
  return {};
}

core::Error Client::Impl::connDriver(const core::Context& ctx) {
  std::unique_lock lk(lock_);
  const GrpcSettings& g = opts_.DriverGrpc;
  GrpcSettings shown = g;
  if (!shown.Tls.KeyPassword.empty()) shown.Tls.KeyPassword = "******";
  logger::WithContext(ctx).Infof("连接driver: 配置=%+v", shown);
  std::string target = core::Sprintf("%s:%d", g.Host, g.Port);
  // A channel connects lazily, so dialling itself cannot wait for the service; the
  // connection time-out only bounds creating it.
  int64_t limit = g.Limit * 1048576;
  // The bound is 2047 MiB: 4 gives 4194304 bytes, while 2048 would be one more than INT_MAX and is
  // capped.
  if (g.Limit > INT_MAX / 1048576) limit = INT_MAX;
  // gRPC reads -1 as no limit, so a negative setting is raised to 0 instead of being passed on.
  if (limit < 0) limit = 0;
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(static_cast<int>(limit));
  args.SetMaxSendMessageSize(static_cast<int>(limit));
  // Each connection is its own: no sharing of subchannels with an earlier, closed one.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto creds = credentials(g.Tls);
  if (!creds) return core::Errorf("grpc.Dial error: %w", creds.Err());
  auto channel = grpc::CreateCustomChannel(target, *creds, args);
  if (!channel) return core::Errorf("grpc.Dial error: %w", core::Error::New("cannot create channel for " + target));
  std::function<core::Error()> diagnose;
  if (g.Tls.On()) {
    // gRPC says only that the handshake failed: one handshake of our own tells why.
    diagnose = [t = g.Tls, host = g.Host, port = g.Port, timeout = g.Timeout] {
      auto c = tls::Client::New(t, "driverGrpc.tls", host);
      if (!c) return c.Err();
      auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
      // A 3 s time-out is kept; zero, a negative value or 30 s becomes kProbeLimit, 5 s.
      if (bound.count() <= 0 || bound > kProbeLimit) bound = kProbeLimit;
      return tls::Probe(**c, static_cast<int>(port), bound);
    };
  }
  conn_ = std::make_shared<conn>(std::move(channel), std::move(diagnose));
  connections_.fetch_add(1);
  recordEvent("连接driver: " + target);
  return {};
}

void Client::Impl::close(const core::Context& ctx) {
  std::unique_lock lk(lock_);
  // conn_ is not reset after closing, so later calls get the closing error from track until
  // connDriver installs a new connection.
  if (!conn_) return;
  if (core::Error err = conn_->close()) {
    // Stopping closes the connection under the running loop, which then closes it again.
    if (stopped_.load())
      logger::WithContext(ctx).Infof("关闭grpc连接. %v", err);
    else
      logger::WithContext(ctx).Errorf("关闭grpc连接. %v", err);
    return;
  }
  recordEvent("关闭grpc连接");
}

// ---- Impl: health check

core::Result<driver::HealthCheckResponse> Client::Impl::healthRequest(const core::Context& ctx) {
  auto [rctx, cancel] = core::WithTimeout(ctx, opts_.DriverGrpc.Health.RequestTime);
  driver::HealthCheckRequest req;
  req.set_service(opts_.ServiceID);
  req.set_projectid(opts_.Project);
  req.set_driverid(opts_.DriverID);
  driver::HealthCheckResponse resp;
  core::Error err = unary(rctx, req, resp, [](auto* stub, auto* cctx, auto* rq, auto* rs, auto done) {
    stub->HealthCheck(cctx, rq, rs, std::move(done));
  });
  cancel();
  if (err) return err;
  return resp;
}

// Returning is the signal to reconnect: run then closes the connection, and the loop in start
// dials again unless the context was cancelled.
void Client::Impl::healthCheck(const core::Context& ctx) {
  const GrpcSettings& g = opts_.DriverGrpc;
  // With a WaitTime of 5 s and Retry 3 the streams are counted about every 15 s, which also gives
  // them that long to open at first.
  auto period = g.WaitTime * g.Health.Retry;
  logger::WithContext(ctx).Infof("健康检查: 启动");
  auto nextCheck = core::Clock::now() + period;
  while (!ctx.Done()) {
    auto hctx = withGroup(logger::NewModuleContext(ctx, "健康检查"));
    auto log = logger::WithContext(hctx);
    log.Debugf("健康检查: 开始");
    // A negative Retry turns the requests off: the loop below runs no attempt, so the round has to
    // count as passed or every round would reconnect.
    bool passed = g.Health.Retry < 0;
    // Retry counts the extra attempts, so 3 allows four requests, and the first one answered ends
    // the round.
    for (int64_t n = 1; n <= g.Health.Retry + 1 && !ctx.Done(); ++n) {
      auto resp = healthRequest(ctx);
      if (!resp) {
        logger::WithContext(logger::NewErrorContext(hctx, resp.Err())).Errorf("健康检查: 健康检查第 %d 次错误", n);
        recordEvent(core::Sprintf("健康检查: 第 %d 次错误: %v", n, resp.Err()));
        ctx.WaitFor(g.WaitTime);
        continue;
      }
      if (resp->status() == driver::HealthCheckResponse::SERVING) {
        log.Debugf("健康检查: 正常");
        for (const auto& e : resp->errors())
          log.Errorf("健康检查: code=%s,错误=%s", driver::Error::ErrorCode_Name(e.code()), e.message());
      } else if (resp->status() == driver::HealthCheckResponse::SERVICE_UNKNOWN) {
        log.Errorf("健康检查: 服务端未找到本驱动服务");
        recordEvent("健康检查: 服务端未找到本驱动服务");
        return;
      }
      // Reached for statuses other than SERVICE_UNKNOWN, not just SERVING: an answer is enough to
      // keep the connection, and the errors it lists are only logged.
      passed = true;
      break;
    }
    // Tested before passed, so that attempts cut short by a stop are not recorded as a
    // reconnection.
    if (ctx.Done()) break;
    if (!passed) {
      recordEvent("健康检查: 重新连接");
      return;
    }
    auto now = core::Clock::now();
    if (now > nextCheck) {
      auto following = now + period;
      int32_t count = streamCount_.load();
      log.Debugf("健康检查: 找到流数量=%d", count);
      if (count < StreamTotal) {
        log.Errorf("健康检查: 找到流数量不匹配,应为=%d,实际为=%d", StreamTotal, count);
        recordEvent(core::Sprintf("健康检查: 流数量=%d", count));
        return;
      }
      nextCheck = following;
    }
    ctx.WaitFor(g.WaitTime);
  }
  logger::WithContext(ctx).Infof("健康检查: 停止");
}

}  // namespace platform
