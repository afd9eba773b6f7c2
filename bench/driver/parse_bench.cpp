// The parse step of one device message, on the thread that owns the table's runtime: the
// handler called with the message as a Buffer, its result read and checked, and the
// device's points built. The table and its messages are driver_bench's.
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <thread>

#include "bench_table.h"
#include "core/context.h"
#include "driver/receive/parse.h"
#include "driver/registry/device_mgr.h"
#include "driver/vm/script_vm.h"
#include "logger/logger.h"
#include "script/script.h"

namespace {

void BM_ParseStep(benchmark::State& state) {
  // Every call comes from this thread, so they all run inline.
  auto executor = script::Executor::Attach([](std::function<void()> job) {
    job();
    return true;
  });
  if (!executor.Ok()) return state.SkipWithError(executor.Err().Message().c_str());
  auto model = benchtable::table("tb1", "ws://127.0.0.1:1/");
  {
    auto vm = driver::ScriptVM::NewScriptVM(**executor, model.Id, "parse", benchtable::kParseScript, "g1");
    if (!vm.Ok()) return state.SkipWithError(vm.Err().Message().c_str());
    auto devices = driver::DeviceMgr::NewDeviceMgr(model.Devices);
    const std::string addr = "127.0.0.1:1";
    core::Context ctx;
    driver::ParseLog where{model.Id, addr, ctx};
    std::vector<std::string> messages;
    for (uint64_t i = 0; i < 256; ++i) messages.push_back(benchtable::message(i, 1'700'000'000'000 + int64_t(i)));
    uint64_t i = 0;
    for (auto _ : state) {
      const auto& m = messages[i++ % messages.size()];
      auto points =
          driver::Parse(**vm, *devices, where, 1, std::span(reinterpret_cast<const uint8_t*>(m.data()), m.size()));
      if (!points.Ok() || points->size() != 1) return state.SkipWithError("no point");
      benchmark::DoNotOptimize(points);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseStep);

// A large text frame through the same step: the copies into the call, Buffer.toString and
// JSON.parse are native work, which the engine's interrupt does not stop. Its cost per MiB
// sets how large a frame a table on a shared thread may hand to its script
// (websocket.sharedMessageSize). Argument 0: MiB; argument 1: the content, 0 an array of
// device records, 1 of numbers, 2 of tiny objects (the parser's slowest input per byte).
std::string largeFrame(size_t bytes, int64_t kind) {
  std::string s = "[";
  for (uint64_t i = 0; s.size() < bytes; ++i) {
    if (kind == 1)
      s += std::to_string(i % 1000) + "." + std::to_string(i % 7) + ",";
    else if (kind == 2)
      s += "{\"a\":" + std::to_string(i % 10) + "},";
    else
      s += benchtable::message(i, 1'700'000'000'000) + ",";
  }
  s.back() = ']';
  return s;
}

void BM_ParseLargeFrame(benchmark::State& state) {
  auto executor = script::Executor::Attach([](std::function<void()> job) {
    job();
    return true;
  });
  if (!executor.Ok()) return state.SkipWithError(executor.Err().Message().c_str());
  auto model = benchtable::table("tb1", "ws://127.0.0.1:1/");
  const char* script = R"(function handler(client, data) {
    var m = JSON.parse(data.toString());
    return [{"id": "m1", "time": 1700000000000, "values": {"voltage": m.length}}];
  })";
  const size_t mib = static_cast<size_t>(state.range(0));
  const std::string frame = largeFrame(mib << 20, state.range(1));
  {
    auto vm = driver::ScriptVM::NewScriptVM(**executor, model.Id, "parse", script, "g1");
    if (!vm.Ok()) return state.SkipWithError(vm.Err().Message().c_str());
    auto devices = driver::DeviceMgr::NewDeviceMgr(model.Devices);
    const std::string addr = "127.0.0.1:1";
    core::Context ctx;
    driver::ParseLog where{model.Id, addr, ctx};
    for (auto _ : state) {
      auto points = driver::Parse(**vm, *devices, where, 1,
                                  std::span(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()));
      if (!points.Ok() || points->size() != 1) return state.SkipWithError("no point");
      benchmark::DoNotOptimize(points);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
  state.counters["ms_per_MiB"] = benchmark::Counter(static_cast<double>(state.iterations() * mib) / 1e3,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseLargeFrame)->ArgsProduct({{1, 4, 8, 16, 64}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  logger::Config lc;
  lc.Level = logger::ErrorLevel;
  logger::InitLogger(lc);
  if (auto err = script::Start(script::Options{})) return 1;
  benchmark::Initialize(&argc, argv);
  // The engine's own context is on this thread; a thread takes one context only.
  std::thread([] { benchmark::RunSpecifiedBenchmarks(); }).join();
  benchmark::Shutdown();
  script::Stop();
  return 0;
}
