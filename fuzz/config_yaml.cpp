// The start-up configuration file: each input is written as config.yaml into a directory
// of its own and loaded as `--config <dir>` loads it, with an empty environment.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include "common.h"
#include "host/config.h"

namespace {

std::string dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogger();
  dir = fuzz::ScratchDir("wsd-fuzz-config");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(dir + "/config.yaml", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto loaded = host::LoadConfig({"--config", dir}, [](const std::string&) { return std::string(); });
  if (auto* stop = std::get_if<host::LoadStop>(&loaded)) {
    FUZZ_CHECK(stop->ExitCode != 0 && !stop->Text.empty(), "stopped with status %d and text %q", stop->ExitCode,
               stop->Text);
    return 0;
  }
  const host::Config& cfg = std::get<host::Config>(loaded);
  host::Config masked = host::Masked(cfg);
  (void)core::Sprintf("%+v", masked);  // the start-up log line
  auto json = core::json::Marshal(masked);
  FUZZ_CHECK(json.Ok(), "loaded configuration does not encode: %v", json.Err());
  return 0;
}
