#include "logger/logger.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#include "logger/rotate.h"
#include "logger/sink.h"

namespace logger {

// ---- levels ----

Severity getLevel(LogLevel level) {
  switch (level) {
    case PanicLevel:
    case FatalLevel:
    case ErrorLevel: return Severity::Error;
    case WarnLevel: return Severity::Warn;
    case DebugLevel: return Severity::Debug;
    default: return Severity::Info;
  }
}

std::string_view SeverityName(Severity s) {
  switch (s) {
    case Severity::Debug: return "DEBUG";
    case Severity::Warn: return "WARN";
    case Severity::Error: return "ERROR";
    default: return "INFO";
  }
}

// ---- time texts ----

namespace {

struct LocalTime {
  std::tm tm{};
  long nanos = 0;
};

LocalTime nowLocal() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  LocalTime t;
  localtime_r(&ts.tv_sec, &t.tm);
  t.nanos = ts.tv_nsec;
  return t;
}

void appendZone(std::string& out, const std::tm& tm) {
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
    return;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                std::labs(off) % 3600 / 60);
  out += buf;
}

// RFC 3339 with `digits` fractional digits; digits < 0: up to nine, trailing zeros dropped.
void appendRFC3339(std::string& out, const LocalTime& t, int digits) {
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &t.tm);
  out += buf;
  char frac[16];
  std::snprintf(frac, sizeof frac, "%09ld", t.nanos);
  std::string_view f(frac, 9);
  if (digits >= 0) {
    f = f.substr(0, digits);
  } else {
    while (!f.empty() && f.back() == '0') f.remove_suffix(1);
  }
  if (!f.empty()) {
    out += '.';
    out += f;
  }
  appendZone(out, t.tm);
}

void appendPlainTime(std::string& out, const LocalTime& t) {
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &t.tm);
  out += buf;
}

bool needsQuoting(std::string_view v) {
  if (v.empty()) return true;
  for (size_t i = 0; i < v.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7f) return true;
    if (c >= 0x80) {
      // Non-ASCII: printable unless it is a C1 control or invalid UTF-8.
      if (c < 0xC2 || i + 1 >= v.size()) return true;
      if (c == 0xC2 && static_cast<unsigned char>(v[i + 1]) < 0xA0) return true;
    }
  }
  return false;
}

}  // namespace

// ---- sinks ----

