#pragma once
// The script runtime: an embedded ECMAScript engine with executor threads, the preloaded
// libraries and the globals every handler script sees.
//
// Model. Start() creates the engine's parent runtime on the calling thread (do it on the
// main thread before other threads touch the engine), compiles the embedded libraries once
// and starts the executor threads. Each Runtime is one script global pinned to one
// executor; every operation on it is a job that runs on that executor's thread, one job at
// a time. Callers on other threads post the job and wait for its result. A job never waits
// for another executor.
//
// Values. Results cross into C++ as core::Any: undefined/null -> Null, booleans -> Bool,
// numbers -> Int64 when integer-valued and within +-2^53 (not -0), else Float64; strings ->
// String; Buffers and other Uint8Arrays -> Bytes (a copy of the viewed bytes); arrays ->
// List; Dates -> their ISO text; other objects -> Map of own enumerable properties;
// functions and symbols -> Null. Going in, integers and floats become numbers and Bytes
// become a Buffer holding a copy.
//
// Time limit. A call into a runtime (running a script, calling a function, a Do job) that
// runs longer than Options::timeout is interrupted: it fails with ErrTimeout's text, the
// script cannot catch it, and the runtime stays usable.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/any.h"
#include "core/error.h"

namespace script {

// Start-up settings (the host's `script` configuration section).
struct Options {
  // script.timeout: the longest one call into a runtime may run before it is interrupted.
  // 10 s is far above any real handler (a call costs microseconds, a connection handler
  // that sleeps a few seconds still fits) and bounds how long a runaway script holds up
  // the other runtimes of its executor (in the driver, its table's thread). 0 or less
  // disables the limit.
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);
  // script.executors: threads of the shared pool, which serves runtimes made without an
  // executor of their own (GetVm); 0 picks the number of hardware threads (at least 2).
  int executors = 0;
  // script.heapLimit: on an executor made with ExecutorLimits::heap (a table's own thread,
  // the pool), its collected heap: an allocation beyond it fails the call with "out of
  // memory". And on any executor, what the runtimes of one Budget (a table's) are measured
  // to hold, what the engine allocates outside the collected heap for their objects
  // included (array elements, typed arrays, Buffers); strings are not counted there. 0: no
  // limit.
  uint64_t heapLimit = 0;
  // script.dir: the directory `require` loads .js and .json files from (its subdirectories
  // too, nothing outside it, symbolic links followed); empty: the working directory at Start.
  std::string moduleDir;
};

// Starts the engine; fails when it is already started or the libraries do not compile.
core::Error Start(const Options& options = {});
// Stops the executors and shuts the engine down. Every Runtime must be destroyed first.
// Call on the thread that called Start. The engine cannot be started again afterwards.
void Stop();
bool Started();
const Options& CurrentOptions();
int ExecutorCount();

// Runs a full garbage collection on every executor and returns freed memory to the system.
void Collect();
// The same for the executor of the calling thread alone (none: nothing happens), at once:
// after its runtimes were destroyed, before new ones are made in a heap they had filled.
void CollectHere();
// Bytes the engine's heaps of all executors hold (for benchmarks and tests).
uint64_t HeapBytes();

// The collector's figures of every executor, pooled and attached, as of each one's last
// collection; readable from any thread.
struct HeapStats {
  int executors = 0;
  uint64_t heapBytes = 0;  // the collected heaps, summed
  uint64_t majorGCs = 0, minorGCs = 0;
  // Budget measurements of the executors alive, and the time they took.
  uint64_t measurements = 0, measureNs = 0;
  uint64_t lastMeasureNsMax = 0;  // the longest of the executors' latest ones
};
HeapStats Heaps();

// Script logger options; the context values of the script's `logger` records.
struct LogOptions {
  std::string Project;
  std::string Module;
  std::string Group;
  std::string Key;
};
using Option = std::function<void(LogOptions&)>;
Option SetKey(std::string key);
Option SetModule(std::string module);
Option SetGroup(std::string group);

class Runtime;
class Scope;

namespace detail {
// The engine's own parts (src/script/detail/engine.h).
struct Access;
struct RuntimeState;
struct BudgetState;
struct ScopeImpl;
struct Worker;
}  // namespace detail

