// wsdriver-script: tries handler scripts without a platform or a device server.
//
//   wsdriver-script SCRIPT [--text TEXT | --hex HEX | --file PATH] [--timeout DURATION]
// Calls handler(client, data) with data a Buffer of the input (empty without input),
// prints the result as JSON on stdout; client.send writes what it would send to stderr.
//
//   wsdriver-script --table FILE [--table-id ID] FRAMES... [--command FILE [--device ID]]
//                   [--expect FILE [--update]] [--timeout DURATION]
// The dry run: a table's configuration (a table object, or an instance document with
// --table-id) runs on sample frames (--text, --hex, --file, each repeatable, or --frames
// FILE in the form of driver/dryrun/frames.h, which recordings have too) through the
// driver's own parse step, registry and point conversion; the report shows per frame the
// log lines, the points, the exact topics and payloads that would be published and the
// messages that would be sent. --command runs the command handler on a command content.
// --expect compares the report with a golden file and exits 1 on any difference; with
// --update it writes the report there instead. In the table file, a string "@file:NAME"
// stands for the contents of NAME beside it.
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/format.h"
#include "core/json.h"
#include "driver/dryrun/dryrun.h"
#include "driver/dryrun/frames.h"
#include "driver/model/message_type.h"
#include "expand.h"
#include "script/script.h"

