#include "driver/driver/tcp_client_driver.h"

#include <exception>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "core/clip.h"
#include "core/format.h"
#include "core/json.h"
#include "core/mask.h"
#include "core/memory.h"
#include "driver/client/ws_client.h"
#include "driver/model/command.h"
#include "driver/model/merge.h"
#include "driver/model/model.h"
#include "driver/model/schema.h"
#include "logger/logger.h"
#include "metrics/metrics.h"

namespace driver {

TcpClientDriver::TcpClientDriver(std::function<std::string()> groupId) : groupId_(std::move(groupId)) {}

TcpClientDriver::~TcpClientDriver() { stop(core::Background()); }

core::Result<core::Any> TcpClientDriver::BatchRun(const core::Context&, contract::App&, const entity::BatchCommand&) {
  return core::Error::New("不支持批量执行指令");
}
core::Result<core::Any> TcpClientDriver::Debug(const core::Context&, contract::App&, const core::Bytes&) {
  return core::Error::New("不支持 debug");
}
core::Result<core::Any> TcpClientDriver::HttpProxy(const core::Context&, contract::App&, const std::string&,
                                                   const contract::Header&, const core::Bytes&) {
  return core::Error::New("不支持 http proxy 功能");
}
core::Result<core::Any> TcpClientDriver::WriteTag(const core::Context&, contract::App&, const entity::Command&) {
  return core::Error::New("不支持数据点写入");
}
core::Result<std::string> TcpClientDriver::Schema(const core::Context&, contract::App&) { return model::Schema(); }

std::shared_ptr<WsClient> TcpClientDriver::Client(const std::string& table) const {
  std::lock_guard lock(mu_);
  auto it = clients_.find(table);
  return it == clients_.end() ? nullptr : it->second;
}

namespace {

// How far a table of the configuration got towards a client of its own.
struct Invalid {  // its settings are refused
  core::Error err;
};
struct NoDevices {};  // nothing to connect for
struct LaunchFault {  // creating the client threw
  core::Error err;
};
using Launched = std::variant<Invalid, NoDevices, LaunchFault, std::shared_ptr<WsClient>>;

// Places a merged table's client, whose thread creates the runtimes without waiting for
// anyone; a throw is the launch's fault.
Launched launchClient(contract::App& app, model::Model merged, const std::string& group, bool ownThread,
                      std::function<void()> onMove, bool movedIn = false) {
  try {
    return WsClient::Launch(app, std::move(merged), group, ownThread, std::move(onMove), movedIn);
  } catch (const std::exception& e) {
    return LaunchFault{core::Error::WithStack(e.what())};
  }
}

// Checks the table and launches its client.
Launched launch(contract::App& app, const model::Model& table, const std::string& group, bool ownThread,
                std::function<void()> onMove) {
  if (core::Error err = checkModelConfig(table.Config.Settings)) return Invalid{std::move(err)};
  model::Model merged = mergeConfig(table);
  if (merged.Devices.empty()) return NoDevices{};
  return launchClient(app, std::move(merged), group, ownThread, std::move(onMove));
}

// What identifies a table's scripts across start requests.
size_t scriptsOf(const model::Model& table) {
  const auto& s = table.Config.Settings;
  std::string all = s.ConnectionScript + '\0' + s.ParseScript + '\0' + s.CommandScript;
  for (const auto& t : s.Timers) all += '\0' + t.Script;
  return std::hash<std::string>{}(all);
}

// Logs the outcome of a launch; the client when it is created and started, else null
// (the client closed). A client whose loading overran its shared thread's limit is closed
// and given back in *moves: the table is to be made again on a thread of its own.
std::shared_ptr<WsClient> settle(const core::Context& ctx, contract::App& app, const std::string& group,
                                 const std::string& id, Launched launched, std::shared_ptr<WsClient>* moves = nullptr) {
  if (auto* invalid = std::get_if<Invalid>(&launched)) {
    logger::WithContext(ctx).Errorf("启动驱动: 设备表=%s. 设备表的配置不正确, %+v", id, invalid->err);
    return nullptr;
  }
  auto tlog = logger::WithContext(logger::NewTableContext(ctx, id));
  if (std::holds_alternative<NoDevices>(launched)) {
    tlog.Infof("启动驱动: 设备表=%s. 设备表内没有设备", id);
    return nullptr;
  }
  if (auto* fault = std::get_if<LaunchFault>(&launched)) {
    auto fctx = logger::NewPGTMContext(core::Background(), app.GetProjectId(), group, id, "启动驱动");
    logger::WithContext(logger::NewStackContext(fctx, fault->err))
        .Errorf("启动驱动: 设备表=%s. 创建客户端失败, %+v", id, fault->err);
    return nullptr;
  }
  auto client = std::get<std::shared_ptr<WsClient>>(std::move(launched));
  core::Error err = client->WaitCreated();
  if (moves && client->MoveWanted()) {
    client->close();
    client->join();
    *moves = std::move(client);
    return nullptr;
  }
  if (err)
    tlog.Errorf("启动驱动: 设备表=%s. 创建客户端失败, %+v", id, err);
  else if ((err = client->start()))
    tlog.Errorf("启动驱动: 设备表=%s. 初始化客户端失败, %+v", id, err);
  if (!err) return client;
  client->close();
  client->join();
  return nullptr;
}

}  // namespace

namespace {
// What the replaced tables freed (engine contexts, buffers, runtimes) goes back to the
// system once the request is done: the allocator keeps freed memory otherwise, and each
// start request would leave its process larger.
struct ReleaseAtEnd {
  ~ReleaseAtEnd() { core::ReleaseFreeMemory(); }
};
}  // namespace

core::Error TcpClientDriver::Start(const core::Context& ctx, contract::App& app, const core::Bytes& config) {
  std::lock_guard lifecycle(lifecycle_);
  ReleaseAtEnd release;
  auto log = logger::WithContext(ctx);
  std::string_view text(reinterpret_cast<const char*>(config.data()), config.size());
  log.Infof("启动驱动, %s", core::MaskSecrets(text));
  stop(ctx);

  model::DriverInstance instance;
  if (core::Error err = core::json::Unmarshal(text, instance)) {
    log.Errorf("启动驱动: 解析驱动配置失败, %s, %+v", core::MaskSecrets(text), err);
    return core::Error::Wrap(core::Sprintf("解析驱动配置失败, %+v", err), err);
  }
  std::set<std::string> ids;
  for (const auto& table : instance.Models) ids.insert(table.Id);
  metrics::Default().KeepTables(ids);
  if (instance.Models.empty()) {
    log.Errorf("启动驱动: 该驱动未关联任何设备表");
    return {};
  }

  // Every table's thread creates its runtimes at once; the outcomes are then taken and
  // logged in table order.
  std::string group = groupId_ ? groupId_() : std::string();
  std::vector<Launched> launched;
  std::vector<size_t> scripts;
  launched.reserve(instance.Models.size());
  for (const auto& table : instance.Models) {
    scripts.push_back(scriptsOf(table));
    bool movedBefore;
    {
      std::lock_guard lock(mu_);
      auto it = moved_.find(table.Id);
      movedBefore = it != moved_.end() && it->second == scripts.back();
    }
    launched.push_back(launch(app, table, group, movedBefore, mover(app, group, table.Id, scripts.back())));
  }
  for (size_t i = 0; i < launched.size(); ++i) {
    const std::string& id = instance.Models[i].Id;
    std::shared_ptr<WsClient> moves;
    if (auto client = settle(ctx, app, group, id, std::move(launched[i]), &moves)) {
      adopt(ctx, app, group, id, std::move(client), scripts[i]);
      continue;
    }
    if (!moves) continue;
    // Loading overran its shared thread: the table loads again on a thread of its own,
    // without holding up the tables after it; commands wait for its connection meanwhile.
    auto fresh = launchClient(app, moves->Config(), group, true, nullptr, true);
    if (auto* client = std::get_if<std::shared_ptr<WsClient>>(&fresh)) {
      adopt(ctx, app, group, id, *client, scripts[i], false);
      uint64_t generation;
      {
        std::lock_guard lock(mu_);
        generation = generation_;
      }
      spawn([this, id, generation, client = *client] { finishMove(id, generation, client, nullptr); });
    } else {
      settle(ctx, app, group, id, std::move(fresh));  // logs the fault
    }
  }
  return {};
}

void TcpClientDriver::adopt(const core::Context& ctx, contract::App& app, const std::string& group,
                            const std::string& id, std::shared_ptr<WsClient> client, size_t scripts, bool started) {
  auto tlog = logger::WithContext(logger::NewTableContext(ctx, id));
  std::shared_ptr<WsClient> replaced;
  const bool moves = started && client->MoveWanted() && !client->OwnThread();
  {
    std::lock_guard lock(mu_);
    if (!started) moved_[id] = scripts;
    auto& slot = clients_[id];
    replaced = std::move(slot);
    slot = std::move(client);
  }
  if (replaced) {
    // The same table twice: the later one serves it; the earlier must not live on unreachable.
    tlog.Warnf("启动驱动: 设备表=%s. 配置中设备表重复, 关闭先前创建的客户端", id);
    replaced->close();
    replaced->join();
  }
  if (started) tlog.Infof("启动驱动: 设备表=%s. 客户端已创建", id);
  // Its call overran before it was registered here: its move found nothing to replace.
  if (moves) mover(app, group, id, scripts)();
}

core::Error TcpClientDriver::Stop(const core::Context& ctx, contract::App&) {
  std::lock_guard lifecycle(lifecycle_);
  ReleaseAtEnd release;
  stop(ctx);
  return {};
}

void TcpClientDriver::stop(const core::Context& ctx) {
  std::map<std::string, std::shared_ptr<WsClient>> old;
  {
    std::lock_guard lock(mu_);
    old.swap(clients_);
    ++generation_;
  }
  if (!old.empty()) {
    auto log = logger::WithContext(ctx);
    log.Infof("停止驱动: 关闭所有客户端连接");
    for (auto& [id, c] : old) c->close();
    for (auto& [id, c] : old) c->join();
    log.Infof("停止驱动: 所有客户端连接已关闭");
  }
  // A move under way finds its generation over and closes what it made.
  std::vector<std::thread> movers;
  {
    std::lock_guard lock(moversMu_);
    movers.swap(movers_);
  }
  for (auto& m : movers) m.join();
}

std::function<void()> TcpClientDriver::mover(contract::App& app, const std::string& group, const std::string& id,
                                             size_t scripts) {
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    generation = generation_;
  }
  return [this, &app, group, id, generation, scripts] {
    spawn([this, &app, group, id, generation, scripts] { moveToOwnThread(app, group, id, generation, scripts); });
  };
}

