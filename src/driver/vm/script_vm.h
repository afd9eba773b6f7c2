#pragma once
// A handler script's runtime: the script run once, its `handler` function and the
// `client` object kept in pinned handles, and the calls into it.
//
// Thread-safety: a ScriptVM belongs to its table's thread (the executor its runtime is
// pinned to). Calls from that thread run inline; calls from other threads are handed to
// it and waited for. Destroy it on that thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "metrics/metrics.h"
#include "script/script.h"

namespace driver {

// What `client.send` writes through: the owning connection.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual core::Error send(const core::Context& ctx, int messageType, std::vector<uint8_t> data) = 0;
  virtual std::string getRemoteAddr() const = 0;
};

// Builds the arguments after `client` inside the call's scope.
using ArgsFn = std::function<void(script::Scope&, std::vector<script::Value>&)>;
// Reads the handler's result while its scope is alive.
using ResultFn = std::function<core::Error(script::Scope&, script::Value)>;

class ScriptVM {
 public:
  // Runs the script on executor (in budget's zone, when given) and looks up `handler` and
  // `Buffer.from`.
  static core::Result<std::unique_ptr<ScriptVM>> NewScriptVM(script::Executor& executor, const std::string& tableId,
                                                             const std::string& scriptId, const std::string& source,
                                                             const std::string& group, script::Budget* budget = nullptr);

  // Installs the `client` object (handler argument and global) writing through client.
  core::Error SetClient(Sender* client);

  // Counts the handler's calls, failures and time-outs and times them. Both must outlive
  // the runtime.
  void SetMetrics(metrics::HandlerCounters* counters, metrics::Histogram* duration) {
    counters_ = counters;
    duration_ = duration;
  }

  // Called (on the executor's thread) after a call that ran past its executor's call limit,
  // with whether the limit then interrupted it. True: its table moves to a thread of its
  // own, where such an interrupted call is made again when it sent nothing (client.send):
  // it then fails with MovedCall instead of its time-out.
  void SetOnOverrun(std::function<bool(bool interrupted)> fn) { onOverrun_ = std::move(fn); }
  // Called (on the executor's thread) after a call that ran out of script heap.
  void SetOnOutOfMemory(std::function<void()> fn) { onOutOfMemory_ = std::move(fn); }

  // handler(client, args...) with `this` undefined; result (when set) reads the value.
  core::Error CallWithClient(const ArgsFn& args, const ResultFn& result = nullptr);

  script::Runtime& Runtime() { return *rt_; }
  const std::string& TableId() const { return tableId_; }

 private:
  ScriptVM() = default;
  // callErr, when given, receives the handler's own failure (not the result's).
  core::Error call(const ArgsFn& args, const ResultFn& result, core::Error* callErr);
  core::Result<script::Value> sendFromScript(script::Scope& s, std::span<const script::Value> args);

  std::unique_ptr<script::Runtime> rt_;
  std::string tableId_;
  core::Context sendCtx_;  // table, group, module "发送数据"
  Sender* client_ = nullptr;
  uint32_t handler_ = 0;  // pinned handles
  uint32_t jsClient_ = 0;
  bool hasClient_ = false;
  metrics::HandlerCounters* counters_ = nullptr;
  metrics::Histogram* duration_ = nullptr;
  std::function<bool(bool)> onOverrun_;
  bool sent_ = false;  // the call under way called client.send
  std::function<void()> onOutOfMemory_;
};

// The error of a call interrupted on a shared thread that is made again on its table's own
// thread (see SetOnOverrun): no failure to report.
bool IsMovedCall(const core::Error& err);

// False for absent, undefined, null and NaN.
bool IsValid(script::Scope& s, script::Value v);
// An object with a "buffer" property, own or inherited.
bool IsBuffer(script::Scope& s, script::Value v);

// A command handler's result: the message type (-1 when the result names none) and bytes.
struct SendData {
  int64_t messageType = -1;
  std::vector<uint8_t> data;
};
core::Result<SendData> ExtractSendData(script::Scope& s, script::Value v);

}  // namespace driver
