// The globals every runtime gets: the prelude's host helpers, apilib, logger, crc and
// _state, and the natives behind them.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/clip.h"
#include "core/format.h"
#include "core/utf8.h"
#include "logger/logger.h"
#include "script/detail/engine.h"
#include "script/errors.h"
#include "script/packages.h"

namespace script::detail {

namespace {

// Loggers keep a raw pointer to these options in a function slot, so the object is static: its
// address stays valid for every runtime built with the default logger.
const LogOptions& defaultLog() {
  static const LogOptions log;
  return log;
}

// ---- host functions ----

// console's lines, on standard output (log, info, debug) or as a log record (warn, error),
// are cut as every log line built from a script's data is.
bool hostPrint(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::string line = logger::PlainTimestamp() + " " + core::ClipText(valueToString(cx, args.get(0))) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  args.rval().setUndefined();
  return true;
}

bool hostPlain(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  logger::PlainPrint(core::ClipText(valueToString(cx, args.get(0))));
  args.rval().setUndefined();
  return true;
}

// ---- modules: files of the script directory only ----

// -1: the path leads out of the script directory (after its links), or is no absolute
// path; 0: nothing there, or neither a file nor a directory; 1: a file; 2: a directory.
int moduleKind(const std::string& path) {
  namespace fs = std::filesystem;
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return -1;
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return 0;
  const std::string& root = gEngine->moduleRoot;
  const std::string& s = real.native();
  bool inside = root == "/" || s == root || (s.size() > root.size() && s.starts_with(root) && s[root.size()] == '/');
  if (!inside) return -1;
  auto status = fs::status(real, ec);
  return ec ? 0 : fs::is_regular_file(status) ? 1 : fs::is_directory(status) ? 2 : 0;
}

bool loadable(std::string_view path) { return path.ends_with(".js") || path.ends_with(".json"); }

// readFile(path): the text of a .js or .json file of the script directory, else null.
bool hostReadFile(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::string path = valueToString(cx, args.get(0));
  std::ifstream in;
  if (loadable(path) && moduleKind(path) == 1) in.open(path, std::ios::binary);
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

// stat(path): moduleKind.
bool hostStat(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setInt32(moduleKind(valueToString(cx, args.get(0))));
  return true;
}

// root(): the script directory.
bool hostRoot(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JSString* s = newString(cx, gEngine->moduleRoot);
  if (!s) return false;
  args.rval().setString(s);
  return true;
}

// compile(source, filename): the CommonJS wrapper function of a module file.
bool hostCompile(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  // The wrapper's opening stays on the module's first line, so line numbers in errors match the
  // file. The line break before the closing brace ends a trailing // comment, which would
  // otherwise swallow the brace.
  std::string src =
      "(function (exports, require, module, __filename, __dirname) {" + valueToString(cx, args.get(0)) + "\n})";
  std::string name = valueToString(cx, args.get(1));
  JS::CompileOptions opts(cx);
  opts.setFileAndLine(name.c_str(), 1);
  JS::SourceText<mozilla::Utf8Unit> text;
  // Borrowed means the engine reads src in place without taking ownership, so src has to live
  // until Evaluate has returned.
  if (!text.init(cx, src.data(), src.size(), JS::SourceOwnership::Borrowed)) return false;
  // The parentheses make the source an expression whose value is the wrapper function. Evaluating
  // it returns that function; the module body runs when the function is called.
  return JS::Evaluate(cx, opts, text, args.rval());
}

// utf8Slice(bytes, start, end): the text of bytes [start, end) of a Uint8Array when they
// are well-formed UTF-8; otherwise undefined, and Buffer decodes them with its replacement
// characters.
bool hostUtf8Slice(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  // Set first, so that each later return of true without a string tells the caller to decode the
  // bytes itself.
  args.rval().setUndefined();
  double start = 0, end = 0;
  // A first argument that is no object leaves the result undefined, while a conversion that
  // throws, as for a symbol, has its exception passed on to the script.
  if (!args.get(0).isObject() || !JS::ToNumber(cx, args.get(1), &start) || !JS::ToNumber(cx, args.get(2), &end))
    return !JS_IsExceptionPending(cx);
  // The conversions above can run script code through valueOf, so the array's length and data are
  // read only after both are done.
  JS::RootedObject obj(cx, &args[0].toObject());
  std::string bytes;
  {
    size_t len = 0;
    bool shared = false;
    uint8_t* data = nullptr;
    JS::AutoCheckCannotGC noGC;  // data may live inside the object, which a collection moves
    // Written so that NaN fails too, since its comparisons are false. Fractions are refused rather
    // than rounded. With 10 bytes, start 2 and end 5 pass and copy 3 bytes from offset 2; end 11
    // gives undefined, and 5 to 5 is a valid empty slice.
    if (!JS_GetObjectAsUint8Array(obj, &len, &shared, &data) || !(start >= 0 && start <= end) ||
        end > static_cast<double>(len) || start != std::trunc(start) || end != std::trunc(end))
      return true;
    // Copied out because creating the string below may collect garbage, which is forbidden while
    // the raw pointer is in use.
    bytes.assign(reinterpret_cast<const char*>(data) + static_cast<size_t>(start), static_cast<size_t>(end - start));
  }
  if (!core::ValidUtf8(bytes)) return true;
  JSString* text = newString(cx, bytes);
  if (!text) return false;
  args.rval().setString(text);
  return true;
}

// Runs a preloaded library (or the prelude) in the current global; rval: its completion value.
bool runPackage(JSContext* cx, size_t index, JS::MutableHandleValue rval) {
  const auto& pkg = packages::All()[index];
  JS::CompileOptions opts(cx);
  opts.setFileAndLine(std::string(pkg.name).c_str(), 1);
  JS::InstantiateOptions inst(opts);
  JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, inst, gEngine->stencils[index]));
  return script && JS_ExecuteScript(cx, script, rval);
}

// apilib.SleepMill(ms): blocks the script; the time limit still ends it.
bool sleepMill(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setUndefined();
  double ms = 0;
  if (!JS::ToNumber(cx, args.get(0), &ms)) return false;
  // Whole milliseconds count: 2.7 waits 2 ms, while 0.9, negative numbers and NaN return at once.
  ms = std::isnan(ms) ? 0 : std::trunc(ms);
  if (ms <= 0) return true;
  Worker* ex = execOf(cx);
  // The cap keeps the conversion in range, also for Infinity: 1e12 ms is 1e18 ns, which a signed
  // 64-bit count still holds.
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double, std::milli>(std::min(ms, 1e12)));
  // The watchdog sets interrupt and notifies sleepCv while holding callMu. Taking the same lock
  // here means its wake-up cannot fall between the test of the flag and the start of the wait. The
  // wait releases the lock, so the watchdog can still examine this call.
  std::unique_lock lock(ex->callMu);
  ex->sleepCv.wait_until(lock, until, [&] { return ex->interrupt.load(std::memory_order_acquire); });
  // Interrupted: end the script now, without an exception it could catch.
  return !ex->interrupt.load(std::memory_order_acquire);
}