void TcpClientDriver::spawn(std::function<void()> job) {
  std::lock_guard lock(moversMu_);
  movers_.emplace_back(std::move(job));
}

// The table's client on its shared thread is replaced by one on a thread of its own. The
// new one is registered at once, so that commands reach it (they wait for its connection);
// the old one closes in order, handing over the messages it read meanwhile and the
// commands it was given, and then the new one connects.
void TcpClientDriver::moveToOwnThread(contract::App& app, const std::string& group, const std::string& id,
                                      uint64_t generation, size_t scripts) {
  std::shared_ptr<WsClient> old;
  {
    std::lock_guard lock(mu_);
    auto it = clients_.find(id);
    if (generation != generation_ || it == clients_.end() || it->second->OwnThread() || !it->second->MoveWanted())
      return;
    old = it->second;
  }
  auto launched = launchClient(app, old->Config(), group, true, nullptr, true);
  auto* fresh = std::get_if<std::shared_ptr<WsClient>>(&launched);
  if (!fresh) {
    settle(core::Background(), app, group, id, std::move(launched));  // logs the fault
    return;
  }
  bool current;
  {
    std::lock_guard lock(mu_);
    auto it = clients_.find(id);
    current = generation == generation_ && it != clients_.end() && it->second == old;
    if (current) {
      it->second = *fresh;
      moved_[id] = scripts;
    }
  }
  if (!current) {
    (*fresh)->close();
    (*fresh)->join();
    return;
  }
  finishMove(id, generation, *fresh, std::move(old));
}

