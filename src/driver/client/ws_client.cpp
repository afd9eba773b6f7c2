/*
 * Gives other threads their handle on a table's client and decides which thread the table runs on.
 * Launch takes a copy of the process-wide options, picks a shared loop or none, then creates and
 * launches the TableClient. The other members forward to that object, and the destructor closes it
 * before waiting for it.
 */
#include "driver/client/ws_client.h"

#include <algorithm>
#include <thread>

#include "driver/client/command_path.h"
#include "driver/client/table_client.h"

namespace driver {

namespace {
std::mutex optionsMu;  // guards options
ClientOptions options;
}  // namespace

ClientOptions CurrentClientOptions() {
  // Returns a copy, so a later SetClientOptions affects only later launches.
  std::lock_guard lock(optionsMu);
  return options;
}

void SetClientOptions(const ClientOptions& o) {
  std::lock_guard lock(optionsMu);
  options = o;
}

namespace {

// A script that sleeps holds up its thread: such a table gets one of its own.
bool mayBlock(const model::Model& table) {
  const auto& s = table.Config.Settings;
  // A plain text search: the word in a script's comment counts as well, which merely costs the
  // table a thread of its own.
  auto sleeps = [](const std::string& source) { return source.find("SleepMill") != std::string::npos; };
  if (sleeps(s.ConnectionScript) || sleeps(s.ParseScript) || sleeps(s.CommandScript)) return true;
  for (const auto& t : s.Timers)
    if (t.Enabled && sleeps(t.Script)) return true;
  return false;
}

}  // namespace

std::shared_ptr<WsClient> WsClient::Launch(contract::App& app, model::Model config, std::string group, bool ownThread,
                                           std::function<void()> onMove, bool movedIn) {
  ClientOptions o = CurrentClientOptions();
  // Left null, this means a thread of the table's own.
  std::shared_ptr<LoopThread> shared;
  if (!ownThread && !o.threadPerTable && !mayBlock(config)) {
    // hardware_concurrency may return 0 when the count is unknown, hence the minimum of one
    // thread.
    int n = o.sharedThreads > 0 ? o.sharedThreads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    shared = SharedLoop(n, o.sharedCallLimit, o.sharedHardLimit);
  }
  auto table = std::make_shared<TableClient>(app, std::move(config), std::move(group), o, std::move(shared),
                                             std::move(onMove), movedIn);
  table->Launch();
  return std::shared_ptr<WsClient>(new WsClient(std::move(table)));
}

WsClient::~WsClient() {
  // close returns without waiting, and join alone would wait for a client nobody had told to stop.
  close();
  join();
}

core::Error WsClient::WaitCreated() { return table_->WaitCreated(); }
core::Error WsClient::start() { return table_->Start(); }
void WsClient::close() { table_->Close(); }
void WsClient::join() { table_->Join(); }

core::Error WsClient::sendCommand(const core::Context& ctx, const std::string& serialNo, const std::string& table,
                                  const std::string& deviceId, const model::Command& cmd) {
  return SendCommand(*table_, ctx, serialNo, table, deviceId, cmd);
}

std::string WsClient::getRemoteAddr() const { return table_->getRemoteAddr(); }
ClientState WsClient::State() const { return table_->State(); }
bool WsClient::OwnThread() const { return !table_->SharedLoop(); }
bool WsClient::MoveWanted() const { return table_->MoveWanted(); }
// Call it after join on this client, so that nothing more can arrive once the carried work is
// taken.
void WsClient::HandOver(WsClient& successor) { successor.table_->Adopt(table_->TakeCarried()); }
const model::Model& WsClient::Config() const { return table_->Model(); }

}  // namespace driver
