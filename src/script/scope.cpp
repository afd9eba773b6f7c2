// Scope and Runtime: a runtime's values and the jobs that run on its executor.
#include <cmath>

#include "core/format.h"
#include "script/detail/engine.h"

namespace script::detail {

// Null has two causes: the context is in no realm, or reserved slot 0 of its global is still
// undefined because no state has been stored there. A caller must allow for both.
RuntimeState* stateOf(JSContext* cx) {
  JSObject* global = JS::CurrentGlobalOrNull(cx);
  if (!global) return nullptr;
  const JS::Value& slot = JS::GetReservedSlot(global, 0);
  return slot.isUndefined() ? nullptr : static_cast<RuntimeState*>(slot.toPrivate());
}

// Builds the state and its global in a job on the executor, then hands the state to the new
// Runtime. A budget belongs to one executor for life, so runtimes that share it must all be
// created there. A null budget is allowed and leaves the runtime uncounted.
core::Result<std::unique_ptr<Runtime>> newRuntimeOn(Worker* ex, BudgetState* budget) {
  if (auto err = checkCaller(ex)) return err;
  if (budget && budget->ex && budget->ex != ex) return core::Error::New("脚本内存预算属于另一个脚本执行器");
  auto* st = new RuntimeState();
  st->exec = ex;
  st->budget = budget;
  core::Error err = runOn(ex, [&] {
    // The first runtime binds the budget and copies the limit; later ones skip this, so the budget
    // stands once in the executor's list. It stays bound even if building the global fails below,
    // and ~Budget then takes it off the list on that executor.
    if (budget && !budget->ex) {
      budget->ex = ex;
      budget->limit = gEngine->options.heapLimit;
      ex->budgets.push_back(budget);
    }
    CallGuard guard(ex, nullptr, budget);
    core::Error e = guard.finish(buildGlobal(ex->cx, ex, st));
    // No Runtime exists yet to own the state, so a failed build frees it here, still on the
    // executor, and counts it as ~Runtime would.
    if (e) {
      delete st;
      ++ex->dropped;
    }
    return e;
  });
  if (err) return err;
  return Access::runtime(ex->index, st);
}

}  // namespace script::detail

namespace script {

using namespace detail;

// ---- Scope ----

Value Scope::Null() { return impl_->add(JS::NullValue()); }

// The handle is the index in the state's list: the first pin gives 0, the second 1. Entries are
// only appended, so a handle stays good for later Scopes of the same runtime. Each root has its
// own allocation, so growing the list does not move it.
uint32_t Scope::Pin(Value v) {
  auto& pinned = impl_->state->pinned;
  pinned.push_back(std::make_unique<JS::PersistentRootedValue>(impl_->cx, impl_->get(v)));
  return static_cast<uint32_t>(pinned.size() - 1);
}

Value Scope::Pinned(uint32_t handle) {
  auto& pinned = impl_->state->pinned;
  if (handle >= pinned.size()) return Value();
  return impl_->add(pinned[handle]->get());
}

// A property that does not exist comes back as undefined, while a getter that throws gives an
// empty Value. The exception is cleared so that it does not surface in a later, unrelated call.
Value Scope::Global(std::string_view name) {
  JSContext* cx = impl_->cx;
  JS::RootedValue v(cx);
  // The engine's call wants a terminated string, which a string_view does not promise.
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
  if (!JS_SetProperty(cx, impl_->state->global, n.c_str(), impl_->get(v))) return core::Error::New(takeException(cx));
  return {};
}

// Primitives are not boxed: asking a string for "length" gives an empty Value, not its length.
Value Scope::Get(Value object, std::string_view name) {
  JSContext* cx = impl_->cx;
  if (!impl_->get(object).isObject()) return Value();
  JS::RootedObject obj(cx, &impl_->get(object).toObject());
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
  if (!impl_->get(object).isObject()) return core::Error::New("not an object");
  JS::RootedObject obj(cx, &impl_->get(object).toObject());
  std::string n(name);
  if (!JS_SetProperty(cx, obj, n.c_str(), impl_->get(v))) return core::Error::New(takeException(cx));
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
  // The function keeps only a raw pointer to the callable. The state owns it from the next line
  // on, and moving the unique_ptr does not change the address. Taking an entry out of natives
  // while script can still reach the function would leave that pointer dangling.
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
  if (auto err = toAny(impl_->cx, impl_->get(v), out, 0)) return err;
  return out;
}

core::Result<Value> Scope::Call(Value fn, std::span<const Value> args) {
  JSContext* cx = impl_->cx;
  Worker* ex = impl_->state->exec;
  JS::RootedValueVector argv(cx);
  for (Value a : args)
    if (!argv.append(impl_->get(a))) return core::Error::New("out of memory");
  JS::RootedValue f(cx, impl_->get(fn));
  JS::RootedValue rval(cx);
  CallGuard guard(ex);
  bool ok = JS::Call(cx, JS::UndefinedHandleValue, f, argv, &rval);
  if (!ok) return callError(cx, ex);
  // An abort can be recorded although the call itself returned normally; its result is then
  // dropped.
  if (ex->abortError) return ex->abortError;
  return impl_->add(rval);
}

bool Scope::IsUndefined(Value v) { return impl_->get(v).isUndefined(); }
bool Scope::IsObject(Value v) { return impl_->get(v).isObject(); }
bool Scope::IsFunction(Value v) {
  const JS::Value& x = impl_->get(v);
  return x.isObject() && JS::IsCallable(&x.toObject());
}
bool Scope::IsString(Value v) { return impl_->get(v).isString(); }
// False for null, undefined and NaN only: 0, false and the empty string are valid.
bool Scope::IsValid(Value v) {
  const JS::Value& x = impl_->get(v);
  return !(x.isNullOrUndefined() || (x.isNumber() && std::isnan(x.toNumber())));
}
bool Scope::IsUntouchedGlobal(std::string_view name) {
  return untouchedGlobal(impl_->cx, impl_->state->global, name);
}

bool Scope::IsBuffer(Value v) {
  JS::RootedValue x(impl_->cx, impl_->get(v));
  return isBuffer(impl_->cx, x);
}
core::Result<std::span<uint8_t>> Scope::BufferToBytes(Value v) {
  JSContext* cx = impl_->cx;
  JS::RootedObject arrayBuffer(cx);
  auto range = bufferRange(cx, impl_->get(v), &arrayBuffer);
  if (!range.Ok()) return range.Err();
  // Rooted in the Scope, the buffer and its separately allocated bytes stay put (nothing
  // in the script can detach a buffer, short of growing a WebAssembly.Memory). Bytes
  // inside the object move with it: those are copied into the Scope.
  bool rooted = Access::slot(impl_->add(JS::ObjectValue(*arrayBuffer))) != 0;
  // From taking the address to finishing the copy no collection may run, as it could move bytes
  // that lie inside the object.
  JS::AutoCheckCannotGC nogc;
  std::span<uint8_t> bytes = bufferBytes(arrayBuffer, *range, nogc);
  if (rooted && !bytesInsideObject(arrayBuffer, nogc)) return bytes;
  // Writes to this copy do not reach the script's buffer, unlike writes to the span returned
  // above.
  return std::span<uint8_t>(impl_->copies.emplace_back(bytes.begin(), bytes.end()));
}
// Conversion may run script, such as an object's valueOf; if that throws, the result is 0.
int64_t Scope::ToInteger(Value v) {
  double d = 0;
  JS::RootedValue x(impl_->cx, impl_->get(v));
  if (!JS::ToNumber(impl_->cx, x, &d)) {
    JS_ClearPendingException(impl_->cx);
    return 0;
  }
  return PolynomialFromDouble(d);
}
std::string Scope::ToString(Value v) {
  JS::RootedValue x(impl_->cx, impl_->get(v));
  return valueToString(impl_->cx, x);
}

// ---- Runtime ----

Runtime::~Runtime() {
  RuntimeState* st = state_;
  Worker* ex = st->exec;
  // Captures the pointers rather than this, since a posted drop can run after the Runtime is gone.
  auto drop = [st, ex] {
    // The realm lives on until collected: a measurement then counts it for nobody.
    if (JS::Realm* realm = JS::GetObjectRealmOrNull(st->global)) JS::SetRealmPrivate(realm, nullptr);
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
    // The source is borrowed, not copied: it must stay alive until the evaluation ends.
    if (!text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed))
      return core::Error::New(takeException(cx));
    JS::RootedValue rval(cx);
    // Asked before the guard exists, so a refused table runs no script and a measurement made here
    // falls outside the guard.
    if (core::Error over = admitCall(ex, state_->budget)) return over;
    CallGuard guard(ex, &state_->overruns, state_->budget);
    bool ok = JS::Evaluate(cx, opts, text, &rval);
    return guard.finish(ok ? ex->abortError : callError(cx, ex));
  });
}