void TcpClientDriver::finishMove(const std::string& id, uint64_t generation, std::shared_ptr<WsClient> fresh,
                                 std::shared_ptr<WsClient> old) {
  if (old) {
    old->close();
    old->join();
    old->HandOver(*fresh);
  }
  auto tlog = logger::WithContext(logger::NewTableContext(core::Background(), id));
  core::Error err = fresh->WaitCreated();
  const char* what = "启动驱动: 设备表=%s. 创建客户端失败, %+v";
  if (!err && (err = fresh->start())) what = "启动驱动: 设备表=%s. 初始化客户端失败, %+v";
  if (!err) {
    tlog.Infof("启动驱动: 设备表=%s. 客户端已创建", id);
    return;
  }
  bool current;
  {
    std::lock_guard lock(mu_);
    auto it = clients_.find(id);
    current = generation == generation_ && it != clients_.end() && it->second == fresh;
    if (current) clients_.erase(it);
  }
  if (current) tlog.Errorf(what, id, err);
  fresh->close();
  fresh->join();
}

core::Result<core::Any> TcpClientDriver::Run(const core::Context& ctx, contract::App& app, const entity::Command& cmd) {
  try {
    return run(ctx, app, cmd);
  } catch (const std::exception& e) {
    core::Error err = core::Error::WithStack(e.what());
    logger::WithContext(logger::NewStackContext(ctx, err))
        .Errorf("执行指令: 设备表=%s,设备=%s,serialNo=%s. %+v", cmd.Table, cmd.Id, cmd.SerialNo, err);
    return core::Error::Wrap(core::Sprintf("执行指令失败, %+v", err), err);
  }
}

