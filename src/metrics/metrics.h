#pragma once
// Operational metrics: lock-free counters, gauges and histograms that the data path bumps
// with relaxed atomic operations, and their rendering in the Prometheus text format.
//
// Per-table metrics live in a TableMetrics record that a table's client holds for its
// whole life, so that counting needs no lookup. Values kept elsewhere (platform streams,
// queue state, process figures) are read at scrape time by collectors.
//
// Thread-safety: everything here may be used from any thread.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

class Counter {
 public:
  void Inc(uint64_t n = 1) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

class Gauge {
 public:
  void Set(int64_t v) noexcept { v_.store(v, std::memory_order_relaxed); }
  void Add(int64_t n) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  int64_t Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// Durations in fixed buckets (upper bounds in seconds, ascending; +Inf is implied).
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(std::chrono::nanoseconds d) noexcept;

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf (= count)
    double sumSeconds = 0;
  };
  Snapshot Read() const;

 private:
  std::vector<double> bounds_;
  std::vector<int64_t> boundsNs_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // one per bound, then +Inf
  std::atomic<uint64_t> sumNs_{0};
};

// The handler kinds a table's scripts are called as.
enum class Handler { Parse, Connection, Command, Timer };
inline constexpr size_t kHandlerKinds = 4;
std::string_view HandlerName(Handler h);

// How a command request ended: written to the device, refused before its script ran (no
// such device, no op, unsupported type, no connection), or failed (script or write).
enum class Command { Sent, Refused, Failed };
inline constexpr size_t kCommandOutcomes = 3;
std::string_view CommandName(Command c);

struct HandlerCounters {
  Counter calls;
  Counter failures;  // time-outs included
  Counter timeouts;
};

// One table's counters. messages = parsed + parseFailures and, once no publish is in
// flight, written = published + publishFailures + spooled (the spool counts those it
// delivers later as replayed, process-wide).
struct TableMetrics {
  Gauge state;        // 0 stopped, 1 connecting, 2 connected
  Gauge scriptBytes;  // what its scripts held at the last measurement (script::Budget)
  Counter messages, bytes, parsed, parseFailures;
  Counter written, published, publishFailures, spooled;
  Counter reconnects;
  std::array<HandlerCounters, kHandlerKinds> handlers;
  std::array<Counter, kCommandOutcomes> commands;

  HandlerCounters& Of(Handler h) { return handlers[static_cast<size_t>(h)]; }
  Counter& Of(Command c) { return commands[static_cast<size_t>(c)]; }

  // The newest client of a table claims its state gauge; an earlier one of the same
  // table, still closing, no longer moves it.
  uint64_t Claim() noexcept { return owner_.fetch_add(1, std::memory_order_relaxed) + 1; }
  void SetState(uint64_t claim, int64_t s) noexcept {
    if (owner_.load(std::memory_order_relaxed) == claim) state.Set(s);
  }

  // A message of `size` bytes arrived: counts it and notes when, for the status page.
  void Received(size_t size, std::chrono::steady_clock::time_point at) noexcept;
  void Received(size_t size) noexcept { Received(size, std::chrono::steady_clock::now()); }
  // When the last message arrived (steady clock); nullopt before the first.
  std::optional<std::chrono::steady_clock::time_point> LastMessage() const noexcept;

  // The table's latest error log line (its first KiB) and when it was written, for the
  // status page.
  struct ErrorNote {
    std::string line;
    std::chrono::system_clock::time_point at;
  };
  void SetLastError(std::string line);
  ErrorNote LastError() const;

 private:
  std::atomic<uint64_t> owner_{0};
  std::atomic<int64_t> lastMessageNs_{0};  // steady clock; 0: none yet
  mutable std::mutex errorMu_;             // guards lastError_
  ErrorNote lastError_;
};

// Builds a text exposition: one HELP/TYPE header per family, then its samples.
class Writer {
 public:
  using Labels = std::vector<std::pair<std::string_view, std::string_view>>;
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, const Labels& labels, double value);
  void Histogram(std::string_view name, const Labels& labels, const Histogram::Snapshot& h);
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// A source of values read at scrape time.
using Collector = std::function<void(Writer&)>;

class Registry {
 public:
  Registry();
  // The record of a table, created on first use; the same record for the same id while
  // the table is kept, so counters run on across restarts of the table's client.
  std::shared_ptr<TableMetrics> Table(const std::string& id);
  // The record of a table if it is kept; never creates one, so that a late report from a
  // table that is gone does not bring it back.
  std::shared_ptr<TableMetrics> Find(std::string_view id);
  // Forgets every table but these (the tables of the running configuration).
  void KeepTables(const std::set<std::string>& ids);
  // The tables kept, by id.
  std::vector<std::pair<std::string, std::shared_ptr<TableMetrics>>> Tables();

  Histogram& HandlerDuration(Handler h) { return *handlerDuration_[static_cast<size_t>(h)]; }
  // From a message's arrival to the broker's acceptance of its points.
  Histogram& Latency() { return latency_; }

  // The exposition of every family, then what the collectors add.
  std::string Render(const std::vector<Collector>& collectors = {});

 private:
  std::mutex mu_;  // guards tables_
  std::map<std::string, std::shared_ptr<TableMetrics>, std::less<>> tables_;
  std::array<std::unique_ptr<metrics::Histogram>, kHandlerKinds> handlerDuration_;
  metrics::Histogram latency_;
};

// The process-wide registry.
Registry& Default();

// The standard process figures from /proc/self: CPU seconds, resident and virtual memory,
// open and maximum file descriptors, threads, start time.
void CollectProcess(Writer& w);

}  // namespace metrics
