#pragma once
// The WebSocket client connection of one device table: the only entry point to a table's
// client for other threads (the driver's start, stop and run requests).
//
// Each client has a thread of its own that runs the table's event loop: the connection,
// its timers and every call into the table's handler runtimes (see table_client.h for the
// thread rules of the pieces). A table's scripts therefore never hold up another table,
// and a received message costs one thread wake-up. The loop never waits for a broker:
// points are published with a bounded window in flight.
//
// Thread-safety: every member may be called from any thread but the client's own.
#include <cstdint>
#include <memory>
#include <string>

#include "contract/driver.h"
#include "core/context.h"
#include "core/error.h"
#include "driver/model/command.h"
#include "driver/model/model.h"

namespace driver {

enum ClientState : int32_t { Stopped = 0, Connecting = 1, Connected = 2 };

class TableClient;

class WsClient {
 public:
  // Starts the table's thread, which creates the handler runtimes; the errors of creation
  // come from WaitCreated. config is the merged table.
  static std::shared_ptr<WsClient> Launch(contract::App& app, model::Model config, std::string group);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Waits until the runtimes exist; their creation error, if any.
  core::Error WaitCreated();
  // Binds the runtimes to the client and starts the connect task.
  core::Error start();
  // Stops the client: its waits, dial, connection and timers end at once. Returns without
  // waiting; join waits until nothing of the client runs any more.
  void close();
  void join();

  // Runs the command script and writes its message; waits, bounded, for the outcome.
  core::Error sendCommand(const core::Context& ctx, const std::string& serialNo, const std::string& table,
                          const std::string& deviceId, const model::Command& cmd);
  std::string getRemoteAddr() const;
  ClientState State() const;
  const model::Model& Config() const;

 private:
  explicit WsClient(std::shared_ptr<TableClient> table) : table_(std::move(table)) {}
  std::shared_ptr<TableClient> table_;
};

// The error of a command that cannot be sent at all (no op, no connection): Run reports
// it as a failed execution rather than a failed send.
bool IsCommandFault(const core::Error& err);

}  // namespace driver
