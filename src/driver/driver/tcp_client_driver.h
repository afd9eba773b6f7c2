#pragma once
// The WebSocket client driver: one client per device table of the running configuration.
//
// Thread-safety: every operation may be called from any thread at once. Start and Stop
// are serialised with each other (a configuration replaces the previous one whole); the
// client registry is guarded, so a run request gets either an old client or a new one.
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
  void stop(const core::Context& ctx);
  // Registers a started client as its table's; one already there is closed.
  void adopt(const core::Context& ctx, const std::string& id, std::shared_ptr<WsClient> client);
  core::Result<core::Any> run(const core::Context& ctx, contract::App& app, const entity::Command& cmd);
  // What a table on a shared thread calls when it must move to a thread of its own.
  std::function<void()> mover(contract::App& app, const std::string& group, const std::string& id);
  void moveToOwnThread(contract::App& app, const std::string& group, const std::string& id, uint64_t generation);

  std::function<std::string()> groupId_;
  std::mutex lifecycle_;   // serialises Start and Stop
  mutable std::mutex mu_;  // guards clients_ and generation_
  std::map<std::string, std::shared_ptr<WsClient>> clients_;
  uint64_t generation_ = 0;  // of clients_: every stop begins a new one
  std::mutex moversMu_;      // guards movers_
  std::vector<std::thread> movers_;
};

}  // namespace driver
