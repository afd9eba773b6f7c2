/*
 * Tracks points on their way to the queue, counting each from Write until it is settled. Write
 * makes a ticket and starts the publish without testing for room itself; the completion, or
 * ExpireOverdue once the deadline has passed, calls settle, which counts the outcome, gives the
 * room back and resumes a paused reader.
 */
#include "driver/client/publish_window.h"

#include "core/clip.h"
#include "core/format.h"
#include "logger/logger.h"
#include "mq/spool/spool.h"

namespace driver {

PublishWindow::PublishWindow(int capacity, std::chrono::milliseconds deadline,
                             std::shared_ptr<metrics::TableMetrics> stats, Log log, std::function<void()> resume)
    : capacity_(capacity),
      deadline_(deadline),
      stats_(std::move(stats)),
      log_(std::move(log)),
      resume_(std::move(resume)) {}

bool PublishWindow::Pause() {
  // Set before the room is tested, while settle lowers inflight_ before it looks at paused_: at
  // least one side sees the other, and the exchange lets just one of them take the resume.
  paused_.store(true);
  // A completion that came in between saw no pause: take the resume back from it.
  return !(HasRoom() && paused_.exchange(false));
}

void PublishWindow::Write(contract::App& app, std::shared_ptr<entity::Point> point, Clock::time_point arrival) {
  while (!tickets_.empty() && tickets_.front()->settled.load()) tickets_.pop_front();
  auto ticket = std::make_shared<Ticket>();
  ticket->deadline = deadline_.count() > 0 ? arrival + deadline_ : Clock::time_point::max();
  ticket->point = point;
  tickets_.push_back(ticket);
  // Counted before the call, since a completion may run inline and subtract at once.
  inflight_.fetch_add(1);
  stats_->written.Inc();
  app.WritePointsAsync(core::Background(), *point, [self = shared_from_this(), ticket, arrival](core::Error err) {
    self->settle(*ticket, err, arrival);
  });
}

void PublishWindow::settle(Ticket& t, const core::Error& err, Clock::time_point arrival) {
  // Whichever of completion and deadline comes second leaves here, so inflight_ drops once per
  // ticket.
  if (t.settled.exchange(true)) return;
  if (mq::IsSpooled(err)) {
    stats_->spooled.Inc();  // the spool reports the outage once; not a failure of this point
  } else if (const std::string reason = mq::RefusalReason(err); !reason.empty()) {
    stats_->publishFailures.Inc();
    auto& said = refusalSaid_[reason == "topic" ? 0 : reason == "size" ? 1 : 2];
    const int64_t now = Clock::now().time_since_epoch().count();
    int64_t last = said.load();
    // Of several threads that read the same last time, the compare_exchange lets one write the
    // line.
    if ((last == 0 || now - last >= std::chrono::nanoseconds(std::chrono::minutes(1)).count()) &&
        said.compare_exchange_strong(last, now))
      logger::WithContext(log_.ctx).Errorf(
          "接收数据: 设备表=%s,地址=%s. 消息队列拒收数据, 不再重发 (一分钟内同类只记录一次): 设备=%s, 原因 %s, %+v",
          log_.table, log_.addr, t.point->ID, reason, err);
  } else if (err) {
    stats_->publishFailures.Inc();
    logger::WithContext(log_.ctx).Errorf("接收数据: 设备表=%s,地址=%s. 发送实时数据失败, %+v, %+v", log_.table,
                                         log_.addr, core::Clip(*t.point), core::Clip(err));
  } else {
    stats_->published.Inc();
    metrics::Default().Latency().Observe(Clock::now() - arrival);
  }
  t.point.reset();
  // fetch_sub returns the old count: with a capacity of 64, an old count of 64 leaves 63, which is
  // room again.
  if (inflight_.fetch_sub(1) - 1 < capacity_ && paused_.exchange(false)) resume_();
}

std::optional<PublishWindow::Clock::time_point> PublishWindow::ExpireOverdue(Clock::time_point now) {
  static const core::Error timedOut = core::Error::New("发布超时 (mq.timeout)");
  while (!tickets_.empty()) {
    auto& t = *tickets_.front();
    if (!t.settled.load()) {
      if (t.deadline > now) return t.deadline;
      settle(t, timedOut, now);
    }
    // A ticket that its completion settles just before the settle call above is popped all the
    // same.
    tickets_.pop_front();
  }
  return std::nullopt;
}

}  // namespace driver
