#pragma once
// Internals of the script engine shared by its source files (engine.cpp: lifecycle,
// executors and the watchdog; values.cpp: strings, errors and value conversion; host.cpp:
// the globals every runtime gets; scope.cpp: Scope and Runtime). Nothing outside
// src/script includes this header: it pulls in the engine's own headers, which are slow to
// compile, so only the files above include it.
#include <js/Array.h>
#include <js/ArrayBuffer.h>
#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Context.h>
#include <js/Conversions.h>
#include <js/Date.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/MemoryMetrics.h>
#include <js/Object.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/Realm.h>
#include <js/RealmOptions.h>
#include <js/SourceText.h>
#include <js/experimental/JSStencil.h>
#include <js/experimental/TypedData.h>
#include <jsapi.h>
#include <jsfriendapi.h>
#include <mozilla/RefPtr.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/any.h"
#include "core/error.h"
#include "script/crc.h"
#include "script/script.h"

namespace script::detail {

using Clock = std::chrono::steady_clock;

inline constexpr size_t kStackQuota = 6 * 1024 * 1024;  // executor threads get 8 MiB stacks
inline constexpr int kCallsPerGCCheck = 64;             // calls between two looks at the heap
inline constexpr int64_t kGCSliceMs = 5;                // one slice of a collection between calls
inline constexpr uint64_t kMinGCGrowth = 1 << 20;       // heap growth before a collection, at least
inline constexpr int kMaxDepth = 100;                   // nesting limit of converted values
// What a table's runtimes hold when they hold nothing of their own (four globals, Buffer
// loaded): a thread's heap below its tables' count of these plus one budget is not measured.
inline constexpr uint64_t kTableBaseline = 512 << 10;

// ---- engine.cpp ----

struct Worker;

// The runtimes of one Budget on their executor: what they held at the last measurement.
// Thread-safety: bytes is atomic; the rest belongs to the executor's thread, except ex and
// limit, fixed once the first runtime is made.
struct BudgetState {
  Worker* ex = nullptr;  // null until the first runtime
  uint64_t limit = 0;    // Options::heapLimit; 0: measured only
  std::atomic<uint64_t> bytes{0};
  uint64_t reported = 0;
  bool over = false;  // found over the limit: its calls fail with out of memory
  std::function<void(uint64_t)> report;
  std::function<bool(uint64_t, uint64_t)> onOver;
};

// The promise jobs of one executor's context (reactions, async function steps). Script
// queues them; the outermost call into a runtime runs them before it returns, under the
// same time limit, so the queue is empty between calls.
// Thread-safety: the executor's thread only.
class PromiseJobQueue final : public JS::JobQueue {
 public:
  explicit PromiseJobQueue(JSContext* cx) : jobs_(cx), rejected_(cx) {}

  JSObject* getIncumbentGlobal(JSContext* cx) override;
  bool enqueuePromiseJob(JSContext* cx, JS::HandleObject promise, JS::HandleObject job, JS::HandleObject allocationSite,
                         JS::HandleObject incumbentGlobal) override;
  void runJobs(JSContext* cx) override;
  bool empty() const override;

  // Runs the queued jobs and the jobs they queue, in order. Returns false when the call is
  // being stopped (time limit, a host function's abort): the jobs left are dropped then.
  bool drain(JSContext* cx, Worker* ex);
  void clear();

  // The promises rejected with no handler during the call under way, oldest first; a
  // handler attached later takes its promise off.
  void track(JSContext* cx, JS::HandleObject promise, bool unhandled);
  // The oldest one's failure ("未处理的 Promise 拒绝: ..."), or none; forgets them all.
  core::Error takeUnhandled(JSContext* cx);
  void forgetRejections() { rejected_.clear(); }
  // Releases the queue's roots; call before the context is destroyed.
  void unroot();

 private:
  class Saved;
  js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext* cx) override;

  using Jobs = JS::PersistentRooted<JS::GCVector<JSObject*, 0, js::SystemAllocPolicy>>;
  Jobs jobs_;
  Jobs rejected_;
  bool draining_ = false;
};

// One executor with its child context: a pooled thread of its own, or a thread its owner
// runs (Executor::Attach).
// Thread-safety: jobs/stopping are guarded by mu; the call bookkeeping (active, deadline,
// timedOut, the collection and CPU time fields) by callMu, shared with the watchdog; interrupt is atomic; everything
// else is touched only on the executor's thread.
struct Worker {
  int index = 0;
  std::thread thread;
  JSContext* cx = nullptr;
  JS::PersistentRootedObject* anchor = nullptr;  // first global; every runtime shares its zone
  std::unique_ptr<PromiseJobQueue> promiseJobs;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;

