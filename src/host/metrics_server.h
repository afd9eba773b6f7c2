#pragma once
// The metrics and health endpoint: /metrics (Prometheus text format), /healthz (the
// process serves) and /readyz (the platform streams are open and the queue connected).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "metrics/metrics.h"

namespace host {

// What readiness still misses; empty when ready.
using ReadinessProbe = std::function<std::vector<std::string>()>;

// Serves on a thread of its own until destroyed. A failure to listen is logged and the
// process goes on, as with the profiling endpoint.
class MetricsServer {
 public:
  MetricsServer(const std::string& host, int64_t port, std::vector<metrics::Collector> collectors,
                ReadinessProbe ready);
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
