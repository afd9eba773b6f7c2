/*
 * Hosts the driver: joins the message queue, an optional spool, the platform client, metrics and
 * logging in one app object and runs it until a stop signal. TryNewApp checks the configuration
 * and builds the queue side; Start then brings up the platform client, waits for a signal and
 * shuts down in order. Points and warnings go through the writer to the queue, or to the spool in
 * front of it, while events, run logs, table updates and device lookups go to the platform client
 * and fail until StartPlatform has made it. The wait needs BlockStopSignals to have run
 * beforehand.
 */
#include "host/app.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "host/pprof.h"
#include "logger/logger.h"
#include "script/script.h"

namespace host {

namespace {
// The payload of a driver log line.
struct driverLog {
  core::Any message;
  std::string time;
};
}  // namespace
}  // namespace host

CORE_RECORD(host::driverLog, CORE_FIELD(message, "message"), CORE_FIELD(time, "time"));

namespace host {
namespace {
const core::Error& errNoPlatform() {
  static const core::Error e = core::Error::New("平台连接未建立");
  return e;
}

// Follows the queue's connection events for readiness. A queue is connected when created.
class queueWatch : public mq::Callback {
 public:
  // Holds the shared flag and not the app, so an event that arrives late still writes to live
  // memory.
  explicit queueWatch(std::shared_ptr<std::atomic<bool>> up) : up_(std::move(up)) {}
  core::Error Connect(mq::MQ&) override {
    up_->store(true);
    return {};
  }
  core::Error Lost(mq::MQ&) override {
    up_->store(false);
    return {};
  }

 private:
  std::shared_ptr<std::atomic<bool>> up_;
};

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    // The text is copied into the returned string at once, since strsignal may reuse its buffer.
    default: return strsignal(sig);
  }
}
}  // namespace

std::optional<std::string> TableCaches::TableOf(std::string_view device) const {
  std::lock_guard lk(mu_);
  auto it = table_.find(device);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

// TableOf and TableCount take the lock separately, so a Fill between the two calls can make their
// answers come from different lists.
size_t TableCaches::TableCount(std::string_view device) const {
  std::lock_guard lk(mu_);
  auto it = count_.find(device);
  return it == count_.end() ? 0 : it->second.size();
}

// Replaces the whole content: a device missing from the new list is forgotten. With t1 holding a
// and b, and t2 holding b, TableOf(b) gives t2, as the later table overwrites the earlier, and
// TableCount gives 2 for b and 1 for a.
void TableCaches::Fill(const std::vector<std::pair<std::string, std::vector<std::string>>>& tables) {
  std::map<std::string, std::string, std::less<>> table;
  std::map<std::string, std::set<std::string>, std::less<>> count;
  for (const auto& [id, devices] : tables)
    for (const auto& d : devices) {
      table[d] = id;
      count[d].insert(id);
    }
  // Both maps are built before the lock is taken and swapped under it together, so readers wait
  // briefly and see no half-filled map. The old contents are freed after the lock is released,
  // because lk is destroyed before the two locals.
  std::lock_guard lk(mu_);
  table_.swap(table);
  count_.swap(count);
}

// mq_ is chosen by looking at spool_, so spool_ has to be declared before mq_ in the class. With a
// spool, the writer, the driver logs and the connection callback all go through it.
app::app(std::shared_ptr<mq::MQ> queue, mq::Closer clean, std::shared_ptr<mq::Spool> spool)
    : spool_(std::move(spool)),
      mq_(spool_ ? spool_ : std::move(queue)),
      clean_(std::move(clean)),
      caches_(std::make_shared<TableCaches>()) {
  publish::Options o;
  o.project = Cfg.Project;
  o.timeout = Cfg.MQ.Timeout;
  // Asked for through a function and not copied, because the platform client can set the group id
  // later.
  o.groupId = [] { return GroupID(); };
  writer_ = std::make_unique<publish::PointWriter>(mq_, caches_, std::move(o));
  mq_->Callback(std::make_shared<queueWatch>(queueUp_));
}

app::~app() {
  // The metrics server goes first: its collector and status probe read cli_ through this without a
  // null check.
  metrics_.reset();
  pprof_.reset();
  cli_.reset();
}

std::vector<std::string> app::Missing() const {
  std::vector<std::string> missing;
  // Before StartPlatform there is no client, which counts as no open streams. An empty result
  // means ready; with 3 streams open out of a total of 4 the entry would read "platform streams: 3
  // of 4 open".
  int32_t open = cli_ ? cli_->StreamCount() : 0;
  if (open < platform::StreamTotal)
    missing.push_back(core::Sprintf("platform streams: %d of %d open", open, platform::StreamTotal));
  if (!QueueConnected()) missing.emplace_back("message queue not connected");
  return missing;
}

core::Error app::FindDevice(const core::Context& ctx, const std::string& table, const std::string& id,
                            const contract::Destination& dest) {
  if (!cli_) return errNoPlatform();
  return cli_->FindDevice(ctx, table, id, dest);
}

void app::publishLog(const mq::Topic& parts, const core::Any& msg) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The format yields 19 characters and a terminator, so 32 bytes are enough. The time is local
  // and carries no zone.
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  auto payload = core::json::Marshal(driverLog{msg, when});
  // A message that cannot be encoded as JSON is dropped without a log line.
  if (!payload) return;
  // The outcome is not the caller's concern: a driver log is best effort.
  (void)mq_->Publish(core::Background(), parts, *payload);
}