// A log record's arguments, joined by blanks.
struct Joined {
  const std::vector<core::Any>& parts;
  void Format(std::string& out, const core::FmtSpec& spec) const {
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out += ' ';
      core::FmtAny(out, parts[i], spec);
      core::Spill(out, spec);
    }
  }
};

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
  std::vector<core::Any> parts(args.length());
  for (unsigned i = 0; i < args.length(); ++i)
    if (auto err = toAny(cx, args[i], parts[i], 0)) parts[i] = core::Any(err.Message());
  log.Write(sev, core::Sprintf("%v", core::Clip(Joined{parts})));
  args.rval().setUndefined();
  return true;
}

// After an abort request the host function still completes, then ends the script: returning
// false without an exception is an uncatchable termination, so the script never sees the value.
bool aborting(JSContext* cx) { return static_cast<bool>(execOf(cx)->abortError); }

// crc.*: argument checks request an abort that takes effect when the script resumes. The
// data argument's bytes are buffer's range; buffer stays null when it is no valid Buffer
// (the checksum of no bytes).
bool crcArgs(JSContext* cx, const JS::CallArgs& args, bool withPoly, JS::MutableHandleObject buffer, BufferRange& range,
             int64_t& poly) {
  JS::HandleValue dv = args.get(0);
  if (!isBuffer(cx, dv)) {
    core::Any a;
    // This value is only shown in the error message, so a failed conversion falls back to an empty
    // one instead of hiding the real complaint.
    if (toAny(cx, dv, a, 0)) a = core::Any();
    std::string shown;
    core::FmtAny(shown, a, core::FmtSpec{});
    // requestAbort only records the error and raises the interrupt flag; execution goes on below.
    // If the polynomial is invalid as well, its later request replaces this error.
    requestAbort(cx, core::Error::New(core::Sprintf("data 参数不是有效的 Buffer 对象, %s", shown)));
  }
  poly = 0;
  if (withPoly) {
    JS::HandleValue pv = args.get(1);
    double d = 0;
    // Checked before the conversion because ToNumber turns null into 0, which would then pass as a
    // polynomial.
    if (pv.isNullOrUndefined() || (pv.isNumber() && std::isnan(pv.toNumber()))) {
      requestAbort(cx, core::Error::New("无效的二项式"));
    } else if (!JS::ToNumber(cx, pv, &d)) {
      // The conversion itself failed, for example in a throwing valueOf, so the call ends here
      // without computing a checksum.
      return false;
    } else if (std::isnan(d)) {
      // Reached by values that are not numbers but convert to NaN, such as the string "abc" or a
      // missing valueOf result.
      requestAbort(cx, core::Error::New("无效的二项式"));
    } else {
      poly = PolynomialFromDouble(d);
    }
  }
  buffer.set(nullptr);
  // The range is taken after the polynomial's conversion, which may have run script code that
  // changed the buffer.
  if (isBuffer(cx, dv)) {
    auto r = bufferRange(cx, dv, buffer);
    if (r.Ok())
      range = *r;
    else
      buffer.set(nullptr);
    // A failed range lookup counts as no bytes, so its exception must not stay pending while the
    // native goes on to report success.
    JS_ClearPendingException(cx);
  }
  return true;
}

