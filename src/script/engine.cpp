// The engine: parent runtime, executor threads, runtime creation with every global,
// value conversion and the time limit. All SpiderMonkey code of the module lives here.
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
#include <js/Object.h>
#include <js/PropertyAndElement.h>
#include <js/RealmOptions.h>
#include <js/SourceText.h>
#include <js/experimental/JSStencil.h>
#include <js/experimental/TypedData.h>
#include <jsapi.h>
#include <jsfriendapi.h>
#include <malloc.h>
#include <mozilla/RefPtr.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/format.h"
#include "logger/logger.h"
#include "script/crc.h"
#include "script/errors.h"
#include "script/packages.h"
#include "script/script.h"

namespace script {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kStackQuota = 6 * 1024 * 1024;  // executor threads get 8 MiB stacks
constexpr int kMaxDepth = 100;                   // nesting limit of converted values

const core::Error& errTimeout() {
  static const core::Error e = core::Error::New("脚本执行超时");
  return e;
}

}  // namespace

// One executor thread with its child context.
// Thread-safety: jobs_/stopping_ are guarded by mu_; the call bookkeeping (active_,
// deadline_, timedOut_) by callMu_, shared with the watchdog; interrupt_ is atomic;
// everything else is touched only on the executor thread.
struct Worker {
  int index = 0;
  std::thread thread;
  JSContext* cx = nullptr;
  JS::PersistentRootedObject* anchor = nullptr;  // first global; every runtime shares its zone

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;

  std::mutex callMu;
  std::condition_variable sleepCv;  // SleepMill waits here; the watchdog wakes it
  bool active = false;
  Clock::time_point deadline;
  bool timedOut = false;
  std::atomic<bool> interrupt{false};

  // Set for an executor attached to a thread its owner runs (Executor::Attach): jobs from
  // other threads go through it instead of the queue above. False: the executor is gone.
  std::function<bool(std::function<void()>)> poster;

  // Worker thread only.
  int depth = 0;
  core::Error abortError;  // set by a host function; fails the current call
  int dropped = 0;         // runtimes destroyed since the last GC hint

  bool post(std::function<void()> job) {
    if (poster) return poster(std::move(job));
    {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(job));
    }
    cv.notify_one();
    return true;
  }
};

namespace {

thread_local Worker* tlsExecutor = nullptr;

struct Engine {
  Options options;
  JSContext* parent = nullptr;
  std::vector<RefPtr<JS::Stencil>> stencils;       // parallel to packages::All()
  std::vector<std::unique_ptr<Worker>> executors;  // the shared pool
  std::atomic<unsigned> next{0};
  std::mutex liveMu;
  std::vector<Worker*> live;  // every executor, pooled or attached; guarded by liveMu
  std::thread watchdog;
  std::mutex watchMu;
  std::condition_variable watchCv;
  bool watchStop = false;
};

Engine* gEngine = nullptr;
std::atomic<bool> gStarted{false};

const LogOptions& defaultLog() {
  static const LogOptions log;
  return log;
}

}  // namespace

// Per-runtime state, owned by Runtime and destroyed on its executor.
struct Runtime::State {
  Worker* exec = nullptr;
  JS::PersistentRootedObject global;
  JS::PersistentRootedObject bufferCtor;
  JS::PersistentRootedObject bufferFrom;
  std::vector<std::unique_ptr<NativeFunction>> natives;
  std::vector<std::unique_ptr<JS::PersistentRootedValue>> pinned;  // Scope::Pin
  std::vector<std::unique_ptr<LogOptions>> logs;
  Crc16 crc16;
  Crc32 crc32;
  Crc64 crc64;
};

struct ValueAccess {
  static uint32_t slot(Value v) { return v.slot_; }
  static Value make(uint32_t slot) { return Value(slot); }
};

struct Scope::Impl {
  JSContext* cx;
  Runtime::State* state;
  JS::RootedValueVector vals;
  Impl(JSContext* c, Runtime::State* s) : cx(c), state(s), vals(c) { (void)vals.append(JS::UndefinedValue()); }
  Value add(const JS::Value& v) {
    if (!vals.append(v)) return Value();
    return ValueAccess::make(static_cast<uint32_t>(vals.length() - 1));
  }
};

namespace {

Runtime::State* stateOf(JSContext* cx) {
  JSObject* global = JS::CurrentGlobalOrNull(cx);
  if (!global) return nullptr;
  const JS::Value& slot = JS::GetReservedSlot(global, 0);
  return slot.isUndefined() ? nullptr : static_cast<Runtime::State*>(slot.toPrivate());
}

Worker* execOf(JSContext* cx) { return static_cast<Worker*>(JS_GetContextPrivate(cx)); }

bool interruptCallback(JSContext* cx) {
  Worker* ex = execOf(cx);
  return !(ex && ex->interrupt.load(std::memory_order_acquire));
}

// ---- strings and errors ----

std::string toUtf8(JSContext* cx, JS::HandleString str) {
  JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, str);
  return chars ? std::string(chars.get()) : std::string();
}

std::string valueToString(JSContext* cx, JS::HandleValue v) {
  JS::RootedString s(cx, JS::ToString(cx, v));
  if (!s) {
    JS_ClearPendingException(cx);
    return std::string();
  }
  return toUtf8(cx, s);
}

JSString* newString(JSContext* cx, std::string_view s) {
  return JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(s.data(), s.size()));
}

// The pending exception as "message at file:line:column"; clears it.
std::string takeException(JSContext* cx) {
  JS::ExceptionStack stack(cx);
  if (!JS::StealPendingExceptionStack(cx, &stack)) return "脚本执行被终止";
  JS::ErrorReportBuilder report(cx);
  if (!report.init(cx, stack, JS::ErrorReportBuilder::WithSideEffects)) {
    JS_ClearPendingException(cx);
    return "未知的脚本错误";
  }
  std::string msg = report.toStringResult() ? report.toStringResult().c_str() : "未知的脚本错误";
  if (JSErrorReport* r = report.report(); r && r->filename) {
    msg += core::Sprintf(" at %s:%d:%d", r->filename, r->lineno, r->column);  // column is 1-based
  }
  return msg;
}

