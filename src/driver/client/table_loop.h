#pragma once
// Where a table's jobs run: the connection, the timers and the calls into the table's
// handler runtimes, all on one thread, so a received message costs one wake-up.
//
// A LoopThread is a thread running an io_context, with a script executor attached to it.
// A table has one of its own, or shares one with other tables: many tables on a few
// threads cost far less (no thread and no engine context per table), while a table whose
// scripts may block gets a thread of its own so that it holds up no other table.
//
// Threads. Post and Stop may be called from any thread; Start and Join from the owner.
// A fault (exception) escaping a job or a completion of the table's I/O is handed to the
// table's onFault and the loop goes on: it ends that table's work, never the process.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "core/error.h"
#include "script/script.h"

namespace driver {

class TableLoop;

// Where a table's faults go: its loop, for as long as the loop is there.
struct FaultSink {
  std::atomic<TableLoop*> loop;
  void Fault(const std::exception& e) const;
};

// The executor of a table's I/O objects (sockets, timers): it runs their completions on the
// table's loop thread as the loop's own executor does, and hands what escapes one to the
// table. On a shared thread the loop's catch-all cannot tell whose completion threw, and the
// table's session would be left waiting for a completion that never comes.
template <class Inner>
class FaultRouting {
 public:
  FaultRouting(Inner inner, std::shared_ptr<const FaultSink> sink) noexcept
      : inner_(std::move(inner)), sink_(std::move(sink)) {}

  template <class F>
  void execute(F&& f) const {
    inner_.execute(Guarded<std::decay_t<F>>{std::forward<F>(f), sink_});
  }
  template <class P, class = std::enable_if_t<boost::asio::can_query<const Inner&, const P&>::value>>
  auto query(const P& p) const noexcept(boost::asio::is_nothrow_query<const Inner&, const P&>::value) ->
      typename boost::asio::query_result<const Inner&, const P&>::type {
    return boost::asio::query(inner_, p);
  }
  template <class P, class = std::enable_if_t<boost::asio::can_require<const Inner&, const P&>::value>>
  auto require(const P& p) const
      -> FaultRouting<std::decay_t<typename boost::asio::require_result<const Inner&, const P&>::type>> {
    return {boost::asio::require(inner_, p), sink_};
  }
  template <class P, class = std::enable_if_t<boost::asio::can_prefer<const Inner&, const P&>::value>>
  auto prefer(const P& p) const
      -> FaultRouting<std::decay_t<typename boost::asio::prefer_result<const Inner&, const P&>::type>> {
    return {boost::asio::prefer(inner_, p), sink_};
  }
  friend bool operator==(const FaultRouting& a, const FaultRouting& b) noexcept {
    return a.inner_ == b.inner_ && a.sink_ == b.sink_;
  }
  friend bool operator!=(const FaultRouting& a, const FaultRouting& b) noexcept { return !(a == b); }

 private:
  template <class F>
  struct Guarded {
    F f;
    std::shared_ptr<const FaultSink> sink;
    void operator()() {
      try {
        f();
      } catch (const std::exception& e) {
        sink->Fault(e);
      }
    }
  };
  Inner inner_;
  std::shared_ptr<const FaultSink> sink_;
};

class LoopThread {
 public:
  using FaultFn = std::function<void(const std::exception&)>;
  // Starts the thread. Calls into runtimes on its executor run under callLimit and
  // hardLimit (0: the engine's time and heap limits; else no heap limit, see
  // script::ExecutorLimits). onFault gets what escapes a handler that no table's job
  // guards. When the last holder lets go, the loop ends once it runs out of work; the
  // holder waits for the thread, unless it lets go on the thread itself.
  static std::shared_ptr<LoopThread> Start(std::chrono::nanoseconds callLimit, std::chrono::nanoseconds hardLimit,
                                           FaultFn onFault);
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  boost::asio::io_context& Io() { return io_; }
  // The thread's script executor, or why it could not be attached. On the thread only.
  core::Result<script::Executor*> Executor();
  bool OnThread() const { return std::this_thread::get_id() == id_; }
  // A table's runtimes were made: once none has been made for a while, the thread's heap is
  // compacted. On the thread only.
  void CompactSoon();

 private:
  LoopThread(std::chrono::nanoseconds callLimit, std::chrono::nanoseconds hardLimit, FaultFn onFault);
  void run();
  bool post(std::function<void()> job);
  void release();
  void compact();

  const std::chrono::nanoseconds callLimit_, hardLimit_;
  const FaultFn onFault_;
  boost::asio::io_context io_{1};  // run by one thread: its own posts skip the shared queue
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::mutex mu_;  // guards running_
  bool running_ = true;
  std::unique_ptr<script::Executor> executor_;  // the thread only
  core::Error attachErr_;                       // the thread only
  std::unique_ptr<boost::asio::steady_timer> compactTimer_;  // the thread only
  uint64_t built_ = 0, builtAtCompaction_ = 0;                // the thread only
  std::thread thread_;
  std::thread::id id_;
  bool detached_ = false;  // the thread only
};

// A loop thread shared by tables, picked from `count` threads (the least used one). The
// threads are made on first use and end once no table holds them.
std::shared_ptr<LoopThread> SharedLoop(int count, std::chrono::nanoseconds callLimit,
                                       std::chrono::nanoseconds hardLimit);

class TableLoop {
 public:
  struct Hooks {
    std::function<bool()> setup;                         // first, on the thread; false: stop
    std::function<void(const std::exception&)> onFault;  // a job threw
    std::function<bool()> quiet;                         // nothing the table started is pending
    std::function<void()> teardown;                      // last, on the thread, once quiet
  };

  // On a thread of its own, or on `shared`.
  explicit TableLoop(std::shared_ptr<LoopThread> shared = nullptr);
  ~TableLoop();
  TableLoop(const TableLoop&) = delete;
  TableLoop& operator=(const TableLoop&) = delete;

  // The executor for the table's I/O objects: their faults are the table's (FaultRouting).
  const boost::asio::any_io_executor& Io() const { return io_; }
  core::Result<script::Executor*> Executor() { return thread_->Executor(); }
  bool Shared() const { return shared_; }

  // Runs setup on the thread; keepAlive is held until teardown has run.
  void Start(Hooks hooks, std::shared_ptr<void> keepAlive);
  // False once the table takes no more jobs.
  bool Post(std::function<void()> job);
  // After the jobs posted before it: the table takes no more jobs, and once they have run
  // and it is quiet, teardown runs (close the connection first).
  void Stop();
  // Waits until teardown has run; from the thread itself, does not wait.
  void Join();
  bool OnThread() const { return thread_->OnThread(); }

 private:
  friend struct FaultSink;
  void fault(const std::exception& e);
  void finish();
  void reap();

  std::shared_ptr<LoopThread> thread_;
  const bool shared_;
  std::shared_ptr<FaultSink> faultSink_;  // its loop is null once this is gone
  boost::asio::any_io_executor io_;
  Hooks hooks_;                      // set by Start, before the first job
  std::shared_ptr<void> keepAlive_;  // the thread only
  std::unique_ptr<boost::asio::steady_timer> reapTimer_;
  int reapTries_ = 0;
  std::mutex mu_;  // guards accepting_ and queued_
  bool accepting_ = true;
  size_t queued_ = 0;  // jobs posted and not yet run
  std::promise<void> done_;
  std::shared_future<void> doneFuture_ = done_.get_future().share();
};

}  // namespace driver
