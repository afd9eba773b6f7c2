// The engine's life cycle, its executors (pooled threads and attached ones) and the
// watchdog that enforces the time limit.
#include "script/detail/engine.h"

#include <pthread.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "core/format.h"
#include "core/memory.h"
#include "core/thread_name.h"
#include "script/packages.h"

namespace script::detail {

Engine* gEngine = nullptr;
thread_local Worker* tlsExecutor = nullptr;

const core::Error& errOutOfMemory() {
  static const core::Error e = core::Error::New("out of memory");
  return e;
}

namespace {

std::atomic<bool> gStarted{false};

const core::Error& errTimeout() {
  static const core::Error e = core::Error::New("脚本执行超时");
  return e;
}

const core::Error& errUnhandledRejection() {
  static const core::Error e = core::Error::New("未处理的 Promise 拒绝");
  return e;
}

void trackRejection(JSContext* cx, bool, JS::HandleObject promise, JS::PromiseRejectionHandlingState state, void*) {
  Worker* ex = execOf(cx);
  if (ex && ex->promiseJobs) ex->promiseJobs->track(cx, promise, state == JS::PromiseRejectionHandlingState::Unhandled);
}

// The CPU time a thread has used, in nanoseconds.
int64_t cpuNanos(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool interruptCallback(JSContext* cx) {
  Worker* ex = execOf(cx);
  return !(ex && ex->interrupt.load(std::memory_order_acquire));
}

// The collector's time is not the running call's: a slice moves the call's deadline on by
// its length. Many runtimes share a heap on a shared thread, and a call must not fail
// because the heap of all of them was collected while it ran.
void collecting(JSContext* cx, bool begins) {
  Worker* ex = execOf(cx);
  if (!ex) return;
  std::lock_guard lock(ex->callMu);
  // A slice starts with a nursery collection: only the outermost one counts.
  if (begins) {
    if (ex->inGC++ > 0) return;
    ex->gcSince = Clock::now();
    if (ex->cpuLimited && ex->cpuStart >= 0) ex->gcCpuSince = cpuNanos(ex->cpuClock);
  } else if (ex->inGC > 0 && --ex->inGC == 0) {
    const auto took = Clock::now() - ex->gcSince;
    ex->deadline += took;
    ex->softDeadline += took;
    if (ex->cpuLimited && ex->cpuStart >= 0) ex->gcCpu += cpuNanos(ex->cpuClock) - ex->gcCpuSince;
  }
}

// The next collection starts once the heap has grown by a quarter of what the last one kept
// (and at least kMinGCGrowth): the heap stays within about 1.25 times what is live. With
// half, 1,000 tables at 1 msg/s peaked 20-25 MiB higher for no less collector time: most
// collections there are started by the engine's own malloc trigger anyway. The floor is
// small because it is paid per thread: with a floor of 8 MiB, 15 threads of a few tables
// each held 120 MiB of garbage before any of them collected.
void scheduleNextGC(Worker* ex, uint64_t kept) { ex->gcTrigger = kept + std::max(kept / 4, kMinGCGrowth); }

void noteHeap(JSContext* cx) {
  if (Worker* ex = execOf(cx)) ex->heapBytes.store(JS_GetGCParameter(cx, JSGC_BYTES), std::memory_order_relaxed);
}

void gcSliceCallback(JSContext* cx, JS::GCProgress progress, const JS::GCDescription& desc) {
  if (progress == JS::GC_SLICE_BEGIN || progress == JS::GC_SLICE_END) collecting(cx, progress == JS::GC_SLICE_BEGIN);
  if (progress == JS::GC_CYCLE_END) {
    noteHeap(cx);
    if (Worker* ex = execOf(cx)) {
      ex->majorGCs.fetch_add(1, std::memory_order_relaxed);
      scheduleNextGC(ex, ex->heapBytes.load(std::memory_order_relaxed));
      noteCollection(ex, desc.reason_);
    }
  }
}

void nurseryCallback(JSContext* cx, JS::GCNurseryProgress progress, JS::GCReason) {
  const bool starts = progress == JS::GCNurseryProgress::GC_NURSERY_COLLECTION_START;
  collecting(cx, starts);
  if (starts) return;
  if (Worker* ex = execOf(cx)) ex->minorGCs.fetch_add(1, std::memory_order_relaxed);
  noteHeap(cx);
}

}  // namespace

bool Worker::post(std::function<void()> job) {
  if (poster) return poster(std::move(job));
  {
    std::lock_guard lock(mu);
    jobs.push_back(std::move(job));
  }
  cv.notify_one();
  return true;
}

Worker* execOf(JSContext* cx) { return static_cast<Worker*>(JS_GetContextPrivate(cx)); }

// ---- calls ----

core::Error callError(JSContext* cx, Worker* ex) {
  if (ex->abortError) return ex->abortError;
  bool timedOut;
  {
    std::lock_guard lock(ex->callMu);
    timedOut = ex->timedOut;
  }
  if (timedOut) {
    JS_ClearPendingException(cx);
    return core::Error::Wrap(core::Sprintf("脚本执行超时: 运行超过 %s 被中断", core::FormatDuration(ex->limit)),
                             errTimeout());
  }
  // The engine's own out of memory, not a script that throws those words: the table
  // rebuilds its runtimes after it.
  if (JS_IsThrowingOutOfMemory(cx)) return core::Error::Wrap(takeException(cx), errOutOfMemory());
  if (JS_IsExceptionPending(cx)) return core::Error::New(takeException(cx));
  return core::Error::New("脚本执行被终止");
}

// Each call's Buffer argument leaves garbage in the tenured heap (about 140-200 bytes a
// message), which only a major collection frees, and under a steady flow of calls the
// engine never started one by itself (nor did JS_MaybeGC): the heap of a thread's tables
// grew for as long as the process ran. So the executor schedules major collections itself,
// between calls, where no call's time limit pays for them: every kCallsPerGCCheck calls it
// looks at the heap, starts an incremental collection once the heap is past its trigger,
// and runs a slice of one under way.
void collectBetweenCalls(Worker* ex) {
  JSContext* cx = ex->cx;
  const js::SliceBudget budget{js::TimeBudget(kGCSliceMs)};
  if (JS::IsIncrementalGCInProgress(cx)) {
    JS::PrepareForIncrementalGC(cx);
    JS::IncrementalGCSlice(cx, JS::GCReason::API, budget);
    return;
  }
  const uint64_t heap = JS_GetGCParameter(cx, JSGC_BYTES);
  if (ex->gcTrigger == 0) return scheduleNextGC(ex, heap);
  if (heap < ex->gcTrigger) return;
  JS::PrepareForFullGC(cx);
  JS::StartIncrementalGC(cx, JS::GCOptions::Normal, JS::GCReason::API, budget);
}

CallGuard::CallGuard(Worker* ex, uint64_t* overruns, BudgetState* budget) : ex_(ex), overruns_(overruns) {
  if (ex_->depth++ > 0) return;
  ex_->budget = budget;
  {
    std::lock_guard lock(ex_->callMu);
    ex_->active = ex_->limit.count() > 0;
    // A call limited by its CPU time still ends when it waits for long (SleepMill).
    const int wall = ex_->cpuLimited ? kCpuWallFactor : 1;
    const auto now = Clock::now();
    ex_->deadline = now + ex_->limit * wall;
    ex_->softDeadline = now + ex_->softLimit * wall;
    // The watchdog's first look at the call sets its CPU baseline: no clock read per call.
    ex_->cpuStart = -1;
    ex_->gcCpu = 0;
    ex_->overran = false;
    ex_->timedOut = false;
    ex_->interrupt.store(false, std::memory_order_release);
    ex_->abortError = core::Error();
  }
  ex_->promiseJobs->forgetRejections();
  // A watchdog asleep for want of calls is woken by the first one; otherwise this is a
  // load, no more. The flag is raised before the watchdog's last look at the calls, and
  // active set before it is read here: one of the two sees the other.
  Engine* e = gEngine;
  if (ex_->active && e->watchIdle.load() && e->watchIdle.exchange(false)) {
    { std::lock_guard lock(e->watchMu); }
    e->watchCv.notify_one();
  }
}

CallGuard::~CallGuard() {
  if (--ex_->depth > 0) return;
  ex_->promiseJobs->clear();
  ex_->promiseJobs->forgetRejections();
  {
    std::lock_guard lock(ex_->callMu);
    ex_->active = false;
    if (ex_->overran && overruns_) ++*overruns_;
    ex_->interrupt.store(false, std::memory_order_release);
    ex_->abortError = core::Error();
  }
  JS_ClearPendingException(ex_->cx);
  ex_->budget = nullptr;
  if (++ex_->callsSinceGCCheck >= kCallsPerGCCheck) {
    ex_->callsSinceGCCheck = 0;
    collectBetweenCalls(ex_);
  }
}

core::Error CallGuard::finish(core::Error err) {
  if (ex_->depth > 1) return err;
  JS_ClearPendingException(ex_->cx);
  if (!ex_->promiseJobs->drain(ex_->cx, ex_) && !err) err = callError(ex_->cx, ex_);
  // A rejection nothing handled fails the call as the exception would have.
  if (core::Error rejected = ex_->promiseJobs->takeUnhandled(ex_->cx); rejected && !err) err = rejected;
  return err;
}

void requestAbort(JSContext* cx, core::Error err) {
  Worker* ex = execOf(cx);
  ex->abortError = std::move(err);
  ex->interrupt.store(true, std::memory_order_release);
  JS_RequestInterruptCallback(cx);
}

// ---- promise jobs ----

JSObject* PromiseJobQueue::getIncumbentGlobal(JSContext* cx) { return JS::CurrentGlobalOrNull(cx); }

bool PromiseJobQueue::enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job, JS::HandleObject,
                                        JS::HandleObject) {
  if (!jobs_.append(job)) {
    JS_ReportOutOfMemory(cx);
    return false;
  }
  return true;
}

// Only the engine's debugger support calls this; nothing here exposes a debugger.
void PromiseJobQueue::runJobs(JSContext* cx) { drain(cx, execOf(cx)); }

bool PromiseJobQueue::empty() const { return jobs_.empty(); }

bool PromiseJobQueue::drain(JSContext* cx, Worker* ex) {
  if (draining_) return true;  // a job's own call into a runtime: the outer drain goes on
  draining_ = true;
  bool stopped = false;
  JS::RootedObject job(cx);
  JS::RootedValue ignored(cx);
  size_t next = 0;
  while (next < jobs_.length()) {
    if (ex->interrupt.load(std::memory_order_acquire)) {
      stopped = true;
      break;
    }
    job = jobs_[next++];
    JSAutoRealm realm(cx, job);
    if (!JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), &ignored)) {
      // Reactions catch the script's exceptions themselves; a job fails only when it is
      // terminated (nothing pending) or the engine runs out of memory.
      if (!JS_IsExceptionPending(cx)) {
        stopped = true;
        break;
      }
      JS_ClearPendingException(cx);
    }
    // A long chain of jobs keeps appending: drop the ones run so far now and then.
    if (next >= 1024 && 2 * next >= jobs_.length()) {
      jobs_.erase(jobs_.begin(), jobs_.begin() + next);
      next = 0;
    }
  }
  jobs_.clear();
  draining_ = false;
  return !stopped;
}