// The outcome of one guarded call: converts a false return into the right error.
core::Error callError(JSContext* cx, Worker* ex) {
  if (ex->abortError) return ex->abortError;
  bool timedOut;
  {
    std::lock_guard lock(ex->callMu);
    timedOut = ex->timedOut;
  }
  if (timedOut) {
    JS_ClearPendingException(cx);
    return core::Error::Wrap(
        core::Sprintf("脚本执行超时: 运行超过 %s 被中断", core::FormatDuration(gEngine->options.timeout)),
        errTimeout());
  }
  if (JS_IsExceptionPending(cx)) return core::Error::New(takeException(cx));
  return core::Error::New("脚本执行被终止");
}

// Marks the outermost call on an executor for the watchdog. Nested calls (a host function
// calling back into script) share the outer call's deadline.
class CallGuard {
 public:
  explicit CallGuard(Worker* ex) : ex_(ex) {
    if (ex_->depth++ > 0) return;
    std::lock_guard lock(ex_->callMu);
    ex_->active = gEngine->options.timeout.count() > 0;
    ex_->deadline = Clock::now() + gEngine->options.timeout;
    ex_->timedOut = false;
    ex_->interrupt.store(false, std::memory_order_release);
    ex_->abortError = core::Error();
  }
  ~CallGuard() {
    if (--ex_->depth > 0) return;
    std::lock_guard lock(ex_->callMu);
    ex_->active = false;
    ex_->interrupt.store(false, std::memory_order_release);
    ex_->abortError = core::Error();
    JS_ClearPendingException(ex_->cx);
  }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

 private:
  Worker* ex_;
};

// Requests that the running script stop when control returns to it; uncatchable.
void requestAbort(JSContext* cx, core::Error err) {
  Worker* ex = execOf(cx);
  ex->abortError = std::move(err);
  ex->interrupt.store(true, std::memory_order_release);
  JS_RequestInterruptCallback(cx);
}

// ---- value conversion ----

core::Error toAny(JSContext* cx, JS::HandleValue v, core::Any& out, int depth);

core::Any numberToAny(double d) {
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= 9007199254740992.0 && !(d == 0 && std::signbit(d)))
    return core::Any(static_cast<int64_t>(d));
  return core::Any(d);
}

core::Error objectToAny(JSContext* cx, JS::HandleObject obj, core::Any& out, int depth) {
  if (depth > kMaxDepth) return core::Error::New("脚本返回值嵌套过深或存在循环引用");
  size_t len = 0;
  bool shared = false;
  uint8_t* data = nullptr;
  if (JS_GetObjectAsUint8Array(obj, &len, &shared, &data)) {
    out = core::Any(core::Bytes(data, data + len));
    return {};
  }
  if (JS::IsCallable(obj)) {
    out = core::Any();
    return {};
  }
  bool isArray = false;
  if (!JS::IsArrayObject(cx, obj, &isArray)) return core::Error::New(takeException(cx));
  if (isArray) {
    uint32_t n = 0;
    if (!JS::GetArrayLength(cx, obj, &n)) return core::Error::New(takeException(cx));
    core::Any::List list;
    list.reserve(n);
    JS::RootedValue el(cx);
    for (uint32_t i = 0; i < n; ++i) {
      if (!JS_GetElement(cx, obj, i, &el)) return core::Error::New(takeException(cx));
      core::Any a;
      if (auto err = toAny(cx, el, a, depth + 1)) return err;
      list.push_back(std::move(a));
    }
    out = core::Any(std::move(list));
    return {};
  }
  bool isDate = false;
  if (JS::ObjectIsDate(cx, obj, &isDate) && isDate) {
    JS::RootedValue r(cx);
    if (!JS_CallFunctionName(cx, obj, "toISOString", JS::HandleValueArray::empty(), &r)) {
      JS_ClearPendingException(cx);  // an invalid date
      out = core::Any();
      return {};
    }
    out = core::Any(valueToString(cx, r));
    return {};
  }
  JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
  if (!JS_Enumerate(cx, obj, &ids)) return core::Error::New(takeException(cx));
  core::Any::Map map;
  JS::RootedValue key(cx), el(cx);
  for (size_t i = 0; i < ids.length(); ++i) {
    if (!JS_IdToValue(cx, ids[i], &key) || !JS_GetPropertyById(cx, obj, ids[i], &el))
      return core::Error::New(takeException(cx));
    if (key.isSymbol()) continue;
    core::Any a;
    if (auto err = toAny(cx, el, a, depth + 1)) return err;
    map.insert_or_assign(valueToString(cx, key), std::move(a));
  }
  out = core::Any(std::move(map));
  return {};
}

core::Error toAny(JSContext* cx, JS::HandleValue v, core::Any& out, int depth) {
  if (v.isNullOrUndefined() || v.isSymbol()) {
    out = core::Any();
  } else if (v.isBoolean()) {
    out = core::Any(v.toBoolean());
  } else if (v.isInt32()) {
    out = core::Any(static_cast<int64_t>(v.toInt32()));
  } else if (v.isDouble()) {
    out = numberToAny(v.toDouble());
  } else if (v.isString()) {
    JS::RootedString s(cx, v.toString());
    out = core::Any(toUtf8(cx, s));
  } else if (v.isBigInt()) {
    out = core::Any(valueToString(cx, v));
  } else if (v.isObject()) {
    JS::RootedObject obj(cx, &v.toObject());
    return objectToAny(cx, obj, out, depth);
  } else {
    out = core::Any();
  }
  return {};
}

// The runtime's Buffer.from, looked up once.
bool bufferFrom(JSContext* cx, Runtime::State* st) {
  if (st->bufferFrom) return true;
  JS::RootedValue ctor(cx), from(cx);
  if (!JS_GetProperty(cx, st->global, "Buffer", &ctor)) return false;
  if (!ctor.isObject()) {
    JS_ReportErrorUTF8(cx, "未加载 Buffer 模块");
    return false;
  }
  JS::RootedObject ctorObj(cx, &ctor.toObject());
  if (!JS_GetProperty(cx, ctorObj, "from", &from)) return false;
  if (!from.isObject() || !JS::IsCallable(&from.toObject())) {
    JS_ReportErrorUTF8(cx, "未找到 Buffer.from 方法");
    return false;
  }
  st->bufferCtor.init(cx, ctorObj);
  st->bufferFrom.init(cx, &from.toObject());
  return true;
}

