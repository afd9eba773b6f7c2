#pragma once
// The process-wide structured logger.
//
// A record is a severity, a message and ordered attributes. Callers usually derive a
// logger from a context (WithContext) that carries well-known values (module, group,
// table, device, detail...), which become attributes with fixed names in a fixed order.
// Output is one JSON or key=value text line per record on stdout, stderr or a rotated file.
//
// Thread-safety: everything here may be used from any thread. Loggers are immutable
// values; records of one sink are serialised by that sink's lock; the level is an atomic
// cell shared by every logger derived from the same default logger.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/format.h"
#include "core/json.h"
#include "core/record.h"

namespace logger {

using LogLevel = uint32_t;
inline constexpr LogLevel PanicLevel = 0;
inline constexpr LogLevel FatalLevel = 1;
inline constexpr LogLevel ErrorLevel = 2;
inline constexpr LogLevel WarnLevel = 3;
inline constexpr LogLevel InfoLevel = 4;
inline constexpr LogLevel DebugLevel = 5;

// Output severities, ordered.
enum class Severity : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };
Severity getLevel(LogLevel level);
std::string_view SeverityName(Severity s);

struct Syslog {
  std::string ServiceName;
  std::string ProjectId;
};

struct Config {
  LogLevel Level = InfoLevel;
  std::string Format;
  std::string Output;
  std::string OutputFile;
  int64_t MaxAge = 0;          // days; 0 keeps rotated files regardless of age
  int64_t RotationTime = 0;    // accepted, no effect: rotation is by size
  int64_t RotationSize = 0;    // MiB; 0 means 100
  uint64_t RotationCount = 0;  // rotated files kept; 0 keeps all
  logger::Syslog Syslog;
};

using Focus = int64_t;
inline constexpr Focus FocusNotice = 1;

// An error that carries advice for the reader of the log. The underlying error is its cause.
struct LogError : core::ErrorData {
  std::string Suggest;
  logger::Focus Focus = 0;
};
core::Error NewLogError(core::Error err, std::string suggest, Focus focus);

class Sink;
enum class SinkFormat : uint8_t { Json, Text, Default };

class Logger {
 public:
  Logger(std::shared_ptr<Sink> sink, logger::Syslog syslog, std::shared_ptr<std::atomic<int>> level);

  bool Enabled(Severity s) const {
    // The built-in sink ignores the level cell and writes INFO and above.
    return static_cast<int>(s) >=
           (builtin_ ? static_cast<int>(Severity::Info) : level_->load(std::memory_order_relaxed));
  }
  void SetLevel(LogLevel level) const;
  bool IsLevelEnabled(LogLevel level) const { return Enabled(getLevel(level)); }

