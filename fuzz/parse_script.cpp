// The parse step of a received message, end to end through the script engine: the parse
// handler evaluates the message as a script expression (a JSON-ish literal such as
// [{id: "d1", values: {t1: 1.5}}]), and Parse converts what it returns into parse results
// and points for a small table. Each input gets a fresh runtime, so that a script's changes
// to its global do not reach the next input.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "driver/receive/parse.h"
#include "driver/registry/device_mgr.h"
#include "driver/vm/script_vm.h"
#include "parse_table.h"
#include "script/script.h"

namespace {

constexpr const char* kHandler = R"js(
function handler(client, data) {
  return (0, eval)("(" + data.toString() + "\n)");
}
)js";

// client.send from the expression goes nowhere.
class NullSender : public driver::Sender {
 public:
  core::Error send(const core::Context&, int, std::vector<uint8_t>) override { return {}; }
  std::string getRemoteAddr() const override { return "127.0.0.1:1"; }
};

void runOne(script::Executor& exec, std::span<const uint8_t> bytes) {
  static const driver::DeviceMgr devices(fuzz::ParseTable().Devices);
  static NullSender sender;
  const std::string& table = fuzz::ParseTable().Id;
  const auto start = std::chrono::steady_clock::now();
  auto vm = driver::ScriptVM::NewScriptVM(exec, table, "数据处理脚本", kHandler, "");
  if (!vm.Ok()) {
    // Why, as a script sees it: the lazy library's own error, or the time it all took.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::string why = "no runtime for a probe";
    if (auto rt = script::GetVmCallback(nullptr, exec); rt.Ok()) {
      core::Error err = (*rt)->RunScript("Buffer.from([1])", "probe");
      why = err ? err.Message() : "Buffer loads in a new runtime";
    }
    FUZZ_CHECK(false, "handler does not load after %d ms: %v (%s)", ms.count(), vm.Err(), why);
  }
  FUZZ_CHECK(!(*vm)->SetClient(&sender), "client not installed");
  const std::string addr = sender.getRemoteAddr();
  driver::ParseLog where{table, addr, core::Background()};
  auto points = driver::Parse(**vm, devices, where, 1, bytes);
  if (points.Ok()) fuzz::CheckPoints(*points, devices, std::nullopt);
}

// The engine's parent context lives on the main thread, and a thread holds one context:
// the runtimes run on an executor attached to a worker thread, which takes one input at a
// time from the fuzzing thread.
struct Handoff {
  std::mutex mu;
  std::condition_variable cv;
  std::span<const uint8_t> pending;  // guarded by mu
  bool busy = false;                 // guarded by mu
  bool stop = false;                 // guarded by mu
  std::thread worker;
};
Handoff* handoff = nullptr;  // from LLVMFuzzerInitialize to the end of the process

void work() {
  auto attached = script::Executor::Attach([](std::function<void()>) { return false; });
  FUZZ_CHECK(attached.Ok(), "executor: %v", attached.Err());
  std::unique_ptr<script::Executor> exec = std::move(*attached);
  Handoff& h = *handoff;
  std::unique_lock lk(h.mu);
  for (;;) {
    h.cv.wait(lk, [&] { return h.busy || h.stop; });
    if (h.stop) return;  // the executor goes on this thread, as it must
    runOne(*exec, h.pending);
    h.busy = false;
    h.cv.notify_all();
  }
}

// libFuzzer ends a run with exit(): the engine must be shut down before its library's own
// static objects are destroyed, or their destructors crash.
void shutDown() {
  {
    std::lock_guard lk(handoff->mu);
    handoff->stop = true;
  }
  handoff->cv.notify_all();
  handoff->worker.join();
  script::Stop();
}

}  // namespace

// The engine holds malloc'd memory through its garbage-collected heap, which it maps itself
// and the leak checker does not scan: every run would report it as lost.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogger();
  script::Options o;
  // An expression that loops ends here. Well above the engine's pauses: building a runtime
  // includes the garbage collections its allocations start, which can take 200 ms here.
  o.timeout = std::chrono::seconds(2);
  o.executors = 1;
  if (core::Error err = script::Start(o)) {
    std::fprintf(stderr, "script engine: %s\n", err.Message().c_str());
    std::exit(1);
  }
  handoff = new Handoff;
  handoff->worker = std::thread(work);
  std::atexit(shutDown);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Handoff& h = *handoff;
  std::unique_lock lk(h.mu);
  h.pending = std::span<const uint8_t>(data, size);
  h.busy = true;
  h.cv.notify_all();
  h.cv.wait(lk, [&] { return !h.busy; });
  return 0;
}