// One crc.* function: sum(state, bytes, polynomial) over the data argument's bytes, read
// where the collector cannot move them.
template <class Sum>
bool crcCall(JSContext* cx, unsigned argc, JS::Value* vp, bool withPoly, Sum sum) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedObject buffer(cx);
  BufferRange range;
  int64_t poly = 0;
  if (!crcArgs(cx, args, withPoly, &buffer, range, poly)) return false;
  {
    JS::AutoCheckCannotGC nogc;
    std::span<const uint8_t> data;
    if (buffer) data = bufferBytes(buffer, range, nogc);
    // Storing a double allocates nothing on the script heap, so it is allowed while nogc is in
    // force.
    args.rval().setNumber(static_cast<double>(sum(*stateOf(cx), data, poly)));
  }
  // False with no exception pending ends the script when crcArgs asked for an abort, so the
  // checksum just stored goes unseen.
  return !aborting(cx);
}

// The cast keeps the polynomial's low 16 bits: 0x12345 is used as 0x2345. The checksum object is
// part of the runtime's state and is shared by all calls in that runtime.
bool crc16(JSContext* cx, unsigned argc, JS::Value* vp) {
  return crcCall(cx, argc, vp, true, [](RuntimeState& st, std::span<const uint8_t> data, int64_t poly) {
    return st.crc16.Checksum(data, static_cast<uint16_t>(poly));
  });
}

bool crc32(JSContext* cx, unsigned argc, JS::Value* vp) {
  return crcCall(cx, argc, vp, true, [](RuntimeState& st, std::span<const uint8_t> data, int64_t poly) {
    return st.crc32.Checksum(data, static_cast<uint32_t>(poly));
  });
}

bool crc64(JSContext* cx, unsigned argc, JS::Value* vp) {
  return crcCall(cx, argc, vp, true, [](RuntimeState& st, std::span<const uint8_t> data, int64_t poly) {
    return st.crc64.Checksum(data, static_cast<uint64_t>(poly));
  });
}

// Passes withPoly as false, so a second argument is neither checked nor converted and cannot cause
// an abort.
bool crcModbus(JSContext* cx, unsigned argc, JS::Value* vp) {
  return crcCall(cx, argc, vp, false,
                 [](RuntimeState&, std::span<const uint8_t> data, int64_t) { return CrcModbus::Checksum(data); });
}

}  // namespace

// A NativeFunction behind a script function (reserved slot 0).
bool nativeTrampoline(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* fn = static_cast<NativeFunction*>(js::GetFunctionNativeReserved(&args.callee(), 0).toPrivate());
  // Holds the call's values. It must outlive both the native function and the reading of its
  // result at the end.
  ScopeImpl impl(cx, stateOf(cx));
  std::vector<Value> vals;
  vals.reserve(args.length());
  for (unsigned i = 0; i < args.length(); ++i) vals.push_back(impl.add(args[i]));
  Scope scope = Access::scope(&impl);
  core::Result<Value> r = (*fn)(scope, vals);
  // An exception already pending wins over r, so the script catches the original exception object
  // instead of a new error made from text.
  if (JS_IsExceptionPending(cx)) return false;
  if (!r.Ok()) {
    // The message goes through "%s" because it may itself contain percent signs, which would be
    // read as format directives.
    JS_ReportErrorUTF8(cx, "%s", r.Err().Message().c_str());
    return false;
  }
  args.rval().set(impl.get(*r));
  return true;
}

