/*
 * Runs a connection's timer scripts on asio steady timers, one Tick per enabled timer. Start
 * builds the ticks, arm waits for the next due time, and onTick runs the script and arms again, so
 * a timer has one wait or one call in progress, not both. Cancel ends the cycle through a flag
 * that both the wait's completion and onTick check.
 */
#include "driver/client/timers.h"

#include <algorithm>

#include "core/clip.h"
#include "driver/client/reconnect_policy.h"
#include "driver/client/ws_client.h"
#include "logger/logger.h"

namespace driver {

core::Context Timers::logContext() const {
  core::Context ctx = logger::NewModuleContext(core::Background(), "定时器");
  return env_.group.empty() ? ctx : logger::NewGroupContext(ctx, env_.group);
}

void Timers::Start() {
  const auto& list = env_.model.Config.Settings.Timers;
  auto log = logger::WithContext(logContext());
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].Enabled) {
      log.Infof("定时器: 设备表=%s. 定时器 %d 未启用", env_.model.Id, i);
      continue;
    }
    // i counts disabled timers too, because onTick uses it to pick the runtime in env_.vms.timers.
    start(i, list[i]);
  }
}

void Timers::start(size_t index, const model::TimerConfig& cfg) {
  auto log = logger::WithContext(logContext());
  const std::string& table = env_.model.Id;
  std::chrono::milliseconds interval = ClampSeconds(cfg.Interval);
  auto delay =
      std::chrono::milliseconds(std::clamp<int64_t>(cfg.DelayMs, 0, std::chrono::milliseconds(kMaxInterval).count()));
  log.Infof("定时器: 设备表=%s. 启动第 %d 个定时器, 执行间隔 %dms, 延时执行时间 %dms, 执行次数 %d", table, index,
            interval.count(), delay.count(), cfg.Times);
  if (cfg.Interval <= 0) {
    log.Warnf("定时器: 设备表=%s. 定时器[%d]的执行间隔 %d 无效, 使用默认值 30s", table, index, cfg.Interval);
    interval = std::chrono::seconds(30);
  } else if (cfg.Interval > kMaxInterval.count()) {
    log.Warnf("定时器: 设备表=%s. 定时器[%d]的执行间隔 %d 过长, 使用最大值 %ds", table, index, cfg.Interval,
              kMaxInterval.count());
  }
  auto tick = std::make_shared<Tick>(Tick{index, interval, cfg.Times, 0, boost::asio::steady_timer(env_.io), {}});
  // The first run comes a full interval after the delay: with 500 ms and 2 s, at 2.5 s.
  tick->next = TimerClock::now() + delay + interval;
  ticks_.push_back(tick);
  arm(tick);
}

void Timers::arm(const std::shared_ptr<Tick>& tick) {
  tick->timer.expires_at(tick->next);
  tick->timer.async_wait([self = shared_from_this(), tick](boost::system::error_code ec) {
    // cancelled_ is tested besides ec: a wait that had already expired when Cancel ran still
    // completes without an error.
    if (ec || self->cancelled_ || self->env_.state.load() != Connected) {
      // The connection that started the timer is gone.
      if (self->env_.state.load() != Stopped || !ec)
        logger::Default().Warnf("定时器: 设备表=%s. 第 %d 执行定时器[%d], 连接已断开", self->env_.model.Id,
                                tick->count + 1, tick->index);
      return;
    }
    self->onTick(tick);
  });
}

void Timers::onTick(const std::shared_ptr<Tick>& tick) {
  auto log = logger::WithContext(logContext());
  const std::string& table = env_.model.Id;
  ++tick->count;
  // The count goes up before this test, so with times = 3 the fourth tick only logs and ends. Zero
  // or less means no limit.
  if (tick->times > 0 && tick->count > tick->times) {
    log.Infof("定时器: 设备表=%s. 定时器[%d]已执行 %d 次, 达到设定的执行次数 %d, 结束执行", table, tick->index,
              tick->count - 1, tick->times);
    return;
  }
  log.Infof("定时器: 设备表=%s. 第 %d 次执行定时器[%d]", table, tick->count, tick->index);
  const auto& ids = env_.deviceIds;
  core::Error err =
      env_.vms.timers[tick->index]->CallWithClient([&](script::Scope& s, std::vector<script::Value>& args) {
        core::Any::List list;
        list.reserve(ids.size());
        for (const auto& id : ids) list.emplace_back(id);
        args.push_back(s.FromAny(core::Any(std::move(list))));
      });
  // Arming after Cancel would start a wait that Cancel, having emptied ticks_, could no longer
  // reach.
  if (cancelled_) return;  // the table moves away, or the connection ended meanwhile
  if (err)
    log.Errorf("定时器: 设备表=%s. 第 %d 次执行定时器[%d]失败 %+v", table, tick->count, tick->index, core::Clip(err));
  // A failed script does not end its timer. Due at 10 s with a 5 s interval, it runs next at 15 s
  // if the call ended at 12 s, or at once if it ended at 17 s.
  tick->next = NextTick(tick->next, tick->interval, TimerClock::now());
  arm(tick);
}

void Timers::Cancel() {
  cancelled_ = true;
  for (auto& t : ticks_) t->timer.cancel();
  ticks_.clear();
}

}  // namespace driver
