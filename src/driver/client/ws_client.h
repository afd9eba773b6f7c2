#pragma once
// The WebSocket client connection of one device table: the only entry point to a table's
// client for other threads (the driver's start, stop and run requests).
//
// Each client's event loop runs on one thread: the connection, its timers and every call
// into the table's handler runtimes (see table_client.h for the thread rules of the
// pieces), so a received message costs one thread wake-up. Tables share a few such
// threads; a table whose scripts may block has one of its own, and a table whose call on a
// shared thread runs past its short limit is moved to one (see TableClient). The loop
// never waits for a broker: points are published with a bounded window in flight.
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
struct Carried;

class WsClient {
 public:
  // Places the table on a shared thread, or on one of its own (ownThread, or when its
  // scripts may block), where its handler runtimes are created; the errors of creation
  // come from WaitCreated. config is the merged table. onMove: see TableClient. movedIn:
  // the table moved here from a shared thread; it holds its commands until it connects.
  static std::shared_ptr<WsClient> Launch(contract::App& app, model::Model config, std::string group,
                                          bool ownThread = false, std::function<void()> onMove = nullptr,
                                          bool movedIn = false);
  // On a thread of its own.
  bool OwnThread() const;
  // Its scripts overran the shared thread's limit while loading or in a call, or a message
  // was over its size: it is to be replaced by a client on a thread of its own.
  bool MoveWanted() const;
  // Once joined, hands what this client received and was given but did not handle to its
  // successor, which handles it first.
  void HandOver(WsClient& successor);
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
