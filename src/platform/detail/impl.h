#pragma once
// The inside of the platform client, shared by the module's .cpp files only (gRPC heavy).
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "core/format.h"
#include "driver/driver.grpc.pb.h"
#include "logger/logger.h"
#include "platform/client.h"

namespace platform {

// The text of a failed call's status, or empty for OK.
core::Error StatusError(const grpc::Status& st);
// The error of calls made on a connection that has been closed.
core::Error ErrConnClosing();

// One dialled connection and the calls running on it. gRPC keeps a channel alive while
// calls use it, so closing means cancelling every call that is still registered.
// Thread-safety: every method may be called from any thread.
class conn {
 public:
  // diagnose, when set, tells why the channel cannot connect beyond gRPC's words (a TLS
  // refusal's verification result); it runs once, at the first failed waitReady.
  explicit conn(std::shared_ptr<grpc::Channel> channel, std::function<core::Error()> diagnose = {});

  driver::DriverService::Stub& stub() { return *stub_; }
  // Waits while the channel is still connecting; fails at once when the service cannot be
  // reached, so that a stream is only counted as open on a working connection.
  core::Error waitReady(const core::Context& ctx);
  // Registers a call so that close cancels it; false once the connection is closed.
  bool track(grpc::ClientContext* call);
  void untrack(grpc::ClientContext* call);
  // Cancels every registered call; an error when the connection was already closed.
  core::Error close();

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<driver::DriverService::Stub> stub_;
  std::function<core::Error()> diagnose_;
  std::once_flag diagnosed_;
  core::Error why_;  // set once under diagnosed_
  std::mutex mu_;    // guards closed_ and calls_
  bool closed_ = false;
  std::set<grpc::ClientContext*> calls_;
};

// What the streams share with each other and with the health check.
// Thread-safety: the connection is guarded by lock_; everything else is atomic, set
// before the tasks start, or internally locked.
class Client::Impl : public std::enable_shared_from_this<Client::Impl> {
 public:
  explicit Impl(Options opts) : opts_(std::move(opts)) {}

  void start();
  void Stop();
  core::Error connDriver(const core::Context& ctx);
  core::Error run(const core::Context& ctx);
  void close(const core::Context& ctx);
  void healthCheck(const core::Context& ctx);
  core::Result<driver::HealthCheckResponse> healthRequest(const core::Context& ctx);
  void startSteam(const core::Context& ctx);

  // The current connection (shared lock while copying).
  std::shared_ptr<conn> current();
  // Runs fn on a thread of its own; false (and logged) when no thread can be started.
  // waitTasks waits until every such task has ended.
  bool spawn(std::function<void()> fn);
  void waitTasks();
  // Queues a request handler on the handler pool; false at once, without waiting, when
  // HandlerQueue handlers are already waiting or no worker can be started.
  bool post(std::function<void()> fn);
  // The same for handlers that must run one at a time in the order posted (start requests:
  // each replaces the configuration, and the platform believes the last reply): they run
  // on one pool worker at a time. False at once when HandlerQueue of them are waiting.
  bool postInOrder(std::function<void()> fn);

  // A unary call on the current connection with the caller's context: its deadline
  // becomes the call's, its cancellation cancels the call.
  template <class Req, class Resp, class Call>
  core::Error unary(const core::Context& ctx, const Req& req, Resp& resp, Call call);

  // Context builders of the log lines.
  core::Context withGroup(const core::Context& ctx) const;
  std::string groupId() const { return opts_.groupId ? opts_.groupId() : std::string(); }
  void recordRequest(std::string line) const {
    if (opts_.recordRequest) opts_.recordRequest(std::move(line));
  }
  void recordEvent(std::string line) const {
    if (opts_.recordEvent) opts_.recordEvent(std::move(line));
  }

  Options opts_;
  contract::App* app_ = nullptr;        // set by Start, before any task
  contract::Driver* driver_ = nullptr;  // set by Start, before any task
  std::shared_mutex lock_;              // guards conn_
  std::shared_ptr<conn> conn_;
  core::CancelFunc clean_;
  std::atomic<int32_t> streamCount_{0};
  std::atomic<uint64_t> connections_{0};
  std::atomic<bool> stopped_{false};

 private:
  // A handler pool worker: runs queued handlers until stopping or idle for a while.
  void serveHandlers();
  // Runs the ordered handlers until none is left.
  void serveInOrder();

  std::mutex tasksMu_;  // guards tasks_
  std::condition_variable tasksCv_;
  int tasks_ = 0;

  // The handler pool: workers are spawned tasks, started when requests wait and no worker
  // is idle, up to HandlerThreads.
  std::mutex handlersMu_;  // guards the five members below
  std::condition_variable handlersCv_;
  std::deque<std::function<void()>> handlerQueue_;
  size_t handlerThreads_ = 0;  // workers started and not yet ended
  size_t idleHandlers_ = 0;    // workers waiting for a handler
  bool handlersStopping_ = false;

  std::mutex orderedMu_;  // guards the two members below
  std::deque<std::function<void()>> ordered_;
  bool orderedRunning_ = false;  // a pool handler is running them
};

template <class Req, class Resp, class Call>
core::Error Client::Impl::unary(const core::Context& ctx, const Req& req, Resp& resp, Call call) {
  if (core::Error err = ctx.Err()) return err;
  std::shared_ptr<conn> c = current();
  if (!c) return core::Error::New("平台连接未建立");
  grpc::ClientContext cctx;
  if (auto d = ctx.Deadline()) {
    auto left = *d - core::Clock::now();
    cctx.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  if (!c->track(&cctx)) return ErrConnClosing();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  grpc::Status status;
  call(c->stub().async(), &cctx, &req, &resp, [&](grpc::Status st) {
    std::lock_guard lk(mu);
    status = std::move(st);
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock lk(mu);
    bool cancelled = false;
    // The caller's cancellation has no hook: look at it between short waits.
    while (!cv.wait_for(lk, std::chrono::milliseconds(20), [&] { return done; }))
      if (!cancelled && ctx.Done()) {
        cancelled = true;
        cctx.TryCancel();
      }
  }
  c->untrack(&cctx);
  return StatusError(status);
}

}  // namespace platform