void app::LogDebug(const std::string& table, const std::string& id, const core::Any& msg) {
  publishLog({"logs", Cfg.Project, "debug", table, id}, msg);
}
void app::LogError(const std::string& table, const std::string& id, const core::Any& msg) {
  publishLog({"logs", Cfg.Project, "error", table, id}, msg);
}
void app::LogInfo(const std::string& table, const std::string& id, const core::Any& msg) {
  publishLog({"logs", Cfg.Project, "info", table, id}, msg);
}
void app::LogWarn(const std::string& table, const std::string& id, const core::Any& msg) {
  publishLog({"logs", Cfg.Project, "warn", table, id}, msg);
}
// This topic has two parts, without the project, level, table and id that the levelled methods
// above put in theirs.
void app::Log(const std::string& topic, const core::Any& msg) { publishLog({"logs", topic}, msg); }

core::Error app::RunLog(const core::Context& ctx, const entity::Log& log) {
  if (!cli_) return errNoPlatform();
  return cli_->RunLog(ctx, log);
}
core::Error app::UpdateTableData(const core::Context& ctx, const std::string& table, const std::string& id,
                                 const std::map<std::string, core::Any>& data) {
  if (!cli_) return errNoPlatform();
  return cli_->UpdateTableData(ctx, table, id, data);
}
core::Error app::WriteEvent(const core::Context& ctx, const entity::Event& event) {
  if (!cli_) return errNoPlatform();
  return cli_->WriteEvent(ctx, event);
}
// Points and warnings use the writer made in the constructor, so unlike the calls above they need
// no platform client.
core::Error app::WritePoints(const core::Context& ctx, const entity::Point& point) {
  return writer_->WritePoints(ctx, point);
}

void app::WritePointsAsync(const core::Context& ctx, const entity::Point& point,
                           std::function<void(core::Error)> done) {
  writer_->WritePointsAsync(ctx, point, std::move(done));
}
core::Error app::WriteWarning(const core::Context& ctx, const entity::Warn& warn) {
  return writer_->WriteWarning(ctx, warn);
}
core::Error app::WriteWarningRecovery(const core::Context& ctx, const std::string& table, const std::string& id,
                                      const entity::WarnRecovery& recovery) {
  return writer_->WriteWarningRecovery(ctx, table, id, recovery);
}

void app::stop() {
  stopped_ = true;
  if (clean_) clean_();
}

