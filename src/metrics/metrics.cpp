/*
 * Records counts and durations and renders them as Prometheus text. Counting a message or a
 * duration only touches relaxed atomics, so the data path takes no lock there; mutexes cover the
 * map of tables and each table's last error line. Registry hands out shared records, and a holder
 * can go on counting while the registry renders or drops that table. Render copies the table list,
 * reads the atomics one by one through a Writer and then runs the collectors, so a page is a set
 * of close readings, not one consistent instant.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace metrics {

namespace {

// The values must stay ascending, since Observe stops at the first bound that is not exceeded.
const std::vector<double>& durationBounds() {
  static const std::vector<double> b{0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                     0.05,    0.1,    0.25,    0.5,    1,     2.5,    5,     10};
  return b;
}

// Infinities and NaN come first because printf spells them differently from the text format. Whole
// numbers below 1e15 print without exponent or fraction; others get 17 significant digits, enough
// to read the same double back, so 0.1 gives 0.10000000000000001.
void appendNumber(std::string& out, double v) {
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  char buf[32];
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.17g", v);
  }
  out += buf;
}

// A raw quote or line feed would end the value or the line early, and a raw backslash would be
// read as the start of an escape.
void appendLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

void appendLabels(std::string& out, const Writer::Labels& labels, std::string_view le = {}) {
  if (labels.empty() && le.empty()) return;
  out += '{';
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out += ',';
    first = false;
    out += k;
    out += "=\"";
    appendLabelValue(out, v);
    out += '"';
  }
  if (!le.empty()) {
    if (!first) out += ',';
    out += "le=\"";
    out += le;
    out += '"';
  }
  out += '}';
}

}  // namespace

// ---- Histogram

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  for (double b : bounds_) boundsNs_.push_back(static_cast<int64_t>(b * 1e9));
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

// Finds the bucket by linear search, bounds inclusive. With the bounds of durationBounds, 3 ms
// passes 2.5 ms at index 5 and stops at 5 ms, index 6; 20 s passes all 17 bounds and lands in the
// extra slot 17. Just that one slot grows, since Read does the accumulating. A negative duration
// counts as 0, which keeps the unsigned sum from wrapping.
void Histogram::Observe(std::chrono::nanoseconds d) noexcept {
  int64_t ns = d.count() < 0 ? 0 : d.count();
  size_t i = 0;
  while (i < boundsNs_.size() && ns > boundsNs_[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sumNs_.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
}

// Turns per-bucket counts into running totals: 2, 0, 3 become 2, 2, 5. The loads are separate, so
// an Observe running alongside may show in the sum but not in a bucket, or the reverse.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.bounds = bounds_;
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  s.sumSeconds = static_cast<double>(sumNs_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

// ---- names

std::string_view HandlerName(Handler h) {
  switch (h) {
    case Handler::Parse: return "parse";
    case Handler::Connection: return "connection";
    case Handler::Command: return "command";
    case Handler::Timer: return "timer";
  }
  return "unknown";
}

std::string_view CommandName(Command c) {
  switch (c) {
    case Command::Sent: return "sent";
    case Command::Refused: return "refused";
    case Command::Failed: return "failed";
  }
  return "unknown";
}

// ---- Writer

void Writer::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  out_ += help;
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void Writer::Sample(std::string_view name, const Labels& labels, double value) {
  out_ += name;
  appendLabels(out_, labels);
  out_ += ' ';
  appendNumber(out_, value);
  out_ += '\n';
}

// The snapshot must hold one more cumulative entry than bounds, as Read builds it. The last pass
// writes that entry as the +Inf bucket and _count repeats it, so the two agree even if recording
// went on meanwhile.
void Writer::Histogram(std::string_view name, const Labels& labels, const Histogram::Snapshot& h) {
  std::string bucket = std::string(name) + "_bucket";
  for (size_t i = 0; i <= h.bounds.size(); ++i) {
    std::string le;
    appendNumber(le, i < h.bounds.size() ? h.bounds[i] : INFINITY);
    out_ += bucket;
    appendLabels(out_, labels, le);
    out_ += ' ';
    appendNumber(out_, static_cast<double>(h.cumulative[i]));
    out_ += '\n';
  }
  Sample(std::string(name) + "_sum", labels, h.sumSeconds);
  Sample(std::string(name) + "_count", labels, static_cast<double>(h.cumulative.back()));
}

// ---- TableMetrics

void TableMetrics::Received(size_t size, std::chrono::steady_clock::time_point at) noexcept {
  messages.Inc();
  bytes.Inc(size);
  auto now = at.time_since_epoch();
  // 0 means "none yet"; a clock that starts at 0 is a nanosecond off at worst.
  lastMessageNs_.store(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()),
                       std::memory_order_relaxed);
}

std::optional<std::chrono::steady_clock::time_point> TableMetrics::LastMessage() const noexcept {
  int64_t ns = lastMessageNs_.load(std::memory_order_relaxed);
  if (ns == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
}

void TableMetrics::SetLastError(std::string line) {
  // Some error lines quote whole messages; the page needs only their start. The cut stays
  // on a UTF-8 character boundary.
  constexpr size_t kMaxLine = 1024;
  // line[cut] is the first byte dropped; while it is a continuation byte, the cut would split a
  // character. For a three-byte character at bytes 1023 to 1025, cut steps from 1024 back to 1023
  // and the whole character goes. The ellipsis is added after the cut, so the stored line can be
  // slightly longer than kMaxLine.
  if (line.size() > kMaxLine) {
    size_t cut = kMaxLine;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
    line += "…";
  }
  auto now = std::chrono::system_clock::now();
  std::lock_guard lk(errorMu_);
  lastError_ = {std::move(line), now};
}

TableMetrics::ErrorNote TableMetrics::LastError() const {
  std::lock_guard lk(errorMu_);
  return lastError_;
}

// ---- Registry

Registry::Registry() : latency_(durationBounds()) {
  // The histograms are all built here, so HandlerDuration can dereference them without a check or
  // a lock. They sit behind pointers because their atomics can't be copied or moved.
  for (auto& h : handlerDuration_) h = std::make_unique<metrics::Histogram>(durationBounds());
}

std::shared_ptr<TableMetrics> Registry::Table(const std::string& id) {
  std::lock_guard lk(mu_);
  // A new id first gets a null pointer; it is filled under the same lock, so no other caller sees
  // it null.
  auto& t = tables_[id];
  if (!t) t = std::make_shared<TableMetrics>();
  return t;
}

std::shared_ptr<TableMetrics> Registry::Find(std::string_view id) {
  std::lock_guard lk(mu_);
  auto it = tables_.find(id);
  return it == tables_.end() ? nullptr : it->second;
}

std::vector<std::pair<std::string, std::shared_ptr<TableMetrics>>> Registry::Tables() {
  std::lock_guard lk(mu_);
  return {tables_.begin(), tables_.end()};
}

// Dropping a table just releases the registry's reference. A client still holding the record can
// count on, but those counts no longer reach Render, and a later Table call for the same id starts
// a new record at zero.
void Registry::KeepTables(const std::set<std::string>& ids) {
  std::lock_guard lk(mu_);
  std::erase_if(tables_, [&](const auto& e) { return ids.count(e.first) == 0; });
}

std::string Registry::Render(const std::vector<Collector>& collectors) {
  std::vector<std::pair<std::string, std::shared_ptr<TableMetrics>>> tables;
  {
    // The lock covers only the copy. Held longer, it would stall Table and Find during formatting,
    // and a collector calling back into the registry would deadlock, as mu_ is not recursive. The
    // copied pointers keep the records alive if KeepTables drops them meanwhile.
    std::lock_guard lk(mu_);
    tables.assign(tables_.begin(), tables_.end());
  }
  Writer w;
  using Field = Counter TableMetrics::*;
  struct Plain {
    const char* name;
    const char* help;
    Field field;
  };
  static const Plain plain[] = {
      {"wsdriver_messages_received_total", "WebSocket messages received from the table's server.",
       &TableMetrics::messages},
      {"wsdriver_received_bytes_total", "Bytes of the WebSocket messages received.", &TableMetrics::bytes},
      {"wsdriver_messages_parsed_total", "Messages the parse handler turned into a valid result.",
       &TableMetrics::parsed},
      {"wsdriver_parse_failures_total", "Messages whose parse failed (script error or rejected result).",
       &TableMetrics::parseFailures},
      {"wsdriver_points_written_total", "Device points handed to the message queue.", &TableMetrics::written},
      {"wsdriver_points_published_total", "Device points the message queue accepted.", &TableMetrics::published},
      {"wsdriver_publish_failures_total", "Device points refused or not published.", &TableMetrics::publishFailures},
      {"wsdriver_points_spooled_total", "Device points kept in the spool for a later send.", &TableMetrics::spooled},
      {"wsdriver_reconnects_total", "Reconnections after a lost or failed connection.", &TableMetrics::reconnects},
  };

  w.Family("wsdriver_table_connection_state", "gauge",
           "Connection state of the table's client: 0 stopped, 1 connecting, 2 connected.");
  for (const auto& [id, t] : tables) w.Sample("wsdriver_table_connection_state", {{"table", id}}, t->state.Value());
  w.Family("wsdriver_table_script_memory_bytes", "gauge",
           "What the table's scripts held at the last measurement (their objects, array elements, typed "
           "arrays and Buffers, scripts and code; strings not counted), taken after a collection that left "
           "the heap grown, and at least every 30 s after one.");
  for (const auto& [id, t] : tables)
    w.Sample("wsdriver_table_script_memory_bytes", {{"table", id}}, static_cast<double>(t->scriptBytes.Value()));
  // Families form the outer loop because the samples of one family must stand together under its
  // single header.
  for (const auto& p : plain) {
    w.Family(p.name, "counter", p.help);
    for (const auto& [id, t] : tables) w.Sample(p.name, {{"table", id}}, static_cast<double>(((*t).*p.field).Value()));
  }

  using HField = Counter HandlerCounters::*;
  struct PerHandler {
    const char* name;
    const char* help;
    HField field;
  };
  static const PerHandler perHandler[] = {
      {"wsdriver_script_calls_total", "Handler script calls.", &HandlerCounters::calls},
      {"wsdriver_script_failures_total", "Handler script calls that failed, time-outs included.",
       &HandlerCounters::failures},
      {"wsdriver_script_timeouts_total", "Handler script calls stopped by the time limit.", &HandlerCounters::timeouts},
  };
  // Two tables give 2 x 4 = 8 samples per family. The cast relies on the enumerators running from
  // 0 without gaps; a new kind needs kHandlerKinds and HandlerName extended too.
  for (const auto& p : perHandler) {
    w.Family(p.name, "counter", p.help);
    for (const auto& [id, t] : tables)
      for (size_t k = 0; k < kHandlerKinds; ++k)
        w.Sample(p.name, {{"table", id}, {"handler", HandlerName(static_cast<Handler>(k))}},
                 static_cast<double>((t->handlers[k].*p.field).Value()));
  }
  w.Family("wsdriver_commands_total", "counter", "Command requests by outcome.");
  for (const auto& [id, t] : tables)
    for (size_t k = 0; k < kCommandOutcomes; ++k)
      w.Sample("wsdriver_commands_total", {{"table", id}, {"outcome", CommandName(static_cast<Command>(k))}},
               static_cast<double>(t->commands[k].Value()));

  w.Family("wsdriver_script_call_duration_seconds", "histogram", "Time of handler script calls, by handler kind.");
  for (size_t k = 0; k < kHandlerKinds; ++k)
    w.Histogram("wsdriver_script_call_duration_seconds", {{"handler", HandlerName(static_cast<Handler>(k))}},
                handlerDuration_[k]->Read());
  w.Family("wsdriver_message_to_publish_seconds", "histogram",
           "Time from a message's arrival to the message queue's acceptance of its points.");
  w.Histogram("wsdriver_message_to_publish_seconds", {}, latency_.Read());

  // Collectors write into the same text, so they must not reuse a family name from above.
  for (const auto& c : collectors) c(w);
  return w.Take();
}

Registry& Default() {
  static Registry r;
  return r;
}

}  // namespace metrics