void PromiseJobQueue::clear() {
  if (!draining_) jobs_.clear();
}

void PromiseJobQueue::track(JSContext* cx, JS::HandleObject promise, bool unhandled) {
  if (unhandled) {
    if (!rejected_.append(promise)) JS_ReportOutOfMemory(cx);
    return;
  }
  for (size_t i = 0; i < rejected_.length(); ++i)
    if (rejected_[i] == promise) {
      rejected_.erase(rejected_.begin() + i);
      return;
    }
}

core::Error PromiseJobQueue::takeUnhandled(JSContext* cx) {
  if (rejected_.empty()) return {};
  JS::RootedObject promise(cx, rejected_[0]);
  rejected_.clear();
  JSAutoRealm realm(cx, promise);
  JS::RootedValue reason(cx, JS::GetPromiseResult(promise));
  JS::RootedObject site(cx, JS::GetPromiseResolutionSite(promise));
  std::string text = describeException(cx, JS::ExceptionStack(cx, reason, site));
  JS_ClearPendingException(cx);
  return core::Error::Wrap(core::Sprintf("未处理的 Promise 拒绝: %s", text), errUnhandledRejection());
}

void PromiseJobQueue::unroot() {
  jobs_.reset();
  rejected_.reset();
}

// Holds the queue aside while the engine's debugger support runs jobs of its own.
class PromiseJobQueue::Saved final : public JS::JobQueue::SavedJobQueue {
 public:
  Saved(JSContext* cx, PromiseJobQueue* queue) : queue_(queue), jobs_(cx) {}
  ~Saved() override {
    // Cannot fail: the queue kept the capacity these jobs had.
    queue_->jobs_.clear();
    (void)queue_->jobs_.appendAll(jobs_.get());
  }
  bool take() {
    if (!jobs_.appendAll(queue_->jobs_.get())) return false;
    queue_->jobs_.clear();
    return true;
  }