// The order matters: the driver stops while platform and queue still work, so what it sends last
// can go out; then the client stops; the spool drains while the queue is still open; and stop()
// closes the queue at the end.
void app::Shutdown(contract::Driver& driver, int sig) {
  if (core::Error err = driver.Stop(core::Background(), *this)) logger::Warnf("驱动停止: %v", err);
  if (cli_) cli_->Stop();
  if (spool_) {
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(Cfg.Spool.DrainTimeout);
    // Stats is read after Drain has finished, since declarators are evaluated from left to right.
    // left counts what was not sent and saved the part of it kept on disk: 120 left and 100 saved
    // reports 100 for the next start and 20 lost.
    const uint64_t left = spool_->Drain(limit), saved = spool_->Stats().saved;
    if (saved) logger::Infof("关闭服务: 缓存中 %d 条数据未能发送, 保存在 %s, 下次启动时重发", saved, Cfg.Spool.Dir);
    // The comparison also keeps the unsigned subtraction below from wrapping.
    if (left > saved)
      logger::Warnf("关闭服务: 缓存中 %d 条数据在 %v 内未能发送,已丢失", left - saved, Cfg.Spool.DrainTimeout);
  }
  stop();
  logger::Debugf("关闭服务: 信号=%v", signalName(sig));
}

