#pragma once
// Output sinks of the logger: where rendered lines go and how a record is laid out.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "logger/logger.h"

namespace logger {

// Receives whole lines. Implementations need not be thread-safe: the sink serialises.
class Writer {
 public:
  virtual ~Writer() = default;
  // Returns false when the line was not written (the record is then lost).
  virtual bool Write(std::string_view line) = 0;
};

// Writes to a file descriptor it does not own (stdout, stderr).
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  bool Write(std::string_view line) override;

 private:
  int fd_;
};

// Thread-safety: Emit may be called from any thread; one lock per sink.
class Sink {
 public:
  Sink(SinkFormat format, std::unique_ptr<Writer> writer) : format_(format), writer_(std::move(writer)) {}
  SinkFormat format() const { return format_; }
  // attrs: the bound attributes, already rendered for this sink's format.
  void Emit(Severity s, std::string_view msg, std::string_view attrs);

 private:
  const SinkFormat format_;
  std::mutex mu_;                   // guards writer_
  std::unique_ptr<Writer> writer_;  // guarded by mu_
};

// Installs a default logger writing through writer (for tools that collect the records).
void InitLoggerTo(std::unique_ptr<Writer> writer, SinkFormat format, LogLevel level);

// Text-format value: bare, or quoted with escapes when empty or holding a space, '=', '"',
// a control or blank character, or bytes that are no UTF-8. Printable non-ASCII text (any
// script) stays bare.
void AppendTextValue(std::string& out, std::string_view v);

}  // namespace logger
