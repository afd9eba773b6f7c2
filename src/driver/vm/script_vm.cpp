/*
 * Runs one handler script and carries calls and bytes between it and C++. NewScriptVM loads the
 * source and pins its handler function, SetClient installs the object whose send ends in
 * sendFromScript, and CallWithClient runs the handler, counts the call and decides whether a
 * timed-out one may be made again elsewhere. sent_ links the last two: a send during the call sets
 * it, and a call that has sent is not repeated. Bytes read from script values are copied into
 * vectors before they are handed on.
 */
#include "driver/vm/script_vm.h"

#include <chrono>

#include "core/format.h"
#include "driver/model/message_type.h"
#include "logger/logger.h"

namespace driver {

namespace {

std::vector<uint8_t> copyBytes(std::span<const uint8_t> b) { return std::vector<uint8_t>(b.begin(), b.end()); }

// BufferToBytes of the client object: an invalid value gives no bytes and no error.
core::Result<std::vector<uint8_t>> bufferBytes(script::Scope& s, script::Value v) {
  if (!s.IsValid(v)) return std::vector<uint8_t>{};
  auto b = s.BufferToBytes(v);
  if (!b.Ok()) return b.Err();
  return copyBytes(*b);
}

}  // namespace

const core::Error& movedCall() {
  // One shared instance, which IsMovedCall compares against.
  static const core::Error e = core::Error::New("脚本调用超过共享线程的时间限制, 改在独立线程中重新执行");
  return e;
}

bool IsMovedCall(const core::Error& err) { return err.Is(movedCall()); }

bool IsValid(script::Scope& s, script::Value v) { return s.IsValid(v); }

bool IsBuffer(script::Scope& s, script::Value v) { return s.IsValid(v) && s.IsBuffer(v); }

core::Result<SendData> ExtractSendData(script::Scope& s, script::Value v) {
  if (!s.IsValid(v)) return core::Error::New("无效数据");
  SendData out;
  // This test comes before the object test because a Buffer is an object too and would otherwise
  // be searched for a data field. A bare Buffer names no type, so messageType stays -1 and the
  // choice is left to the caller.
  if (IsBuffer(s, v)) {
    auto b = s.BufferToBytes(v);
    if (!b.Ok()) return b.Err();
    out.data = copyBytes(*b);
    return out;
  }
  if (!s.IsObject(v))
    return core::Error::New("不支持的返回值类型, 只支持返回 字节数组 或 包含 messageType 和 data 字段的对象");
  script::Value type = s.Get(v, "messageType");
  // The number is not checked against the known types here: a result naming 7 comes back as 7.
  if (s.IsValid(type)) out.messageType = s.ToInteger(type);
  script::Value data = s.Get(v, "data");
  // An absent or null data field, or a plain string, ends here too, since IsBuffer is false for
  // them.
  if (!IsBuffer(s, data)) return core::Error::New("返回对象中找到 data 字段不是有效的 Buffer 对象");
  auto b = s.BufferToBytes(data);
  if (!b.Ok()) return b.Err();
  out.data = copyBytes(*b);
  return out;
}

core::Result<std::unique_ptr<ScriptVM>> ScriptVM::NewScriptVM(script::Executor& executor, const std::string& tableId,
                                                              const std::string& scriptId, const std::string& source,
                                                              const std::string& group, script::Budget* budget) {
  auto rt = script::GetVmCallback(
      [&](script::Runtime& r) {
        return script::SetVM(r, {script::SetKey(tableId), script::SetModule(scriptId), script::SetGroup(group)});
      },
      executor, budget);
  if (!rt.Ok()) return rt.Err();
  std::unique_ptr<ScriptVM> vm(new ScriptVM());
  vm->rt_ = std::move(*rt);
  vm->tableId_ = tableId;
  if (core::Error err = vm->rt_->RunScript(source, "handler"))
    return core::Error::Wrap(core::Sprintf("解析脚本失败, %+v", err), err);
  core::Error err = vm->rt_->Do([&](script::Scope& s) -> core::Error {
    script::Value handler = s.Global("handler");
    if (!s.IsFunction(handler)) return core::Error::New("未找到 handler 函数");
    // Looking at an untouched Buffer would load it into every runtime (~65 KiB, ~1 ms).
    if (!s.IsUntouchedGlobal("Buffer")) {
      script::Value buffer = s.Global("Buffer");
      if (!s.IsValid(buffer)) return core::Error::New("未加载 Buffer 模块");
      if (!s.IsValid(s.Get(buffer, "from"))) return core::Error::New("未找到 Buffer.from 方法");
    }
    // The pin keeps the function usable after this scope ends. Later calls use this handle, so a
    // script that reassigns the global handler does not change what is called.
    vm->handler_ = s.Pin(handler);
    return {};
  });
  if (err) return err;
  core::Context ctx = logger::NewTableContext(core::Background(), tableId);
  if (!group.empty()) ctx = logger::NewGroupContext(ctx, group);
  vm->sendCtx_ = logger::NewModuleContext(ctx, "发送数据");
  return vm;
}

core::Error ScriptVM::SetClient(Sender* client) {
  // Kept as a raw pointer and read at the time of each send, so it must stay valid while the
  // handler can run. Null is allowed: send then answers the script with a text.
  client_ = client;
  return rt_->Do([&](script::Scope& s) -> core::Error {
    script::Value obj = s.NewObject();
    script::Value send = s.NewFunction(
        "send", 1, [this](script::Scope& sc, std::span<const script::Value> args) { return sendFromScript(sc, args); });
    if (core::Error err = s.Set(obj, "send", send))
      return core::Error::Wrap(core::Sprintf("初始化脚本内置客户端对象失败[send], %w", err), err);
    if (core::Error err = s.SetGlobal("client", obj))
      return core::Error::Wrap(core::Sprintf("初始化脚本内置客户端对象失败, %w", err), err);
    jsClient_ = s.Pin(obj);
    // Until this is set, the handler gets undefined as its first argument.
    hasClient_ = true;
    return {};
  });
}

core::Error ScriptVM::CallWithClient(const ArgsFn& args, const ResultFn& result) {
  core::Error callErr;
  // Overruns() is a running total, so a difference after the call means that this call ran past
  // the limit.
  const uint64_t overruns = rt_->Overruns();
  sent_ = false;
  auto begin = std::chrono::steady_clock::now();
  core::Error err = call(args, result, &callErr);
  if (!callErr && script::IsUnhandledRejection(err)) callErr = err;  // the handler's failure too
  const bool timedOut = callErr && script::IsTimeout(callErr);
  bool moved = false;
  // The hook hears of every overrun, but the call counts as moved when it was also interrupted and
  // sent nothing. Interrupted with the hook returning true gives MovedCall; the same call after
  // one client.send keeps its time-out, because a repeat would send twice; a slow call that
  // finished keeps its result.
  if (rt_->Overruns() != overruns && onOverrun_) moved = onOverrun_(timedOut) && timedOut && !sent_;
  if (counters_) {
    if (duration_) duration_->Observe(std::chrono::steady_clock::now() - begin);
    counters_->calls.Inc();
    // A moved call still adds to calls and timeouts, but not to failures, as it will be made
    // again.
    if (callErr && !moved) counters_->failures.Inc();
    if (timedOut) counters_->timeouts.Inc();
  }
  // This looks at err and not callErr, so running out of heap while the result is read also
  // triggers the hook.
  if (err && script::IsOutOfMemory(err) && onOutOfMemory_) onOutOfMemory_();
  return moved ? movedCall() : err;
}

core::Error ScriptVM::call(const ArgsFn& args, const ResultFn& result, core::Error* callErr) {
  return rt_->Do([&](script::Scope& s) -> core::Error {
    std::vector<script::Value> argv;
    argv.reserve(4);
    argv.push_back(hasClient_ ? s.Pinned(jsClient_) : s.Undefined());
    if (args) args(s, argv);
    auto r = s.Call(s.Pinned(handler_), argv);
    if (!r.Ok()) {
      // Set for a failure of the handler itself. An error from the result reader travels in the
      // return value alone, which keeps it out of the failure counter.
      if (callErr) *callErr = r.Err();
      return r.Err();
    }
    return result ? result(s, *r) : core::Error();
  });
}

// client.send(data): never throws into the script; undefined when written, else a text.
core::Result<script::Value> ScriptVM::sendFromScript(script::Scope& s, std::span<const script::Value> args) {
  script::Value data = args.empty() ? s.Undefined() : args[0];
  auto text = [&](const std::string& t) { return s.FromAny(core::Any(t)); };
  auto log = [&] { return logger::WithContext(sendCtx_); };
  std::string addr = client_ ? client_->getRemoteAddr() : std::string("未连接");
  if (!s.IsValid(data)) {
    log().Warnf("脚本中发送数据: 设备表=%s,地址=%s. 无效的发送内容", tableId_, addr);
    return text("无效的内容");
  }
  int64_t messageType = Number(MessageType::Text);
  std::vector<uint8_t> bytes;
  if (auto b = s.BufferToBytes(data); b.Ok()) {
    bytes = copyBytes(*b);
  } else if (s.IsObject(data)) {
    // bufferBytes gives no bytes for an absent data field, so a missing and an empty one get the
    // same refusal.
    auto inner = bufferBytes(s, s.Get(data, "data"));
    if (!inner.Ok() || inner->empty()) {
      log().Warnf("脚本中发送数据: 设备表=%s,地址=%s. 未在参数中找到 data 字段", tableId_, addr);
      return text("未提供要发送的数据, 请检查是否携带了 data 字段或者是否提供了有效值");
    }
    bytes = std::move(*inner);
    script::Value type = s.Get(data, "messageType");
    int64_t given = s.IsValid(type) ? s.ToInteger(type) : Number(MessageType::Text);
    // Checked on the 64-bit value, before the cast to int in the send below could change it.
    if (!IsMessageType(given)) {
      log().Warnf("脚本发送数据: 设备表=%s,地址=%s. 不支持的消息类型 %d", tableId_, addr, given);
      return text(core::Sprintf("不支持的消息类型 %d, 仅支持 TextMessage(%d) 和 BinaryMessage(%d)", given,
                                Number(MessageType::Text), Number(MessageType::Binary)));
    }
    messageType = given;
  }
  // Tested after the content, so a script without a connection still learns of bad data first.
  if (!client_) return text("连接已断开, 无法发送数据");
  // Set before the write, so a send that returns an error also rules out repeating the call.
  sent_ = true;
  if (core::Error err = client_->send(sendCtx_, static_cast<int>(messageType), std::move(bytes)))
    return text(err.Message());
  return s.Undefined();
}

}  // namespace driver