namespace {

constexpr const char* kUsage =
    "usage: wsdriver-script SCRIPT [--text TEXT | --hex HEX | --file PATH] [--timeout DURATION]\n"
    "       wsdriver-script --table FILE [--table-id ID] [--text TEXT | --hex HEX | --file PATH]...\n"
    "                       [--frames FILE]... [--command FILE [--device ID]] [--expect FILE [--update]]\n"
    "                       [--timeout DURATION]\n";

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

int fail(const std::string& msg) {
  std::cerr << "wsdriver-script: " << msg << "\n";
  return 1;
}

// client.send as the driver would do it, printed instead of written to a connection.
core::Result<script::Value> send(script::Scope& s, std::span<const script::Value> args) {
  script::Value data = args.empty() ? s.Undefined() : args[0];
  if (!s.IsValid(data)) return s.FromAny(core::Any("无效的内容"));
  int64_t type = driver::Number(driver::MessageType::Text);
  std::span<const uint8_t> bytes;
  if (auto b = s.BufferToBytes(data); b.Ok()) {
    bytes = *b;
  } else if (s.IsObject(data)) {
    auto inner = s.BufferToBytes(s.Get(data, "data"));
    if (!inner.Ok() || inner->empty())
      return s.FromAny(core::Any("未提供要发送的数据, 请检查是否携带了 data 字段或者是否提供了有效值"));
    bytes = *inner;
    script::Value mt = s.Get(data, "messageType");
    if (s.IsValid(mt)) type = s.ToInteger(mt);
    if (!driver::IsMessageType(type))
      return s.FromAny(core::Any(core::Sprintf("不支持的消息类型 %d, 仅支持 TextMessage(%d) 和 BinaryMessage(%d)", type,
                                               driver::Number(driver::MessageType::Text),
                                               driver::Number(driver::MessageType::Binary))));
  }
  if (type == driver::Number(driver::MessageType::Text)) {
    std::cerr << "send text: " << std::string(bytes.begin(), bytes.end()) << "\n";
  } else {
    std::cerr << "send binary: " << driver::HexOf(bytes) << "\n";
  }
  return s.Undefined();
}

// Loads the script and calls its handler once; returns the exit status.
int run(const std::string& source, const core::Bytes& input) {
  auto rt = script::GetVmCallback([](script::Runtime& r) {
    return script::SetVM(r, {script::SetKey("wsdriver-script"), script::SetModule("数据处理脚本")});
  });
  if (!rt.Ok()) return fail(rt.Err().Message());
  if (auto err = (*rt)->RunScript(source, "handler")) return fail(core::Sprintf("解析脚本失败, %+v", err));
  core::Any result;
  core::Error err = (*rt)->Do([&](script::Scope& s) -> core::Error {
    script::Value handler = s.Global("handler");
    if (!s.IsFunction(handler)) return core::Error::New("未找到 handler 函数");
    script::Value client = s.NewObject();
    if (auto e = s.Set(client, "send", s.NewFunction("send", 1, send))) return e;
    if (auto e = s.SetGlobal("client", client)) return e;
    script::Value argv[] = {client, s.FromAny(core::Any(input))};
    auto r = s.Call(handler, argv);
    if (!r.Ok()) return r.Err();
    auto a = s.ToAny(*r);
    if (!a.Ok()) return a.Err();
    result = std::move(*a);
    return {};
  });
  if (err) return fail(err.Message());
  auto json = core::json::Marshal(result);
  if (!json.Ok()) return fail(json.Err().Message());
  std::cout << *json << "\n";
  return 0;
}

// The dry run; returns the exit status.
int dryRun(driver::DryRunInput in, const std::string& expectPath, bool update) {
  auto report = driver::DryRun(in);
  if (!report.Ok()) return fail(report.Err().Message());
  std::cout << *report;
  if (expectPath.empty()) return 0;
  if (update) {
    std::ofstream out(expectPath, std::ios::binary | std::ios::trunc);
    if (!(out << *report) || !out.flush()) return fail("cannot write " + expectPath);
    std::cerr << "wsdriver-script: wrote " << expectPath << "\n";
    return 0;
  }
  std::string expected;
  if (!readFile(expectPath, expected)) return fail("cannot read " + expectPath);
  if (expected == *report) return 0;
  std::cerr << "wsdriver-script: the report differs from " << expectPath << "\n";
  return 1;
}

// A file of frames (see driver/dryrun/frames.h); nothing when it is fine.
std::optional<std::string> readFrames(const std::string& path, std::vector<driver::Frame>& frames) {
  std::string content;
  if (!readFile(path, content)) return "cannot read " + path;
  auto read = driver::ParseFrames(content);
  if (!read.Ok()) return path + ": " + read.Err().Message();
  frames.insert(frames.end(), std::make_move_iterator(read->begin()), std::make_move_iterator(read->end()));
  return std::nullopt;
}

// What the command line asks for.
struct Args {
  std::string scriptPath;
  core::Bytes input;  // the last --text, --hex or --file
  int inputs = 0;
  script::Options options;
  std::string tablePath, tableId, commandPath, expectPath;
  bool update = false;  // --update: write the report to expectPath
  driver::DryRunInput dry;
};

driver::Frame frameOf(driver::MessageType type, const core::Bytes& data) {
  return {static_cast<int>(driver::Number(type)), data};
}

// Takes the argument at i (and its value, moving i on); an exit status when the program
// ends here (help, a bad argument).
std::optional<int> takeArg(const std::vector<std::string>& args, size_t& i, Args& a) {
  const std::string& arg = args[i];
  auto value = [&](std::string& out) {
    if (i + 1 >= args.size()) return false;
    out = args[++i];
    return true;
  };
  auto usage = [] { return std::cerr << kUsage, 2; };
  std::string v;
  if (arg == "-h" || arg == "--help") {
    std::cout << kUsage;
    return 0;
  } else if (arg == "--text") {
    if (!value(v)) return usage();
    a.input.assign(v.begin(), v.end());
    a.dry.frames.push_back(frameOf(driver::MessageType::Text, a.input));
    ++a.inputs;
  } else if (arg == "--hex") {
    if (!value(v)) return usage();
    a.input.clear();
    if (!driver::ParseHex(v, a.input)) return fail("--hex: not a hexadecimal byte string: " + v);
    a.dry.frames.push_back(frameOf(driver::MessageType::Binary, a.input));
    ++a.inputs;
  } else if (arg == "--file") {
    if (!value(v)) return usage();
    std::string content;
    if (!readFile(v, content)) return fail("cannot read " + v);
    a.input.assign(content.begin(), content.end());
    a.dry.frames.push_back(frameOf(driver::MessageType::Binary, a.input));
    ++a.inputs;
  } else if (arg == "--frames") {
    if (!value(v)) return usage();
    if (auto err = readFrames(v, a.dry.frames)) return fail(*err);
  } else if (arg == "--table") {
    if (!value(a.tablePath)) return usage();
  } else if (arg == "--table-id") {
    if (!value(a.tableId)) return usage();
  } else if (arg == "--command") {
    if (!value(a.commandPath)) return usage();
  } else if (arg == "--device") {
    if (!value(a.dry.commandDevice)) return usage();
  } else if (arg == "--expect") {
    if (!value(a.expectPath)) return usage();
  } else if (arg == "--update") {
    a.update = true;
  } else if (arg == "--timeout") {
    if (!value(v)) return usage();
    auto d = core::ParseDuration(v);
    if (!d.Ok()) return fail("--timeout: " + d.Err().Message());
    a.options.timeout = *d;
  } else if (!arg.empty() && arg[0] == '-') {
    std::cerr << "wsdriver-script: unknown option " << arg << "\n";
    return usage();
  } else if (a.scriptPath.empty()) {
    a.scriptPath = arg;
  } else {
    return usage();
  }
  return std::nullopt;
}

// The dry run of --table; returns the exit status.
int dryRunTable(Args& a) {
  if (a.update && a.expectPath.empty()) return fail("--update needs --expect FILE");
  std::string text;
  if (!readFile(a.tablePath, text)) return fail("cannot read " + a.tablePath);
  auto table = driver::ReadTable(tools::Expand(a.tablePath, text), a.tableId);
  if (!table.Ok()) return fail(a.tablePath + ": " + table.Err().Message());
  a.dry.table = std::move(*table);
  if (!a.commandPath.empty()) {
    std::string cmd;
    if (!readFile(a.commandPath, cmd)) return fail("cannot read " + a.commandPath);
    a.dry.command = cmd;
  }
  // A fixed clock for points without a time, so that reports can be compared.
  a.dry.now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000000)); };
  if (auto err = script::Start(a.options)) return fail(err.Message());
  int status = dryRun(std::move(a.dry), a.expectPath, a.update);
  script::Stop();
  return status;
}

// One call of a script's handler; returns the exit status.
int runScript(const Args& a) {
  if (a.scriptPath.empty() || a.inputs > 1) {
    std::cerr << kUsage;
    return 2;
  }
  std::string source;
  if (!readFile(a.scriptPath, source)) return fail("cannot read " + a.scriptPath);

  if (auto err = script::Start(a.options)) return fail(err.Message());
  int status = run(source, a.input);
  // Every runtime is gone by now; the engine must stop before the process exits.
  script::Stop();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Args a;
  a.options.executors = 1;
  for (size_t i = 0; i < args.size(); ++i)
    if (auto status = takeArg(args, i, a)) return *status;
  return a.tablePath.empty() ? runScript(a) : dryRunTable(a);
}
