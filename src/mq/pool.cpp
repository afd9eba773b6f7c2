/*
 * Workers take tasks from one locked FIFO queue that Post fills, and the destructor lets them
 * empty it before joining.
 */
#include "mq/pool.h"

namespace mq {

TaskPool::TaskPool(size_t threads, size_t capacity) : capacity_(capacity) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool TaskPool::Post(std::function<void()> task) {
  {
    std::lock_guard lk(mu_);
    // Running tasks don't count: with capacity 1 and one busy worker, one task waits and the next
    // is refused.
    if (stop_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void TaskPool::run() {
  std::unique_lock lk(mu_);
  while (true) {
    cv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping and drained
    auto task = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked so that other workers proceed and the task itself may call Post.
    lk.unlock();
    task();
    lk.lock();
  }
}

}  // namespace mq
