#pragma once
// Queues for tests and benches that stand in for a broker: one keeps nothing, one keeps
// what is published so that a test can look at the topics and bytes.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "mq/mq.h"

namespace testsupport {

// Accepts everything, keeps nothing; every publish succeeds at once.
// Thread-safety: stateless, callable from any thread.
class DiscardMQ : public mq::MQ {
 public:
  void Callback(std::shared_ptr<mq::Callback>) override {}
  core::Error Consume(const core::Context&, const mq::Topic&, int, mq::Handler) override { return {}; }
  core::Error UnSubscription(const core::Context&, const mq::Topic&) override { return {}; }
  core::Error Publish(const core::Context&, const mq::Topic&, std::string_view) override { return {}; }
  void PublishAsync(const core::Context&, const mq::Topic&, std::string_view, mq::Done done) override { done({}); }
};

// One publish as the queue received it.
struct Published {
  mq::Topic topic;
  std::string payload;
  std::optional<core::Clock::time_point> deadline;  // of the publish's context
  bool done = false;                                // its context was already cancelled
};

// Keeps every publish (waited for or not) and answers each with `fail`, no error unless a
// test sets one.
// Thread-safety: publishes may come from any thread; read `sent` once they are over, or
// under mu.
class RecordingMQ : public DiscardMQ {
 public:
  core::Error Publish(const core::Context& ctx, const mq::Topic& parts, std::string_view payload) override {
    std::lock_guard lk(mu);
    sent.push_back({parts, std::string(payload), ctx.Deadline(), ctx.Done()});
    return fail;
  }
  void PublishAsync(const core::Context& ctx, const mq::Topic& parts, std::string_view payload,
                    mq::Done done) override {
    done(Publish(ctx, parts, payload));
  }

  std::mutex mu;
  std::vector<Published> sent;
  core::Error fail;
};

}  // namespace testsupport
