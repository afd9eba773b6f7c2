#include "driver/client/ws_client.h"

#include "driver/client/command_path.h"
#include "driver/client/table_client.h"

namespace driver {

namespace {
std::mutex optionsMu;  // guards options
ClientOptions options;
}  // namespace

ClientOptions CurrentClientOptions() {
  std::lock_guard lock(optionsMu);
  return options;
}

void SetClientOptions(const ClientOptions& o) {
  std::lock_guard lock(optionsMu);
  options = o;
}

std::shared_ptr<WsClient> WsClient::Launch(contract::App& app, model::Model config, std::string group) {
  auto table = std::make_shared<TableClient>(app, std::move(config), std::move(group), CurrentClientOptions());
  table->Launch();
  return std::shared_ptr<WsClient>(new WsClient(std::move(table)));
}

WsClient::~WsClient() {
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
const model::Model& WsClient::Config() const { return table_->Model(); }

}  // namespace driver
