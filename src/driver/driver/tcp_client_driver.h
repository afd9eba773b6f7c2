#pragma once
// The WebSocket client driver: one client per device table of the running configuration.
//
// A start request replaces the running configuration whole. Its tables are checked before
// Start returns; they are built by a few workers, each table dialling as soon as it is
// built: a configuration of up to kBuildBeforeReply tables before Start returns, a larger
// one after, in the background. A Start or Stop that comes while tables are still being
// built ends that build first: the tables not yet built never are. After Stop, Start
// starts nothing.
//
// Thread-safety: every operation may be called from any thread at once. Start and Stop
// are applied one at a time, in the order they are called; the client registry is
// guarded, so a run request gets either an old client or a new one.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "contract/driver.h"

namespace driver {

class WsClient;

// Configurations of up to this many tables are built before Start returns.
inline constexpr size_t kBuildBeforeReply = 100;

class TcpClientDriver final : public contract::Driver {
 public:
  // groupId gives the host's current group identifier (read when a client is created).
  explicit TcpClientDriver(std::function<std::string()> groupId);
  ~TcpClientDriver() override;

  core::Result<core::Any> BatchRun(const core::Context&, contract::App&, const entity::BatchCommand&) override;
  core::Result<core::Any> Debug(const core::Context&, contract::App&, const core::Bytes&) override;
  core::Result<core::Any> HttpProxy(const core::Context&, contract::App&, const std::string&, const contract::Header&,
                                    const core::Bytes&) override;
  core::Result<core::Any> Run(const core::Context& ctx, contract::App& app, const entity::Command& cmd) override;
  core::Result<std::string> Schema(const core::Context&, contract::App&) override;
  core::Error Start(const core::Context& ctx, contract::App& app, const core::Bytes& config) override;
  core::Error Stop(const core::Context& ctx, contract::App& app) override;
  core::Result<core::Any> WriteTag(const core::Context&, contract::App&, const entity::Command&) override;

  // The client of a table, or null.
  std::shared_ptr<WsClient> Client(const std::string& table) const;

 private:
  struct Build;
  class Turn;
  // Ends the build under way (how many tables it leaves unbuilt is logged with the prefix
  // `why`), then closes every client.
  void stop(const core::Context& ctx, const char* why);
  // A worker of the build: takes the next table until none is left or the build is ended.
  void buildTables(Build& build);
  void leave(Build& build, size_t holds);
  // Registers a client as its table's; one already there is closed. A started client is
  // said to be created; one that wants to move already is moved.
  void adopt(const core::Context& ctx, contract::App& app, const std::string& group, const std::string& id,
             std::shared_ptr<WsClient> client, size_t scripts, bool started = true);
  core::Result<core::Any> run(const core::Context& ctx, contract::App& app, const entity::Command& cmd);
  // What a table on a shared thread calls when it must move to a thread of its own.
  std::function<void()> mover(contract::App& app, const std::string& group, const std::string& id, size_t scripts);
  void spawn(std::function<void()> job);
  void moveToOwnThread(contract::App& app, const std::string& group, const std::string& id, uint64_t generation,
                       size_t scripts);
  // The rest of a move, once the new client is registered: the old one (if any) closes and
  // hands over what it did not handle, the new one is created and started.
  void finishMove(const std::string& id, uint64_t generation, std::shared_ptr<WsClient> fresh,
                  std::shared_ptr<WsClient> old);

  std::function<std::string()> groupId_;
  // Start and Stop take turns in the order they came: a ticket each, served in order.
  std::mutex turnMu_;  // guards nextTurn_ and serving_
  std::condition_variable turnCv_;
  uint64_t nextTurn_ = 0, serving_ = 0;
  std::unique_ptr<Build> build_;  // the latest build; touched only in a turn
  bool stopped_ = false;          // Stop has run; touched only in a turn
  mutable std::mutex mu_;         // guards clients_, generation_ and moved_
  std::map<std::string, std::shared_ptr<WsClient>> clients_;
  uint64_t generation_ = 0;  // of clients_: every stop begins a new one
  // The tables that moved to a thread of their own, by the hash of their scripts: later
  // start requests place them there at once while their scripts stay the same.
  std::map<std::string, size_t> moved_;
  std::mutex moversMu_;  // guards movers_
  std::vector<std::thread> movers_;
};

}  // namespace driver