  std::mutex callMu;
  std::condition_variable sleepCv;  // SleepMill waits here; the watchdog wakes it
  bool active = false;
  Clock::time_point deadline, softDeadline;
  std::chrono::nanoseconds limit{0};      // interrupts a call; fixed at creation, 0 or less: none
  std::chrono::nanoseconds softLimit{0};  // a call past it overruns and goes on; fixed, 0: none
  uint64_t heapLimit = 0;                 // of the context's heap; fixed at creation, 0: none
  int inGC = 0;                           // collections under way; their time is not the call's
  Clock::time_point gcSince;
  // Shorter limits (an attached executor's) count the thread's CPU time, not wall time:
  // a busy machine that holds the thread back does not make an ordinary call overrun.
  bool cpuLimited = false;                           // fixed at creation
  clockid_t cpuClock{};                              // the thread's CPU clock
  int64_t cpuStart = -1, gcCpuSince = 0, gcCpu = 0;  // ns of cpuClock; -1: not looked at yet
  bool overran = false;                              // the call under way passed softLimit
  bool timedOut = false;
  std::atomic<bool> interrupt{false};
  // The collector's figures, written on the thread after each collection, read anywhere.
  std::atomic<uint64_t> heapBytes{0}, majorGCs{0}, minorGCs{0};
  std::atomic<uint64_t> measurements{0}, measureNs{0}, lastMeasureNs{0};  // of the budgets

  // Set for an executor attached to a thread its owner runs (Executor::Attach): jobs from
  // other threads go through it instead of the queue above. False: the executor is gone.
  std::function<bool(std::function<void()>)> poster;

  // Executor thread only.
  int depth = 0;
  core::Error abortError;  // set by a host function; fails the current call
  int dropped = 0;         // runtimes destroyed since the last GC hint
  int callsSinceGCCheck = 0;
  uint64_t gcTrigger = 0;  // heap bytes at which the next collection starts; 0: not set yet
  std::vector<BudgetState*> budgets;  // of the runtimes made here
  BudgetState* budget = nullptr;      // of the outermost call under way
  bool measureWanted = false;         // a collection ended with the heap grown (measure.cpp)
  uint64_t measuredHeap = 0;          // collected heap at the last measurement, or less since
  Clock::time_point nextMeasure{}, refreshAt{};

  bool post(std::function<void()> job);
};

// The process-wide engine: the parent context, the compiled libraries and the executors.
struct Engine {
  Options options;
  std::string moduleRoot;  // options.moduleDir, absolute, links resolved
  JSContext* parent = nullptr;
  std::vector<RefPtr<JS::Stencil>> stencils;       // parallel to packages::All()
  std::vector<std::unique_ptr<Worker>> executors;  // the shared pool
  std::atomic<unsigned> next{0};
  std::mutex liveMu;
  std::vector<Worker*> live;     // every executor, pooled or attached; guarded by liveMu
  std::atomic<int> attached{0};  // attached executors not yet destroyed, contexts included
  // Collections of the executors already gone, so that the totals only grow.
  std::atomic<uint64_t> goneMajorGCs{0}, goneMinorGCs{0};
  std::thread watchdog;
  std::mutex watchMu;
  std::condition_variable watchCv;
  bool watchStop = false;
  std::atomic<int64_t> watchPeriodNs{0};  // lowered by executors with a shorter limit
  // Set while the watchdog sleeps until a call begins; the call that finds it set wakes it.
  std::atomic<bool> watchIdle{false};
  std::atomic<uint64_t> watchWakeups{0};
};

extern Engine* gEngine;
// A call limited by CPU time ends at this many times its limit of wall time.
constexpr int kCpuWallFactor = 4;
// The executor the current thread runs, if any.
extern thread_local Worker* tlsExecutor;

Worker* execOf(JSContext* cx);