// ---- runtime creation ----

namespace {

// With only the enumerate flag the property stays writable and configurable, so SetVM can later
// assign a new logger over the default one.
bool defineValue(JSContext* cx, JS::HandleObject obj, const char* name, JS::HandleValue v) {
  return JS_DefineProperty(cx, obj, name, v, JSPROP_ENUMERATE);
}

}  // namespace

// The caller must keep opts alive for as long as any of the four functions can be called, since
// the collector neither tracks nor frees it. A null result leaves the engine's exception pending
// for the caller to take.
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
    // PrivateValue accepts only a non-const pointer; scriptLog casts it back to const and does not
    // modify the options.
    js::SetFunctionNativeReserved(fobj, 0, JS::PrivateValue(const_cast<LogOptions*>(opts)));
    js::SetFunctionNativeReserved(fobj, 1, JS::Int32Value(static_cast<int32_t>(sev)));
    JS::RootedValue fv(cx, JS::ObjectValue(*fobj));
    if (!defineValue(cx, obj, name, fv)) return nullptr;
  }
  return obj;
}

namespace {

const JSFunctionSpec kHostFunctions[] = {
    JS_FN("print", hostPrint, 1, 0), JS_FN("plain", hostPlain, 1, 0), JS_FN("readFile", hostReadFile, 1, 0),
    JS_FN("stat", hostStat, 1, 0),   JS_FN("root", hostRoot, 0, 0),   JS_FN("compile", hostCompile, 2, 0),
    JS_FS_END};

const JSFunctionSpec kApiLib[] = {JS_FN("SleepMill", sleepMill, 1, 0), JS_FS_END};

const JSFunctionSpec kCrcFunctions[] = {JS_FN("checksum16", crc16, 2, 0), JS_FN("checksum32", crc32, 2, 0),
                                        JS_FN("checksum64", crc64, 2, 0), JS_FN("checksumModbus", crcModbus, 1, 0),
                                        JS_FS_END};

// AttachCrc: the global `crc` with its four functions.
core::Error attachCrc(JSContext* cx, JS::HandleObject global) {
  JS::RootedObject crc(cx, JS_NewPlainObject(cx));
  if (!crc) return core::Error::New(takeException(cx));
  // Defines the functions one at a time, so that a failure can name the function concerned. The
  // loop ends at JS_FS_END, whose name is null.
  for (const JSFunctionSpec* f = kCrcFunctions; f->name.string(); ++f) {
    if (!JS_DefineFunction(cx, crc, f->name.string(), f->call.op, f->nargs, JSPROP_ENUMERATE))
      return core::Error::New(
          core::Sprintf("添加脚本执行器内置函数 crc.%s 失败, %+v", f->name.string(), takeException(cx)));
  }
  JS::RootedValue v(cx, JS::ObjectValue(*crc));
  if (!JS_DefineProperty(cx, global, "crc", v, JSPROP_ENUMERATE)) return core::Error::New(takeException(cx));
  return {};
}

// ---- globals made on first use ----

// A preloaded library, the prelude's require and console, and the host's logger, crc and
// apilib cost a runtime nothing until its scripts first look up one of their names: the
// global resolves the name then, making what defines it, as the engine does for its own
// classes. Library indices follow the embedded order (packages::All()); the others are
// their bits in RuntimeState's masks.
struct LazyName {
  std::string_view name;
  uint32_t package;
};
constexpr uint32_t kLogger = 28, kCrc = 29, kApi = 30, kPrelude = 31;
constexpr LazyName kLazyNames[] = {
    {"bcd", 0},       {"Buffer", 1},      {"lodash", 2},    {"_", 2},
    {"cryptoJs", 3},  {"CryptoJS", 3},    {"moment", 4},    {"xmlJs", 5},
    {"formulajsformulajs", 6},            {"formulajs", 6}, {"iconvLite", 7},
    {"iconv", 7},     {"require", kPrelude}, {"console", kPrelude},
    {"logger", kLogger}, {"crc", kCrc},    {"apilib", kApi},
};

const LazyName* lazyName(jsid id) {
  if (!id.isString()) return nullptr;
  JSLinearString* s = id.toLinearString();
  for (const LazyName& n : kLazyNames)
    if (JS_LinearStringEqualsAscii(s, n.name.data(), n.name.size())) return &n;
  return nullptr;
}

RuntimeState* globalState(JSObject* global) {
  const JS::Value& slot = JS::GetReservedSlot(global, 0);
  return slot.isUndefined() ? nullptr : static_cast<RuntimeState*>(slot.toPrivate());
}

// The prelude installs require and console itself, with the host's private helpers.
bool runPrelude(JSContext* cx, JS::HandleObject global) {
  JS::RootedValue fn(cx);
  if (!runPackage(cx, packages::All().size() - 1, &fn)) return false;
  JS::RootedObject host(cx, JS_NewPlainObject(cx));
  if (!host || !JS_DefineFunctions(cx, host, kHostFunctions)) return false;
  JS::RootedValue thisv(cx, JS::ObjectValue(*global));
  JS::RootedValueArray<1> args(cx);
  args[0].setObject(*host);
  JS::RootedValue ignored(cx);
  return JS::Call(cx, thisv, fn, args, &ignored);
}

// A library's names hold its exports; Buffer's, its Buffer class, decoding UTF-8 through
// the host. A name the script or the library itself defined meanwhile stays as it is.
bool loadLibrary(JSContext* cx, JS::HandleObject global, uint32_t package) {
  JS::RootedValue value(cx);
  if (!runPackage(cx, package, &value)) return false;
  if (package == 1 && value.isObject()) {
    JS::RootedObject m(cx, &value.toObject());
    JSFunction* slice = JS_NewFunction(cx, hostUtf8Slice, 3, 0, "utf8Slice");
    if (!slice) return false;
    JS::RootedValueArray<1> args(cx);
    args[0].setObject(*JS_GetFunctionObject(slice));
    JS::RootedValue ignored(cx);
    if (!JS_CallFunctionName(cx, m, "useHostUtf8Slice", args, &ignored) || !JS_GetProperty(cx, m, "Buffer", &value))
      return false;
    JS::RootedValue from(cx);
    if (value.isObject()) {
      JS::RootedObject ctor(cx, &value.toObject());
      if (!JS_GetProperty(cx, ctor, "from", &from)) return false;
      if (from.isObject()) globalState(global)->loadedBufferFrom.init(cx, &from.toObject());
    }
  }
  for (const LazyName& n : kLazyNames) {
    if (n.package != package) continue;
    bool has = false;
    if (!JS_AlreadyHasOwnProperty(cx, global, std::string(n.name).c_str(), &has)) return false;
    if (!has && !JS_DefineProperty(cx, global, std::string(n.name).c_str(), value, JSPROP_ENUMERATE)) return false;
  }
  return true;
}

// The script logger writes with the options the runtime's owner set last (SetVM).
bool makeLazy(JSContext* cx, JS::HandleObject global, RuntimeState* st, uint32_t what) {
  switch (what) {
    case kPrelude:
      return runPrelude(cx, global);
    case kLogger: {
      JS::RootedObject log(cx, newLogger(cx, st->logs.empty() ? &defaultLog() : st->logs.back().get()));
      JS::RootedValue v(cx);
      if (log) v.setObject(*log);
      return log && defineValue(cx, global, "logger", v);
    }
    case kCrc:
      if (core::Error err = attachCrc(cx, global)) {
        JS_ReportErrorUTF8(cx, "%s", err.Message().c_str());
        return false;
      }
      return true;
    case kApi: {
      JS::RootedObject api(cx, JS_NewPlainObject(cx));
      if (!api || !JS_DefineFunctions(cx, api, kApiLib)) return false;
      JS::RootedValue v(cx, JS::ObjectValue(*api));
      return defineValue(cx, global, "apilib", v);
    }
    default:
      return loadLibrary(cx, global, what);
  }
}

bool resolveGlobal(JSContext* cx, JS::HandleObject global, JS::HandleId id, bool* resolved) {
  if (!JS_ResolveStandardClass(cx, global, id, resolved)) return false;
  const LazyName* n = *resolved ? nullptr : lazyName(id);
  RuntimeState* st = n ? globalState(global) : nullptr;
  if (!st) return true;
  // Loaded already (the script deleted the name since) or loading (the library looks up
  // its own names): an ordinary missing name.
  const uint32_t bit = 1u << n->package;
  if ((st->lazyLoaded | st->lazyLoading) & bit) return true;
  st->lazyLoading |= bit;
  const bool ok = makeLazy(cx, global, st, n->package);
  st->lazyLoading &= ~bit;
  if (!ok) return false;  // not loaded: the next look-up tries again
  st->lazyLoaded |= bit;
  return JS_AlreadyHasOwnPropertyById(cx, global, id, resolved);
}

// The names not loaded yet are listed like the others, without loading anything.
bool enumerateGlobal(JSContext* cx, JS::HandleObject global, JS::MutableHandleIdVector properties,
                     bool enumerableOnly) {
  if (!JS_NewEnumerateStandardClasses(cx, global, properties, enumerableOnly)) return false;
  RuntimeState* st = globalState(global);
  if (!st) return true;
  for (const LazyName& n : kLazyNames) {
    // require and console are not enumerable.
    if ((st->lazyLoaded & (1u << n.package)) || (enumerableOnly && n.package == kPrelude)) continue;
    bool has = false;
    if (!JS_AlreadyHasOwnProperty(cx, global, std::string(n.name).c_str(), &has)) return false;
    if (has) continue;  // the script's own by now
    JSString* name = JS_AtomizeAndPinStringN(cx, n.name.data(), n.name.size());
    if (!name || !properties.append(JS::PropertyKey::fromPinnedString(name))) return false;
  }
  return true;
}

bool mayResolveGlobal(const JSAtomState& names, jsid id, JSObject* maybeGlobal) {
  return JS_MayResolveStandardClass(names, id, maybeGlobal) || lazyName(id) != nullptr;
}

const JSClassOps kGlobalOps = {
    nullptr,  // addProperty
    nullptr,  // delProperty
    nullptr,  // enumerate
    enumerateGlobal,
    resolveGlobal,
    mayResolveGlobal,
    nullptr,  // finalize
    nullptr,  // call
    nullptr,  // construct
    JS_GlobalObjectTraceHook,
};

}  // namespace

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &kGlobalOps};

