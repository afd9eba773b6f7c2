#pragma once
// The metrics and health endpoint: /metrics (Prometheus text format), /healthz (the
// process serves), /readyz (the platform streams are open and the queue connected), and a
// status page for people: / (HTML, no external assets) refreshed from /status.json.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/record.h"
#include "metrics/metrics.h"

namespace host {

// What readiness still misses; empty when ready.
using ReadinessProbe = std::function<std::vector<std::string>()>;

// The figures of the status page that live outside the metrics registry.
struct ServiceStatus {
  int64_t StreamsOpen = 0;
  int64_t StreamsExpected = 0;
  uint64_t PlatformReconnects = 0;
  std::string QueueType;
  bool QueueConnected = false;
};
using StatusProbe = std::function<ServiceStatus()>;

// One table on the status page.
struct TableStatus {
  std::string ID;
  std::string State;                          // stopped, connecting, connected
  std::optional<int64_t> SinceLastMessageMs;  // absent before the first message
  uint64_t Messages = 0;
  uint64_t Points = 0;    // published
  uint64_t Failures = 0;  // parse, publish and other handler failures
  uint64_t Reconnects = 0;
  uint64_t ScriptBytes = 0;  // what its scripts hold (estimate)
  std::string LastError;               // the latest error log line of the table
  std::optional<int64_t> LastErrorAt;  // ms since 1970
};

// The /status.json document.
struct StatusDoc {
  std::string Version;
  int64_t Now = 0;  // ms since 1970
  bool Ready = false;
  std::vector<std::string> Missing;
  ServiceStatus Service;
  std::vector<TableStatus> Tables;
};

// The status of every table kept in reg, in id order.
std::vector<TableStatus> TablesStatus(metrics::Registry& reg, std::chrono::steady_clock::time_point now);

// Serves on a thread of its own until destroyed. A failure to listen is logged and the
// process goes on, as with the profiling endpoint.
class MetricsServer {
 public:
  MetricsServer(const std::string& host, int64_t port, std::vector<metrics::Collector> collectors, ReadinessProbe ready,
                StatusProbe status = {});
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The /readyz body: {"ready":true} or {"ready":false,"missing":[...]}.
std::string ReadinessBody(const std::vector<std::string>& missing);

}  // namespace host

CORE_RECORD(host::ServiceStatus, CORE_FIELD(StreamsOpen, "streamsOpen"), CORE_FIELD(StreamsExpected, "streamsExpected"),
            CORE_FIELD(PlatformReconnects, "platformReconnects"), CORE_FIELD(QueueType, "queueType"),
            CORE_FIELD(QueueConnected, "queueConnected"));
CORE_RECORD(host::TableStatus, CORE_FIELD(ID, "id"), CORE_FIELD(State, "state"),
            CORE_FIELD(SinceLastMessageMs, "sinceLastMessageMs"), CORE_FIELD(Messages, "messages"),
            CORE_FIELD(Points, "points"), CORE_FIELD(Failures, "failures"), CORE_FIELD(Reconnects, "reconnects"),
            CORE_FIELD(ScriptBytes, "scriptBytes"),
            CORE_FIELD(LastError, "lastError"), CORE_FIELD(LastErrorAt, "lastErrorAt"));
CORE_RECORD(host::StatusDoc, CORE_FIELD(Version, "version"), CORE_FIELD(Now, "now"), CORE_FIELD(Ready, "ready"),
            CORE_FIELD(Missing, "missing"), CORE_FIELD(Service, "service"), CORE_FIELD(Tables, "tables"));
