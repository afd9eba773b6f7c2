#pragma once
// The two interfaces between the host and a driver.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "contract/entity.h"
#include "core/any.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace contract {

class App;

// Where App::FindDevice decodes the fetched record: called once with the record's JSON text.
using Destination = std::function<core::Error(std::string_view json)>;

// A destination that decodes into v (any type the JSON codec supports); v must outlive the call.
template <class T>
Destination Into(T& v) {
  return [&v](std::string_view json) { return core::json::Unmarshal(json, v); };
}

// HTTP headers as the platform sends them: name (not normalised) to values.
using Header = std::map<std::string, std::vector<std::string>>;

// What a driver implements; the host calls it when the platform asks for something.
//
// Thread-safety: every operation but Stop runs for one platform request on a task of its
// own, so operations run concurrently with each other and with themselves, except that
// the host calls Start for one start request at a time, in the order received (each
// replaces the running configuration, and the platform believes the last reply).
// The App argument is owned by the host and outlives the driver; a driver must not keep
// the Context.
class Driver {
 public:
  virtual ~Driver() = default;

  virtual core::Result<core::Any> BatchRun(const core::Context& ctx, App& app, const entity::BatchCommand& cmd) = 0;
  virtual core::Result<core::Any> Debug(const core::Context& ctx, App& app, const core::Bytes& data) = 0;
  // header may be empty.
  virtual core::Result<core::Any> HttpProxy(const core::Context& ctx, App& app, const std::string& type,
                                            const Header& header, const core::Bytes& body) = 0;
  virtual core::Result<core::Any> Run(const core::Context& ctx, App& app, const entity::Command& cmd) = 0;
  // The driver's configuration schema as JSON text.
  virtual core::Result<std::string> Schema(const core::Context& ctx, App& app) = 0;
  // config is the instance configuration JSON exactly as received.
  virtual core::Error Start(const core::Context& ctx, App& app, const core::Bytes& config) = 0;
  // Called once by the host's stop sequence, with a context without deadline.
  virtual core::Error Stop(const core::Context& ctx, App& app) = 0;
  virtual core::Result<core::Any> WriteTag(const core::Context& ctx, App& app, const entity::Command& cmd) = 0;
};

// What the host offers a driver: publishing data and reaching the platform.
//
// Thread-safety: every operation but Start may be called from any thread at once.
// The host owns the App; a driver only borrows it for the duration of an operation
// (or, for its own tasks, until Stop returns).
class App {
 public:
  virtual ~App() = default;

  // Fetches one record of a table from the platform and decodes it with dest.
  virtual core::Error FindDevice(const core::Context& ctx, const std::string& table, const std::string& id,
                                 const Destination& dest) = 0;
  virtual std::string GetProjectId() = 0;
  // Driver logs. They wait for the publish to complete: keep them off I/O threads.
  virtual void LogDebug(const std::string& table, const std::string& id, const core::Any& msg) = 0;
  virtual void LogError(const std::string& table, const std::string& id, const core::Any& msg) = 0;
  virtual void LogInfo(const std::string& table, const std::string& id, const core::Any& msg) = 0;
  virtual void LogWarn(const std::string& table, const std::string& id, const core::Any& msg) = 0;
  virtual core::Error RunLog(const core::Context& ctx, const entity::Log& log) = 0;
  // Runs the host with this driver until a signal ends the process; never returns.
  [[noreturn]] virtual void Start(Driver& driver) = 0;
  virtual core::Error UpdateTableData(const core::Context& ctx, const std::string& table, const std::string& id,
                                      const std::map<std::string, core::Any>& data) = 0;
  virtual core::Error WriteEvent(const core::Context& ctx, const entity::Event& event) = 0;
  virtual core::Error WritePoints(const core::Context& ctx, const entity::Point& point) = 0;
  // WritePoints without waiting for the broker: done runs once with the outcome, on a queue
  // thread or inline, and must not block. For callers that keep several points in flight.
  virtual void WritePointsAsync(const core::Context& ctx, const entity::Point& point,
                                std::function<void(core::Error)> done) {
    done(WritePoints(ctx, point));
  }
  virtual core::Error WriteWarning(const core::Context& ctx, const entity::Warn& warn) = 0;
  virtual core::Error WriteWarningRecovery(const core::Context& ctx, const std::string& table, const std::string& id,
                                           const entity::WarnRecovery& recovery) = 0;
};

}  // namespace contract