bool bytesToBuffer(JSContext* cx, Runtime::State* st, const uint8_t* data, size_t n, JS::MutableHandleValue out) {
  if (!bufferFrom(cx, st)) return false;
  JS::RootedObject ab(cx, JS::NewArrayBuffer(cx, n));
  if (!ab) return false;
  if (n > 0) {
    JS::AutoCheckCannotGC nogc;
    bool shared = false;
    std::memcpy(JS::GetArrayBufferData(ab, &shared, nogc), data, n);
  }
  JS::RootedValueArray<3> args(cx);
  args[0].setObject(*ab);
  args[1].setInt32(0);
  args[2].setNumber(static_cast<double>(n));
  JS::RootedValue thisv(cx, JS::ObjectValue(*st->bufferCtor));
  JS::RootedValue fn(cx, JS::ObjectValue(*st->bufferFrom));
  return JS::Call(cx, thisv, fn, args, out);
}

bool fromAny(JSContext* cx, Runtime::State* st, const core::Any& a, JS::MutableHandleValue out) {
  using K = core::Any::Kind;
  switch (a.kind()) {
    case K::Null: out.setNull(); return true;
    case K::Bool: out.setBoolean(a.get<bool>()); return true;
    case K::Int8:
    case K::Int16:
    case K::Int32:
    case K::Int64: out.setNumber(static_cast<double>(a.AsInt64())); return true;
    case K::Uint8:
    case K::Uint16:
    case K::Uint32:
    case K::Uint64: out.setNumber(static_cast<double>(a.AsUint64())); return true;
    case K::Float32:
    case K::Float64: out.setNumber(a.AsDouble()); return true;
    case K::String: {
      JSString* s = newString(cx, a.get<std::string>());
      if (!s) return false;
      out.setString(s);
      return true;
    }
    case K::Bytes: {
      const auto& b = a.get<core::Bytes>();
      return bytesToBuffer(cx, st, b.data(), b.size(), out);
    }
    case K::List: {
      const auto& list = a.get<core::Any::List>();
      JS::RootedObject arr(cx, JS::NewArrayObject(cx, list.size()));
      if (!arr) return false;
      JS::RootedValue el(cx);
      for (size_t i = 0; i < list.size(); ++i) {
        if (!fromAny(cx, st, list[i], &el) || !JS_SetElement(cx, arr, static_cast<uint32_t>(i), el)) return false;
      }
      out.setObject(*arr);
      return true;
    }
    case K::Map: {
      JS::RootedObject obj(cx, JS_NewPlainObject(cx));
      if (!obj) return false;
      JS::RootedValue el(cx);
      JS::RootedString key(cx);
      JS::RootedId id(cx);
      for (const auto& [k, v] : a.get<core::Any::Map>()) {
        key = newString(cx, k);
        if (!key || !JS_StringToId(cx, key, &id) || !fromAny(cx, st, v, &el) || !JS_SetPropertyById(cx, obj, id, el))
          return false;
      }
      out.setObject(*obj);
      return true;
    }
  }
  out.setUndefined();
  return true;
}

// ---- Buffer checks shared by the public API and the crc helpers ----

bool isBuffer(JSContext* cx, JS::HandleValue v) {
  if (!v.isObject()) return false;
  JS::RootedObject obj(cx, &v.toObject());
  bool found = false;
  if (!JS_HasProperty(cx, obj, "buffer", &found)) {
    JS_ClearPendingException(cx);
    return false;
  }
  return found;
}

bool readIntegerProperty(JSContext* cx, JS::HandleObject obj, const char* name, int64_t& out) {
  bool has = false;
  if (!JS_HasProperty(cx, obj, name, &has)) return false;
  if (!has) {
    out = -1;
    return true;
  }
  JS::RootedValue v(cx);
  double d = 0;
  if (!JS_GetProperty(cx, obj, name, &v) || !JS::ToNumber(cx, v, &d)) return false;
  out = PolynomialFromDouble(d);
  return true;
}

core::Result<std::span<uint8_t>> bufferToBytes(JSContext* cx, JS::HandleValue v) {
  if (!v.isObject()) return New400Response(CodeNotObject, "参数格式非Object");
  JS::RootedObject obj(cx, &v.toObject());
  bool has = false;
  if (!JS_HasProperty(cx, obj, "buffer", &has)) return core::Error::New(takeException(cx));
  if (!has) return New400Response(CodeNoBuffer, "未找到buffer");
  JS::RootedValue buf(cx);
  if (!JS_GetProperty(cx, obj, "buffer", &buf)) return core::Error::New(takeException(cx));
  if (!buf.isObject() || !JS::IsArrayBufferObject(&buf.toObject()))
    return New400Response(CodeNotArrayBuffer, "参数格式非arrayBuffer");
  JS::RootedObject ab(cx, &buf.toObject());
  int64_t offset = -1, length = -1;
  if (!readIntegerProperty(cx, obj, "offset", offset) || !readIntegerProperty(cx, obj, "length", length))
    return core::Error::New(takeException(cx));
  auto size = static_cast<int64_t>(JS::GetArrayBufferByteLength(ab));
  if (offset >= 0 && length >= 0 && offset < size && offset + length <= size) {
    JS::AutoCheckCannotGC nogc;
    bool shared = false;
    uint8_t* data = JS::GetArrayBufferData(ab, &shared, nogc);
    return std::span<uint8_t>(data + offset, static_cast<size_t>(length));
  }
  core::Any::Map data{{"offset", core::Any(offset)}, {"length", core::Any(length)}};
  return NewResponseWithField(400, "", CodeOutOfRange, core::Any(std::move(data)),
                              "offset %d 或 length %d 超出 buffer 大小", offset, length);
}

// ---- host functions ----

bool hostPrint(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::string line = logger::PlainTimestamp() + " " + valueToString(cx, args.get(0)) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  args.rval().setUndefined();
  return true;
}

bool hostPlain(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  logger::PlainPrint(valueToString(cx, args.get(0)));
  args.rval().setUndefined();
  return true;
}

