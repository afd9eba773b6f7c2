// What the metrics add to one received message: the counter increments, the handler call's
// timing and the arrival-to-publication histogram, as a table's client does them.
#include <benchmark/benchmark.h>

#include "metrics/metrics.h"

namespace {

using Clock = std::chrono::steady_clock;

void PerMessage(benchmark::State& state) {
  auto t = metrics::Default().Table("bench");
  auto& handler = t->Of(metrics::Handler::Parse);
  auto& duration = metrics::Default().HandlerDuration(metrics::Handler::Parse);
  auto& latency = metrics::Default().Latency();
  for (auto _ : state) {
    auto arrival = Clock::now();
    t->messages.Inc();
    t->bytes.Inc(120);
    auto begin = Clock::now();
    duration.Observe(Clock::now() - begin);
    handler.calls.Inc();
    t->parsed.Inc();
    t->written.Inc();
    t->published.Inc();
    latency.Observe(Clock::now() - arrival);
  }
}
BENCHMARK(PerMessage);
BENCHMARK(PerMessage)->Threads(2);

void Render1000Tables(benchmark::State& state) {
  metrics::Registry r;
  for (int i = 0; i < 1000; ++i) r.Table("table-" + std::to_string(i))->messages.Inc(i);
  size_t bytes = 0;
  for (auto _ : state) bytes = r.Render().size();
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(Render1000Tables)->Unit(benchmark::kMillisecond);

}  // namespace
