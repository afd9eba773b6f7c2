/*
 * Push and End feed a bounded queue under mu, and Run, on the thread that StartDelivering
 * detaches, empties it into the handler one delivery at a time. The group's count goes up before
 * the thread starts and down as its last act, so WaitOthers takes the place of a join.
 */
#include "mq/rabbit/subscription.h"

#include <thread>

#include "logger/logger.h"

namespace mq::rabbit {
namespace {
// Deliveries waiting for a subscription's handler.
constexpr size_t kDeliveryQueue = 65536;
}  // namespace

void Subscription::Push(Delivery d) {
  {
    std::lock_guard lk(mu);
    if (queue.size() >= kDeliveryQueue) {
      // Logs the 1st, 1001st, 2001st drop and so on, so that a long overflow does not flood the
      // log.
      if (dropped++ % 1000 == 0)
        logger::Default().Errorf("rabbitmq 消息处理队列已满,丢弃消息,routingKey:%s", d.routingKey);
      return;
    }
    queue.push_back(std::move(d));
  }
  cv.notify_one();
}

void Subscription::End() {
  {
    std::lock_guard lk(mu);
    ended = true;
  }
  cv.notify_one();
}

void Subscription::Run() {
  std::unique_lock lk(mu);
  while (true) {
    cv.wait(lk, [&] { return ended || !queue.empty(); });
    // Empty here means ended is set: what was queued before End is still handled.
    if (queue.empty()) return;
    Delivery d = std::move(queue.front());
    queue.pop_front();
    // Unlocked for the handler's run, so that a slow one does not block Push.
    lk.unlock();
    handler(d.routingKey, SplitN(d.routingKey, ".", splitN), d.body);
    lk.lock();
  }
}

void ThreadGroup::WaitOthers() {
  std::unique_lock lk(mu);
  // A handler that closes from its own thread must not wait for itself: it is content with running
  // at 1.
  const int self = current == this ? 1 : 0;
  cv.wait(lk, [&] { return running <= self; });
}

void StartDelivering(const std::shared_ptr<Subscription>& sub, const std::shared_ptr<ThreadGroup>& group) {
  {
    std::lock_guard lk(group->mu);
    ++group->running;
  }
  std::thread([s = sub, group]() mutable {
    ThreadGroup::current = group.get();
    s->Run();
    s.reset();  // the handler goes before the close hears that this thread ended
    std::lock_guard lk(group->mu);
    --group->running;
    group->cv.notify_all();
  }).detach();
}

}  // namespace mq::rabbit