bool untouchedGlobal(JSContext* cx, JS::HandleObject global, std::string_view name) {
  RuntimeState* st = globalState(global);
  for (const LazyName& n : kLazyNames) {
    if (n.name != name) continue;
    bool has = true;
    return st && !(st->lazyLoaded & (1u << n.package)) &&
           JS_AlreadyHasOwnProperty(cx, global, std::string(name).c_str(), &has) && !has;
  }
  return false;
}

// Builds one runtime's global on the current executor.
core::Error buildGlobal(JSContext* cx, Worker* ex, RuntimeState* st) {
  JS::RealmOptions options;
  options.creationOptions().setNewCompartmentInExistingZone(ex->anchor->get());
  JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
  if (!global) {
    JSAutoRealm anchor(cx, ex->anchor->get());  // the exception is read inside a realm
    return core::Error::New("创建脚本运行时失败: " + takeException(cx));
  }
  JS::SetReservedSlot(global, 0, JS::PrivateValue(st));
  JS::SetRealmPrivate(JS::GetObjectRealmOrNull(global), st);  // for the budgets' measurement
  st->global.init(cx, global);
  JSAutoRealm realm(cx, global);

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

  return {};
}

}  // namespace script::detail

namespace script {

// ---- logger options ----

Option SetKey(std::string key) {
  // The string is copied on each use rather than moved out, so one Option can be applied in
  // several SetVM calls.
  return [key = std::move(key)](LogOptions& o) { o.Key = key; };
}
Option SetModule(std::string module) {
  return [module = std::move(module)](LogOptions& o) { o.Module = module; };
}
Option SetGroup(std::string group) {
  return [group = std::move(group)](LogOptions& o) { o.Group = group; };
}

core::Error SetVM(Runtime& rt, const std::vector<Option>& options) {
  auto opts = std::make_unique<LogOptions>();
  for (const auto& o : options)
    if (o) o(*opts);
  detail::RuntimeState* st = detail::Access::state(rt);
  return rt.Do([&](Scope&) -> core::Error {
    JSContext* cx = st->exec->cx;
    if (detail::untouchedGlobal(cx, st->global, "logger")) {  // made with these options on first use
      st->logs.push_back(std::move(opts));
      return {};
    }
    JS::RootedObject log(cx, detail::newLogger(cx, opts.get()));
    if (!log) return core::Error::New(detail::takeException(cx));
    JS::RootedValue v(cx, JS::ObjectValue(*log));
    if (!JS_SetProperty(cx, st->global, "logger", v)) return core::Error::New(detail::takeException(cx));
    st->logs.push_back(std::move(opts));
    return {};
  });
}

}  // namespace script
