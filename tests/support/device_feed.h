#pragma once
// Device servers that send each table a numbered message at a steady rate, for tests and
// benches of the real executable. Table i connects to path "/t<i>" of one WsServer; its
// device's messages are {"id":"c<i>","seq":N,"t":...}, N counting from 1 across the
// table's connections. Messages queued on a connection that ended before they were
// written are noted as never written, so that a check of what arrived leaves them out.
//
// Thread-safety: every member may be called from any thread; the feed runs on its own.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ws_server.h"

namespace testsupport {

class DeviceFeed {
 public:
  DeviceFeed(WsServer& server, int tables, double ratePerTable);
  ~DeviceFeed();  // Stop()
  DeviceFeed(const DeviceFeed&) = delete;
  DeviceFeed& operator=(const DeviceFeed&) = delete;

  // The start request's entry for table i: it parses the feed's messages into points of
  // device "c<i>" with the tags seq and t (scaled 0..1000 to 0..100, one decimal).
  static std::string TableJson(int i, const std::string& url);

  void Start();
  // Stops sending and waits (bounded) until what was queued is written or failed.
  void Stop();
  // Ends n random connections without a close frame, after what was queued on them left.
  void Drop(int n, std::mt19937& rng);
  // While held, table i's device sends nothing (as one that pauses); it goes on at its
  // rate once released.
  void Hold(int i, bool held);

  uint64_t Sent() const { return sent_.load(); }
  // By device id ("c<i>"): numbers queued on a connection that ended before writing them.
  std::map<std::string, std::set<uint64_t>> NeverWritten() const;
  // By device id: the last number written.
  std::map<std::string, uint64_t> LastWritten() const;

 private:
  struct Table {
    int conn = 0;
    uint64_t seq = 0;              // last number queued
    std::vector<uint64_t> queued;  // numbers queued on conn, in order, from the trimmed-th
    uint64_t trimmed = 0;          // written numbers dropped from queued's front
    std::set<uint64_t> unwritten;  // queued on a connection that ended first
    double tokens = 0;
    bool held = false;
  };
  void settle(Table& t);
  void refresh();
  void run();

  WsServer& server_;
  const double rate_;
  mutable std::mutex mu_;  // guards tables_
  std::vector<Table> tables_;
  std::atomic<uint64_t> sent_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testsupport