// Must run before other threads start, because they inherit the mask. A thread with these signals
// unblocked could receive one with its default action, ending the process before sigwait sees it.
void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void app::StartPlatform(contract::Driver& driver) {
  platform::Options o;
  o.ServiceID = Cfg.ServiceID;
  o.Project = Cfg.Project;
  o.DriverID = Cfg.Driver.ID;
  o.DriverName = Cfg.Driver.Name;
  const DriverGrpcConfig& g = Cfg.DriverGrpc;
  o.DriverGrpc = platform::GrpcSettings{g.Host,  g.Port, {g.Health.RequestTime, g.Health.Retry}, g.WaitTime, g.Timeout,
                                        g.Limit, g.Tls};
  o.groupId = [] { return GroupID(); };
  o.setGroupId = [](std::string id) { SetGroupID(std::move(id)); };
  // Captures the shared caches and not the app, so the callback keeps them alive itself.
  o.fillCaches = [caches = caches_](const platform::Tables& tables) { caches->Fill(tables); };
  o.recordRequest = [](std::string line) { RecordRequest(std::move(line)); };
  o.recordEvent = [](std::string line) { RecordEvent(std::move(line)); };
  // Set before the client starts, so that no request handler finds it absent.
  cli_ = std::make_unique<platform::Client>(std::move(o));
  // A further call keeps the server already running. Its lambdas reach the client through this, so
  // they report the one in cli_ at that time.
  if (Cfg.Metrics.Enable && !metrics_) {
    metrics::Collector platform = [this](metrics::Writer& w) {
      w.Family("wsdriver_platform_streams_open", "gauge", "Streams open to the platform's driver service.");
      w.Sample("wsdriver_platform_streams_open", {}, cli_->StreamCount());
      w.Family("wsdriver_platform_streams_expected", "gauge", "Streams a healthy connection keeps open.");
      w.Sample("wsdriver_platform_streams_expected", {}, platform::StreamTotal);
      w.Family("wsdriver_platform_reconnects_total", "counter", "Reconnections to the platform's driver service.");
      w.Sample("wsdriver_platform_reconnects_total", {}, static_cast<double>(cli_->Reconnects()));
      w.Family("wsdriver_queue_connected", "gauge", "1 while the message queue is connected.");
      w.Sample("wsdriver_queue_connected", {}, QueueConnected() ? 1 : 0);
      if (spool_) {
        const mq::SpoolStats s = spool_->Stats();
        const auto d = [](uint64_t v) { return static_cast<double>(v); };
        w.Family("wsdriver_spool_points", "gauge", "Points waiting for the message queue's confirmation.");
        w.Sample("wsdriver_spool_points", {}, d(s.points));
        w.Family("wsdriver_spool_bytes", "gauge", "Bytes of the points the spool holds in memory.");
        w.Sample("wsdriver_spool_bytes", {}, d(s.bytes));
        // The disk families appear for a spool that writes to a directory; a memory spool leaves
        // them out.
        if (spool_->Durable()) {
          w.Family("wsdriver_spool_disk_bytes", "gauge", "Bytes of the spool directory's segment files.");
          w.Sample("wsdriver_spool_disk_bytes", {}, d(s.diskBytes));
          w.Family("wsdriver_spool_disk_errors_total", "counter", "Failed writes to the spool directory.");
          w.Sample("wsdriver_spool_disk_errors_total", {}, d(s.diskErrors));
        }
        w.Family("wsdriver_spool_oldest_age_seconds", "gauge", "Age of the oldest point in the spool.");
        w.Sample("wsdriver_spool_oldest_age_seconds", {}, std::chrono::duration<double>(s.oldestAge).count());
        w.Family("wsdriver_spool_spooled_total", "counter", "Points kept in the spool while the queue failed.");
        w.Sample("wsdriver_spool_spooled_total", {}, d(s.spooled));
        w.Family("wsdriver_spool_replayed_total", "counter", "Spooled points the queue confirmed later.");
        w.Sample("wsdriver_spool_replayed_total", {}, d(s.replayed));
        w.Family("wsdriver_spool_dropped_total", "counter", "Points dropped, oldest first, from a full spool.");
        w.Sample("wsdriver_spool_dropped_total", {}, d(s.dropped));
        w.Family("wsdriver_points_dead_total", "counter", "Points the message queue refused for themselves.");
        // The fixed list gives each of these reasons a sample from the start, with 0 for one not
        // yet counted. A reason outside it would not be exported.
        for (const char* reason : {"topic", "size", "refused"}) {
          auto it = s.dead.find(reason);
          w.Sample("wsdriver_points_dead_total", {{"reason", reason}}, it == s.dead.end() ? 0 : d(it->second));
        }
      }
      const script::HeapStats heaps = script::Heaps();
      w.Family("wsdriver_script_heap_bytes", "gauge",
               "Bytes of the script engine's heaps, as of their last collection.");
      w.Sample("wsdriver_script_heap_bytes", {}, static_cast<double>(heaps.heapBytes));
      w.Family("wsdriver_script_collections_total", "counter", "Collections of the script engine's heaps.");
      w.Sample("wsdriver_script_collections_total", {{"kind", "major"}}, static_cast<double>(heaps.majorGCs));
      w.Sample("wsdriver_script_collections_total", {{"kind", "minor"}}, static_cast<double>(heaps.minorGCs));
    };
    StatusProbe status = [this] {
      return ServiceStatus{cli_->StreamCount(), platform::StreamTotal, cli_->Reconnects(), Cfg.MQ.Type,
                           QueueConnected()};
    };
    // Made after cli_, which the probes dereference, and before the client starts.
    metrics_ = std::make_unique<MetricsServer>(
        Cfg.Metrics.Host, Cfg.Metrics.Port, std::vector<metrics::Collector>{platform}, [this] { return Missing(); },
        std::move(status));
  }
  cli_->Start(*this, driver);
}

// Does not return: it ends the process with status 0 after an orderly stop, or with 1 when a
// second signal cuts the stop short.
void app::Start(contract::Driver& driver) {
  stopped_ = false;
  StartPlatform(driver);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  // sigwait returns non-zero on an error, in which case no signal was taken and the wait begins
  // again.
  while (sigwait(&set, &sig) != 0) {
  }
  // A second signal while stopping ends the process at once.
  std::thread([set] {
    int again = 0;
    if (sigwait(&set, &again) == 0) {
      // _Exit does not flush stdio, so buffered output would be lost without this.
      std::fflush(nullptr);
      std::_Exit(1);
    }
  }).detach();
  Shutdown(driver, sig);
  std::fflush(nullptr);
  // Skips the destructors of the app and of static objects, which threads still running, such as
  // the detached one above, could otherwise find destroyed.
  std::_Exit(0);
}

