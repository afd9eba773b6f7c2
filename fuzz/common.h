#pragma once
// Shared parts of the fuzz targets: a check that fails the run with the input saved, a
// logger that formats every record and writes none, and the JSON round trip of a record.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/format.h"
#include "core/json.h"
#include "logger/logger.h"
#include "logger/sink.h"

// Not assert(): it must hold in any build type. abort() makes libFuzzer keep the input.
#define FUZZ_CHECK(cond, ...)                                                       \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::fprintf(stderr, "%s\n", core::Sprintf(__VA_ARGS__).c_str());             \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace fuzz {

// Records are rendered in full (that is code under test too) and then dropped.
class DiscardWriter : public logger::Writer {
 public:
  bool Write(std::string_view) override { return true; }
};

// Debug level, so that every log line of the code under test is formatted.
inline void QuietLogger(logger::SinkFormat format = logger::SinkFormat::Text) {
  logger::InitLoggerTo(std::make_unique<DiscardWriter>(), format, logger::DebugLevel);
}

// A scratch directory for the run, named after prefix; it goes when the run ends, however
// it ends (a crash keeps only the input).
inline std::string ScratchDir(const std::string& prefix) {
  static std::string dir;
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  dir = tmpl;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  return dir;
}

// Decodes text into T. When that succeeds, the record must print (when Print: records with
// times have no printed form) and encode, and its encoding must decode again. Encoding,
// decoding and encoding once more must then give the same text: the first encoding may
// still normalise (text that is no UTF-8 is written as U+FFFD, which can reorder map keys).
template <class T, bool Print = true>
bool RoundTrip(std::string_view text, T& out) {
  if (core::json::Unmarshal(text, out)) return false;
  if constexpr (Print) (void)core::Sprintf("%v %+v", out, out);  // what log lines print
  auto encoded = core::json::Marshal(out);
  FUZZ_CHECK(encoded.Ok(), "%s: decoded but cannot encode: %v", core::json::TypeName<T>(), encoded.Err());
  std::string previous = *encoded;
  for (int round = 0; round < 2; ++round) {
    T again{};
    core::Error err = core::json::Unmarshal(*encoded, again);
    FUZZ_CHECK(!err, "%s: own encoding %s does not decode: %v", core::json::TypeName<T>(), *encoded, err);
    encoded = core::json::Marshal(again);
    FUZZ_CHECK(encoded.Ok(), "%s: decoded own encoding but cannot encode it: %v", core::json::TypeName<T>(),
               encoded.Err());
    if (round == 1)
      FUZZ_CHECK(*encoded == previous, "%s: encoding not stable:\n%s\n%s", core::json::TypeName<T>(), previous,
                 *encoded);
    previous = *encoded;
  }
  return true;
}

}  // namespace fuzz