  template <class... A>
  void Debugf(std::string_view f, const A&... a) const {
    logf(Severity::Debug, f, a...);
  }
  template <class... A>
  void Infof(std::string_view f, const A&... a) const {
    logf(Severity::Info, f, a...);
  }
  template <class... A>
  void Printf(std::string_view f, const A&... a) const {
    logf(Severity::Info, f, a...);
  }
  template <class... A>
  void Warnf(std::string_view f, const A&... a) const {
    logf(Severity::Warn, f, a...);
  }
  template <class... A>
  void Errorf(std::string_view f, const A&... a) const {
    logf(Severity::Error, f, a...);
  }
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view f, const A&... a) const {
    Write(Severity::Error, core::Sprintf(f, a...));
    exitFatal();
  }
  template <class... A>
  void Debugln(const A&... a) const {
    logln(Severity::Debug, a...);
  }
  template <class... A>
  void Infoln(const A&... a) const {
    logln(Severity::Info, a...);
  }
  template <class... A>
  void Println(const A&... a) const {
    logln(Severity::Info, a...);
  }
  template <class... A>
  void Warnln(const A&... a) const {
    logln(Severity::Warn, a...);
  }
  template <class... A>
  void Errorln(const A&... a) const {
    logln(Severity::Error, a...);
  }
  template <class... A>
  [[noreturn]] void Fatalln(const A&... a) const {
    Write(Severity::Error, core::Sprintln(a...));
    exitFatal();
  }
  template <class... A>
  void DebugContext(const core::Context& c, std::string_view f, const A&... a) const {
    ctxf(Severity::Debug, c, f, a...);
  }
  template <class... A>
  void InfoContext(const core::Context& c, std::string_view f, const A&... a) const {
    ctxf(Severity::Info, c, f, a...);
  }
  template <class... A>
  void WarnContext(const core::Context& c, std::string_view f, const A&... a) const {
    ctxf(Severity::Warn, c, f, a...);
  }
  template <class... A>
  void ErrorContext(const core::Context& c, std::string_view f, const A&... a) const {
    ctxf(Severity::Error, c, f, a...);
  }

  // Binds alternating key/value pairs as attributes, in order.
  template <class... A>
  Logger WithField(const A&... kv) const {
    static_assert(sizeof...(A) % 2 == 0, "WithField takes key/value pairs");
    Logger l = *this;
    l.bindPairs(kv...);
    return l;
  }
  // Binds one attribute "data" holding v.
  template <class T>
  Logger NewData(const T& v) const {
    return WithField("data", v);
  }
  // Binds the context's well-known values (see the field table in logger.cpp).
  Logger WithContext(const core::Context& ctx) const;

  // Writes a record without checking the level.
  void Write(Severity s, std::string_view msg) const;
  const logger::Syslog& GetSyslog() const { return syslog_; }

 private:
  template <class... A>
  void logf(Severity s, std::string_view f, const A&... a) const {
    if (Enabled(s)) Write(s, core::Sprintf(f, a...));
  }
  template <class... A>
  void logln(Severity s, const A&... a) const {
    if (Enabled(s)) Write(s, core::Sprintln(a...));
  }
  template <class... A>
  void ctxf(Severity s, const core::Context& c, std::string_view f, const A&... a) const {
    if (Enabled(s)) WithContext(c).Write(s, core::Sprintf(f, a...));
  }
  void bindPairs() {}
  template <class K, class V, class... R>
  void bindPairs(const K& k, const V& v, const R&... rest) {
    appendAttr(std::string_view(k), v);
    bindPairs(rest...);
  }
  template <class V>
  void appendAttr(std::string_view key, const V& v) {
    using U = std::remove_cvref_t<V>;
    if constexpr (std::is_convertible_v<const U&, std::string_view>) {
      appendString(key, std::string_view(v));
    } else if constexpr (std::is_same_v<U, bool> || std::is_arithmetic_v<U>) {
      std::string text;
      core::FormatValue(text, v, core::FmtSpec{});
      appendRaw(key, text, text);
    } else if constexpr (std::is_same_v<U, core::Error>) {
      appendString(key, v.Message());
    } else {
      std::string text;
      core::FmtSpec spec;
      spec.plusV = true;
      core::FormatValue(text, v, spec);
      auto json = core::json::Marshal(v);
      appendRaw(key, json ? *json : "null", text);
    }
  }
  void appendString(std::string_view key, std::string_view value);
  // json: the value's JSON text; text: its default text form.
  void appendRaw(std::string_view key, std::string_view json, std::string_view text);
  [[noreturn]] static void exitFatal();

  std::shared_ptr<Sink> sink_;
  std::string attrs_;  // bound attributes, already rendered in the sink's format
  std::string table_;  // the bound "table" attribute, for the table error hook
  logger::Syslog syslog_;
  std::shared_ptr<std::atomic<int>> level_;
  bool builtin_ = false;
  friend Logger builtinLogger();
};

// Called with the table and the message of every error record that carries a table field,
// on the thread that logs it; it must be quick and must not log. Keeps the logger free of
// what the host does with it (the status page's last error per table).
using TableErrorHook = std::function<void(std::string_view table, std::string_view message)>;
// Installs the hook (an empty one removes it); safe while other threads log.
void SetTableErrorHook(TableErrorHook hook);

// Installs a new default sink and default logger from cfg.
void InitLogger(const Config& cfg);
Logger Default();
// The default logger without copying it (the package functions below use this).
std::shared_ptr<const Logger> DefaultPtr();
void SetLevel(LogLevel level);
bool IsLevelEnabled(LogLevel level);
Logger WithContext(const core::Context& ctx);