bool FdWriter::Write(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void AppendTextValue(std::string& out, std::string_view v) {
  if (!needsQuoting(v)) {
    out += v;
    return;
  }
  core::FmtString(out, v, core::FmtSpec{'q'});
}

void Sink::Emit(Severity s, std::string_view msg, std::string_view attrs) {
  LocalTime t = nowLocal();
  std::string line;
  line.reserve(64 + msg.size() + attrs.size());
  switch (format_) {
    case SinkFormat::Json:
      line += "{\"time\":\"";
      appendRFC3339(line, t, -1);
      line += "\",\"level\":\"";
      line += SeverityName(s);
      line += "\",\"msg\":";
      core::json::AppendString(line, msg);
      line += attrs;
      line += "}\n";
      break;
    case SinkFormat::Text:
      line += "time=";
      appendRFC3339(line, t, 3);
      line += " level=";
      line += SeverityName(s);
      line += " msg=";
      AppendTextValue(line, msg);
      line += attrs;
      line += '\n';
      break;
    case SinkFormat::Default:
      appendPlainTime(line, t);
      line += ' ';
      line += SeverityName(s);
      line += ' ';
      line += msg;
      line += attrs;
      line += '\n';
      break;
  }
  std::lock_guard lk(mu_);
  writer_->Write(line);
}

// ---- logger ----

Logger::Logger(std::shared_ptr<Sink> sink, logger::Syslog syslog, std::shared_ptr<std::atomic<int>> level)
    : sink_(std::move(sink)), syslog_(std::move(syslog)), level_(std::move(level)) {}

void Logger::SetLevel(LogLevel level) const { level_->store(static_cast<int>(getLevel(level))); }

void Logger::Write(Severity s, std::string_view msg) const { sink_->Emit(s, msg, attrs_); }

void Logger::appendString(std::string_view key, std::string_view value) {
  if (sink_->format() == SinkFormat::Json) {
    attrs_ += ',';
    core::json::AppendString(attrs_, key);
    attrs_ += ':';
    core::json::AppendString(attrs_, value);
  } else {
    attrs_ += ' ';
    AppendTextValue(attrs_, key);
    attrs_ += '=';
    AppendTextValue(attrs_, value);
  }
}

void Logger::appendRaw(std::string_view key, std::string_view json, std::string_view text) {
  if (sink_->format() == SinkFormat::Json) {
    attrs_ += ',';
    core::json::AppendString(attrs_, key);
    attrs_ += ':';
    attrs_ += json;
  } else {
    attrs_ += ' ';
    AppendTextValue(attrs_, key);
    attrs_ += '=';
    AppendTextValue(attrs_, text);
  }
}

void Logger::exitFatal() {
  std::fflush(nullptr);
  std::_Exit(1);
}

// ---- the default logger ----

Logger builtinLogger() {
  Logger l(std::make_shared<Sink>(SinkFormat::Default, std::make_unique<FdWriter>(2)), {},
           std::make_shared<std::atomic<int>>(static_cast<int>(Severity::Info)));
  l.builtin_ = true;
  return l;
}

namespace {
std::mutex defaultMu;  // guards defaultLogger and initialised
std::shared_ptr<const Logger> defaultLogger;
bool initialised = false;

std::shared_ptr<const Logger> current() {
  std::lock_guard lk(defaultMu);
  if (!defaultLogger) defaultLogger = std::make_shared<const Logger>(builtinLogger());
  return defaultLogger;
}
}  // namespace

void InitLogger(const Config& cfg) {
  std::unique_ptr<Writer> writer;
  if (cfg.Output == "file" && !cfg.OutputFile.empty()) {
    RotateOptions o;
    o.path = cfg.OutputFile;
    o.maxBytes = (cfg.RotationSize == 0 ? 100 : cfg.RotationSize) * (1LL << 20);
    o.keepCount = cfg.RotationCount;
    o.maxAgeDays = cfg.MaxAge;
    writer = std::make_unique<RotatingWriter>(std::move(o));
  } else if (cfg.Output == "stderr") {
    writer = std::make_unique<FdWriter>(2);
  } else {
    writer = std::make_unique<FdWriter>(1);
  }
  auto sink = std::make_shared<Sink>(cfg.Format == "json" ? SinkFormat::Json : SinkFormat::Text, std::move(writer));
  auto level = std::make_shared<std::atomic<int>>(static_cast<int>(getLevel(cfg.Level)));
  auto l = std::make_shared<const Logger>(std::move(sink), cfg.Syslog, std::move(level));
  std::lock_guard lk(defaultMu);
  defaultLogger = std::move(l);
  initialised = true;
}

void InitLoggerTo(std::unique_ptr<Writer> writer, SinkFormat format, LogLevel level) {
  auto sink = std::make_shared<Sink>(format, std::move(writer));
  auto l = std::make_shared<const Logger>(std::move(sink), Syslog{},
                                          std::make_shared<std::atomic<int>>(static_cast<int>(getLevel(level))));
  std::lock_guard lk(defaultMu);
  defaultLogger = std::move(l);
  initialised = true;
}

Logger Default() { return *current(); }
std::shared_ptr<const Logger> DefaultPtr() { return current(); }
void SetLevel(LogLevel level) { current()->SetLevel(level); }
bool IsLevelEnabled(LogLevel level) { return current()->IsLevelEnabled(level); }
Logger WithContext(const core::Context& ctx) { return current()->WithContext(ctx); }

std::string PlainTimestamp() {
  std::string out;
  appendPlainTime(out, nowLocal());
  return out;
}

void PlainPrint(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  bool init;
  std::shared_ptr<const Logger> l;
  {
    std::lock_guard lk(defaultMu);
    init = initialised;
    l = defaultLogger;
  }
  if (init) {
    if (l->Enabled(Severity::Info)) l->Write(Severity::Info, line);
    return;
  }
  std::string out = PlainTimestamp();
  out += ' ';
  out += line;
  out += '\n';
  FdWriter(2).Write(out);
}

// ---- context values ----

namespace {
const core::ContextKey<std::string> traceIDKey{"traceID"};
const core::ContextKey<std::string> userIDKey{"userID"};
const core::ContextKey<std::string> tagKey{"tag"};
const core::ContextKey<core::Error> stackKey{"stack"};
const core::ContextKey<std::string> serviceKey{"service"};
const core::ContextKey<std::string> moduleKey{"module"};
const core::ContextKey<std::string> projectKey{"project"};
const core::ContextKey<std::string> tableKey{"table"};
const core::ContextKey<std::string> groupKey{"group"};
const core::ContextKey<std::string> suggestKey{"suggest"};
const core::ContextKey<Focus> focusKey{"focus"};
const core::ContextKey<std::string> tableDataKey{"tableData"};
const core::ContextKey<std::string> flowKey{"flow"};
const core::ContextKey<std::string> detailKey{"detail"};
const core::ContextKey<SpanContext> spanKey{"span"};

std::string str(const core::Context& ctx, const core::ContextKey<std::string>& key) {
  const std::string* v = ctx.Value(key);
  return v ? *v : std::string();
}

template <size_t N>
std::string hexOf(const std::array<uint8_t, N>& id) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  bool zero = true;
  for (uint8_t b : id) {
    zero = zero && b == 0;
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return zero ? std::string() : out;
}
}  // namespace

core::Context NewModuleContext(const core::Context& c, std::string v) { return c.WithValue(moduleKey, std::move(v)); }
core::Context NewGroupContext(const core::Context& c, std::string v) { return c.WithValue(groupKey, std::move(v)); }
core::Context NewTableContext(const core::Context& c, std::string v) { return c.WithValue(tableKey, std::move(v)); }
core::Context NewTableDataContext(const core::Context& c, std::string v) {
  return c.WithValue(tableDataKey, std::move(v));
}
core::Context NewProjectContext(const core::Context& c, std::string v) { return c.WithValue(projectKey, std::move(v)); }
core::Context NewDetailContext(const core::Context& c, std::string v) { return c.WithValue(detailKey, std::move(v)); }
core::Context NewSuggestContext(const core::Context& c, std::string v) { return c.WithValue(suggestKey, std::move(v)); }
core::Context NewFocusContext(const core::Context& c, Focus v) { return c.WithValue(focusKey, v); }
core::Context NewServiceContext(const core::Context& c, std::string v) { return c.WithValue(serviceKey, std::move(v)); }
core::Context NewTagContext(const core::Context& c, std::string v) { return c.WithValue(tagKey, std::move(v)); }
core::Context NewFlowContext(const core::Context& c, std::string v) { return c.WithValue(flowKey, std::move(v)); }
core::Context NewTraceIDContext(const core::Context& c, std::string v) { return c.WithValue(traceIDKey, std::move(v)); }
core::Context NewUserIDContext(const core::Context& c, std::string v) { return c.WithValue(userIDKey, std::move(v)); }
core::Context NewStackContext(const core::Context& c, core::Error v) { return c.WithValue(stackKey, std::move(v)); }
core::Context WithSpanContext(const core::Context& c, SpanContext v) { return c.WithValue(spanKey, v); }

core::Context NewPGTMContext(const core::Context& c, std::string project, std::string group, std::string table,
                             std::string module) {
  return NewModuleContext(
      NewGroupContext(NewTableContext(NewProjectContext(c, std::move(project)), std::move(table)), std::move(group)),
      std::move(module));
}

core::Context NewTDMContext(const core::Context& c, std::string table, std::string device, std::string module) {
  return NewModuleContext(NewTableDataContext(NewTableContext(c, std::move(table)), std::move(device)),
                          std::move(module));
}

core::Error NewLogError(core::Error err, std::string suggest, Focus focus) {
  auto d = std::make_shared<LogError>();
  d->message = err.Message();
  d->cause = err.Data();
  d->Suggest = std::move(suggest);
  d->Focus = focus;
  return core::Error(std::move(d));
}

core::Context NewErrorContext(const core::Context& c, const core::Error& err) {
  if (!err) return c;
  core::Context out = NewDetailContext(c, err.Message());
  if (const LogError* le = err.As<LogError>()) {
    out = NewSuggestContext(out, le->Suggest);
    out = NewFocusContext(out, le->Focus);
  }
  return out;
}

std::string FromServiceContext(const core::Context& c) {
  const std::string* v = c.Value(serviceKey);
  return v ? *v : current()->GetSyslog().ServiceName;
}
std::string FromProjectContext(const core::Context& c) {
  const std::string* v = c.Value(projectKey);
  return v ? *v : current()->GetSyslog().ProjectId;
}
std::string FromModuleContext(const core::Context& c) { return str(c, moduleKey); }
std::string FromGroupContext(const core::Context& c) { return str(c, groupKey); }
std::string FromTableContext(const core::Context& c) { return str(c, tableKey); }
std::string FromTableDataContext(const core::Context& c) { return str(c, tableDataKey); }
std::string FromTagContext(const core::Context& c) { return str(c, tagKey); }
std::string FromFlowContext(const core::Context& c) { return str(c, flowKey); }
std::string FromDetailContext(const core::Context& c) { return str(c, detailKey); }
std::string FromSuggestContext(const core::Context& c) { return str(c, suggestKey); }
std::string FromTraceIDContext(const core::Context& c) { return str(c, traceIDKey); }
std::string FromUserIDContext(const core::Context& c) { return str(c, userIDKey); }
Focus FromFocusContext(const core::Context& c) {
  const Focus* v = c.Value(focusKey);
  return v ? *v : 0;
}
core::Error FromStackContext(const core::Context& c) {
  const core::Error* v = c.Value(stackKey);
  return v ? *v : core::Error();
}

Logger Logger::WithContext(const core::Context& ctx) const {
  Logger l = *this;
  auto add = [&l](std::string_view key, const std::string& v) {
    if (!v.empty()) l.appendString(key, v);
  };
  add("trace_id", FromTraceIDContext(ctx));
  add("user_id", FromUserIDContext(ctx));
  add("tag", FromTagContext(ctx));
  if (core::Error st = FromStackContext(ctx)) l.appendString("stack", st.Detailed());
  if (const SpanContext* span = ctx.Value(spanKey)) {
    add("traceId", hexOf(span->TraceID));
    add("spanId", hexOf(span->SpanID));
  }
  std::string service = FromServiceContext(ctx);
  if (!service.empty()) {
    l.appendString("logType", "__syslog__");
    l.appendString("service", service);
  }
  add("module", FromModuleContext(ctx));
  add("projectId", FromProjectContext(ctx));
  add("table", FromTableContext(ctx));
  add("group", FromGroupContext(ctx));
  add("suggest", FromSuggestContext(ctx));
  if (Focus f = FromFocusContext(ctx); f > 0) {
    std::string n = std::to_string(f);
    l.appendRaw("focus", n, n);
  }
  add("tableData", FromTableDataContext(ctx));
  add("flow", FromFlowContext(ctx));
  add("detail", FromDetailContext(ctx));
  return l;
}

}  // namespace logger
