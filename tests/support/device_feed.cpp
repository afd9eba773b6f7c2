/*
 * A sender thread queues numbered messages on the server's connections, paced by a token bucket
 * per table, while the other calls read or change the same table records under mu_. The loop in
 * run() regularly has refresh() match connections to tables. When a connection is replaced,
 * refuses a message or the feed stops, settle() compares what was queued with what the server
 * reports written and files the rest as unwritten. Both result maps are built from that record, so
 * they are final only after Stop().
 */
#include "device_feed.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace testsupport {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

DeviceFeed::DeviceFeed(WsServer& server, int tables, double ratePerTable)
    : server_(server), rate_(ratePerTable), tables_(static_cast<size_t>(tables)) {}

DeviceFeed::~DeviceFeed() { Stop(); }

// The url goes in unchanged, so it must already end in the "/t<i>" path by which refresh()
// recognises the table.
std::string DeviceFeed::TableJson(int i, const std::string& url) {
  const std::string n = std::to_string(i);
  return R"({"id": "t)" + n + R"(", "project": "p1", "device": {"tags": [
      {"id": "seq", "name": "seq"},
      {"id": "t", "name": "temperature", "tagValue": {"minRaw": 0, "maxRaw": 1000, "minValue": 0, "maxValue": 100},
       "fixed": 1}],
    "settings": {"address": ")" +
         url + R"(", "reconnectInterval": 1,
      "parseHandler": "function handler(c, d) { var m = JSON.parse(d.toString()); return [{id: m.id, time: Date.now(), values: {seq: m.seq, t: m.t}}]; }",
      "connectionHandler": "function handler(c, up) {}",
      "commandHandler": "function handler(c, serialNo, table, deviceId, command) { return null; }"}},
    "devices": [{"id": "c)" +
         n + R"(", "device": {"settings": {"customID": "c)" + n + R"("}}}]})";
}

void DeviceFeed::Start() {
  // Call once per feed: stop_ is never cleared, and assigning over a running std::thread would end
  // the program.
  thread_ = std::thread([this] { run(); });
}

void DeviceFeed::Stop() {
  stop_ = true;
  if (!thread_.joinable()) return;
  // The order matters: after the join nothing more is queued, so the wait can drain the
  // connections before settle() takes the final count.
  thread_.join();
  server_.WaitWritten(10s);
  std::lock_guard lk(mu_);
  for (auto& t : tables_) settle(t);
}

void DeviceFeed::Drop(int n, std::mt19937& rng) {
  std::lock_guard lk(mu_);
  // Waiting with mu_ held keeps run() from queueing more, so the connections can run empty before
  // they are cut.
  server_.WaitWritten(5s);
  std::vector<size_t> order(tables_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  for (size_t i = 0; i < static_cast<size_t>(n) && i < order.size(); ++i)
    if (int conn = tables_[order[i]].conn) server_.Drop(conn);
}

void DeviceFeed::Hold(int i, bool held) {
  std::lock_guard lk(mu_);
  tables_.at(static_cast<size_t>(i)).held = held;
}

std::map<std::string, std::set<uint64_t>> DeviceFeed::NeverWritten() const {
  std::lock_guard lk(mu_);
  std::map<std::string, std::set<uint64_t>> out;
  for (size_t i = 0; i < tables_.size(); ++i) out["c" + std::to_string(i)] = tables_[i].unwritten;
  return out;
}

std::map<std::string, uint64_t> DeviceFeed::LastWritten() const {
  std::lock_guard lk(mu_);
  std::map<std::string, uint64_t> out;
  for (size_t i = 0; i < tables_.size(); ++i) {
    // Steps back over numbers that were lost at the end: with seq 7 and 6 and 7 unwritten, the
    // result is 5.
    uint64_t last = tables_[i].seq;
    while (last > 0 && tables_[i].unwritten.count(last)) --last;
    out["c" + std::to_string(i)] = last;
  }
  return out;
}

// The connection a table had is over: what was queued beyond what it wrote never left.
void DeviceFeed::settle(Table& t) {
  if (!t.conn) return;
  // The server counts from the connection's start, queued from the trimmed-th number: 5000 written
  // with 4090 trimmed makes index 910 the first one lost.
  const uint64_t written = server_.Written(t.conn) - t.trimmed;
  for (size_t i = written; i < t.queued.size(); ++i) t.unwritten.insert(t.queued[i]);
  t.queued.clear();
  t.trimmed = 0;
  t.conn = 0;
}

// Finds each table's newest accepted connection.
void DeviceFeed::refresh() {
  std::map<size_t, int> newest;
  for (const auto& h : server_.Handshakes()) {
    if (h.status != 101 || h.target.size() < 3 || h.target.compare(0, 2, "/t") != 0) continue;
    const auto i = static_cast<size_t>(std::atoi(h.target.c_str() + 2));
    // A reconnecting table appears several times among the handshakes; the highest connection
    // number wins.
    newest[i] = std::max(newest[i], h.connection);
  }
  for (auto& [i, conn] : newest) {
    if (i >= tables_.size() || tables_[i].conn == conn) continue;
    settle(tables_[i]);
    tables_[i].conn = conn;
  }
}

void DeviceFeed::run() {
  auto last = Clock::now(), lastRefresh = Clock::time_point{};
  while (!stop_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(rate_ >= 200 ? 1 : 10));
    std::lock_guard lk(mu_);
    const auto now = Clock::now();
    const double dt = std::chrono::duration<double>(now - last).count();
    last = now;
    if (now - lastRefresh > 200ms) {
      refresh();
      lastRefresh = now;
    }
    for (size_t i = 0; i < tables_.size(); ++i) {
      Table& t = tables_[i];
      // The bucket holds a tenth of a second's messages, but at least one: 50 at a rate of 500, 1
      // at a rate of 5. This bounds the burst after a hold or a reconnect.
      t.tokens = std::min(t.tokens + rate_ * dt, std::max(1.0, rate_ / 10));
      while (t.conn && !t.held && t.tokens >= 1) {
        const uint64_t seq = t.seq + 1;
        std::string msg = "{\"id\":\"c" + std::to_string(i) + "\",\"seq\":" + std::to_string(seq) +
                          ",\"t\":" + std::to_string(seq % 1000) + ".5}";
        if (!server_.SendText(std::move(msg), t.conn)) {
          settle(t);  // gone; the next refresh finds its successor
          break;
        }
        // Advanced only once the send was accepted, so a refused number is used again on the next
        // connection.
        t.seq = seq;
        t.queued.push_back(seq);
        if (t.queued.size() > 4096) {  // keep only what can still be unwritten
          const size_t n = std::min<size_t>(server_.Written(t.conn) - t.trimmed, t.queued.size());
          t.queued.erase(t.queued.begin(), t.queued.begin() + static_cast<long>(n));
          t.trimmed += n;
        }
        t.tokens -= 1;
        ++sent_;
      }
    }
  }
}

}  // namespace testsupport