bool hostReadFile(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::ifstream in(valueToString(cx, args.get(0)), std::ios::binary);
  if (!in) {
    args.rval().setNull();
    return true;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  JSString* s = newString(cx, text);
  if (!s) return false;
  args.rval().setString(s);
  return true;
}

bool hostStat(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::error_code ec;
  auto status = std::filesystem::status(valueToString(cx, args.get(0)), ec);
  int kind = ec ? 0 : std::filesystem::is_regular_file(status) ? 1 : std::filesystem::is_directory(status) ? 2 : 0;
  args.rval().setInt32(kind);
  return true;
}

bool hostCwd(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  JSString* s = newString(cx, ec ? "/" : cwd);
  if (!s) return false;
  args.rval().setString(s);
  return true;
}

// compile(source, filename): the CommonJS wrapper function of a module file.
bool hostCompile(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::string src =
      "(function (exports, require, module, __filename, __dirname) {" + valueToString(cx, args.get(0)) + "\n})";
  std::string name = valueToString(cx, args.get(1));
  JS::CompileOptions opts(cx);
  opts.setFileAndLine(name.c_str(), 1);
  JS::SourceText<mozilla::Utf8Unit> text;
  if (!text.init(cx, src.data(), src.size(), JS::SourceOwnership::Borrowed)) return false;
  return JS::Evaluate(cx, opts, text, args.rval());
}

// run(index): runs a preloaded library in the current global.
bool hostRun(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  int32_t index = 0;
  if (!JS::ToInt32(cx, args.get(0), &index)) return false;
  if (index < 0 || static_cast<size_t>(index) >= gEngine->stencils.size()) {
    JS_ReportErrorUTF8(cx, "unknown library %d", index);
    return false;
  }
  const auto& pkg = packages::All()[index];
  JS::CompileOptions opts(cx);
  opts.setFileAndLine(std::string(pkg.name).c_str(), 1);
  opts.setEagerDelazificationStrategy(JS::DelazificationOption::ParseEverythingEagerly);
  JS::InstantiateOptions inst(opts);
  JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, inst, gEngine->stencils[index]));
  if (!script) return false;
  JS::RootedValue ignored(cx);
  if (!JS_ExecuteScript(cx, script, &ignored)) return false;
  args.rval().setUndefined();
  return true;
}

// apilib.SleepMill(ms): blocks the script; the time limit still ends it.
bool sleepMill(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setUndefined();
  double ms = 0;
  if (!JS::ToNumber(cx, args.get(0), &ms)) return false;
  ms = std::isnan(ms) ? 0 : std::trunc(ms);
  if (ms <= 0) return true;
  Worker* ex = execOf(cx);
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double, std::milli>(std::min(ms, 1e12)));
  std::unique_lock lock(ex->callMu);
  ex->sleepCv.wait_until(lock, until, [&] { return ex->interrupt.load(std::memory_order_acquire); });
  // Interrupted: end the script now, without an exception it could catch.
  return !ex->interrupt.load(std::memory_order_acquire);
}

// logger.Debug/Info/Warn/Error: reserved slot 0 holds the LogOptions, slot 1 the severity.
bool scriptLog(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JSObject* callee = &args.callee();  // read before rval: they share a slot
  const auto* opts = static_cast<const LogOptions*>(js::GetFunctionNativeReserved(callee, 0).toPrivate());
  auto sev = static_cast<logger::Severity>(js::GetFunctionNativeReserved(callee, 1).toInt32());
  core::Context ctx;
  if (!opts->Key.empty()) ctx = logger::NewTableContext(ctx, opts->Key);
  if (!opts->Group.empty()) ctx = logger::NewGroupContext(ctx, opts->Group);
  if (!opts->Module.empty()) ctx = logger::NewModuleContext(ctx, opts->Module);
  if (!opts->Project.empty()) ctx = logger::NewProjectContext(ctx, opts->Project);
  logger::Logger log = logger::WithContext(ctx);
  if (!log.Enabled(sev)) {
    args.rval().setUndefined();
    return true;
  }
  std::string text;
  for (unsigned i = 0; i < args.length(); ++i) {
    core::Any a;
    if (auto err = toAny(cx, args[i], a, 0)) a = core::Any(err.Message());
    if (i > 0) text += ' ';
    core::FmtAny(text, a, core::FmtSpec{});
  }
  log.Write(sev, text);
  args.rval().setUndefined();
  return true;
}

// After an abort request the host function still completes, then ends the script: returning
// false without an exception is an uncatchable termination, so the script never sees the value.
bool aborting(JSContext* cx) { return static_cast<bool>(execOf(cx)->abortError); }

// crc.*: argument checks request an abort that takes effect when the script resumes.
bool crcArgs(JSContext* cx, const JS::CallArgs& args, bool withPoly, std::span<const uint8_t>& data, int64_t& poly) {
  JS::HandleValue dv = args.get(0);
  if (!isBuffer(cx, dv)) {
    core::Any a;
    if (toAny(cx, dv, a, 0)) a = core::Any();
    std::string shown;
    core::FmtAny(shown, a, core::FmtSpec{});
    requestAbort(cx, core::Error::New(core::Sprintf("data 参数不是有效的 Buffer 对象, %s", shown)));
  }
  poly = 0;
  if (withPoly) {
    JS::HandleValue pv = args.get(1);
    double d = 0;
    if (pv.isNullOrUndefined() || (pv.isNumber() && std::isnan(pv.toNumber()))) {
      requestAbort(cx, core::Error::New("无效的二项式"));
    } else if (!JS::ToNumber(cx, pv, &d)) {
      return false;
    } else if (std::isnan(d)) {
      requestAbort(cx, core::Error::New("无效的二项式"));
    } else {
      poly = PolynomialFromDouble(d);
    }
  }
  data = {};
  if (isBuffer(cx, dv)) {
    auto bytes = bufferToBytes(cx, dv);
    if (bytes.Ok()) data = *bytes;
    JS_ClearPendingException(cx);
  }
  return true;
}

bool crc16(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::span<const uint8_t> data;
  int64_t poly = 0;
  if (!crcArgs(cx, args, true, data, poly)) return false;
  args.rval().setInt32(stateOf(cx)->crc16.Checksum(data, static_cast<uint16_t>(poly)));
  return !aborting(cx);
}