// The runtimes of one owner (a table) made with the same Budget are measured together.
// They share their executor's heap with other budgets' runtimes; after a collection that
// left the heap grown, the executor measures what each budget's runtimes hold (their
// objects, inside the collected heap and outside it: slots, array elements, ArrayBuffer and
// typed array contents; their scripts and compiled code) at most about once a second. A
// budget found over Options::heapLimit gets onOver, once: when that returns true, its owner
// takes its runtimes away (to a heap of their own); else from then on every call into them
// fails with "out of memory" (IsOutOfMemory), for the owner to make them anew.
// Strings live in the executor's heap as a whole and are counted for no budget.
// Thread-safety: made and destroyed on any thread that is no other executor; Bytes
// anywhere. The hooks run on the executor's thread, during a call of some runtime there:
// they must not call into runtimes (post instead).
class Budget {
 public:
  struct Hooks {
    std::function<void(uint64_t bytes)> report;                 // each new figure
    std::function<bool(uint64_t bytes, uint64_t limit)> onOver;  // found over the limit
  };
  explicit Budget(Hooks hooks = {});
  ~Budget();
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;
  // The last measured figure, in bytes; 0 before the first measurement.
  uint64_t Bytes() const;

 private:
  friend struct detail::Access;
  detail::BudgetState* impl_;
};

// A script value inside a Scope. Valid only while the Scope that made it is alive.
class Value {
 public:
  Value() = default;

 private:
  friend class Scope;
  friend struct detail::Access;
  explicit Value(uint32_t slot) : slot_(slot) {}
  uint32_t slot_ = 0;  // 0 is undefined
};

// A native function: receives its arguments, returns a value or an error (thrown into
// the script as an Error with the error's text).
using NativeFunction = std::function<core::Result<Value>(Scope&, std::span<const Value>)>;

// Access to one runtime's values, available only on its executor thread inside Runtime::Do
// or a NativeFunction. Not thread-safe; never store a Scope or its Values.
class Scope {
 public:
  Value Undefined() const { return Value(); }
  Value Null();
  Value Global(std::string_view name);
  core::Error SetGlobal(std::string_view name, Value v);
  Value Get(Value object, std::string_view name);
  core::Error Set(Value object, std::string_view name, Value v);
  Value NewObject();
  // Keeps v alive for the life of the runtime; Pinned(handle) gives it back in any later Scope.
  uint32_t Pin(Value v);
  Value Pinned(uint32_t handle);
  // A function object backed by fn; fn lives as long as the runtime.
  Value NewFunction(std::string_view name, unsigned nargs, NativeFunction fn);
  Value FromAny(const core::Any& v);
  core::Result<core::Any> ToAny(Value v);
  // Calls fn with `this` undefined. A thrown exception comes back as an error with the
  // script's message and position.
  core::Result<Value> Call(Value fn, std::span<const Value> args);

  bool IsUndefined(Value v);
  bool IsObject(Value v);
  bool IsFunction(Value v);
  bool IsString(Value v);
  // False for undefined, null and NaN.
  bool IsValid(Value v);
  // An object with a "buffer" property (own or inherited, any value).
  bool IsBuffer(Value v);
  // A global made on first use (a library's, such as "Buffer", or "logger") that no script
  // of this runtime has looked up yet: reading it would make it in the runtime.
  bool IsUntouchedGlobal(std::string_view name);
  // The bytes a Buffer-like object {buffer: ArrayBuffer, offset, length} views; a
  // ResponseError (errors.h codes) when it is none or the range leaves the buffer.
  // The span is valid until this Scope ends, not longer: copy what you keep. It shares the
  // script's memory, so later writes by the script show through, except for small buffers
  // whose bytes the engine keeps inside the object and moves: those are a copy.
  core::Result<std::span<uint8_t>> BufferToBytes(Value v);
  // ECMAScript ToInteger (fractions cut off, NaN gives 0), saturated to int64.
  int64_t ToInteger(Value v);
  std::string ToString(Value v);

  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  friend struct detail::Access;
  explicit Scope(detail::ScopeImpl* impl) : impl_(impl) {}
  detail::ScopeImpl* impl_;
};

