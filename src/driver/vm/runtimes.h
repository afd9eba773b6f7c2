#pragma once
// A table's handler runtimes: one per handler script, made and bound in a fixed order, each
// failure with its own text. The driver and the dry run build them through this one table.
//
// Thread-safety: as ScriptVM: made, called and destroyed on the executor's thread.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "driver/model/model.h"
#include "driver/vm/script_vm.h"
#include "metrics/metrics.h"

namespace driver {

// One handler script: its name in logs and the texts of its failures.
struct HandlerKind {
  metrics::Handler metric;
  const char* scriptName;     // "数据处理脚本", ...
  const char* createFailure;  // wraps the error; timers also take their index
  const char* bindFailure;
};
const HandlerKind& KindOf(metrics::Handler h);

// A runtime of one handler kind; the error carries the kind's creation text.
core::Result<std::unique_ptr<ScriptVM>> NewHandlerRuntime(script::Executor& executor, const model::Model& table,
                                                          const std::string& group, metrics::Handler kind,
                                                          const std::string& source, size_t timerIndex = 0,
                                                          script::Budget* budget = nullptr);

struct HandlerRuntimes {
  // The table's memory: its runtimes are measured and bounded together (script.heapLimit),
  // whichever thread they run on.
  std::unique_ptr<script::Budget> budget;
  std::unique_ptr<ScriptVM> connection, parse, command;
  std::vector<std::unique_ptr<ScriptVM>> timers;  // one per configured timer; empty when disabled

  // Connection, parse, command, then the enabled timers in order; stops at the first failure.
  // stats (when set) counts the calls and shows the budget's figure; onOver is the budget's
  // (script::Budget::Hooks).
  core::Error Create(script::Executor& executor, const model::Model& table, const std::string& group,
                     metrics::TableMetrics* stats, std::function<bool(uint64_t, uint64_t)> onOver = nullptr);
  // Gives every runtime the `client` object, in the same order.
  core::Error Bind(Sender* client);
  // fn runs after any of their calls that ran past the executor's call limit (see
  // ScriptVM::SetOnOverrun).
  void OnOverrun(const std::function<bool(bool)>& fn);
  // Some call of theirs so far, loading included, ran past the executor's call limit.
  bool Overran() const;
  // fn runs after any of their calls that ran out of script heap.
  void OnOutOfMemory(const std::function<void()>& fn);
  // Destroys them (on the executor's thread), timers first, the budget last.
  void Reset();
};

}  // namespace driver
