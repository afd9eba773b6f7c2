// wsdriver: connects the platform to WebSocket device servers.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/client/client_options.h"
#include "driver/driver/tcp_client_driver.h"
#include "host/app.h"
#include "host/config.h"
#include "logger/logger.h"
#include "script/script.h"

namespace {

// Each table holds a few descriptors: take the hard limit, as servers do.
void raiseFileLimit() {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
    l.rlim_cur = l.rlim_max;
    setrlimit(RLIMIT_NOFILE, &l);
  }
}

// The tables' connection settings; a value that cannot apply keeps its default.
driver::ClientOptions clientOptions(const host::Config& c) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  driver::ClientOptions o;
  const auto& ws = c.Websocket;
  if (ws.MaxMessageSize > 0) o.maxMessageSize = static_cast<uint64_t>(ws.MaxMessageSize);
  if (ws.IdleTimeout.count() >= 0) o.idleTimeout = duration_cast<milliseconds>(ws.IdleTimeout);
  if (ws.HandshakeTimeout.count() > 0) o.handshakeTimeout = duration_cast<milliseconds>(ws.HandshakeTimeout);
  if (ws.MaxBackoff.count() > 0) o.maxBackoff = duration_cast<milliseconds>(ws.MaxBackoff);
  if (ws.MaxConcurrentDials > 0)
    o.maxConcurrentDials = static_cast<int>(std::min<int64_t>(ws.MaxConcurrentDials, 1 << 20));
  if (ws.SharedThreads > 0) o.sharedThreads = static_cast<int>(std::min<int64_t>(ws.SharedThreads, 1024));
  if (ws.SharedCallLimit.count() > 0) o.sharedCallLimit = duration_cast<milliseconds>(ws.SharedCallLimit);
  if (ws.SharedHardLimit.count() > 0) o.sharedHardLimit = duration_cast<milliseconds>(ws.SharedHardLimit);
  if (ws.SharedMessageSize > 0) o.sharedMessageSize = static_cast<uint64_t>(ws.SharedMessageSize);
  o.threadPerTable = ws.ThreadPerTable;
  o.tlsCaFile = ws.Tls.CaFile;
  o.tlsCertFile = ws.Tls.CertFile;
  o.tlsKeyFile = ws.Tls.KeyFile;
  o.record = {ws.Record.Tables, ws.Record.Dir, ws.Record.MaxBytes, static_cast<int>(ws.Record.Keep)};
  if (c.MQ.Timeout.count() > 0) o.publishTimeout = duration_cast<milliseconds>(c.MQ.Timeout);
  if (c.Script.Timeout.count() > 0) o.commandWriteTimeout = duration_cast<milliseconds>(c.Script.Timeout);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that only the host's signal wait sees SIGINT and SIGTERM.
  host::BlockStopSignals();

  host::LoadInfo info;
  auto loaded = host::LoadConfig(std::vector<std::string>(argv + 1, argv + argc), host::OsEnv, &info);
  if (auto* stop = std::get_if<host::LoadStop>(&loaded)) {
    std::fputs(stop->Text.c_str(), stop->ToStdout ? stdout : stderr);
    return stop->ExitCode;
  }
  if (info.CheckOnly) {
    // The settings as a start would use them, then the start's own verdict and status.
    host::Config cfg = host::Masked(std::get<host::Config>(loaded));
    host::SetLogIdentity(cfg);
    std::printf("# wsdriver %s, configuration file %s\n%s", host::VERSION, info.File.c_str(),
                host::Describe(cfg).c_str());
    if (core::Error err = host::CheckStart(cfg)) {
      std::fprintf(stderr, "%s\n", err.Message().c_str());
      return 2;
    }
    return 0;
  }
  host::Cfg = std::move(std::get<host::Config>(loaded));
  raiseFileLimit();
  driver::SetClientOptions(clientOptions(host::Cfg));

  auto ctx = logger::NewModuleContext(core::Background(), "启动驱动");
  logger::WithContext(ctx).Infof("版本: %s", host::VERSION);

  // The script engine's parent runtime must exist before any other thread touches it.
  script::Options scriptOptions;
  scriptOptions.timeout = host::Cfg.Script.Timeout;
  scriptOptions.executors = static_cast<int>(host::Cfg.Script.Executors);
  if (host::Cfg.Script.HeapLimit > 0)
    scriptOptions.heapLimit = static_cast<uint64_t>(std::min<int64_t>(host::Cfg.Script.HeapLimit, 4095)) << 20;
  scriptOptions.moduleDir = host::Cfg.Script.Dir;
  if (core::Error err = script::Start(scriptOptions)) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 2;
  }

  auto app = host::NewApp();
  driver::TcpClientDriver driver([] { return host::GroupID(); });
  app->Start(driver);
}
