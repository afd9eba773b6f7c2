// wsdriver: connects the platform to WebSocket device servers.
#include <cstdio>
#include <string>
#include <vector>

#include "driver/driver/tcp_client_driver.h"
#include "host/app.h"
#include "host/config.h"
#include "logger/logger.h"
#include "script/script.h"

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

  auto ctx = logger::NewModuleContext(core::Background(), "启动驱动");
  logger::WithContext(ctx).Infof("版本: %s", host::VERSION);

  // The script engine's parent runtime must exist before any other thread touches it.
  script::Options scriptOptions;
  scriptOptions.timeout = host::Cfg.Script.Timeout;
  scriptOptions.executors = static_cast<int>(host::Cfg.Script.Executors);
  if (core::Error err = script::Start(scriptOptions)) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 2;
  }

  auto app = host::NewApp();
  driver::TcpClientDriver driver([] { return host::GroupID(); });
  app->Start(driver);
}
