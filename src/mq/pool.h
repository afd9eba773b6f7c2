#pragma once
// A fixed set of worker threads running posted tasks, used to move work off a client
// library's callback threads. With one thread it runs tasks in the order posted.
//
// Thread-safety: Post may be called from any thread; the destructor must not run on one
// of the pool's own threads.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mq {

class TaskPool {
 public:
  // capacity bounds the tasks waiting to run.
  TaskPool(size_t threads, size_t capacity);
  ~TaskPool();  // runs the tasks already posted, then joins
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues a task; false (and the task dropped) when the queue is full or the pool stopping.
  bool Post(std::function<void()> task);

 private:
  void run();

  std::mutex mu_;  // guards queue_ and stop_
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  size_t capacity_;
  std::vector<std::thread> threads_;
};

}  // namespace mq
