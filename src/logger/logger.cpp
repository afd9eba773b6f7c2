/*
 * Turns log calls into finished lines and writes them to stderr, stdout or a rotating file. A
 * Logger carries attributes already rendered for its sink's format; Sink::Emit adds time, severity
 * and message and writes the line under a lock. The default logger is replaced under defaultMu and
 * handed out as a shared pointer, so holders of the previous one keep a working object, and a
 * built-in stderr logger stands in until one is set. Context functions store values that
 * WithContext later turns into attributes. Errors logged with a table also go to the table error
 * hook.
 */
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
  // Panic and fatal share the severity of an error, so they cannot be told apart in the output.
  // Levels not named here count as info.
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

// std::tm stops at whole seconds, so the fraction is kept beside it.
struct LocalTime {
  std::tm tm{};
  long nanos = 0;
};

LocalTime nowLocal() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  LocalTime t;
  // Seconds and nanoseconds come from one clock reading, so the fraction belongs to the second
  // shown. localtime_r fills the caller's struct, where localtime would share one buffer among
  // threads.
  localtime_r(&ts.tv_sec, &t.tm);
  t.nanos = ts.tv_nsec;
  return t;
}

void appendZone(std::string& out, const std::tm& tm) {
  // The offset is in seconds east of UTC: 28800 gives +08:00 and -12600 gives -03:30. The sign is
  // written separately and the division works on the absolute value, so that the minutes do not
  // turn negative.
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
  // Padding to nine digits keeps the leading zeros that give the fraction its value: 5000000 ns is
  // "005000000", written as .005 both with three digits and trimmed.
  std::snprintf(frac, sizeof frac, "%09ld", t.nanos);
  std::string_view f(frac, 9);
  if (digits >= 0) {
    // Cuts and does not round, so 999999999 ns gives .999 and never carries into the seconds.
    f = f.substr(0, digits);
  } else {
    while (!f.empty() && f.back() == '0') f.remove_suffix(1);
  }
  // At a full second the trimmed form is empty and the dot is left out too; with three digits it
  // is .000.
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

// Length of the valid UTF-8 sequence at the start of s (not empty) and its code point; 0
// when the bytes there are no UTF-8: a stray continuation byte, an overlong form, a
// surrogate, a value beyond U+10FFFF or a cut sequence.
size_t decodeUtf8(std::string_view s, char32_t& cp) {
  auto c = static_cast<unsigned char>(s[0]);
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  size_t n;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only begin overlong forms of
  // ASCII.
  if (c < 0xC2) return 0;
  if (c < 0xE0) {
    n = 2;
    cp = c & 0x1F;
  } else if (c < 0xF0) {
    n = 3;
    cp = c & 0x0F;
    // Some lead bytes narrow the range of the second byte: after E0 a value below A0 would be
    // overlong, after ED one above 9F would be a surrogate. F0 and F4 below do the same for
    // overlong forms and for values past U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c < 0xF5) {
    n = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Checked before the loop, which could otherwise read past the end of a cut sequence.
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    auto x = static_cast<unsigned char>(s[i]);
    if (x < (i == 1 ? lo : 0x80) || x > (i == 1 ? hi : 0xBF)) return 0;
    // Each further byte adds six bits: E4 B8 AD starts with 0x4, becomes 0x138 and ends as 0x4E2D.
    cp = cp << 6 | (x & 0x3F);
  }
  return n;
}

// A non-ASCII character shown as itself: not a C1 control, a blank, an invisible format or
// direction character (they would hide or reorder text in the line), or a noncharacter.
bool printable(char32_t cp) {
  // This is false for ASCII as well, so callers deal with bytes below 0x80 before they ask.
  if (cp < 0xA0) return false;
  switch (cp) {
    case 0xA0:
    case 0xAD:
    case 0x061C:
    case 0x1680:
    case 0x180E:
    case 0x3000:
    case 0xFEFF: return false;
    default: break;
  }
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if (cp >= 0xE0000 && cp <= 0xE007F) return false;
  // The last two code points of each plane are noncharacters: 0x1FFFE and 0x1FFFF both leave
  // 0xFFFE after the mask.
  return (cp & 0xFFFE) != 0xFFFE;
}

bool needsQuoting(std::string_view v) {
  // An empty value is written as "", so that the key does not seem to lack one.
  if (v.empty()) return true;
  for (size_t i = 0; i < v.size();) {
    auto c = static_cast<unsigned char>(v[i]);
    if (c < 0x80) {
      // These characters would split a key=value pair or break the line. A backslash alone does
      // not call for quotes; it is doubled only inside them.
      if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7f) return true;
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = decodeUtf8(v.substr(i), cp);
    // Must use the same tests as quote, so that a value written bare holds nothing that quote
    // would escape, apart from the backslash.
    if (n == 0 || !printable(cp)) return true;
    i += n;
  }
  return false;
}

// Quoted form: printable characters as they are, escapes for the rest; bytes that are no
// UTF-8 become \xNN, so the line stays valid UTF-8 whatever the value held.
void quote(std::string& out, std::string_view v) {
  // Two lowercase digits, high half first: 0xE4 becomes \xe4.
  static const char* hex = "0123456789abcdef";
  auto hexByte = [&](unsigned char c) {
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
  };
  out += '"';
  for (size_t i = 0; i < v.size();) {
    auto c = static_cast<unsigned char>(v[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f)
            hexByte(c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = decodeUtf8(v.substr(i), cp);
    if (n == 0) {
      hexByte(c);
      // Steps over one byte only, so that decoding can pick up again at the next one. A cut E4 B8
      // comes out as \xe4\xb8.
      ++i;
      continue;
    }
    if (printable(cp)) {
      out += v.substr(i, n);
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, cp > 0xFFFF ? "\\U%08x" : "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    }
    i += n;
  }
  out += '"';
}

}  // namespace

// ---- sinks ----

bool FdWriter::Write(std::string_view line) {
  // write may accept only part of the line, so the loop goes on with what is left. There is no
  // lock here; Sink::Emit holds one around the call.
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      // A signal arrived before anything was written, so the call is repeated. On other errors the
      // rest of the line is given up.
      if (errno == EINTR) continue;
      return false;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Used for messages, keys and values of the text format: abc stays bare, while a b becomes "a b".
void AppendTextValue(std::string& out, std::string_view v) {
  if (!needsQuoting(v)) {
    out += v;
    return;
  }
  quote(out, v);
}

// The attributes must already be in this sink's format and begin with their own separator, a comma
// for JSON or a blank otherwise, since they are appended right after the message. With message
// ready and table t1 the text form ends in level=INFO msg=ready table=t1.
void Sink::Emit(Severity s, std::string_view msg, std::string_view attrs) {
  LocalTime t = nowLocal();
  std::string line;
  line.reserve(64 + msg.size() + attrs.size());
  switch (format_) {
    case SinkFormat::Json:
      line += "{\"time\":\"";
      // JSON lines carry up to nine fractional digits, text lines exactly three.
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
  // The line is complete before the lock is taken, so threads wait for each other only during the
  // write. One call for the whole line keeps lines of different threads from mixing.
  std::lock_guard lk(mu_);
  writer_->Write(line);
}

// ---- logger ----

Logger::Logger(std::shared_ptr<Sink> sink, logger::Syslog syslog, std::shared_ptr<std::atomic<int>> level)
    : sink_(std::move(sink)), syslog_(std::move(syslog)), level_(std::move(level)) {}

// Can be const because it changes the shared number and not the logger. Copies, such as those
// WithContext makes, point to the same number and follow the change.
void Logger::SetLevel(LogLevel level) const { level_->store(static_cast<int>(getLevel(level))); }

namespace {
std::mutex tableErrorMu;  // guards tableErrorHook
std::shared_ptr<const TableErrorHook> tableErrorHook;

void reportTableError(std::string_view table, std::string_view msg) {
  std::shared_ptr<const TableErrorHook> hook;
  {
    std::lock_guard lk(tableErrorMu);
    // The hook is copied under the lock and called after it is released, so a slow hook does not
    // block others and a hook may itself call SetTableErrorHook. The shared pointer keeps it alive
    // if it is replaced meanwhile.
    hook = tableErrorHook;
  }
  if (hook) (*hook)(table, msg);
}
}  // namespace

// An empty hook turns reporting off. A call already under way may still run the previous hook
// after this returns, so what that hook captured must not be destroyed right away.
void SetTableErrorHook(TableErrorHook hook) {
  auto h = hook ? std::make_shared<const TableErrorHook>(std::move(hook)) : nullptr;
  std::lock_guard lk(tableErrorMu);
  tableErrorHook = std::move(h);
}

// Does not look at the level; callers test Enabled first, as PlainPrint does.
void Logger::Write(Severity s, std::string_view msg) const {
  sink_->Emit(s, msg, attrs_);
  // Runs on the logging thread after the line was handed to the sink, and passes the bare message
  // without attributes.
  if (s >= Severity::Error && !table_.empty()) reportTableError(table_, msg);
}

void Logger::appendString(std::string_view key, std::string_view value) {
  // Remembered apart from the rendered text, because Write needs the plain table name for the
  // hook.
  if (key == "table") table_ = value;
  // Rendered once here and reused for each line of this logger. Table "t 1" becomes ,"table":"t 1"
  // in JSON and table="t 1" with a leading blank otherwise.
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

// The json argument goes in without escaping, so it has to be a valid JSON value already. This
// lets a number stay a number: ,"focus":3 and not "3".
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
  // _Exit runs no exit handlers or static destructors, which could touch objects that other
  // threads still use. It need not flush stdio either, so that is done here.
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
// Tells a configured logger from the built-in one that current() may have created; PlainPrint
// depends on the difference.
bool initialised = false;

std::shared_ptr<const Logger> current() {
  std::lock_guard lk(defaultMu);
  // Created on first use and kept, so that a level set before initialisation lasts for later
  // calls. It leaves initialised false.
  if (!defaultLogger) defaultLogger = std::make_shared<const Logger>(builtinLogger());
  return defaultLogger;
}
}  // namespace

void InitLogger(const Config& cfg) {
  std::unique_ptr<Writer> writer;
  // "file" without a path falls through to the last branch and goes to stdout, as do unknown
  // output names.
  if (cfg.Output == "file" && !cfg.OutputFile.empty()) {
    RotateOptions o;
    o.path = cfg.OutputFile;
    // The size is given in MiB, and 0 stands for 100, which is 104857600 bytes. The LL suffix
    // makes the product 64 bits wide: 4096 MiB is 2^32 bytes and would not fit in 32.
    o.maxBytes = (cfg.RotationSize == 0 ? 100 : cfg.RotationSize) * (1LL << 20);
    o.keepCount = cfg.RotationCount;
    o.maxAgeDays = cfg.MaxAge;
    writer = std::make_unique<RotatingWriter>(std::move(o));
  } else if (cfg.Output == "stderr") {
    writer = std::make_unique<FdWriter>(2);
  } else {
    writer = std::make_unique<FdWriter>(1);
  }
  // Formats other than "json" mean text.
  auto sink = std::make_shared<Sink>(cfg.Format == "json" ? SinkFormat::Json : SinkFormat::Text, std::move(writer));
  auto level = std::make_shared<std::atomic<int>>(static_cast<int>(getLevel(cfg.Level)));
  auto l = std::make_shared<const Logger>(std::move(sink), cfg.Syslog, std::move(level));
  // The writer and sink are built before the lock is taken, so threads that log are not held up by
  // it. Loggers handed out earlier keep their old sink and level.
  std::lock_guard lk(defaultMu);
  defaultLogger = std::move(l);
  initialised = true;
}

// For a writer the caller has already built, which the sink then owns. Replaces the default logger
// just as InitLogger does, but with a default Syslog.
void InitLoggerTo(std::unique_ptr<Writer> writer, SinkFormat format, LogLevel level) {
  auto sink = std::make_shared<Sink>(format, std::move(writer));
  auto l = std::make_shared<const Logger>(std::move(sink), Syslog{},
                                          std::make_shared<std::atomic<int>>(static_cast<int>(getLevel(level))));
  std::lock_guard lk(defaultMu);
  defaultLogger = std::move(l);
  initialised = true;
}

// A copy that shares sink and level with the default logger, but stays with them when the default
// is replaced.
Logger Default() { return *current(); }
std::shared_ptr<const Logger> DefaultPtr() { return current(); }
// Changes the logger that is the default now; a later InitLogger brings its own level.
void SetLevel(LogLevel level) { current()->SetLevel(level); }
bool IsLevelEnabled(LogLevel level) { return current()->IsLevelEnabled(level); }
Logger WithContext(const core::Context& ctx) { return current()->WithContext(ctx); }

std::string PlainTimestamp() {
  std::string out;
  appendPlainTime(out, nowLocal());
  return out;
}

void PlainPrint(std::string_view line) {
  // Both paths below add a newline of their own, so one at the end is dropped to avoid a blank
  // line.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  bool init;
  std::shared_ptr<const Logger> l;
  {
    std::lock_guard lk(defaultMu);
    // Flag and pointer are read under one lock so that they belong together. current() is not used
    // here because it would create the built-in logger.
    init = initialised;
    l = defaultLogger;
  }
  if (init) {
    if (l->Enabled(Severity::Info)) l->Write(Severity::Info, line);
    return;
  }
  // Before initialisation the line goes straight to stderr with only a time in front, without the
  // severity word that the built-in logger would add.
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

// A missing value and an empty one look the same to the caller; WithContext leaves out both.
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
    // Stays true only while all bytes so far are 0. Such an id gives an empty string, which
    // WithContext then omits.
    zero = zero && b == 0;
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return zero ? std::string() : out;
}
}  // namespace

// This and the functions below leave c as it is and return a new context, so the result has to be
// kept.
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

// Sets all four values even when they are empty. An empty project counts as present, so
// FromProjectContext returns it and does not fall back to the configured ProjectId.
core::Context NewPGTMContext(const core::Context& c, std::string project, std::string group, std::string table,
                             std::string module) {
  return NewModuleContext(
      NewGroupContext(NewTableContext(NewProjectContext(c, std::move(project)), std::move(table)), std::move(group)),
      std::move(module));
}

// The device is stored as table data and therefore appears in the line under the key tableData.
core::Context NewTDMContext(const core::Context& c, std::string table, std::string device, std::string module) {
  return NewModuleContext(NewTableDataContext(NewTableContext(c, std::move(table)), std::move(device)),
                          std::move(module));
}

// The new error keeps the message of err and holds err's data as its cause, so it reads the same.
// NewErrorContext later takes the suggestion and focus out again.
core::Error NewLogError(core::Error err, std::string suggest, Focus focus) {
  auto d = std::make_shared<LogError>();
  d->message = err.Message();
  d->cause = err.Data();
  d->Suggest = std::move(suggest);
  d->Focus = focus;
  return core::Error(std::move(d));
}

core::Context NewErrorContext(const core::Context& c, const core::Error& err) {
  // Without an error the context comes back unchanged, so callers need no test of their own.
  if (!err) return c;
  core::Context out = NewDetailContext(c, err.Message());
  // Other errors give only the detail. A LogError with message "dial failed", suggestion "check
  // host" and focus 2 yields detail, suggest and focus.
  if (const LogError* le = err.As<LogError>()) {
    out = NewSuggestContext(out, le->Suggest);
    out = NewFocusContext(out, le->Focus);
  }
  return out;
}

std::string FromServiceContext(const core::Context& c) {
  const std::string* v = c.Value(serviceKey);
  // The fallback is the Syslog of the default logger, even when WithContext runs on another one.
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
  // 0 stands for no focus, and WithContext writes only values above it.
  return v ? *v : 0;
}
core::Error FromStackContext(const core::Context& c) {
  const core::Error* v = c.Value(stackKey);
  return v ? *v : core::Error();
}

Logger Logger::WithContext(const core::Context& ctx) const {
  // Works on a copy, so the original stays usable for other contexts. New attributes follow those
  // already there, in the order of the calls below.
  Logger l = *this;
  auto add = [&l](std::string_view key, const std::string& v) {
    if (!v.empty()) l.appendString(key, v);
  };
  add("trace_id", FromTraceIDContext(ctx));
  add("user_id", FromUserIDContext(ctx));
  add("tag", FromTagContext(ctx));
  if (core::Error st = FromStackContext(ctx)) l.appendString("stack", st.Detailed());
  // These two come from the span context and are separate from trace_id above, which is set by
  // NewTraceIDContext.
  if (const SpanContext* span = ctx.Value(spanKey)) {
    add("traceId", hexOf(span->TraceID));
    add("spanId", hexOf(span->SpanID));
  }
  std::string service = FromServiceContext(ctx);
  // logType is written only together with a service name, taken from the context or from the
  // default logger.
  if (!service.empty()) {
    l.appendString("logType", "__syslog__");
    l.appendString("service", service);
  }
  add("module", FromModuleContext(ctx));
  add("projectId", FromProjectContext(ctx));
  // Passing through appendString also sets the table name, which is what makes Write report errors
  // to the hook.
  add("table", FromTableContext(ctx));
  add("group", FromGroupContext(ctx));
  add("suggest", FromSuggestContext(ctx));
  if (Focus f = FromFocusContext(ctx); f > 0) {
    std::string n = std::to_string(f);
    // The same digits serve both formats; in JSON they stay unquoted.
    l.appendRaw("focus", n, n);
  }
  add("tableData", FromTableDataContext(ctx));
  add("flow", FromFlowContext(ctx));
  add("detail", FromDetailContext(ctx));
  return l;
}

}  // namespace logger
