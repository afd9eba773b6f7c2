#pragma once
// One consumer's deliveries, handed to a thread of its own in order, and the group of
// those threads that a close waits for.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "mq/mq.h"

namespace mq::rabbit {

struct Delivery {
  std::string routingKey;
  std::string body;
};

// A subscription outlives a lost connection: the next connection sets it up again and its
// thread goes on. Thread-safety: the queue is guarded by mu; the other fields belong to
// the owner thread.
struct Subscription {
  std::string tag;
  std::string queueName, exchangeName;  // as the caller named them, for every set-up
  int splitN = 0;
  Handler handler;
  bool cancelling = false;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Delivery> queue;
  bool ended = false;
  uint64_t dropped = 0;

  // Queues a delivery for the handler; beyond a bound it is dropped with an error log
  // (auto-acknowledged deliveries cannot be pushed back to the broker).
  void Push(Delivery d);
  // No more deliveries: the thread ends once the queue is empty.
  void End();
  // The thread's body: hands the deliveries to the handler until the end.
  void Run();
};

// The subscription threads still running. The threads share it, so that one that ends
// after the adapter is gone (its own handler closed the adapter) touches nothing else.
struct ThreadGroup {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  static inline thread_local const ThreadGroup* current = nullptr;  // the group of this thread

  // Waits until every thread of the group but the caller's own has ended.
  void WaitOthers();
};

// Starts the thread that hands sub's deliveries to its handler, in group.
void StartDelivering(const std::shared_ptr<Subscription>& sub, const std::shared_ptr<ThreadGroup>& group);

}  // namespace mq::rabbit
