#pragma once
// The client of one device table on its own thread: it owns the table's loop, handler
// runtimes and current session, and runs the connect task (dial, retry, reconnect).
//
// Thread rules, for every piece of the client:
// - The table's thread owns the session, the read loop, the write queue, the timers and the
//   runtimes, without locks.
// - Other threads reach them only through Post, or Post followed by one bounded wait
//   (WsClient is the only entry point for them).
// - The resolver thread and the queue's completion threads only post back.
// - A completion whose session has ended does nothing.
// - Teardown, on the table's thread, once nothing holds the table's lease (the sessions
//   and timers, whose handlers call into the runtimes): sessions, then runtimes.
// state_ is atomic and remoteAddr_ has a lock, so that State and getRemoteAddr can be
// read from any thread.
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "contract/driver.h"
#include "driver/client/client_options.h"
#include "driver/client/frame_recorder.h"
#include "driver/client/table_loop.h"
#include "driver/client/url.h"
#include "driver/client/ws_client.h"
#include "driver/client/ws_stream.h"
#include "driver/registry/device_mgr.h"
#include "driver/vm/runtimes.h"
#include "logger/logger.h"
#include "script/script.h"

namespace driver {

class Session;

class TableClient : public Sender, public std::enable_shared_from_this<TableClient> {
 public:
  // On a thread of its own, or on `shared`.
  // onMove, on a shared thread: called once, on the thread, when a handler call ran past
  // the shared thread's limit; the owner then moves the table to a thread of its own.
  TableClient(contract::App& app, model::Model model, std::string group, ClientOptions options,
              std::shared_ptr<LoopThread> shared = nullptr, std::function<void()> onMove = nullptr);
  ~TableClient() override;

  // ---- any thread ----
  void Launch();  // starts the thread, which creates the runtimes
  core::Error WaitCreated() { return created_.get(); }
  core::Error Start();
  void Close();
  void Join() { loop_.Join(); }
  bool Post(std::function<void()> job) { return loop_.Post(std::move(job)); }
  std::function<bool(std::function<void()>)> Poster();
  ClientState State() const { return static_cast<ClientState>(state_.load()); }
  std::string getRemoteAddr() const override;

  // ---- fixed after creation: any thread ----
  const model::Model& Model() const { return model_; }
  const std::string& Group() const { return group_; }
  const ClientOptions& Options() const { return options_; }
  contract::App& App() const { return app_; }
  const DeviceMgr& Devices() const { return *devices_; }
  const std::vector<std::string>& DeviceIds() const { return deviceIds_; }
  const std::shared_ptr<metrics::TableMetrics>& Stats() const { return stats_; }
  const core::Context& RecvContext() const { return recvCtx_; }
  const core::Context& ParseContext() const { return parseCtx_; }

  // ---- the table's thread ----
  boost::asio::io_context& Io() { return loop_.Io(); }
  HandlerRuntimes& Runtimes() { return vms_; }
  const std::atomic<int32_t>& StateRef() const { return state_; }
  std::shared_ptr<Session> Current() const { return session_; }
  // Held by what runs the table's handlers (sessions, timers): the table is torn down
  // only once nobody else holds it.
  const std::shared_ptr<const void>& Lease() const { return lease_; }
  bool SharedLoop() const { return loop_.Shared(); }
  // Null unless websocket.record names the table.
  FrameRecorder* Recorder() const { return recorder_.get(); }
  bool EverConnected() const { return everConnected_; }
  // client.send of the handler scripts.
  core::Error send(const core::Context& ctx, int messageType, std::vector<uint8_t> data) override;
  // A close frame from the server.
  void ConnectionClosed(int code, const std::string& text);
  // The session is over: the client reconnects unless stopped.
  void SessionEnded(Session& s);

 private:
  bool setup();
  void teardown();
  void outOfMemory();
  void rebuildRuntimes();
  void onFault(const std::exception& e);
  void overran();
  logger::Logger clientLog() const;
  void showState(ClientState s) { stats_->SetState(statsOwner_, s); }

  // connect task (connect.cpp)
  void connect();
  void dial();
  void dialNow();
  void onDialed(DialResult r);
  void retryDial(std::chrono::milliseconds wait, void (TableClient::*next)());
  void connected(std::shared_ptr<WsStream> stream);
  void reconnect(bool quickDrop);
  void shutdown();

  contract::App& app_;
  const model::Model model_;
  const std::string group_;
  const ClientOptions options_;
  std::shared_ptr<const DeviceMgr> devices_;
  std::vector<std::string> deviceIds_;
  std::shared_ptr<metrics::TableMetrics> stats_;
  uint64_t statsOwner_ = 0;  // this client's claim on the table's state gauge
  core::Context clientCtx_, recvCtx_, parseCtx_;

  TableLoop loop_;
  std::promise<core::Error> createdPromise_;
  std::shared_future<core::Error> created_ = createdPromise_.get_future().share();
  std::atomic<int32_t> state_{Stopped};
  std::atomic<bool> closed_{false};
  mutable std::mutex addrMu_;  // guards remoteAddr_
  std::string remoteAddr_;

  // The table's thread only.
  std::shared_ptr<const void> lease_ = std::make_shared<int>(0);
  std::function<void()> onMove_;
  HandlerRuntimes vms_;
  bool rebuildQueued_ = false;
  std::shared_ptr<Session> session_;
  std::shared_ptr<FrameRecorder> recorder_;
  std::shared_ptr<WsStream> dialing_;  // so that close ends a dial at once
  std::unique_ptr<boost::asio::steady_timer> retry_;
  std::string url_;
  std::string shownURL_;  // url_ as the log shows it, credentials masked
  HandshakeHeaders headers_;
  int attempt_ = 0;
  int quickDrops_ = 0;
  bool everConnected_ = false;
  std::minstd_rand jitter_{std::random_device{}()};
};

}  // namespace driver
