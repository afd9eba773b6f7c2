// The cost of a log call that its level filters out, and of a written JSON record.
#include <benchmark/benchmark.h>

#include "logger/logger.h"

namespace {

// Each benchmark sends JSON records to /dev/null at info level and times one step: a Debugf below
// that level, an Infof that is rendered and written, or deriving a logger from a context.
// Initialisation and context building stay outside the timed loops.
void initToDevNull(logger::LogLevel level) {
  logger::Config c;
  c.Level = level;
  c.Format = "json";
  c.Output = "file";
  c.OutputFile = "/dev/null";
  c.Syslog = {"p-s-d", "p"};
  logger::InitLogger(c);
}

void BM_DisabledDebugf(benchmark::State& state) {
  initToDevNull(logger::InfoLevel);
  logger::Logger l = logger::WithContext(logger::NewTDMContext(core::Background(), "t1", "d1", "数据处理"));
  // With 200 characters to handle, any copying or formatting done for a filtered call would show
  // in the timing.
  std::string big(200, 'x');
  for (auto _ : state) l.Debugf("数据处理: 设备表=%s 值=%v", big, 3.25);
}
BENCHMARK(BM_DisabledDebugf);

void BM_JsonRecord(benchmark::State& state) {
  initToDevNull(logger::InfoLevel);
  logger::Logger l = logger::WithContext(logger::NewTDMContext(core::Background(), "t1", "d1", "数据处理"));
  for (auto _ : state) l.Infof("数据处理: 设备表=%s 值=%v", "t1", 3.25);
}
BENCHMARK(BM_JsonRecord);

void BM_DeriveFromContext(benchmark::State& state) {
  initToDevNull(logger::InfoLevel);
  core::Context ctx = logger::NewTDMContext(core::Background(), "t1", "d1", "数据处理");
  for (auto _ : state) benchmark::DoNotOptimize(logger::WithContext(ctx));
}
BENCHMARK(BM_DeriveFromContext);

}  // namespace
