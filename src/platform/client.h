#pragma once
// The platform client: keeps the driver connected to the platform's driver service, runs
// the health check, keeps the seven request streams open and hands their requests to the
// driver, and makes the unary platform calls of App.
//
// gRPC stays behind this header: only the .cpp files of this module include it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contract/driver.h"
#include "core/any.h"
#include "core/context.h"
#include "core/error.h"
#include "core/record.h"
#include "tls/tls.h"

namespace platform {

struct HealthSettings {
  std::chrono::nanoseconds RequestTime{0};  // deadline of one health request
  int64_t Retry = 0;                        // extra attempts; also the factor of the stream check period
};

// How the driver service is reached (driverGrpc in the start-up configuration).
struct GrpcSettings {
  std::string Host;
  int64_t Port = 0;
  HealthSettings Health;
  std::chrono::nanoseconds WaitTime{0};  // pause between reconnections, stream reopenings and health checks
  std::chrono::nanoseconds Timeout{0};   // connection time-out and deadline of every handled request
  int64_t Limit = 0;                     // largest message in either direction, MiB
  tls::Settings Tls;                     // plaintext unless on
};

// Device tables of a start request, in order: table id and its device ids in order.
using Tables = std::vector<std::pair<std::string, std::vector<std::string>>>;

struct Options {
  std::string ServiceID;
  std::string Project;
  std::string DriverID;
  std::string DriverName;
  GrpcSettings DriverGrpc;
  // The process's group id; a start request may replace it. Both may be called from any thread.
  std::function<std::string()> groupId;
  std::function<void(std::string)> setGroupId;
  // Replaces the device-to-table caches (cacheConfig, cacheConfigNum) in one step.
  std::function<void(const Tables&)> fillCaches;
  // The recent-traffic lists of the profiling endpoint; either may be unset.
  std::function<void(std::string)> recordRequest;
  std::function<void(std::string)> recordEvent;
};

// The number of streams a healthy client keeps open.
inline constexpr int32_t StreamTotal = 7;

// Requests pushed on the streams run on one pool of at most HandlerThreads threads, with at
// most HandlerQueue requests waiting for a thread; a request beyond that is answered at once
// with ErrBusy. Start requests wait in a queue of their own (HandlerQueue too) and run one
// at a time, in the order received, so that their replies go out in that order.
inline constexpr size_t HandlerThreads = 64;
inline constexpr size_t HandlerQueue = 1024;
inline constexpr std::string_view ErrBusy = "驱动繁忙, 请稍后重试";

// Thread-safety: Start and Stop are called once each, from one thread; the platform calls
// and StreamCount may be called from any thread at any time. The App and Driver given to
// Start must outlive the Client; the destructor stops the client and waits for its tasks
// (request handlers included) to end.
class Client {
 public:
  explicit Client(Options opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sets the host and the driver, zeroes the stream count and starts the client in the
  // background; returns at once.
  Client& Start(contract::App& app, contract::Driver& driver);
  // Cancels every task of the client and closes the connection; open streams end with it.
  void Stop();
  // Streams currently open.
  int32_t StreamCount() const;
  // Connections made to the driver service after the first (after a failed health check
  // or a failed connection).
  uint64_t Reconnects() const;

  // The unary platform calls, over the current connection.
  core::Error WriteEvent(const core::Context& ctx, const entity::Event& event);
  core::Error RunLog(const core::Context& ctx, const entity::Log& log);
  core::Error UpdateTableData(const core::Context& ctx, const std::string& table, const std::string& id,
                              const std::map<std::string, core::Any>& data);
  core::Error FindDevice(const core::Context& ctx, const std::string& table, const std::string& id,
                         const contract::Destination& dest);

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Whether the TLS settings can be used: every file is read and checked. The start calls
// it so that a wrong file stops the driver instead of failing every connection.
core::Error CheckTls(const tls::Settings& s);

// The lowercase hexadecimal form of the bytes of s, as stream metadata carries its values.
std::string HexEncode(std::string_view s);

}  // namespace platform

CORE_RECORD(platform::HealthSettings, CORE_FIELD(RequestTime, "requestTime"), CORE_FIELD(Retry, "retry"));
CORE_RECORD(platform::GrpcSettings, CORE_FIELD(Host, "host"), CORE_FIELD(Port, "port"), CORE_FIELD(Health, "health"),
            CORE_FIELD(WaitTime, "waitTime"), CORE_FIELD(Timeout, "timeout"), CORE_FIELD(Limit, "limit"),
            CORE_FIELD(Tls, "tls"));