// Marks the outermost call on an executor for the watchdog. Nested calls (a host function
// calling back into script) share the outer call's deadline. An outermost call that
// overran adds one to *overruns (when given).
class CallGuard {
 public:
  // An outermost call with a budget fails when its budget is found over its limit.
  explicit CallGuard(Worker* ex, uint64_t* overruns = nullptr, BudgetState* budget = nullptr);
  // Drops the promise jobs an outermost call left behind (finish runs them).
  ~CallGuard();
  // The end of the guarded call, whose outcome is err: the outermost call runs the promise
  // jobs queued meanwhile, and fails when they are stopped.
  core::Error finish(core::Error err);
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

 private:
  Worker* ex_;
  uint64_t* overruns_;
};

// The outcome of one guarded call that returned false: the abort, the timeout or the
// script's exception.
core::Error callError(JSContext* cx, Worker* ex);
// Requests that the running script stop when control returns to it; uncatchable.
void requestAbort(JSContext* cx, core::Error err);
// The engine's out of memory, which IsOutOfMemory recognises.
const core::Error& errOutOfMemory();

// ---- measure.cpp ----

// After a collection that ended: whether the heap grew enough to measure its budgets.
void noteCollection(Worker* ex, JS::GCReason reason);
// Before a call on ex with budget b: an outermost call, when no call's values are rooted,
// first measures what each budget's runtimes hold when a collection asked for it and the
// rate allows, marking the ones over their limit. The error of a call whose budget is over
// its limit, or none.
core::Error admitCall(Worker* ex, const BudgetState* b);

// Fails when the calling thread is another executor: executors never wait for each other.
core::Error checkCaller(Worker* ex);
// A pooled executor: index modulo the pool size, or round-robin when index < 0.
Worker* pickExecutor(int index);

template <class R>
R stoppedResult() {
  if constexpr (std::is_same_v<R, core::Error>)
    return core::Error::New("脚本执行器已停止");
  else
    return R{};
}

// Runs f on the executor and waits for it; runs inline when already there. When the
// executor is gone, or drops the job without running it, the caller gets stoppedResult.
template <class F>
auto runOn(Worker* ex, F&& f) -> decltype(f()) {
  using R = decltype(f());
  if (tlsExecutor == ex) return f();
  // Fulfils the promise with stoppedResult if the job is destroyed without running.
  struct Job {
    std::remove_reference_t<F>* f = nullptr;
    std::shared_ptr<std::promise<R>> done;
    bool ran = false;
    ~Job() {
      if (done && !ran) {
        if constexpr (std::is_void_v<R>)
          done->set_value();
        else
          done->set_value(stoppedResult<R>());
      }
    }
  };
  auto done = std::make_shared<std::promise<R>>();
  auto fut = done->get_future();
  auto job = std::make_shared<Job>();  // built in place: a moved-from copy would fulfil the promise
  job->f = &f;
  job->done = done;
  bool posted = ex->post([job] {
    job->ran = true;
    if constexpr (std::is_void_v<R>) {
      (*job->f)();
      job->done->set_value();
    } else {
      job->done->set_value((*job->f)());
    }
  });
  if (!posted) {
    job->ran = true;
    if constexpr (std::is_void_v<R>)
      return;
    else
      return stoppedResult<R>();
  }
  job.reset();
  return fut.get();
}

// ---- scope.cpp ----

// Per-runtime state, owned by Runtime and destroyed on its executor. The global's reserved
// slot 0 points back at it.
struct RuntimeState {
  Worker* exec = nullptr;
  JS::PersistentRootedObject global;
  JS::PersistentRootedObject bufferCtor;
  JS::PersistentRootedObject bufferFrom;
  JS::PersistentRootedObject loadedBufferFrom;  // Buffer.from as the library made it
  std::vector<std::unique_ptr<NativeFunction>> natives;
  std::vector<std::unique_ptr<JS::PersistentRootedValue>> pinned;  // Scope::Pin
  std::vector<std::unique_ptr<LogOptions>> logs;
  Crc16 crc16;
  Crc32 crc32;
  Crc64 crc64;
  uint64_t overruns = 0;  // Runtime::Overruns
  BudgetState* budget = nullptr;  // not owned; outlives the runtime
  // The globals made on first use (host.cpp), a bit each: loaded, and loading now.
  uint32_t lazyLoaded = 0, lazyLoading = 0;
};

// The values of one Scope, rooted for its life; slot 0 is undefined.
struct ScopeImpl {
  JSContext* cx;
  RuntimeState* state;
  JS::RootedValueVector vals;
  std::deque<std::vector<uint8_t>> copies;  // Scope::BufferToBytes of small buffers
  ScopeImpl(JSContext* c, RuntimeState* s) : cx(c), state(s), vals(c) { (void)vals.append(JS::UndefinedValue()); }
  Value add(const JS::Value& v);
  JS::HandleValue get(Value v) const;
};

