#include "driver/client/table_loop.h"

#include <boost/asio/post.hpp>

namespace driver {

TableLoop::TableLoop() : guard_(boost::asio::make_work_guard(io_)) {}

TableLoop::~TableLoop() { Join(); }

void TableLoop::Start(Hooks hooks, std::shared_ptr<void> keepAlive) {
  thread_ = std::thread([this, hooks = std::move(hooks), keepAlive = std::move(keepAlive)]() mutable {
    run(hooks);
    hooks = {};
  });
  id_ = thread_.get_id();
}

void TableLoop::run(Hooks& hooks) {
  if (hooks.setup()) {
    for (;;) {
      try {
        io_.run();
        break;
      } catch (const std::exception& e) {
        hooks.onFault(e);
      }
    }
  }
  refuseJobs();
  // Jobs posted just before the loop stopped taking them still run, with the runtimes alive.
  io_.restart();
  try {
    io_.poll();
  } catch (const std::exception& e) {
    hooks.onFault(e);
  }
  hooks.teardown();
}

bool TableLoop::Post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (!accepting_) return false;
  boost::asio::post(io_, std::move(job));
  return true;
}

void TableLoop::refuseJobs() {
  std::lock_guard lock(mu_);
  accepting_ = false;
}

void TableLoop::Stop() {
  if (!Post([this] { guard_.reset(); })) guard_.reset();
}

void TableLoop::Join() {
  if (!thread_.joinable()) return;
  if (OnThread()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace driver
