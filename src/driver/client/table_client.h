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
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <span>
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
class TableClient;

// What a table leaves to its successor when it moves from a shared thread to one of its
// own: the messages it read but gave no parse handler, and the commands it did not run, in
// order. The successor handles them on its first connection.
struct Carried {
  struct Frame {
    MessageType type;
    std::vector<uint8_t> data;
    std::chrono::steady_clock::time_point arrival;
  };
  std::deque<Frame> frames;
  size_t bytes = 0;
  // Each runs its command on the table given, or fails it when that is null.
  std::vector<std::function<void(TableClient*)>> commands;
  bool Empty() const { return frames.empty() && commands.empty(); }
};

class TableClient : public Sender, public std::enable_shared_from_this<TableClient> {
 public:
  // On a thread of its own, or on `shared`.
  // onMove, on a shared thread: called once, on the thread, when a handler call ran past
  // the shared thread's call limit, a message was over its size or its scripts were found
  // to hold more than script.heapLimit (script::Budget); the owner then moves the
  // table to a thread of its own. From then on the table calls no script here: it keeps
  // what it receives, and the commands it is given, for its successor (TakeCarried). A
  // table moved in (movedIn) holds its commands until its first connection.
  TableClient(contract::App& app, model::Model model, std::string group, ClientOptions options,
              std::shared_ptr<LoopThread> shared = nullptr, std::function<void()> onMove = nullptr,
              bool movedIn = false);
  ~TableClient() override;  // fails what it still holds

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
  // The table is to move to a thread of its own (its loading or a call overran the shared
  // thread's limit, a message was over its size, or its scripts held over their budget).
  bool MoveWanted() const { return moveWanted_.load(); }
  // After Join: what the table leaves to its successor.
  Carried TakeCarried();
  // A predecessor's leftovers, handled ahead of anything of this table's own; failed when
  // this table is closed.
  void Adopt(Carried c);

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
  const boost::asio::any_io_executor& Io() const { return loop_.Io(); }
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
  // While it moves away, and until the first connection of a table moved in, the table
  // keeps messages (Divert) and commands (Defer) instead of handing them to its scripts.
  bool Moving() const { return moving_; }
  bool Holding() const { return moving_ || (movedIn_ && !everConnected_); }
  // True when the message is kept for the successor: the table moves, or must, for the
  // message's size. False: parse it here.
  bool Divert(MessageType type, std::span<const uint8_t> data, std::chrono::steady_clock::time_point arrival);
  void Defer(std::function<void(TableClient*)> command);
  // On the first connection: what was held, its predecessor's first.
  Carried TakeHeld();
  // A close frame from the server.
  void ConnectionClosed(int code, const std::string& text);
  // The session is over: the client reconnects unless stopped.
  void SessionEnded(Session& s);

 private:
  bool setup();
  void teardown();
  void outOfMemory();
  std::function<bool(uint64_t, uint64_t)> overBudget();
  void rebuildRuntimes();
  void onFault(const std::exception& e);
  bool overran();
  bool canMove() const { return loop_.Shared() && onMove_ && !closed_.load(); }
  void startMove(const std::string& why);
  void carry(MessageType type, std::span<const uint8_t> data, std::chrono::steady_clock::time_point arrival);
  void dropCarried(Carried& c);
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
  std::atomic<bool> moveWanted_{false};  // set on the thread, read anywhere
  const bool movedIn_;
  bool moving_ = false;
  Carried carried_;  // leftovers: the predecessor's, or this table's for its successor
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