bool crc32(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::span<const uint8_t> data;
  int64_t poly = 0;
  if (!crcArgs(cx, args, true, data, poly)) return false;
  args.rval().setNumber(static_cast<double>(stateOf(cx)->crc32.Checksum(data, static_cast<uint32_t>(poly))));
  return !aborting(cx);
}

bool crc64(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::span<const uint8_t> data;
  int64_t poly = 0;
  if (!crcArgs(cx, args, true, data, poly)) return false;
  args.rval().setNumber(static_cast<double>(stateOf(cx)->crc64.Checksum(data, static_cast<uint64_t>(poly))));
  return !aborting(cx);
}

bool crcModbus(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::span<const uint8_t> data;
  int64_t poly = 0;
  if (!crcArgs(cx, args, false, data, poly)) return false;
  args.rval().setInt32(CrcModbus::Checksum(data));
  return !aborting(cx);
}

// A NativeFunction behind a script function (reserved slot 0).
bool nativeTrampoline(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* fn = static_cast<NativeFunction*>(js::GetFunctionNativeReserved(&args.callee(), 0).toPrivate());
  Scope::Impl impl(cx, stateOf(cx));
  std::vector<Value> vals;
  vals.reserve(args.length());
  for (unsigned i = 0; i < args.length(); ++i) vals.push_back(impl.add(args[i]));
  Scope scope(&impl);
  core::Result<Value> r = (*fn)(scope, vals);
  if (JS_IsExceptionPending(cx)) return false;
  if (!r.Ok()) {
    JS_ReportErrorUTF8(cx, "%s", r.Err().Message().c_str());
    return false;
  }
  args.rval().set(impl.vals[ValueAccess::slot(*r)]);
  return true;
}

// ---- runtime creation ----

bool defineValue(JSContext* cx, JS::HandleObject obj, const char* name, JS::HandleValue v) {
  return JS_DefineProperty(cx, obj, name, v, JSPROP_ENUMERATE);
}

JSObject* newLogger(JSContext* cx, const LogOptions* opts) {
  JS::RootedObject obj(cx, JS_NewPlainObject(cx));
  if (!obj) return nullptr;
  static const std::pair<const char*, logger::Severity> methods[] = {{"Debug", logger::Severity::Debug},
                                                                     {"Info", logger::Severity::Info},
                                                                     {"Warn", logger::Severity::Warn},
                                                                     {"Error", logger::Severity::Error}};
  for (const auto& [name, sev] : methods) {
    JSFunction* fn = js::NewFunctionWithReserved(cx, scriptLog, 0, 0, name);
    if (!fn) return nullptr;
    JS::RootedObject fobj(cx, JS_GetFunctionObject(fn));
    js::SetFunctionNativeReserved(fobj, 0, JS::PrivateValue(const_cast<LogOptions*>(opts)));
    js::SetFunctionNativeReserved(fobj, 1, JS::Int32Value(static_cast<int32_t>(sev)));
    JS::RootedValue fv(cx, JS::ObjectValue(*fobj));
    if (!defineValue(cx, obj, name, fv)) return nullptr;
  }
  return obj;
}

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

const JSFunctionSpec kHostFunctions[] = {JS_FN("print", hostPrint, 1, 0),       JS_FN("plain", hostPlain, 1, 0),
                                         JS_FN("readFile", hostReadFile, 1, 0), JS_FN("stat", hostStat, 1, 0),
                                         JS_FN("cwd", hostCwd, 0, 0),           JS_FN("compile", hostCompile, 2, 0),
                                         JS_FN("run", hostRun, 1, 0),           JS_FS_END};

const JSFunctionSpec kApiLib[] = {JS_FN("SleepMill", sleepMill, 1, 0), JS_FS_END};

const JSFunctionSpec kCrcFunctions[] = {JS_FN("checksum16", crc16, 2, 0), JS_FN("checksum32", crc32, 2, 0),
                                        JS_FN("checksum64", crc64, 2, 0), JS_FN("checksumModbus", crcModbus, 1, 0),
                                        JS_FS_END};

// AttachCrc: the global `crc` with its four functions.
core::Error attachCrc(JSContext* cx, JS::HandleObject global) {
  JS::RootedObject crc(cx, JS_NewPlainObject(cx));
  if (!crc) return core::Error::New(takeException(cx));
  for (const JSFunctionSpec* f = kCrcFunctions; f->name.string(); ++f) {
    if (!JS_DefineFunction(cx, crc, f->name.string(), f->call.op, f->nargs, JSPROP_ENUMERATE))
      return core::Error::New(
          core::Sprintf("添加脚本执行器内置函数 crc.%s 失败, %+v", f->name.string(), takeException(cx)));
  }
  JS::RootedValue v(cx, JS::ObjectValue(*crc));
  if (!JS_DefineProperty(cx, global, "crc", v, JSPROP_ENUMERATE)) return core::Error::New(takeException(cx));
  return {};
}