 private:
  PromiseJobQueue* queue_;
  Jobs jobs_;
};

js::UniquePtr<JS::JobQueue::SavedJobQueue> PromiseJobQueue::saveJobQueue(JSContext* cx) {
  auto saved = js::MakeUnique<Saved>(cx, this);
  if (!saved || !saved->take()) {
    JS_ReportOutOfMemory(cx);
    return nullptr;
  }
  return saved;
}

core::Error checkCaller(Worker* ex) {
  if (tlsExecutor && tlsExecutor != ex) return core::Error::New("脚本执行器之间不能相互等待");
  return {};
}

Worker* pickExecutor(int index) {
  auto& execs = gEngine->executors;
  if (index >= 0) return execs[static_cast<size_t>(index) % execs.size()].get();
  return execs[gEngine->next.fetch_add(1, std::memory_order_relaxed) % execs.size()].get();
}

// ---- executors ----

namespace {

// Gives the calling thread a child context of the parent runtime, set up for w.
core::Error newContext(Worker* w) {
  JSContext* cx = JS_NewContext(0xffffffff, JS_GetRuntime(gEngine->parent));
  if (!cx) return core::Error::New("创建脚本执行器失败");
  JS_SetContextPrivate(cx, w);
  JS_SetNativeStackQuota(cx, kStackQuota);
  if (!JS::InitSelfHostedCode(cx)) {
    JS_DestroyContext(cx);
    return core::Error::New("初始化脚本执行器失败");
  }
  JS_SetGCParameter(cx, JSGC_INCREMENTAL_GC_ENABLED, 1);
  JS_SetGCParameter(cx, JSGC_PER_ZONE_GC_ENABLED, 1);
  JS_SetGCParameter(cx, JSGC_SLICE_TIME_BUDGET_MS, 10);
  if (uint64_t limit = w->heapLimit)
    JS_SetGCParameter(cx, JSGC_MAX_BYTES, static_cast<uint32_t>(std::min<uint64_t>(limit, 0xffffffffu)));
  // What the engine allocates outside the collected heap (array elements, typed arrays)
  // starts a collection once it has grown by this much, in MiB (38 by default), and a
  // collection is when tables are measured against their budgets: well within one budget.
  if (uint64_t budget = gEngine->options.heapLimit >> 20)
    JS_SetGCParameter(cx, JSGC_MALLOC_THRESHOLD_BASE, static_cast<uint32_t>(std::clamp<uint64_t>(budget / 2, 1, 38)));
  JS_AddInterruptCallback(cx, interruptCallback);
  JS::SetGCSliceCallback(cx, gcSliceCallback);
  JS::SetGCNurseryCollectionCallback(cx, nurseryCallback);
  w->promiseJobs = std::make_unique<PromiseJobQueue>(cx);
  JS::SetJobQueue(cx, w->promiseJobs.get());
  JS::SetPromiseRejectionTrackerCallback(cx, trackRejection);
  {
    JS::RealmOptions options;
    JS::RootedObject anchor(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
    w->anchor = new JS::PersistentRootedObject(cx, anchor);
  }
  w->cx = cx;
  return {};
}

void destroyContext(Worker* w) {
  delete w->anchor;
  w->anchor = nullptr;
  w->promiseJobs->unroot();
  JS_DestroyContext(w->cx);
  w->cx = nullptr;
  w->promiseJobs.reset();
}

void executorMain(Worker* ex, std::promise<core::Error>* ready) {
  core::NameThisThread("wsd-script");
  tlsExecutor = ex;
  if (core::Error err = newContext(ex)) {
    ready->set_value(err);
    return;
  }
  ready->set_value(core::Error());

  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(ex->mu);
      ex->cv.wait(lock, [&] { return ex->stopping || !ex->jobs.empty(); });
      if (ex->jobs.empty()) break;
      job = std::move(ex->jobs.front());
      ex->jobs.pop_front();
    }
    job();
    if (ex->dropped > 0) {
      bool idle;
      {
        std::lock_guard lock(ex->mu);
        idle = ex->jobs.empty();
      }
      if (idle) {
        ex->dropped = 0;
        JS_MaybeGC(ex->cx);
      }
    }
  }
  destroyContext(ex);
}

