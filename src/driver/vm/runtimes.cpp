/*
 * Builds, binds and tears down the script runtimes of one device table, taking their names and
 * failure texts from one table of kinds. Create makes the shared memory budget first, because the
 * runtimes are built with a raw pointer to it; Bind then gives them the client object, and Reset
 * destroys them before the budget. Bind dereferences the connection, parse and command runtimes
 * without a check, so it needs a Create that succeeded. The hook setters and Overran skip empty
 * slots and also work on a partly filled set.
 */
#include "driver/vm/runtimes.h"

#include "core/format.h"

namespace driver {

namespace {

// The Timer row's formats take an index (%d) before the error, the other rows take the error
// alone. wrapped() picks its arguments by the kind, so a changed text has to keep this split.
const HandlerKind kKinds[] = {
    {metrics::Handler::Parse, "数据处理脚本", "解析数据处理脚本失败: %+v", "初始化数据处理脚本失败, %+v"},
    {metrics::Handler::Connection, "连接处理脚本", "解析连接处理脚本失败: %+v", "初始化连接处理脚本失败, %+v"},
    {metrics::Handler::Command, "指令处理脚本", "解析命令处理脚本失败: %+v", "初始化指令处理脚本失败, %+v"},
    {metrics::Handler::Timer, "定时器脚本", "解析定时器[%d]脚本失败, %+v", "初始化定时器[%d]失败, %+v"},
};

// timerIndex counts from zero over the configured timers: a failure of the third one reads 定时器[2].
// Other kinds ignore it.
core::Error wrapped(const HandlerKind& k, const char* format, size_t timerIndex, const core::Error& err) {
  std::string text =
      k.metric == metrics::Handler::Timer ? core::Sprintf(format, timerIndex, err) : core::Sprintf(format, err);
  return core::Error::Wrap(std::move(text), err);
}

}  // namespace

const HandlerKind& KindOf(metrics::Handler h) {
  for (const auto& k : kKinds)
    if (k.metric == h) return k;
  // A kind without a row gets the parse row's texts.
  return kKinds[0];
}

core::Result<std::unique_ptr<ScriptVM>> NewHandlerRuntime(script::Executor& executor, const model::Model& table,
                                                          const std::string& group, metrics::Handler kind,
                                                          const std::string& source, size_t timerIndex,
                                                          script::Budget* budget) {
  const HandlerKind& k = KindOf(kind);
  auto vm = ScriptVM::NewScriptVM(executor, table.Id, k.scriptName, source, group, budget);
  if (!vm.Ok()) return wrapped(k, k.createFailure, timerIndex, vm.Err());
  return vm;
}

core::Error HandlerRuntimes::Create(script::Executor& executor, const model::Model& table, const std::string& group,
                                    metrics::TableMetrics* stats, std::function<bool(uint64_t, uint64_t)> onOver) {
  const auto& s = table.Config.Settings;
  script::Budget::Hooks hooks{nullptr, std::move(onOver)};
  // The budget keeps this raw pointer, so stats must outlive it.
  if (stats) hooks.report = [stats](uint64_t bytes) { stats->scriptBytes.Set(static_cast<int64_t>(bytes)); };
  budget = std::make_unique<script::Budget>(std::move(hooks));
  auto make = [&](metrics::Handler kind, const std::string& src, std::unique_ptr<ScriptVM>& out,
                  size_t index = 0) -> core::Error {
    auto vm = NewHandlerRuntime(executor, table, group, kind, src, index, budget.get());
    if (!vm.Ok()) return vm.Err();
    // The slot is filled after success, so a failed kind leaves its pointer null, while runtimes
    // made earlier stay until Reset or destruction.
    out = std::move(*vm);
    if (stats) out->SetMetrics(&stats->Of(kind), &metrics::Default().HandlerDuration(kind));
    return {};
  };
  if (auto err = make(metrics::Handler::Connection, s.ConnectionScript, connection)) return err;
  if (auto err = make(metrics::Handler::Parse, s.ParseScript, parse)) return err;
  // Every message reaches the parse handler as a Buffer: load it now, not in the first call.
  parse->Runtime().Do([](script::Scope& sc) {
    sc.Global("Buffer");
    return core::Error();
  });
  if (auto err = make(metrics::Handler::Command, s.CommandScript, command)) return err;
  for (size_t i = 0; i < s.Timers.size(); ++i) {
    std::unique_ptr<ScriptVM> vm;
    if (s.Timers[i].Enabled)
      if (auto err = make(metrics::Handler::Timer, s.Timers[i].Script, vm, i)) return err;
    // A disabled timer still takes a null slot, which keeps positions equal to those in
    // Settings.Timers: enabled, disabled, enabled gives {vm, null, vm}, and a bind failure of the
    // last names index 2.
    timers.push_back(std::move(vm));
  }
  return {};
}

core::Error HandlerRuntimes::Bind(Sender* client) {
  auto bind = [&](ScriptVM& vm, metrics::Handler kind, size_t index = 0) -> core::Error {
    if (auto err = vm.SetClient(client)) {
      const HandlerKind& k = KindOf(kind);
      return wrapped(k, k.bindFailure, index, err);
    }
    return {};
  };
  if (auto err = bind(*connection, metrics::Handler::Connection)) return err;
  if (auto err = bind(*parse, metrics::Handler::Parse)) return err;
  if (auto err = bind(*command, metrics::Handler::Command)) return err;
  for (size_t i = 0; i < timers.size(); ++i)
    if (timers[i])
      if (auto err = bind(*timers[i], metrics::Handler::Timer, i)) return err;
  return {};
}

void HandlerRuntimes::OnOverrun(const std::function<bool(bool)>& fn) {
  // Each runtime stores its own copy of fn, so state its calls should share must be captured by
  // pointer or reference.
  for (auto* vm : {connection.get(), parse.get(), command.get()})
    if (vm) vm->SetOnOverrun(fn);
  for (auto& t : timers)
    if (t) t->SetOnOverrun(fn);
}

bool HandlerRuntimes::Overran() const {
  for (auto* vm : {connection.get(), parse.get(), command.get()})
    if (vm && vm->Runtime().Overruns() > 0) return true;
  for (const auto& t : timers)
    if (t && t->Runtime().Overruns() > 0) return true;
  return false;
}

void HandlerRuntimes::OnOutOfMemory(const std::function<void()>& fn) {
  for (auto* vm : {connection.get(), parse.get(), command.get()})
    if (vm) vm->SetOnOutOfMemory(fn);
  for (auto& t : timers)
    if (t) t->SetOnOutOfMemory(fn);
}

void HandlerRuntimes::Reset() {
  timers.clear();
  command.reset();
  parse.reset();
  connection.reset();
  budget.reset();
}

}  // namespace driver