// Builds one runtime's global on the current executor.
core::Error buildGlobal(JSContext* cx, Worker* ex, Runtime::State* st) {
  JS::RealmOptions options;
  options.creationOptions().setNewCompartmentInExistingZone(ex->anchor->get());
  JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
  if (!global) return core::Error::New("创建脚本运行时失败: " + takeException(cx));
  JS::SetReservedSlot(global, 0, JS::PrivateValue(st));
  st->global.init(cx, global);
  JSAutoRealm realm(cx, global);

  // require, console and the lazy library globals (the prelude's job).
  const size_t preludeIndex = packages::All().size() - 1;
  {
    JS::CompileOptions opts(cx);
    opts.setFileAndLine("packages/prelude.js", 1);
    opts.setEagerDelazificationStrategy(JS::DelazificationOption::ParseEverythingEagerly);
    JS::InstantiateOptions inst(opts);
    JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, inst, gEngine->stencils[preludeIndex]));
    JS::RootedValue fn(cx);
    if (!script || !JS_ExecuteScript(cx, script, &fn)) return core::Error::New(takeException(cx));
    JS::RootedObject host(cx, JS_NewPlainObject(cx));
    if (!host || !JS_DefineFunctions(cx, host, kHostFunctions)) return core::Error::New(takeException(cx));
    JS::RootedValue thisv(cx, JS::ObjectValue(*global));
    JS::RootedValueArray<1> args(cx);
    args[0].setObject(*host);
    JS::RootedValue ignored(cx);
    if (!JS::Call(cx, thisv, fn, args, &ignored)) return core::Error::New(takeException(cx));
  }

  // _state
  {
    JS::RootedObject state(cx, JS_NewPlainObject(cx));
    JS::RootedValue v(cx);
    if (state) v.setObject(*state);
    if (!state || !defineValue(cx, global, "_state", v)) {
      auto err = core::Error::New(takeException(cx));
      return WrapResponseWithField(err, 400, "", CodeStateInit, core::Any(), "");
    }
  }

  // apilib and the default logger.
  {
    JS::RootedObject api(cx, JS_NewPlainObject(cx));
    if (!api || !JS_DefineFunctions(cx, api, kApiLib)) return core::Error::New(takeException(cx));
    JS::RootedValue v(cx, JS::ObjectValue(*api));
    if (!defineValue(cx, global, "apilib", v)) return core::Error::New(takeException(cx));
    JS::RootedObject log(cx, newLogger(cx, &defaultLog()));
    if (!log) return core::Error::New(takeException(cx));
    v.setObject(*log);
    if (!defineValue(cx, global, "logger", v)) return core::Error::New(takeException(cx));
  }

  // The crc helpers; a failure here leaves the runtime usable.
  if (attachCrc(cx, global)) JS_ClearPendingException(cx);
  return {};
}

// ---- executor threads ----

void executorMain(Worker* ex, std::promise<core::Error>* ready) {
  tlsExecutor = ex;
  JSContext* cx = JS_NewContext(0xffffffff, JS_GetRuntime(gEngine->parent));
  if (!cx) {
    ready->set_value(core::Error::New("创建脚本执行器失败"));
    return;
  }
  ex->cx = cx;
  JS_SetContextPrivate(cx, ex);
  JS_SetNativeStackQuota(cx, kStackQuota);
  if (!JS::InitSelfHostedCode(cx)) {
    JS_DestroyContext(cx);
    ready->set_value(core::Error::New("初始化脚本执行器失败"));
    return;
  }
  JS_SetGCParameter(cx, JSGC_INCREMENTAL_GC_ENABLED, 1);
  JS_SetGCParameter(cx, JSGC_PER_ZONE_GC_ENABLED, 1);
  JS_SetGCParameter(cx, JSGC_SLICE_TIME_BUDGET_MS, 10);
  JS_AddInterruptCallback(cx, interruptCallback);
  {
    JS::RealmOptions options;
    JS::RootedObject anchor(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
    ex->anchor = new JS::PersistentRootedObject(cx, anchor);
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
        JS_MaybeGC(cx);
      }
    }
  }
  delete ex->anchor;
  ex->anchor = nullptr;
  JS_DestroyContext(cx);
  ex->cx = nullptr;
}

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

core::Error checkCaller(Worker* ex) {
  if (tlsExecutor && tlsExecutor != ex) return core::Error::New("脚本执行器之间不能相互等待");
  return {};
}

void watchdogMain() {
  Engine* e = gEngine;
  auto timeout = e->options.timeout;
  auto period = std::clamp<Clock::duration>(timeout / 20, std::chrono::milliseconds(1), std::chrono::milliseconds(50));
  std::unique_lock lock(e->watchMu);
  while (!e->watchStop) {
    e->watchCv.wait_for(lock, period);
    auto now = Clock::now();
    std::lock_guard live(e->liveMu);
    for (Worker* ex : e->live) {
      std::lock_guard call(ex->callMu);
      if (ex->active && !ex->timedOut && now >= ex->deadline) {
        ex->timedOut = true;
        ex->interrupt.store(true, std::memory_order_release);
        JS_RequestInterruptCallback(ex->cx);
        ex->sleepCv.notify_all();
      }
    }
  }
}

Worker* pickExecutor(int index) {
  auto& execs = gEngine->executors;
  if (index >= 0) return execs[static_cast<size_t>(index) % execs.size()].get();
  return execs[gEngine->next.fetch_add(1, std::memory_order_relaxed) % execs.size()].get();
}

}  // namespace

// ---- engine lifecycle ----