// A twentieth of the limit, within 1-50 ms: a call overruns its limit by at most that.
int64_t watchPeriod(std::chrono::nanoseconds limit) {
  if (limit.count() <= 0) limit = std::chrono::seconds(1);
  return std::chrono::nanoseconds(
             std::clamp<Clock::duration>(limit / 20, std::chrono::milliseconds(1), std::chrono::milliseconds(50)))
      .count();
}

// Executors whose limit is shorter than the engine's make the watchdog look more often.
void watchFor(std::chrono::nanoseconds limit) {
  if (limit.count() <= 0) return;
  int64_t want = watchPeriod(limit), now = gEngine->watchPeriodNs.load();
  while (want < now && !gEngine->watchPeriodNs.compare_exchange_weak(now, want)) {
  }
}

// Looks at every call under way: marks the ones past their soft limit, interrupts the ones
// past their limit. True when some call was under way.
bool lookAtCalls(Engine* e) {
  const auto now = Clock::now();
  bool any = false;
  std::lock_guard live(e->liveMu);
  for (Worker* ex : e->live) {
    std::lock_guard call(ex->callMu);
    if (!ex->active) continue;
    any = true;
    if (ex->timedOut || ex->inGC > 0) continue;
    bool over = now >= ex->deadline;
    bool soft = ex->softLimit.count() > 0 && now >= ex->softDeadline;
    if (!over && ex->cpuLimited) {
      int64_t cpu = cpuNanos(ex->cpuClock);
      if (ex->cpuStart < 0) {
        ex->cpuStart = cpu;  // a call counts from here: at most one period late
      } else {
        const int64_t used = cpu - ex->cpuStart - ex->gcCpu;
        over = used >= ex->limit.count();
        soft = soft || (ex->softLimit.count() > 0 && used >= ex->softLimit.count());
      }
    }
    if (soft || over) ex->overran = true;
    if (over) {
      ex->timedOut = true;
      ex->interrupt.store(true, std::memory_order_release);
      JS_RequestInterruptCallback(ex->cx);
      ex->sleepCv.notify_all();
    }
  }
  return any;
}