// Settings are checked before the queue is made, so those failures leave nothing to close. The
// identity check comes even before the logger is set up, so its error reaches the caller through
// the result and no log.
core::Result<std::unique_ptr<app>> TryNewApp() {
  if (core::Error err = CheckIdentity(Cfg)) return err;
  SetLogIdentity(Cfg);
  logger::InitLogger(Cfg.Log);
  // The status page shows each table's latest error line.
  logger::SetTableErrorHook([](std::string_view table, std::string_view message) {
    // A table the metrics do not know is skipped.
    if (auto t = metrics::Default().Find(table)) t->SetLastError(std::string(message));
  });
  // The level is tested first so that the masked copy is not built when it would not be printed.
  if (logger::IsLevelEnabled(logger::DebugLevel)) logger::Debugf("配置: %+v", Masked(Cfg));
  for (const auto& key : FactoryPasswordsInUse(Cfg))
    logger::Warnf("消息队列使用内置的默认密码 (%s), 请在配置文件, 环境变量或 systemd 凭据中设置自己的密码", key);

  if (core::Error err = CheckQueueSettings(Cfg)) return err;
  if (core::Error err = platform::CheckTls(Cfg.DriverGrpc.Tls)) return core::Errorf("初始化平台连接错误,%v", err);
  if (Cfg.DriverGrpc.Tls.InsecureSkipVerify)
    logger::Warnf("driverGrpc.tls.insecureSkipVerify: 不校验平台 %s:%d 的证书和主机名", Cfg.DriverGrpc.Host,
                  Cfg.DriverGrpc.Port);
  auto queue = mq::NewMQ(Cfg.MQ);
  if (!queue) return core::Errorf("初始化消息队列错误,%s", queue.Err().Message());
  auto closer = queue->closer;
  std::shared_ptr<mq::Spool> spool;
  // A size of zero or less means no spool: the app then publishes straight to the queue.
  if (Cfg.Spool.MaxBytes > 0) {
    mq::SpoolOptions so;
    so.maxBytes = static_cast<uint64_t>(Cfg.Spool.MaxBytes);
    // Zero or a negative rate keeps the default of SpoolOptions, as does any Sync text other than
    // the two compared below.
    if (Cfg.Spool.ReplayRate > 0) so.replayRate = static_cast<double>(Cfg.Spool.ReplayRate);
    so.dir = Cfg.Spool.Dir;
    so.inflightLimit = std::chrono::duration_cast<std::chrono::milliseconds>(Cfg.MQ.Timeout);
    so.maxDiskBytes = static_cast<uint64_t>(Cfg.Spool.MaxDiskBytes);
    so.deadLetterTopic = Cfg.MQ.DeadLetterTopic;
    if (Cfg.Spool.Sync == "none") so.sync = mq::spool::SyncPolicy::None;
    if (Cfg.Spool.Sync == "always") so.sync = mq::spool::SyncPolicy::Always;
    auto made = mq::Spool::New(queue->mq, so);
    if (!made) {
      // No app owns the closer yet, so the queue has to be closed by hand on this path.
      if (closer) closer();
      return core::Errorf("初始化缓存错误,%s", made.Err().Message());
    }
    spool = std::move(*made);
  }
  auto a = std::make_unique<app>(
      queue->mq,
      [closer] {
        // The closer may be empty, while the lambda around it is not, so the test in stop() passes
        // and the decision falls here.
        if (closer) closer();
      },
      spool);
  if (Cfg.Pprof.Enable) a->KeepPprof(StartPprof(Cfg.Pprof.Host, Cfg.Pprof.Port));
  return a;
}

std::unique_ptr<app> NewApp() {
  auto a = TryNewApp();
  if (!a) {
    // Written to stderr because the failure may have come before the logger was set up. Status 2
    // tells a failed start from the 0 and 1 that Start uses.
    std::fprintf(stderr, "%s\n", a.Err().Message().c_str());
    std::fflush(nullptr);
    std::_Exit(2);
  }
  return std::move(*a);
}

}  // namespace host
