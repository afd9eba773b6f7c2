/*
 * Takes a command through checks, conversion to plain parameters, the script call and the reading
 * of its result, collecting everything in one CommandMessage. The first step that fails records
 * its stage and error and ends the run. Failure and FailureText later turn that stage and error
 * into text.
 */
#include "driver/vm/command_handler.h"

#include "core/copy.h"
#include "core/format.h"
#include "driver/model/message_type.h"

namespace driver {

namespace {
// What a failed stage says before its cause.
std::string_view failurePrefix(CommandMessage::Stage stage) {
  switch (stage) {
    case CommandMessage::ScriptFailed: return "执行指令脚本失败, ";
    case CommandMessage::BadResult: return "指令脚本返回结果不正确, ";
    default: return "";
  }
}
}  // namespace

core::Error CommandMessage::Failure() const {
  auto prefix = failurePrefix(stage);
  if (prefix.empty()) return err;
  return core::Error::Wrap(std::string(prefix) + core::Sprintf("%+v", err), err);
}

std::string CommandMessage::FailureText() const { return std::string(failurePrefix(stage)) + err.Message(); }

CommandMessage RunCommandHandler(ScriptVM& vm, const std::string& serialNo, const std::string& table,
                                 const std::string& customId, const model::Command& cmd) {
  CommandMessage m;
  // Returns a copy of m, so whatever earlier steps filled in, such as type and params, reaches the
  // caller together with the failure.
  auto stop = [&](CommandMessage::Stage stage, core::Error err) {
    m.stage = stage;
    m.err = std::move(err);
    return m;
  };
  if (cmd.Ops.empty()) return stop(CommandMessage::NoOps, core::Error::New("指令中没有 ops, 找不到第一个指令操作"));
  m.type = cmd.Ops.front().MessageType;
  if (!IsMessageType(m.type))
    return stop(CommandMessage::BadType, core::Error::New(core::Sprintf(
                                             "不支持的消息类型, 只支持发送 '文本消息(值: %d)' 和 '二进制消息(值: %d)'",
                                             Number(MessageType::Text), Number(MessageType::Binary))));
  core::Any::Map params;
  if (core::Error err = core::json::CopyByJson(&params, &cmd))
    return stop(CommandMessage::BadParams, core::Error::Wrap(core::Sprintf("序列化指令失败, %+v", err), err));
  m.params = core::Any(std::move(params));

  // Holds an error until the result callback replaces it. The callback does not run when the
  // handler itself fails, and err reports that case first.
  core::Result<SendData> extracted = core::Error::New("无效数据");
  core::Error err = vm.CallWithClient(
      [&](script::Scope& s, std::vector<script::Value>& args) {
        args.push_back(s.FromAny(core::Any(serialNo)));
        args.push_back(s.FromAny(core::Any(table)));
        args.push_back(s.FromAny(core::Any(customId)));
        args.push_back(s.FromAny(m.params));
      },
      [&](script::Scope& s, script::Value v) -> core::Error {
        // A result that cannot be converted only leaves the logged value unset. The extraction
        // error is kept in extracted, not returned, which is how BadResult is told apart from
        // ScriptFailed.
        if (auto a = s.ToAny(v); a.Ok()) m.result = std::move(*a);
        extracted = ExtractSendData(s, v);
        return {};
      });
  if (err) return stop(CommandMessage::ScriptFailed, err);
  if (!extracted.Ok()) return stop(CommandMessage::BadResult, extracted.Err());
  // With a first op of type 1, a result naming 2 is sent as 2, while a bare Buffer (-1) or a
  // result naming 5 stays at 1.
  if (IsMessageType(extracted->messageType)) m.type = extracted->messageType;
  m.data = std::move(extracted->data);
  return m;
}

}  // namespace driver
