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
// A fault (exception) escaping a job is handed to the table's onFault and the loop goes
// on: it ends that job's work, never the process.
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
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

class LoopThread {
 public:
  using FaultFn = std::function<void(const std::exception&)>;
  // Starts the thread. Calls into runtimes on its executor run under callLimit (0: the
  // engine's time and heap limits; else no heap limit, see script::ExecutorLimits). onFault gets what escapes a handler
  // that no table's job guards. When the last holder lets go, the loop ends once it runs out of work; the holder waits
  // for the thread, unless it lets go on the thread itself.
  static std::shared_ptr<LoopThread> Start(std::chrono::nanoseconds callLimit, FaultFn onFault);
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  boost::asio::io_context& Io() { return io_; }
  // The thread's script executor, or why it could not be attached. On the thread only.
  core::Result<script::Executor*> Executor();
  bool OnThread() const { return std::this_thread::get_id() == id_; }

 private:
  LoopThread(std::chrono::nanoseconds callLimit, FaultFn onFault);
  void run();
  bool post(std::function<void()> job);
  void release();

  const std::chrono::nanoseconds callLimit_;
  const FaultFn onFault_;
  boost::asio::io_context io_{1};  // run by one thread: its own posts skip the shared queue
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::mutex mu_;  // guards running_
  bool running_ = true;
  std::unique_ptr<script::Executor> executor_;  // the thread only
  core::Error attachErr_;                       // the thread only
  std::thread thread_;
  std::thread::id id_;
};

// A loop thread shared by tables, picked from `count` threads (the least used one). The
// threads are made on first use and end once no table holds them.
std::shared_ptr<LoopThread> SharedLoop(int count, std::chrono::nanoseconds callLimit);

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

  boost::asio::io_context& Io() { return thread_->Io(); }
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
  void fault(const std::exception& e);
  void finish();
  void reap();

  std::shared_ptr<LoopThread> thread_;
  const bool shared_;
  std::shared_ptr<std::atomic<TableLoop*>> faultSink_;  // null once this is gone
  Hooks hooks_;                                         // set by Start, before the first job
  std::shared_ptr<void> keepAlive_;                     // the thread only
  std::unique_ptr<boost::asio::steady_timer> reapTimer_;
  int reapTries_ = 0;
  std::mutex mu_;  // guards accepting_ and queued_
  bool accepting_ = true;
  size_t queued_ = 0;  // jobs posted and not yet run
  std::promise<void> done_;
  std::shared_future<void> doneFuture_ = done_.get_future().share();
};

}  // namespace driver