// An error from Do is dropped, so a runtime refused for its memory also answers false.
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
    // An argument that cannot be converted is passed as an empty Value; the call still goes ahead.
    for (const auto& a : args) argv.push_back(s.FromAny(a));
    auto r = s.Call(fn, argv);
    if (!r.Ok()) return r.Err();
    // Values belong to the Scope, so the result is converted before the job ends.
    auto a = s.ToAny(*r);
    if (!a.Ok()) return a.Err();
    out = std::move(*a);
    return {};
  });
  if (err) return err;
  return out;
}

// The Scope lives on this job's stack: neither it nor its Values may be kept after the job
// returns. Pin is the way to keep one.
core::Error Runtime::Do(const std::function<core::Error(Scope&)>& job) {
  Worker* ex = state_->exec;
  if (auto err = checkCaller(ex)) return err;
  return runOn(ex, [&]() -> core::Error {
    JSContext* cx = ex->cx;
    JSAutoRealm realm(cx, state_->global);
    if (core::Error over = admitCall(ex, state_->budget)) return over;
    CallGuard guard(ex, &state_->overruns, state_->budget);
    ScopeImpl impl(cx, state_);
    Scope scope = Access::scope(&impl);
    core::Error err = job(scope);
    // The job's own error wins; otherwise an abort is reported even if the job ignored the call
    // that failed.
    if (!err && ex->abortError) err = ex->abortError;
    return guard.finish(std::move(err));
  });
}

uint64_t Runtime::Overruns() const { return state_->overruns; }

core::Result<std::unique_ptr<Runtime>> GetVm(int executor) {
  if (!gEngine) return core::Error::New("脚本引擎未启动");
  return newRuntimeOn(pickExecutor(executor));
}

// The callback runs on the calling thread once the runtime is complete. If it fails, the runtime
// is destroyed on return and only the error comes back.
core::Result<std::unique_ptr<Runtime>> GetVmCallback(const Callback& cb, int executor) {
  auto rt = GetVm(executor);
  if (!rt.Ok() || !cb) return rt;
  if (auto err = cb(**rt)) return err;
  return rt;
}

core::Result<std::unique_ptr<Runtime>> GetVmCallback(const Callback& cb, Executor& executor, Budget* budget) {
  if (!gEngine) return core::Error::New("脚本引擎未启动");
  auto rt = newRuntimeOn(Access::worker(executor), Access::budget(budget));
  if (!rt.Ok() || !cb) return rt;
  if (auto err = cb(**rt)) return err;
  return rt;
}

}  // namespace script
