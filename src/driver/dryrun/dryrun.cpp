/*
 * Runs a table's scripts on given frames and an optional command, and builds a text report of what
 * they log, send and publish. DryRun starts a thread on which dryRunHere redirects the logger,
 * merges the table, attaches a script executor and then reports the frames before the command. The
 * steps share one Run, whose report grows in place: Sends appends to it at once, while Collector
 * and Recorder hold their lines until a step fetches them. ReadTable is separate and picks the
 * table out of a JSON document.
 */
#include "driver/dryrun/dryrun.h"

#include <mutex>
#include <thread>

#include "core/format.h"
#include "core/json.h"
#include "driver/dryrun/frames.h"
#include "driver/model/command.h"
#include "driver/model/merge.h"
#include "driver/model/message_type.h"
#include "driver/receive/parse.h"
#include "driver/registry/device_mgr.h"
#include "driver/vm/command_handler.h"
#include "driver/vm/runtimes.h"
#include "driver/vm/script_vm.h"
#include "logger/logger.h"
#include "logger/sink.h"
#include "mq/mq.h"
#include "publish/writer.h"
#include "script/script.h"

namespace driver {

namespace {

// Text is shown byte for byte, anything else as hexadecimal: the bytes 1 and 255 give "binary
// 01ff".
std::string shown(int type, std::span<const uint8_t> b) {
  return type == Number(MessageType::Text) ? "text " + std::string(b.begin(), b.end()) : "binary " + HexOf(b);
}

// Collects log records; each becomes "log LEVEL message key=value..." without its time.
class Collector : public logger::Writer {
 public:
  // Takes the lock because records may be written from another thread than the one that drains
  // them.
  bool Write(std::string_view line) override {
    std::lock_guard l(mu_);
    lines_.emplace_back(line);
    return true;
  }
  // Appends the records gathered since the last call and forgets them. The lines are swapped out
  // under the lock and formatted after it, so a writer does not wait for the formatting.
  void Drain(std::string& out) {
    std::vector<std::string> lines;
    {
      std::lock_guard l(mu_);
      lines.swap(lines_);
    }
    for (auto& line : lines) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      auto doc = core::json::Parse(line);
      auto any = doc.Ok() ? core::json::ToAny(*doc) : core::Result<core::Any>(doc.Err());
      // A line that is not a JSON object is reported as it stands instead of being dropped.
      if (!any.Ok() || !any->getIf<core::Any::Map>()) {
        out += "log " + line + "\n";
        continue;
      }
      auto m = any->get<core::Any::Map>();
      // Removes the key as well as reading it, so the loop over the remaining fields does not
      // print it again. A missing or non-string value gives an empty string.
      auto take = [&](const char* k) {
        auto it = m.find(k);
        if (it == m.end()) return std::string();
        std::string v = it->second.getIf<std::string>() ? it->second.get<std::string>() : std::string();
        m.erase(it);
        return v;
      };
      std::string level = take("level"), msg = take("msg");
      m.erase("time");
      std::string rest;
      for (const auto& [k, v] : m) {
        auto j = core::json::Marshal(v);
        // Strings are printed without quotes, other values as JSON. A record with level "info",
        // msg "hi" and a field n of 1 becomes "log info hi n=1".
        rest += " " + k + "=" + (v.getIf<std::string>() ? v.get<std::string>() : (j.Ok() ? *j : "?"));
      }
      out += "log " + level + " " + msg + rest + "\n";
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The queue of the dry run: keeps what would be published.
class Recorder : public mq::MQ {
 public:
  // Filled by Publish; reportFrames empties it after each point, so the lines stay next to the
  // point that caused them.
  std::vector<std::string> published;
  void Callback(std::shared_ptr<mq::Callback>) override {}
  core::Error Consume(const core::Context&, const mq::Topic&, int, mq::Handler) override { return {}; }
  core::Error Publish(const core::Context&, const mq::Topic& parts, std::string_view payload) override {
    published.push_back("publish " + mq::Join(parts, "/") + " " + std::string(payload));
    return {};
  }
  core::Error UnSubscription(const core::Context&, const mq::Topic&) override { return {}; }
};

// client.send of the dry run: reports the message instead of writing it.
class Sends : public Sender {
 public:
  // Must point at the report before a script can send, since send writes through it unchecked.
  std::string* out = nullptr;
  core::Error send(const core::Context&, int type, std::vector<uint8_t> data) override {
    *out += "send " + shown(type, data) + "\n";
    return {};
  }
  std::string getRemoteAddr() const override { return "dry-run"; }
};

}  // namespace

core::Result<model::Model> ReadTable(const std::string& json, const std::string& tableId) {
  auto doc = core::json::Parse(json);
  if (!doc.Ok()) return doc.Err();
  // The presence of a tables member, in either spelling, marks an instance document; any other
  // document is read as a single table, and tableId is not looked at.
  if (doc->Member("tables") || doc->Member("Tables")) {
    model::DriverInstance inst;
    if (core::Error err = core::json::Unmarshal(json, inst)) return err;
    for (const auto& t : inst.Models)
      if (t.Id == tableId || (tableId.empty() && inst.Models.size() == 1)) return t;
    return core::Error::New(tableId.empty() ? "the instance holds several tables: choose one with --table-id"
                                            : "no table " + tableId + " in the instance");
  }
  model::Model table;
  if (core::Error err = core::json::Unmarshal(json, table)) return err;
  return table;
}

namespace {
core::Result<std::string> dryRunHere(const DryRunInput& in);
}

core::Result<std::string> DryRun(const DryRunInput& in) {
  // A thread of its own: the engine's parent context may live on the caller's thread, and
  // a thread holds one context.
  core::Result<std::string> result = core::Error::New("dry run did not run");
  // The join comes before the return, so the references to in and result stay valid for as long as
  // the thread uses them.
  std::thread([&] { result = dryRunHere(in); }).join();
  return result;
}

namespace {

// What one dry run works with. The executor outlives the runtimes made on it, which are
// locals of the steps.
struct Run {
  const DryRunInput& in;
  std::string out;  // the report
  // Borrowed: the logger owns the collector once it has been handed over.
  Collector* logs = nullptr;
  model::Model table;  // merged
  std::shared_ptr<const DeviceMgr> devices;
  std::unique_ptr<script::Executor> exec;
  Sends sends;
};

// Each frame through the parse handler, and the points it gives through the writer.
void reportFrames(Run& r, ScriptVM& parseVM) {
  auto queue = std::make_shared<Recorder>();
  publish::Options po;
  po.project = r.in.project;
  // A recorded frame's points are stamped as the driver stamped them: when they came.
  const Frame* current = nullptr;
  // Called while points are written, so it reads current at that moment. The frame's own time
  // comes first, then the caller's clock, then the system clock.
  po.now = [&] {
    if (current && current->at) return *current->at;
    return r.in.now ? r.in.now() : std::chrono::system_clock::now();
  };
  publish::PointWriter writer(queue, nullptr, po);
  core::Context ctx =
      logger::NewModuleContext(logger::NewTableContext(core::Background(), r.table.Id), "WebSocket数据解析");

  for (size_t i = 0; i < r.in.frames.size(); ++i) {
    const Frame& f = r.in.frames[i];
    // Set before the frame's points reach the writer, or they would be stamped with the previous
    // frame's time.
    current = &f;
    r.out += core::Sprintf("frame %d: %s\n", i + 1, shown(f.type, f.data));
    auto points = Parse(parseVM, *r.devices, ParseLog{r.table.Id, "dry-run", ctx}, f.type, f.data);
    // Drained before the result is looked at, so a failed parse still shows its log records, ahead
    // of its error. Messages sent by the script are already in the report by then.
    r.logs->Drain(r.out);
    if (!points.Ok()) {
      r.out += "error " + points.Err().Message() + "\n";
      // A frame that fails to parse does not end the run; the next one is still tried.
      continue;
    }
    for (const auto& p : *points) {
      std::string fields;
      for (const auto& fl : p->Fields) fields += core::Sprintf(" %s=%v", fl.Tag.ID, fl.Value);
      r.out += core::Sprintf("point %s time=%d%s\n", p->ID, p->UnixTime, fields);
      if (core::Error err = writer.WritePoints(core::Background(), *p))
        r.out += "error 发送实时数据失败, " + err.Message() + "\n";
      r.logs->Drain(r.out);
      for (auto& line : queue->published) r.out += line + "\n";
      queue->published.clear();
    }
  }
}

// The command content through the command handler, for the chosen device.
void reportCommand(Run& r, const std::string& command) {
  std::string shownCommand = command;
  while (!shownCommand.empty() && (shownCommand.back() == '\n' || shownCommand.back() == '\r')) shownCommand.pop_back();
  r.out += "command: " + shownCommand + "\n";
  model::Command cmd;
  // The handler is created before the content is parsed, so a script that fails to compile is
  // reported even when the JSON is bad too. Unlike the parse handler's, this failure is a line of
  // the report and not an error of DryRun.
  auto commandVM =
      NewHandlerRuntime(*r.exec, r.table, "", metrics::Handler::Command, r.table.Config.Settings.CommandScript);
  if (!commandVM.Ok()) {
    // The short form: the cause's message without its stack.
    r.out += "error " +
             core::Sprintf(KindOf(metrics::Handler::Command).createFailure, commandVM.Err().Cause().Message()) + "\n";
    return;
  }
  if (core::Error err = core::json::Unmarshal(command, cmd)) {
    r.out += "error 解析命令失败, " + err.Message() + "\n";
    return;
  }
  (void)(*commandVM)->SetClient(&r.sends);
  // An empty commandDevice means the first device of the merged table; without devices the name
  // stays empty and goes into the lookup as it is.
  const std::string& device =
      r.in.commandDevice.empty() && !r.table.Devices.empty() ? r.table.Devices[0].Id : r.in.commandDevice;
  if (auto customId = r.devices->GetCustomId(device); !customId) {
    r.out += "error 未找到设备 '" + device + "' 的自定义标识\n";
  } else {
    CommandMessage m = RunCommandHandler(**commandVM, "dry-run", r.table.Id, *customId, cmd);
    // Nothing is written to a connection: a finished message is printed in the same "send" form
    // that Sends uses, any other stage as its failure text.
    if (m.stage == CommandMessage::Ready)
      r.out += "send " + shown(static_cast<int>(m.type), m.data) + "\n";
    else
      r.out += "error " + m.FailureText() + "\n";
  }
  r.logs->Drain(r.out);
}

core::Result<std::string> dryRunHere(const DryRunInput& in) {
  Run r{in};
  auto collector = std::make_unique<Collector>();
  // Taken before the move below, which leaves collector null.
  r.logs = collector.get();
  // Comes before the check and the merge, so that what they log lands in the report and not in the
  // logger set up earlier.
  logger::InitLoggerTo(std::move(collector), logger::SinkFormat::Json, logger::InfoLevel);

  if (core::Error err = checkModelConfig(in.table.Config.Settings)) return err;
  r.table = mergeConfig(in.table);
  r.devices = DeviceMgr::NewDeviceMgr(r.table.Devices);
  // Puts the records of the merge and the registry ahead of the first frame.
  r.logs->Drain(r.out);

  // Calls from this thread run inline; nothing else posts to it.
  auto attached = script::Executor::Attach([](std::function<void()>) { return false; });
  if (!attached.Ok()) return attached.Err();
  r.exec = std::move(*attached);
  // Has to precede SetClient, which gives the script access to sends.
  r.sends.out = &r.out;
  auto made = NewHandlerRuntime(*r.exec, r.table, "", metrics::Handler::Parse, r.table.Config.Settings.ParseScript);
  if (!made.Ok()) return made.Err();
  std::unique_ptr<ScriptVM> parseVM = std::move(*made);
  if (core::Error err = parseVM->SetClient(&r.sends)) return err;

  reportFrames(r, *parseVM);
  if (in.command) reportCommand(r, *in.command);
  // r.out is a member and not a local of its own, so without std::move the whole report would be
  // copied.
  return std::move(r.out);
}

}  // namespace

}  // namespace driver
