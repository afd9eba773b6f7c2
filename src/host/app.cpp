#include "host/app.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "host/pprof.h"
#include "logger/logger.h"

namespace host {

namespace {
const core::Error& errNoPlatform() {
  static const core::Error e = core::Error::New("平台连接未建立");
  return e;
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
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

size_t TableCaches::TableCount(std::string_view device) const {
  std::lock_guard lk(mu_);
  auto it = count_.find(device);
  return it == count_.end() ? 0 : it->second;
}

void TableCaches::Fill(const std::vector<std::pair<std::string, std::vector<std::string>>>& tables) {
  std::map<std::string, std::string, std::less<>> table;
  std::map<std::string, size_t, std::less<>> count;
  for (const auto& [id, devices] : tables)
    for (const auto& d : devices) {
      table[d] = id;
      ++count[d];
    }
  std::lock_guard lk(mu_);
  table_.swap(table);
  count_.swap(count);
}

app::app(std::shared_ptr<mq::MQ> queue, mq::Closer clean)
    : mq_(std::move(queue)), clean_(std::move(clean)), caches_(std::make_shared<TableCaches>()) {
  publish::Options o;
  o.project = Cfg.Project;
  o.timeout = Cfg.MQ.Timeout;
  o.groupId = [] { return GroupID(); };
  writer_ = std::make_unique<publish::PointWriter>(mq_, caches_, std::move(o));
}

core::Error app::FindDevice(const core::Context&, const std::string&, const std::string&,
                            const contract::Destination&) {
  return errNoPlatform();
}
void app::LogDebug(const std::string&, const std::string&, const core::Any&) {}
void app::LogError(const std::string&, const std::string&, const core::Any&) {}
void app::LogInfo(const std::string&, const std::string&, const core::Any&) {}
void app::LogWarn(const std::string&, const std::string&, const core::Any&) {}
core::Error app::RunLog(const core::Context&, const entity::Log&) { return errNoPlatform(); }
core::Error app::UpdateTableData(const core::Context&, const std::string&, const std::string&,
                                 const std::map<std::string, core::Any>&) {
  return errNoPlatform();
}
core::Error app::WriteEvent(const core::Context&, const entity::Event&) { return errNoPlatform(); }
core::Error app::WritePoints(const core::Context& ctx, const entity::Point& point) {
  return writer_->WritePoints(ctx, point);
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

void app::Shutdown(contract::Driver& driver, int sig) {
  if (core::Error err = driver.Stop(core::Background(), *this)) logger::Warnf("驱动停止: %v", err);
  if (cli_) cli_->Stop();
  stop();
  logger::Debugf("关闭服务: 信号=%v", signalName(sig));
}

void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void app::Start(contract::Driver& driver) {
  stopped_ = false;
  if (cli_) cli_->Start();

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  // A second signal while stopping ends the process at once.
  std::thread([set] {
    int again = 0;
    if (sigwait(&set, &again) == 0) {
      std::fflush(nullptr);
      std::_Exit(1);
    }
  }).detach();
  Shutdown(driver, sig);
  std::fflush(nullptr);
  std::_Exit(0);
}

core::Result<std::unique_ptr<app>> TryNewApp() {
  if (Cfg.ServiceID.empty()) return core::Error::New("服务id不能为空");
  if (Cfg.Driver.ID.empty() || Cfg.Driver.Name.empty()) return core::Error::New("驱动id或name不能为空");
  Cfg.Log.Syslog.ProjectId = Cfg.Project;
  Cfg.Log.Syslog.ServiceName = core::Sprintf("%s-%s-%s", Cfg.Project, Cfg.ServiceID, Cfg.Driver.ID);
  logger::InitLogger(Cfg.Log);
  if (logger::IsLevelEnabled(logger::DebugLevel)) logger::Debugf("配置: %+v", Masked(Cfg));

  auto queue = mq::NewMQ(Cfg.MQ);
  if (!queue) return core::Errorf("初始化消息队列错误,%s", queue.Err().Message());
  auto closer = queue->closer;
  auto a = std::make_unique<app>(queue->mq, [closer] {
    if (closer) closer();
  });
  if (Cfg.Pprof.Enable) StartPprof(Cfg.Pprof.Host, Cfg.Pprof.Port);
  return a;
}

std::unique_ptr<app> NewApp() {
  auto a = TryNewApp();
  if (!a) {
    std::fprintf(stderr, "%s\n", a.Err().Message().c_str());
    std::fflush(nullptr);
    std::_Exit(2);
  }
  return std::move(*a);
}

}  // namespace host
