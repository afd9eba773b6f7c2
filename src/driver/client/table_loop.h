#pragma once
// The table's thread: it runs the table's io_context, and with it every job of the table:
// the connection, the timers and the calls into the table's handler runtimes.
//
// Threads. Post and Stop may be called from any thread; Start and Join from the owner.
// A fault (exception) escaping a job is handed to onFault on the loop and the loop goes on:
// it ends that job's work, never the process.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace driver {

class TableLoop {
 public:
  struct Hooks {
    std::function<bool()> setup;                         // first, on the thread; false: no loop
    std::function<void(const std::exception&)> onFault;  // a job threw
    std::function<void()> teardown;                      // last, on the thread
  };

  TableLoop();
  ~TableLoop();
  TableLoop(const TableLoop&) = delete;
  TableLoop& operator=(const TableLoop&) = delete;

  boost::asio::io_context& Io() { return io_; }

  // Starts the thread, which holds keepAlive until it ends.
  void Start(Hooks hooks, std::shared_ptr<void> keepAlive);
  // False once the loop takes no more jobs.
  bool Post(std::function<void()> job);
  // The loop ends once the work it has is done (close the connection first).
  void Stop();
  // Waits for the thread; from the thread itself, lets it finish on its own.
  void Join();
  bool OnThread() const { return std::this_thread::get_id() == id_; }

 private:
  void run(Hooks& hooks);
  void refuseJobs();

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::thread::id id_;
  std::mutex mu_;  // guards accepting_
  bool accepting_ = true;
};

}  // namespace driver