// Looks every period while calls run; after kIdleLooks looks in a row found none, sleeps
// until a call begins (CallGuard wakes it), so an idle process has no periodic wake-ups.
// After a look that found none, the next comes kQuietStretch periods later: where calls are
// short and many (a thousand tables' handlers), most looks find none, and each is a
// wake-up. A call that begins in such a stretch is first seen up to that late, which only
// delays when its CPU time starts to count; its wall-clock deadline holds to a period.
constexpr int kIdleLooks = 20;
constexpr int kQuietStretch = 4;

void watchdogMain() {
  core::NameThisThread("wsd-watchdog");
  Engine* e = gEngine;
  std::unique_lock lock(e->watchMu);
  int quiet = 0;
  while (!e->watchStop) {
    if (quiet >= kIdleLooks) {
      e->watchIdle.store(true);
      // A call that began before the flag was raised is seen here.
      if (!lookAtCalls(e)) e->watchCv.wait(lock, [&] { return e->watchStop || !e->watchIdle.load(); });
      e->watchIdle.store(false);
      if (e->watchStop) break;
      e->watchWakeups.fetch_add(1, std::memory_order_relaxed);
      quiet = lookAtCalls(e) ? 0 : 1;  // the waking call's CPU baseline, near its start
      continue;
    }
    e->watchCv.wait_for(lock, std::chrono::nanoseconds(e->watchPeriodNs.load() * (quiet > 0 ? kQuietStretch : 1)));
    if (e->watchStop) break;
    e->watchWakeups.fetch_add(1, std::memory_order_relaxed);
    quiet = lookAtCalls(e) ? 0 : quiet + 1;
  }
}