template <class... A>
void Debugf(std::string_view f, const A&... a) {
  DefaultPtr()->Debugf(f, a...);
}
template <class... A>
void Infof(std::string_view f, const A&... a) {
  DefaultPtr()->Infof(f, a...);
}
template <class... A>
void Warnf(std::string_view f, const A&... a) {
  DefaultPtr()->Warnf(f, a...);
}
template <class... A>
void Errorf(std::string_view f, const A&... a) {
  DefaultPtr()->Errorf(f, a...);
}
template <class... A>
void Errorln(const A&... a) {
  DefaultPtr()->Errorln(a...);
}
template <class... A>
[[noreturn]] void Fatalf(std::string_view f, const A&... a) {
  DefaultPtr()->Fatalf(f, a...);
}

// The process's plain line logger: before InitLogger a dated line on stderr, afterwards an
// INFO record of the default sink (the trailing newline dropped).
void PlainPrint(std::string_view line);
// "2006/01/02 15:04:05" in local time, as the plain line logger prefixes its lines.
std::string PlainTimestamp();

// Context builders: each returns a derived context with one value stored.
core::Context NewModuleContext(const core::Context& ctx, std::string module);
core::Context NewGroupContext(const core::Context& ctx, std::string group);
core::Context NewTableContext(const core::Context& ctx, std::string table);
core::Context NewTableDataContext(const core::Context& ctx, std::string device);
core::Context NewProjectContext(const core::Context& ctx, std::string project);
core::Context NewDetailContext(const core::Context& ctx, std::string detail);
core::Context NewSuggestContext(const core::Context& ctx, std::string suggest);
core::Context NewFocusContext(const core::Context& ctx, Focus focus);
core::Context NewPGTMContext(const core::Context& ctx, std::string project, std::string group, std::string table,
                             std::string module);
core::Context NewTDMContext(const core::Context& ctx, std::string table, std::string device, std::string module);
core::Context NewErrorContext(const core::Context& ctx, const core::Error& err);
// Values that only other systems store; offered so tests and bridges can set them.
core::Context NewServiceContext(const core::Context& ctx, std::string service);
core::Context NewTagContext(const core::Context& ctx, std::string tag);
core::Context NewFlowContext(const core::Context& ctx, std::string flow);
core::Context NewTraceIDContext(const core::Context& ctx, std::string traceId);
core::Context NewUserIDContext(const core::Context& ctx, std::string userId);
core::Context NewStackContext(const core::Context& ctx, core::Error err);

// A W3C Trace Context span carried by a context.
struct SpanContext {
  std::array<uint8_t, 16> TraceID{};
  std::array<uint8_t, 8> SpanID{};
};
core::Context WithSpanContext(const core::Context& ctx, SpanContext span);

std::string FromServiceContext(const core::Context& ctx);
std::string FromProjectContext(const core::Context& ctx);
std::string FromModuleContext(const core::Context& ctx);
std::string FromGroupContext(const core::Context& ctx);
std::string FromTableContext(const core::Context& ctx);
std::string FromTableDataContext(const core::Context& ctx);
std::string FromTagContext(const core::Context& ctx);
std::string FromFlowContext(const core::Context& ctx);
std::string FromDetailContext(const core::Context& ctx);
std::string FromSuggestContext(const core::Context& ctx);
std::string FromTraceIDContext(const core::Context& ctx);
std::string FromUserIDContext(const core::Context& ctx);
Focus FromFocusContext(const core::Context& ctx);
core::Error FromStackContext(const core::Context& ctx);

}  // namespace logger

CORE_RECORD(logger::Syslog, CORE_FIELD(ServiceName, "serviceName"), CORE_FIELD(ProjectId, "projectId"));
CORE_RECORD(logger::Config, CORE_FIELD(Level, "level"), CORE_FIELD(Format, "format"), CORE_FIELD(Output, "output"),
            CORE_FIELD(OutputFile, "outputFile"), CORE_FIELD(MaxAge, "maxAge"),
            CORE_FIELD(RotationTime, "rotationTime"), CORE_FIELD(RotationSize, "rotationSize"),
            CORE_FIELD(RotationCount, "rotationCount"), CORE_FIELD(Syslog, "syslog"));
