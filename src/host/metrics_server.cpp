#include "host/metrics_server.h"

#include <httplib.h>

#include <thread>

#include "core/json.h"
#include "host/pprof.h"
#include "logger/logger.h"

namespace host {

struct MetricsServer::Impl {
  httplib::Server srv;
  std::thread thread;
};

std::string ReadinessBody(const std::vector<std::string>& missing) {
  if (missing.empty()) return "{\"ready\":true}\n";
  auto list = core::json::Marshal(missing);
  return "{\"ready\":false,\"missing\":" + (list ? *list : std::string("[]")) + "}\n";
}

MetricsServer::MetricsServer(const std::string& host, int64_t port, std::vector<metrics::Collector> collectors,
                             ReadinessProbe ready)
    : impl_(std::make_unique<Impl>()) {
  auto& srv = impl_->srv;
  collectors.push_back(metrics::CollectProcess);
  srv.Get("/metrics", [collectors = std::move(collectors)](const httplib::Request&, httplib::Response& res) {
    res.set_content(metrics::Default().Render(collectors), "text/plain; version=0.0.4; charset=utf-8");
  });
  srv.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok\n", "text/plain; charset=utf-8");
  });
  srv.Get("/readyz", [ready = std::move(ready)](const httplib::Request&, httplib::Response& res) {
    auto missing = ready ? ready() : std::vector<std::string>{};
    res.status = missing.empty() ? 200 : 503;
    res.set_content(ReadinessBody(missing), "application/json");
  });
  std::string addr = PprofAddress(host, std::to_string(port));
  if (!srv.bind_to_port(host.empty() ? "0.0.0.0" : host, static_cast<int>(port))) {
    logger::Errorf("指标服务启动: 地址=%s. %v", addr, core::Error::New("listen tcp " + addr + ": bind failed"));
    return;
  }
  logger::Infof("指标服务启动: 地址=%s", addr);
  WarnIfReachable("指标服务启动", addr, host);
  impl_->thread = std::thread([this] { impl_->srv.listen_after_bind(); });
}

MetricsServer::~MetricsServer() {
  impl_->srv.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace host
