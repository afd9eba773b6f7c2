#pragma once
// A caller's request to the owner thread and where its outcome goes.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "mq/mq.h"

namespace mq::rabbit {

// A caller waiting for the owner thread. Shared with the request, so that a publish whose
// caller stopped waiting can still be settled.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  core::Error err;

  void Finish(core::Error e) {
    {
      std::lock_guard lk(mu);
      err = std::move(e);
      done = true;
    }
    cv.notify_one();
  }
  // The outcome; nothing when the deadline came first.
  std::optional<core::Error> Wait(std::optional<core::Clock::time_point> deadline) {
    std::unique_lock lk(mu);
    if (!deadline) {
      cv.wait(lk, [&] { return done; });
    } else if (!cv.wait_until(lk, *deadline, [&] { return done; })) {
      return std::nullopt;
    }
    return err;
  }
};

// Where a request's outcome goes: a waiting caller or a callback. Reports once.
struct Outcome {
  std::shared_ptr<Waiter> w;
  Done done;

  void operator()(core::Error err) {
    if (auto x = std::move(w)) return x->Finish(std::move(err));
    Done d;
    d.swap(done);
    if (d) d(std::move(err));
  }
};

struct Request {
  std::function<core::Error()> call;  // set-up or cancel; a publish when empty
  std::string exchange, routingKey, body;
  Outcome done;
};

}  // namespace mq::rabbit