// The private parts of the public classes, for the engine's own files.
struct Access {
  static uint32_t slot(Value v) { return v.slot_; }
  static Value value(uint32_t slot) { return Value(slot); }
  static Scope scope(ScopeImpl* impl) { return Scope(impl); }
  static std::unique_ptr<Runtime> runtime(int executor, RuntimeState* state) {
    return std::unique_ptr<Runtime>(new Runtime(executor, state));
  }
  static RuntimeState* state(Runtime& rt) { return rt.state_; }
  static Worker* worker(Executor& e) { return e.worker_; }
  static std::unique_ptr<Executor> executor(Worker* w) { return std::unique_ptr<Executor>(new Executor(w)); }
  static BudgetState* budget(Budget* b) { return b ? b->impl_ : nullptr; }
};

inline Value ScopeImpl::add(const JS::Value& v) {
  if (!vals.append(v)) return Value();
  return Access::value(static_cast<uint32_t>(vals.length() - 1));
}
inline JS::HandleValue ScopeImpl::get(Value v) const { return vals[Access::slot(v)]; }

// The state of the runtime whose global is current; null outside any runtime.
RuntimeState* stateOf(JSContext* cx);
// A new runtime with every global on ex, measured with budget (when given); called from any
// thread that is not another executor.
core::Result<std::unique_ptr<Runtime>> newRuntimeOn(Worker* ex, BudgetState* budget = nullptr);

// ---- values.cpp ----

// UTF-8 of a script string, every character kept (lone surrogates become U+FFFD).
std::string toUtf8(JSContext* cx, JS::HandleString str);
// ECMAScript ToString as UTF-8; empty when the conversion throws (the exception is cleared).
std::string valueToString(JSContext* cx, JS::HandleValue v);
JSString* newString(JSContext* cx, std::string_view s);
// The pending exception as "message at file:line:column"; clears it.
std::string takeException(JSContext* cx);
// An exception value (with the stack it was thrown at, which may be null) described as
// takeException describes one.
std::string describeException(JSContext* cx, const JS::ExceptionStack& stack);

core::Error toAny(JSContext* cx, JS::HandleValue v, core::Any& out, int depth);
bool fromAny(JSContext* cx, RuntimeState* st, const core::Any& a, JS::MutableHandleValue out);

// An object with a "buffer" property (own or inherited, any value).
bool isBuffer(JSContext* cx, JS::HandleValue v);
// A Buffer-like object {buffer: ArrayBuffer, offset, length}: its ArrayBuffer and the range
// it views, checked against the buffer's size; the ResponseError codes of errors.h when it
// is none. May run script (getters).
struct BufferRange {
  size_t offset = 0;
  size_t length = 0;
};
core::Result<BufferRange> bufferRange(JSContext* cx, JS::HandleValue v, JS::MutableHandleObject arrayBuffer);
// The bytes of a checked range. The collector moves small buffers' bytes (they live inside
// the object) and frees unreachable ones: use the span only while nogc lives, unless the
// ArrayBuffer stays rooted and bytesInsideObject is false.
std::span<uint8_t> bufferBytes(JSObject* arrayBuffer, BufferRange range, const JS::AutoRequireNoGC& nogc);
// Whether the ArrayBuffer keeps its bytes inside the object itself.
bool bytesInsideObject(JSObject* arrayBuffer, const JS::AutoRequireNoGC& nogc);

// ---- host.cpp ----

extern const JSClass kGlobalClass;
// A global made on first use (a library's name or alias, require, console, logger, crc,
// apilib) that the runtime's scripts have not looked up yet: looking at it would make it.
bool untouchedGlobal(JSContext* cx, JS::HandleObject global, std::string_view name);

// Builds one runtime's global on the current executor.
core::Error buildGlobal(JSContext* cx, Worker* ex, RuntimeState* st);
// A script `logger` object writing with opts, which must outlive it.
JSObject* newLogger(JSContext* cx, const LogOptions* opts);
// The native behind Scope::NewFunction: reserved slot 0 holds the NativeFunction.
bool nativeTrampoline(JSContext* cx, unsigned argc, JS::Value* vp);

}  // namespace script::detail
