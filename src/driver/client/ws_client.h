#pragma once
// The WebSocket client connection of one device table: the only entry point to a table's
// client for other threads (the driver's start, stop and run requests).
//
// Each client's event loop runs on one thread: the connection, its timers and every call
// into the table's handler runtimes (see table_client.h for the thread rules of the
// pieces), so a received message costs one thread wake-up. Tables share a few such
// threads; a table whose scripts may block has one of its own, and a call on a shared
// thread that runs past its short limit fails (see table_loop.h). The loop never waits
// for a broker: points are published with a bounded window in flight.
//
// Thread-safety: every member may be called from any thread but the client's own.
#include <cstdint>
#include <functional>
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
  // Places the table on a shared thread, or on one of its own (ownThread, or when its
  // scripts may block), where its handler runtimes are created; the errors of creation
  // come from WaitCreated. config is the merged table. onMove: see TableClient.
  static std::shared_ptr<WsClient> Launch(contract::App& app, model::Model config, std::string group,
                                          bool ownThread = false, std::function<void()> onMove = nullptr);
  // On a thread of its own.
  bool OwnThread() const;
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
