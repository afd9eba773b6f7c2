#pragma once
// The host's App: validates the configuration, owns the logger set-up, the message queue
// and the platform client, and runs the stop sequence on a signal.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "contract/driver.h"
#include "host/config.h"
#include "host/http_server.h"
#include "host/metrics_server.h"
#include "mq/mq.h"
#include "mq/spool/spool.h"
#include "platform/client.h"
#include "publish/writer.h"

namespace host {

// The device-to-table caches that start requests fill and point writing reads.
// Thread-safety: all methods may be called from any thread.
class TableCaches : public publish::TableCache {
 public:
  std::optional<std::string> TableOf(std::string_view device) const override;
  size_t TableCount(std::string_view device) const override;
  // Replaces both caches from a start request's tables (table id, device ids).
  void Fill(const std::vector<std::pair<std::string, std::vector<std::string>>>& tables);

 private:
  mutable std::mutex mu_;                                            // guards the two maps
  std::map<std::string, std::string, std::less<>> table_;            // device id -> table id
  std::map<std::string, std::set<std::string>, std::less<>> count_;  // device id -> tables listing it
};

// Thread-safety: every App operation but Start may be called from any thread.
class app : public contract::App {
 public:
  // With a spool, the queue's publishes go through it, and a shutdown waits for it.
  app(std::shared_ptr<mq::MQ> queue, mq::Closer clean, std::shared_ptr<mq::Spool> spool = nullptr);
  // Stops the platform client first: its request handlers may still use this App.
  ~app() override;
  TableCaches& Caches() { return *caches_; }

  core::Error FindDevice(const core::Context& ctx, const std::string& table, const std::string& id,
                         const contract::Destination& dest) override;
  std::string GetProjectId() override { return Cfg.Project; }
  void LogDebug(const std::string& table, const std::string& id, const core::Any& msg) override;
  void LogError(const std::string& table, const std::string& id, const core::Any& msg) override;
  void LogInfo(const std::string& table, const std::string& id, const core::Any& msg) override;
  void LogWarn(const std::string& table, const std::string& id, const core::Any& msg) override;
  core::Error RunLog(const core::Context& ctx, const entity::Log& log) override;
  [[noreturn]] void Start(contract::Driver& driver) override;
  core::Error UpdateTableData(const core::Context& ctx, const std::string& table, const std::string& id,
                              const std::map<std::string, core::Any>& data) override;
  core::Error WriteEvent(const core::Context& ctx, const entity::Event& event) override;
  core::Error WritePoints(const core::Context& ctx, const entity::Point& point) override;
  void WritePointsAsync(const core::Context& ctx, const entity::Point& point,
                        std::function<void(core::Error)> done) override;
  core::Error WriteWarning(const core::Context& ctx, const entity::Warn& warn) override;
  core::Error WriteWarningRecovery(const core::Context& ctx, const std::string& table, const std::string& id,
                                   const entity::WarnRecovery& recovery) override;

  // Publishes a driver log line on ("logs", topic); outside the App interface.
  void Log(const std::string& topic, const core::Any& msg);

  // Creates the platform client with this App and the driver and starts it (the first
  // step of Start, without the wait for a signal).
  void StartPlatform(contract::Driver& driver);

  mq::MQ& Queue() { return *mq_; }
  // Whether the queue is connected, as its connection events tell.
  bool QueueConnected() const { return queueUp_->load(); }
  // What keeps the driver from being ready: platform streams not open, queue not connected.
  std::vector<std::string> Missing() const;
  bool Stopped() const { return stopped_.load(); }
  // Keeps the profiling endpoint for as long as this App lives.
  void KeepPprof(std::unique_ptr<HttpServer> server) { pprof_ = std::move(server); }
  // Runs the stop sequence without ending the process.
  void Shutdown(contract::Driver& driver, int signal);

 private:
  void stop();
  void publishLog(const mq::Topic& parts, const core::Any& msg);

  std::shared_ptr<mq::Spool> spool_;  // may be null
  std::shared_ptr<mq::MQ> mq_;        // the spool when there is one
  std::atomic<bool> stopped_{false};
  std::unique_ptr<platform::Client> cli_;  // set by StartPlatform before the client starts
  std::shared_ptr<std::atomic<bool>> queueUp_ = std::make_shared<std::atomic<bool>>(true);
  std::unique_ptr<MetricsServer> metrics_;  // started with the platform client, stopped first
  std::unique_ptr<HttpServer> pprof_;       // null unless enabled and listening
  mq::Closer clean_;
  std::shared_ptr<TableCaches> caches_;
  std::unique_ptr<publish::PointWriter> writer_;  // owns the remembered tag values
};

// What stopped NewApp: the message for stderr (exit status 2).
struct AppStop {
  std::string Text;
};

// Validates Cfg, initialises the logger, creates the queue and, when enabled, the
// profiling endpoint. Fails with the message the process stops with.
core::Result<std::unique_ptr<app>> TryNewApp();
// TryNewApp, or write the message to stderr and exit with status 2.
std::unique_ptr<app> NewApp();

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it creates),
// so that App::Start can wait for them. Call first thing in main.
void BlockStopSignals();

}  // namespace host
