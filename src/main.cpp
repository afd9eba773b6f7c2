// wsdriver: connects the platform to WebSocket device servers.
#include <cstdio>
#include <string>
#include <vector>

#include "host/app.h"
#include "host/config.h"
#include "driver/driver/tcp_client_driver.h"
#include "logger/logger.h"
#include "script/script.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that only the host's signal wait sees SIGINT and SIGTERM.
  host::BlockStopSignals();

  auto loaded = host::LoadConfig(std::vector<std::string>(argv + 1, argv + argc));
  if (auto* stop = std::get_if<host::LoadStop>(&loaded)) {
    std::fputs(stop->Text.c_str(), stop->ToStdout ? stdout : stderr);
    return stop->ExitCode;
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