// One script global on one executor. Not for concurrent use from several threads at the
// same time beyond what the executor serialises: every method is a job on the executor.
class Runtime {
 public:
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  int Executor() const { return executor_; }
  // Runs source once as a non-strict global script named filename. Syntax errors and
  // exceptions come back with their position.
  core::Error RunScript(std::string_view source, std::string_view filename);
  // True when the global name holds a function.
  bool HasFunction(std::string_view name);
  // Calls the global function name with args converted into script values.
  core::Result<core::Any> Call(std::string_view name, const std::vector<core::Any>& args);
  // Runs job on the executor with access to the runtime's values, under the time limit.
  core::Error Do(const std::function<core::Error(Scope&)>& job);
  // Its calls (RunScript, Call, Do) so far that ran past the executor's call limit
  // (ExecutorLimits::call, or the limit that interrupted them). Read on the executor's
  // thread, or after the call returned.
  uint64_t Overruns() const;

 private:
  friend struct detail::Access;
  Runtime(int executor, detail::RuntimeState* state) : executor_(executor), state_(state) {}
  int executor_;
  detail::RuntimeState* state_;  // owned; lives and dies on the executor
};

using Callback = std::function<core::Error(Runtime&)>;

// An executor on a thread that its owner runs, such as a table's event loop: the calling
// thread gets a context of its own, calls into its runtimes from that thread run inline,
// and calls from other threads are handed to `post` as jobs, which the owner runs on its
// thread. `post` returns false once the owner no longer runs jobs; such calls fail with
// "脚本执行器已停止". Create it on the owning thread and destroy it there, after every
// runtime pinned to it.
// An attached executor's limits. A thread that many tables share gives each call less
// time than a table's own thread does, and no limit of its whole heap: one table's garbage
// must not fail the others' calls (a table's Budget bounds its own). Both limits count the thread's CPU time (the collector's
// excluded), and apply to loading a script as to any call, when positive and shorter than
// Options::timeout. A call that runs past `call` goes on and counts as an overrun
// (Runtime::Overruns); one that runs past `hard` is interrupted (with hard 0 or not above
// call: at `call`).
struct ExecutorLimits {
  std::chrono::nanoseconds call{0};
  std::chrono::nanoseconds hard{0};
  bool heap = true;  // false: Options::heapLimit does not bound the executor's whole heap
};

class Executor {
 public:
  using Poster = std::function<bool(std::function<void()>)>;
  static core::Result<std::unique_ptr<Executor>> Attach(Poster post, ExecutorLimits limits = ExecutorLimits());
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

 private:
  friend struct detail::Access;
  explicit Executor(detail::Worker* w) : worker_(w) {}
  detail::Worker* worker_;
};

// A new runtime with every global; executor < 0 picks one round-robin.
core::Result<std::unique_ptr<Runtime>> GetVm(int executor = -1);
// GetVm, then cb (when set); the callback's error is returned instead of the runtime.
core::Result<std::unique_ptr<Runtime>> GetVmCallback(const Callback& cb, int executor = -1);
// The same on an attached executor; call it on that executor's thread or from a thread
// that is no executor. With a budget, the runtime is measured with it; a budget serves one
// executor only.
core::Result<std::unique_ptr<Runtime>> GetVmCallback(const Callback& cb, Executor& executor,
                                                     Budget* budget = nullptr);
// Gives the runtime a new script `logger` with the options applied in order.
core::Error SetVM(Runtime& rt, const std::vector<Option>& options);

// The script watchdog's wake-ups since the engine started, and whether it now sleeps until
// a call begins: it looks at the calls under way only while there are some (for tests).
struct WatchdogStats {
  uint64_t wakeups = 0;
  bool idle = false;
};
WatchdogStats Watchdog();

// The error text of a call stopped by the time limit ("脚本执行超时: ..."): compare with
// IsTimeout.
bool IsTimeout(const core::Error& err);
// A call that failed because the engine ran out of memory (the heap limit) or because its
// Budget was found over the limit: the runtimes of its budget (or executor) may hold what
// fills it.
bool IsOutOfMemory(const core::Error& err);
// A call that left a rejected promise without a handler ("未处理的 Promise 拒绝: ..."),
// which fails it as a thrown exception does.
bool IsUnhandledRejection(const core::Error& err);

}  // namespace script
