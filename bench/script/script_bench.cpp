// Runtime creation cost and handler call throughput.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>

#include "script/script.h"

namespace {

// Two benchmarks create runtimes and keep them alive to measure time and memory for each; two more
// run this handler on the same frame, either inside one executor job or through a separate Call
// each time. Every benchmark owns its runtimes and releases them before it returns, so none is
// left when main stops the engine.
const char* kHandler = R"(
function handler(client, data) {
  var v = data.readUInt16BE(0);
  return [{id: "dev" + (data[2] & 7), values: {temp: v / 10, hum: data[3], ok: data[4] > 0}}];
}
)";

// The second number in statm is the resident size in pages; the first is read only to get past it.
// Multiplying by the page size gives bytes.
long rssBytes() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, rss = 0;
  in >> pages >> rss;
  return rss * sysconf(_SC_PAGESIZE);
}

// Each iteration creates a runtime and runs touch in it, so what that script loads is part of both
// the time and the memory figures.
void createRuntimes(benchmark::State& state, const char* touch) {
  std::vector<std::unique_ptr<script::Runtime>> keep;
  // Garbage left by an earlier benchmark is collected before the baseline is taken, or its later
  // release would lower the growth measured here.
  script::Collect();
  uint64_t heap0 = script::HeapBytes();
  long rss0 = rssBytes();
  for (auto _ : state) {
    auto rt = script::GetVm(0);
    if (!rt.Ok() || (*rt)->RunScript(touch, "touch")) {
      state.SkipWithError("runtime creation failed");
      break;
    }
    keep.push_back(std::move(*rt));
  }
  double n = static_cast<double>(keep.size());
  // Steady state: what the runtimes keep once the garbage of their creation is collected.
  script::Collect();
  state.counters["heap_KiB_per_runtime"] = (script::HeapBytes() - heap0) / n / 1024.0;
  state.counters["rss_KiB_per_runtime"] = (rssBytes() - rss0) / n / 1024.0;
  // The runtimes are released only after both counters are taken, then collected so that the next
  // benchmark does not inherit them.
  keep.clear();
  script::Collect();
}

void BM_CreateRuntimeBufferOnly(benchmark::State& state) { createRuntimes(state, "Buffer.from"); }
// The iteration count is fixed because each iteration keeps its runtime: memory use grows with the
// count.
BENCHMARK(BM_CreateRuntimeBufferOnly)->Unit(benchmark::kMicrosecond)->Iterations(1000);

void BM_CreateRuntimeAllLibraries(benchmark::State& state) {
  createRuntimes(state, "bcd; Buffer; lodash; cryptoJs; moment; xmlJs; formulajs; iconv;");
}
BENCHMARK(BM_CreateRuntimeAllLibraries)->Unit(benchmark::kMicrosecond)->Iterations(100);

// Bytes are i * 7 modulo 256, so the frame starts 0, 7, 14, 21, 28. The handler then returns id
// dev6 (14 & 7), temp 0.7, hum 21 and ok true.
core::Bytes frame() {
  core::Bytes b(128);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7);
  return b;
}

// Calls made from the executor's own thread: the engine's cost per call.
void BM_HandlerCallOnExecutor(benchmark::State& state) {
  auto rt = script::GetVm(0);
  (void)(*rt)->RunScript(kHandler, "handler");
  core::Any data(frame());
  // The whole timing loop runs inside one Do, so the hand-over to the executor is paid once and
  // not for each call.
  auto err = (*rt)->Do([&](script::Scope& s) -> core::Error {
    script::Value fn = s.Global("handler");
    for (auto _ : state) {
      // The arguments are rebuilt on each pass, so converting the frame into a script value is
      // timed, as is converting the result back.
      script::Value args[] = {s.Undefined(), s.FromAny(data)};
      auto r = s.Call(fn, args);
      if (!r.Ok()) return r.Err();
      auto a = s.ToAny(*r);
      benchmark::DoNotOptimize(a);
    }
    return {};
  });
  if (err) state.SkipWithError(err.Message().c_str());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandlerCallOnExecutor);

// Calls posted from another thread, waiting for each result (the driver's path).
void BM_HandlerCallFromOtherThread(benchmark::State& state) {
  auto rt = script::GetVm(0);
  (void)(*rt)->RunScript(kHandler, "handler");
  // The empty first argument stands for the client, which the handler does not use.
  std::vector<core::Any> args{core::Any(), core::Any(frame())};
  for (auto _ : state) {
    auto r = (*rt)->Call("handler", args);
    if (!r.Ok()) {
      state.SkipWithError(r.Err().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandlerCallFromOtherThread);

}  // namespace

int main(int argc, char** argv) {
  script::Options o;
  o.timeout = std::chrono::minutes(10);  // the on-executor benchmark runs as one long call
  o.executors = 1;
  if (auto err = script::Start(o)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  script::Stop();
  return 0;
}