core::Result<core::Any> TcpClientDriver::run(const core::Context& ctx, contract::App& app, const entity::Command& cmd) {
  auto log = logger::WithContext(ctx);
  model::Command content;
  std::string_view text(reinterpret_cast<const char*>(cmd.Command.data()), cmd.Command.size());
  if (core::Error err = core::json::Unmarshal(text, content))
    return core::Error::Wrap(core::Sprintf("解析命令失败, %+v", err), err);
  log.Infof("执行指令: 设备表=%s,设备=%s,serialNo=%s. %+v", cmd.Table, cmd.Id, cmd.SerialNo,
            core::Clip(model::MaskCommand(content)));

  std::shared_ptr<WsClient> client;
  bool none;
  {
    std::lock_guard lock(mu_);
    none = clients_.empty();
    if (auto it = clients_.find(cmd.Table); it != clients_.end()) client = it->second;
  }
  if (none) {
    log.Warnf("执行指令: 设备表=%s,设备=%s,serialNo=%s. 当前驱动未创建任何客户端连接", cmd.Table, cmd.Id, cmd.SerialNo);
    return core::Error::New("当前驱动未连接服务器");
  }
  if (!client) {
    log.Warnf("执行指令: 设备表=%s,设备=%s,serialNo=%s. 未找到设备对应的客户端连接", cmd.Table, cmd.Id, cmd.SerialNo);
    return core::Error::New("未找到设备对应的客户端连接");
  }
  core::Error err = client->sendCommand(ctx, cmd.SerialNo, cmd.Table, cmd.Id, content);
  if (err && IsCommandFault(err)) return core::Error::Wrap(core::Sprintf("执行指令失败, %+v", err), err);
  if (err) {
    log.Errorf("执行指令: 设备表=%s,设备=%s,serialNo=%s. %+v", cmd.Table, cmd.Id, cmd.SerialNo, core::Clip(err));
    app.LogError(cmd.Table, cmd.Id, core::Any(err.Message()));
    return core::Error::Wrap(core::Sprintf("发送指令失败, %+v", err), err);
  }
  log.Infof("执行指令: 设备表=%s,设备=%s,serialNo=%s. 指令发送成功", cmd.Table, cmd.Id, cmd.SerialNo);
  app.LogInfo(cmd.Table, cmd.Id, core::Any(std::string("指令发送成功")));
  return core::Any();
}

}  // namespace driver