core::Error Start(const Options& options) {
  if (gStarted.exchange(true)) return core::Error::New("脚本引擎已启动");
  if (!JS_Init()) return core::Error::New("初始化脚本引擎失败");
  auto* e = new Engine();
  e->options = options;
  gEngine = e;
  e->parent = JS_NewContext(0xffffffff);
  if (!e->parent) return core::Error::New("创建脚本引擎失败");
  JS_SetNativeStackQuota(e->parent, 1024 * 1024);
  if (!JS::InitSelfHostedCode(e->parent)) return core::Error::New("初始化脚本引擎失败");

  for (const auto& pkg : packages::All()) {
    std::string name(pkg.name);
    JS::CompileOptions opts(e->parent);
    opts.setFileAndLine(name.c_str(), 1);
    opts.setEagerDelazificationStrategy(JS::DelazificationOption::ParseEverythingEagerly);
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

  int n = options.executors > 0 ? options.executors : std::max(2u, std::thread::hardware_concurrency());
  for (int i = 0; i < n; ++i) {
    auto ex = std::make_unique<Worker>();
    ex->index = i;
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
  malloc_trim(0);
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

// ---- logger options ----

Option SetKey(std::string key) {
  return [key = std::move(key)](LogOptions& o) { o.Key = key; };
}
Option SetModule(std::string module) {
  return [module = std::move(module)](LogOptions& o) { o.Module = module; };
}
Option SetGroup(std::string group) {
  return [group = std::move(group)](LogOptions& o) { o.Group = group; };
}

bool IsTimeout(const core::Error& err) { return err.Is(errTimeout()); }

// ---- Scope ----

Value Scope::Null() { return impl_->add(JS::NullValue()); }

uint32_t Scope::Pin(Value v) {
  auto& pinned = impl_->state->pinned;
  pinned.push_back(std::make_unique<JS::PersistentRootedValue>(impl_->cx, impl_->vals[v.slot_]));
  return static_cast<uint32_t>(pinned.size() - 1);
}

Value Scope::Pinned(uint32_t handle) {
  auto& pinned = impl_->state->pinned;
  if (handle >= pinned.size()) return Value();
  return impl_->add(pinned[handle]->get());
}

Value Scope::Global(std::string_view name) {
  JSContext* cx = impl_->cx;
  JS::RootedValue v(cx);
  std::string n(name);
  if (!JS_GetProperty(cx, impl_->state->global, n.c_str(), &v)) {
    JS_ClearPendingException(cx);
    return Value();
  }
  return impl_->add(v);
}

core::Error Scope::SetGlobal(std::string_view name, Value v) {
  JSContext* cx = impl_->cx;
  std::string n(name);
  if (!JS_SetProperty(cx, impl_->state->global, n.c_str(), impl_->vals[v.slot_]))
    return core::Error::New(takeException(cx));
  return {};
}

Value Scope::Get(Value object, std::string_view name) {
  JSContext* cx = impl_->cx;
  if (!impl_->vals[object.slot_].isObject()) return Value();
  JS::RootedObject obj(cx, &impl_->vals[object.slot_].toObject());
  JS::RootedValue v(cx);
  std::string n(name);
  if (!JS_GetProperty(cx, obj, n.c_str(), &v)) {
    JS_ClearPendingException(cx);
    return Value();
  }
  return impl_->add(v);
}

core::Error Scope::Set(Value object, std::string_view name, Value v) {
  JSContext* cx = impl_->cx;
  if (!impl_->vals[object.slot_].isObject()) return core::Error::New("not an object");
  JS::RootedObject obj(cx, &impl_->vals[object.slot_].toObject());
  std::string n(name);
  if (!JS_SetProperty(cx, obj, n.c_str(), impl_->vals[v.slot_])) return core::Error::New(takeException(cx));
  return {};
}

Value Scope::NewObject() {
  JSObject* obj = JS_NewPlainObject(impl_->cx);
  return obj ? impl_->add(JS::ObjectValue(*obj)) : Value();
}

Value Scope::NewFunction(std::string_view name, unsigned nargs, NativeFunction fn) {
  JSContext* cx = impl_->cx;
  auto holder = std::make_unique<NativeFunction>(std::move(fn));
  std::string n(name);
  JSFunction* f = js::NewFunctionWithReserved(cx, nativeTrampoline, nargs, 0, n.c_str());
  if (!f) return Value();
  JS::RootedObject fobj(cx, JS_GetFunctionObject(f));
  js::SetFunctionNativeReserved(fobj, 0, JS::PrivateValue(holder.get()));
  impl_->state->natives.push_back(std::move(holder));
  return impl_->add(JS::ObjectValue(*fobj));
}

Value Scope::FromAny(const core::Any& v) {
  JSContext* cx = impl_->cx;
  JS::RootedValue out(cx);
  if (!fromAny(cx, impl_->state, v, &out)) {
    JS_ClearPendingException(cx);
    return Value();
  }
  return impl_->add(out);
}

core::Result<core::Any> Scope::ToAny(Value v) {
  core::Any out;
  if (auto err = toAny(impl_->cx, impl_->vals[v.slot_], out, 0)) return err;
  return out;
}

core::Result<Value> Scope::Call(Value fn, std::span<const Value> args) {
  JSContext* cx = impl_->cx;
  Worker* ex = impl_->state->exec;
  JS::RootedValueVector argv(cx);
  for (Value a : args)
    if (!argv.append(impl_->vals[a.slot_])) return core::Error::New("out of memory");
  JS::RootedValue f(cx, impl_->vals[fn.slot_]);
  JS::RootedValue rval(cx);
  CallGuard guard(ex);
  bool ok = JS::Call(cx, JS::UndefinedHandleValue, f, argv, &rval);
  if (!ok) return callError(cx, ex);
  if (ex->abortError) return ex->abortError;
  return impl_->add(rval);
}

bool Scope::IsUndefined(Value v) { return impl_->vals[v.slot_].isUndefined(); }
bool Scope::IsObject(Value v) { return impl_->vals[v.slot_].isObject(); }
bool Scope::IsFunction(Value v) {
  const JS::Value& x = impl_->vals[v.slot_];
  return x.isObject() && JS::IsCallable(&x.toObject());
}
bool Scope::IsString(Value v) { return impl_->vals[v.slot_].isString(); }
bool Scope::IsValid(Value v) {
  const JS::Value& x = impl_->vals[v.slot_];
  return !(x.isNullOrUndefined() || (x.isNumber() && std::isnan(x.toNumber())));
}
bool Scope::IsBuffer(Value v) {
  JS::RootedValue x(impl_->cx, impl_->vals[v.slot_]);
  return isBuffer(impl_->cx, x);
}
core::Result<std::span<uint8_t>> Scope::BufferToBytes(Value v) {
  JS::RootedValue x(impl_->cx, impl_->vals[v.slot_]);
  return bufferToBytes(impl_->cx, x);
}
int64_t Scope::ToInteger(Value v) {
  double d = 0;
  JS::RootedValue x(impl_->cx, impl_->vals[v.slot_]);
  if (!JS::ToNumber(impl_->cx, x, &d)) {
    JS_ClearPendingException(impl_->cx);
    return 0;
  }
  return PolynomialFromDouble(d);
}
std::string Scope::ToString(Value v) {
  JS::RootedValue x(impl_->cx, impl_->vals[v.slot_]);
  return valueToString(impl_->cx, x);
}

// ---- Runtime ----

core::Result<std::unique_ptr<Runtime>> newRuntimeOn(Worker* ex) {
  if (auto err = checkCaller(ex)) return err;
  auto* st = new Runtime::State();
  st->exec = ex;
  core::Error err = runOn(ex, [&] {
    CallGuard guard(ex);
    core::Error e = buildGlobal(ex->cx, ex, st);
    if (e) {
      delete st;
      ++ex->dropped;
    }
    return e;
  });
  if (err) return err;
  return std::unique_ptr<Runtime>(new Runtime(ex->index, st));
}

core::Result<std::unique_ptr<Runtime>> newRuntime(int executor) {
  if (!gEngine) return core::Error::New("脚本引擎未启动");
  return newRuntimeOn(pickExecutor(executor));
}

Runtime::~Runtime() {
  State* st = state_;
  Worker* ex = st->exec;
  auto drop = [st, ex] {
    delete st;
    ++ex->dropped;
  };
  if (tlsExecutor == ex) {
    drop();
  } else {
    ex->post(drop);  // nothing to wait for: the state is only touched on the executor
  }
}

core::Error Runtime::RunScript(std::string_view source, std::string_view filename) {
  Worker* ex = state_->exec;
  if (auto err = checkCaller(ex)) return err;
  return runOn(ex, [&]() -> core::Error {
    JSContext* cx = ex->cx;
    JSAutoRealm realm(cx, state_->global);
    std::string name(filename);
    JS::CompileOptions opts(cx);
    opts.setFileAndLine(name.c_str(), 1);
    JS::SourceText<mozilla::Utf8Unit> text;
    if (!text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed))
      return core::Error::New(takeException(cx));
    JS::RootedValue rval(cx);
    CallGuard guard(ex);
    if (!JS::Evaluate(cx, opts, text, &rval)) return callError(cx, ex);
    if (ex->abortError) return ex->abortError;
    return {};
  });
}

bool Runtime::HasFunction(std::string_view name) {
  bool has = false;
  Do([&](Scope& s) {
    has = s.IsFunction(s.Global(name));
    return core::Error();
  });
  return has;
}

core::Result<core::Any> Runtime::Call(std::string_view name, const std::vector<core::Any>& args) {
  core::Any out;
  core::Error err = Do([&](Scope& s) -> core::Error {
    Value fn = s.Global(name);
    if (!s.IsFunction(fn)) return core::Error::New(core::Sprintf("未找到 %s 函数", std::string(name)));
    std::vector<Value> argv;
    argv.reserve(args.size());
    for (const auto& a : args) argv.push_back(s.FromAny(a));
    auto r = s.Call(fn, argv);
    if (!r.Ok()) return r.Err();
    auto a = s.ToAny(*r);
    if (!a.Ok()) return a.Err();
    out = std::move(*a);
    return {};
  });
  if (err) return err;
  return out;
}

core::Error Runtime::Do(const std::function<core::Error(Scope&)>& job) {
  Worker* ex = state_->exec;
  if (auto err = checkCaller(ex)) return err;
  return runOn(ex, [&]() -> core::Error {
    JSContext* cx = ex->cx;
    JSAutoRealm realm(cx, state_->global);
    CallGuard guard(ex);
    Scope::Impl impl(cx, state_);
    Scope scope(&impl);
    core::Error err = job(scope);
    if (!err && ex->abortError) err = ex->abortError;
    return err;
  });
}

core::Result<std::unique_ptr<Runtime>> GetVm(int executor) { return newRuntime(executor); }

core::Result<std::unique_ptr<Runtime>> GetVmCallback(const Callback& cb, int executor) {
  auto rt = newRuntime(executor);
  if (!rt.Ok() || !cb) return rt;
  if (auto err = cb(**rt)) return err;
  return rt;
}

core::Result<std::unique_ptr<Runtime>> GetVmCallback(const Callback& cb, Executor& executor) {
  if (!gEngine) return core::Error::New("脚本引擎未启动");
  auto rt = newRuntimeOn(executor.worker_);
  if (!rt.Ok() || !cb) return rt;
  if (auto err = cb(**rt)) return err;
  return rt;
}

// ---- attached executors ----

core::Result<std::unique_ptr<Executor>> Executor::Attach(Poster post) {
  Engine* e = gEngine;
  if (!e) return core::Error::New("脚本引擎未启动");
  if (tlsExecutor) return core::Error::New("当前线程已是脚本执行器");
  JSContext* cx = JS_NewContext(0xffffffff, JS_GetRuntime(e->parent));
  if (!cx) return core::Error::New("创建脚本执行器失败");
  auto w = std::make_unique<Worker>();
  w->index = -1;
  w->cx = cx;
  JS_SetContextPrivate(cx, w.get());
  JS_SetNativeStackQuota(cx, kStackQuota);
  if (!JS::InitSelfHostedCode(cx)) {
    JS_DestroyContext(cx);
    return core::Error::New("初始化脚本执行器失败");
  }
  JS_SetGCParameter(cx, JSGC_INCREMENTAL_GC_ENABLED, 1);
  JS_SetGCParameter(cx, JSGC_PER_ZONE_GC_ENABLED, 1);
  JS_SetGCParameter(cx, JSGC_SLICE_TIME_BUDGET_MS, 10);
  JS_AddInterruptCallback(cx, interruptCallback);
  {
    JS::RealmOptions options;
    JS::RootedObject anchor(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
    w->anchor = new JS::PersistentRootedObject(cx, anchor);
  }
  w->poster = std::move(post);
  tlsExecutor = w.get();
  {
    std::lock_guard live(e->liveMu);
    e->live.push_back(w.get());
  }
  return std::unique_ptr<Executor>(new Executor(w.release()));
}

Executor::~Executor() {
  Worker* w = worker_;
  {
    std::lock_guard live(gEngine->liveMu);
    std::erase(gEngine->live, w);
  }
  delete w->anchor;
  w->anchor = nullptr;
  JS_DestroyContext(w->cx);
  w->cx = nullptr;
  if (tlsExecutor == w) tlsExecutor = nullptr;
  delete w;
}

core::Error SetVM(Runtime& rt, const std::vector<Option>& options) {
  auto opts = std::make_unique<LogOptions>();
  for (const auto& o : options)
    if (o) o(*opts);
  return rt.Do([&](Scope& s) -> core::Error {
    (void)s;
    JSContext* cx = rt.state_->exec->cx;
    JS::RootedObject log(cx, newLogger(cx, opts.get()));
    if (!log) return core::Error::New(takeException(cx));
    JS::RootedValue v(cx, JS::ObjectValue(*log));
    if (!JS_SetProperty(cx, rt.state_->global, "logger", v)) return core::Error::New(takeException(cx));
    rt.state_->logs.push_back(std::move(opts));
    return {};
  });
}

}  // namespace script