// Instantiating a stencil queues the compression of its source, which the runtimes share
// with the stencil: two executors that instantiate a library for the first time at the same
// moment each queue it, and the engine crashes on the second compression. Instantiated once
// here, before any executor runs, each library's source is queued once and never again.
core::Error instantiateOnce(Engine* e) {
  JSContext* cx = e->parent;
  {
    JS::RealmOptions options;
    JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
    if (!global) return core::Error::New("创建脚本引擎失败");
    JSAutoRealm realm(cx, global);
    const auto& pkgs = packages::All();
    for (size_t i = 0; i < e->stencils.size(); ++i) {
      std::string name(pkgs[i].name);
      JS::CompileOptions opts(cx);
      opts.setFileAndLine(name.c_str(), 1);
      JS::InstantiateOptions inst(opts);
      JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, inst, e->stencils[i]));
      if (!script) {
        std::string cause = JS_IsExceptionPending(cx) ? takeException(cx) : "unknown error";
        return core::Error::New(core::Sprintf("instantiate %s err,%s", name, cause));
      }
    }
  }
  JS_GC(cx);  // the scripts made here are not used
  return {};
}

}  // namespace

}  // namespace script::detail

namespace script {

using namespace detail;

// ---- engine lifecycle ----

core::Error Start(const Options& options) {
  if (gStarted.exchange(true)) return core::Error::New("脚本引擎已启动");
  if (!JS_Init()) return core::Error::New("初始化脚本引擎失败");
  auto* e = new Engine();
  e->options = options;
  {
    std::error_code ec;
    auto dir = options.moduleDir.empty() ? std::filesystem::current_path(ec) : std::filesystem::path(options.moduleDir);
    if (!ec) dir = std::filesystem::canonical(dir, ec);
    if (!ec && !std::filesystem::is_directory(dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
      delete e;
      JS_ShutDown();
      return core::Error::New(core::Sprintf("脚本目录 %s 不可用: %s", options.moduleDir, ec.message()));
    }
    e->moduleRoot = dir.string();
  }
  e->watchPeriodNs = watchPeriod(options.timeout);
  gEngine = e;
  e->parent = JS_NewContext(0xffffffff);
  if (!e->parent) return core::Error::New("创建脚本引擎失败");
  JS_SetNativeStackQuota(e->parent, 1024 * 1024);
  if (!JS::InitSelfHostedCode(e->parent)) return core::Error::New("初始化脚本引擎失败");

  for (const auto& pkg : packages::All()) {
    std::string name(pkg.name);
    JS::CompileOptions opts(e->parent);
    opts.setFileAndLine(name.c_str(), 1);
    JS::SourceText<mozilla::Utf8Unit> text;
    if (!text.init(e->parent, pkg.source.data(), pkg.source.size(), JS::SourceOwnership::Borrowed))
      return core::Error::New(core::Sprintf("read %s err,%s", name, "out of memory"));
    RefPtr<JS::Stencil> stencil = JS::CompileGlobalScriptToStencil(e->parent, opts, text);
    if (!stencil) {
      std::string cause = JS_IsExceptionPending(e->parent) ? takeException(e->parent) : "unknown error";
      return core::Error::New(core::Sprintf("compile %s err,%s", name, cause));
    }
    e->stencils.push_back(std::move(stencil));
  }
  if (core::Error err = instantiateOnce(e)) return err;

  int n = options.executors > 0 ? options.executors : std::max(2u, std::thread::hardware_concurrency());
  for (int i = 0; i < n; ++i) {
    auto ex = std::make_unique<Worker>();
    ex->index = i;
    ex->limit = options.timeout;
    ex->heapLimit = options.heapLimit;
    std::promise<core::Error> ready;
    auto fut = ready.get_future();
    // Executors get 8 MiB stacks: std::thread's default on Linux, which the stack quota fits.
    ex->thread = std::thread(executorMain, ex.get(), &ready);
    core::Error err = fut.get();
    if (!err) {
      std::lock_guard live(e->liveMu);
      e->live.push_back(ex.get());
    }
    e->executors.push_back(std::move(ex));
    if (err) return err;
  }
  e->watchdog = std::thread(watchdogMain);
  return {};
}

void Stop() {
  Engine* e = gEngine;
  if (!e) return;
  // An attached executor whose owner let its thread end on its own may still be going.
  // Its context must be destroyed before the engine is shut down.
  for (int i = 0; i < 5000 && e->attached.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    std::lock_guard lock(e->watchMu);
    e->watchStop = true;
  }
  e->watchCv.notify_all();
  if (e->watchdog.joinable()) e->watchdog.join();
  for (auto& ex : e->executors) {
    {
      std::lock_guard lock(ex->mu);
      ex->stopping = true;
    }
    ex->cv.notify_all();
  }
  for (auto& ex : e->executors)
    if (ex->thread.joinable()) ex->thread.join();
  e->executors.clear();
  e->stencils.clear();
  if (e->parent) JS_DestroyContext(e->parent);
  e->parent = nullptr;
  JS_ShutDown();
  gEngine = nullptr;
  delete e;
}

bool Started() { return gEngine != nullptr; }
const Options& CurrentOptions() {
  static const Options none;
  return gEngine ? gEngine->options : none;
}
int ExecutorCount() { return gEngine ? static_cast<int>(gEngine->executors.size()) : 0; }

void Collect() {
  if (!gEngine) return;
  for (auto& ex : gEngine->executors) {
    if (checkCaller(ex.get())) continue;
    runOn(ex.get(), [&] {
      JS::PrepareForFullGC(ex->cx);
      JS::NonIncrementalGC(ex->cx, JS::GCOptions::Shrink, JS::GCReason::API);
    });
  }
  core::ReleaseFreeMemory();
}

void CollectHere() {
  Worker* ex = tlsExecutor;
  if (!ex || ex->depth > 0) return;
  JS::PrepareForFullGC(ex->cx);
  JS::NonIncrementalGC(ex->cx, JS::GCOptions::Shrink, JS::GCReason::API);
}

uint64_t HeapBytes() {
  if (!gEngine) return 0;
  uint64_t total = 0;
  for (auto& ex : gEngine->executors) {
    if (checkCaller(ex.get())) continue;
    total += runOn(ex.get(), [&] { return static_cast<uint64_t>(JS_GetGCParameter(ex->cx, JSGC_BYTES)); });
  }
  return total;
}

HeapStats Heaps() {
  HeapStats s;
  if (!gEngine) return s;
  std::lock_guard live(gEngine->liveMu);
  s.majorGCs = gEngine->goneMajorGCs.load();
  s.minorGCs = gEngine->goneMinorGCs.load();
  for (const Worker* w : gEngine->live) {
    ++s.executors;
    s.heapBytes += w->heapBytes.load(std::memory_order_relaxed);
    s.majorGCs += w->majorGCs.load(std::memory_order_relaxed);
    s.minorGCs += w->minorGCs.load(std::memory_order_relaxed);
    s.measurements += w->measurements.load(std::memory_order_relaxed);
    s.measureNs += w->measureNs.load(std::memory_order_relaxed);
    s.lastMeasureNsMax = std::max<uint64_t>(s.lastMeasureNsMax, w->lastMeasureNs.load(std::memory_order_relaxed));
  }
  return s;
}

bool IsTimeout(const core::Error& err) { return err.Is(errTimeout()); }
bool IsOutOfMemory(const core::Error& err) { return err.Is(errOutOfMemory()); }
bool IsUnhandledRejection(const core::Error& err) { return err.Is(errUnhandledRejection()); }

WatchdogStats Watchdog() {
  if (!gEngine) return {};
  return {gEngine->watchWakeups.load(std::memory_order_relaxed), gEngine->watchIdle.load()};
}

// ---- attached executors ----

core::Result<std::unique_ptr<Executor>> Executor::Attach(Poster post, ExecutorLimits limits) {
  Engine* e = gEngine;
  if (!e) return core::Error::New("脚本引擎未启动");
  if (tlsExecutor) return core::Error::New("当前线程已是脚本执行器");
  auto w = std::make_unique<Worker>();
  w->index = -1;
  w->limit = e->options.timeout;
  auto shorter = [&](std::chrono::nanoseconds l) { return l.count() > 0 && (w->limit.count() <= 0 || l < w->limit); };
  const auto hard = std::max(limits.hard, limits.call);
  if (shorter(hard)) w->limit = hard;
  if (shorter(limits.call)) w->softLimit = limits.call;
  if (w->limit != e->options.timeout || w->softLimit.count() > 0)
    w->cpuLimited = pthread_getcpuclockid(pthread_self(), &w->cpuClock) == 0;
  w->heapLimit = limits.heap ? e->options.heapLimit : 0;
  watchFor(w->softLimit.count() > 0 ? w->softLimit : w->limit);
  if (core::Error err = newContext(w.get())) return err;
  w->poster = std::move(post);
  tlsExecutor = w.get();
  {
    std::lock_guard live(e->liveMu);
    e->live.push_back(w.get());
  }
  e->attached.fetch_add(1);
  return Access::executor(w.release());
}

Executor::~Executor() {
  Worker* w = worker_;
  {
    std::lock_guard live(gEngine->liveMu);
    std::erase(gEngine->live, w);
    gEngine->goneMajorGCs += w->majorGCs.load();
    gEngine->goneMinorGCs += w->minorGCs.load();
  }
  destroyContext(w);
  if (tlsExecutor == w) tlsExecutor = nullptr;
  delete w;
  gEngine->attached.fetch_sub(1);  // last: Stop may now shut the engine down
}

}  // namespace script
