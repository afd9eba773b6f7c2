#include "driver/driver/tcp_client_driver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <set>
#include <system_error>
#include <variant>
#include <vector>

#include "core/clip.h"
#include "core/format.h"
#include "core/json.h"
#include "core/mask.h"
#include "core/memory.h"
#include "core/thread_name.h"
#include "driver/client/client_options.h"
#include "driver/client/ws_client.h"
#include "driver/model/command.h"
#include "driver/model/merge.h"
#include "driver/model/model.h"
#include "driver/model/schema.h"
#include "logger/logger.h"
#include "metrics/metrics.h"

namespace driver {

TcpClientDriver::TcpClientDriver(std::function<std::string()> groupId) : groupId_(std::move(groupId)) {}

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

// The caller gets shared ownership: a client taken out of the registry meanwhile stays alive until
// the caller lets go of it.
std::shared_ptr<WsClient> TcpClientDriver::Client(const std::string& table) const {
  std::lock_guard lock(mu_);
  auto it = clients_.find(table);
  return it == clients_.end() ? nullptr : it->second;
}

namespace {

// A checked table's client, or why creating it threw.
struct LaunchFault {
  core::Error err;
};
using Launched = std::variant<LaunchFault, std::shared_ptr<WsClient>>;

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
  auto tlog = logger::WithContext(logger::NewTableContext(ctx, id));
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

// One start request's tables, built by a few workers. The tables are taken in order; a
// table taken is built to the end, so once the workers are joined every table was either
// taken (built or failed) or never will be.
// Thread-safety: a table is touched only by the worker that takes it, the fixed fields are
// read-only, the counters atomic; done is guarded by mu.
struct TcpClientDriver::Build {
  Build(contract::App& app, core::Context ctx, std::string group, std::vector<model::Model> tables)
      : app(app), ctx(std::move(ctx)), group(std::move(group)), tables(std::move(tables)) {}

  contract::App& app;
  const core::Context ctx;  // the log fields of the request, without its deadline
  const std::string group;
  std::vector<model::Model> tables;  // checked and merged, one per table id
  const std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  std::atomic<size_t> next{0};  // the next table to take
  std::atomic<size_t> built{0};
  std::atomic<bool> ended{false};  // a later Start or Stop: take no more tables
  std::atomic<size_t> working{0};  // workers not yet done
  std::vector<std::thread> workers;
  std::mutex mu;  // guards done
  std::condition_variable cv;
  bool done = false;

  size_t taken() const { return std::min(next.load(), tables.size()); }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return done; });
  }
};

namespace {

// Workers of one build. The work is on the tables' threads (their runtimes are created
// there); a worker waits for its table, so twice as many workers as threads keep them busy
// without queueing every table's creation on them at once.
size_t buildWorkers(size_t tables) {
  ClientOptions o = CurrentClientOptions();
  size_t threads = o.sharedThreads > 0 ? static_cast<size_t>(o.sharedThreads)
                                       : std::max<size_t>(1, std::thread::hardware_concurrency());
  return std::min(tables, std::clamp<size_t>(2 * threads, 2, 32));
}

// What the replaced tables freed (engine contexts, buffers, runtimes) goes back to the
// system: the allocator keeps freed memory otherwise, and each start request would leave
// its process larger.
void releaseMemory() { core::ReleaseFreeMemory(); }

}  // namespace

// A turn of Start or Stop: taken in the order they were called.
class TcpClientDriver::Turn {
 public:
  explicit Turn(TcpClientDriver& d) : d_(d) {
    std::unique_lock lock(d_.turnMu_);
    uint64_t mine = d_.nextTurn_++;
    d_.turnCv_.wait(lock, [&] { return d_.serving_ == mine; });
  }
  ~Turn() {
    {
      std::lock_guard lock(d_.turnMu_);
      ++d_.serving_;
    }
    d_.turnCv_.notify_all();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  TcpClientDriver& d_;
};

TcpClientDriver::~TcpClientDriver() {
  Turn turn(*this);
  stop(core::Background(), "停止驱动");
}

core::Error TcpClientDriver::Start(const core::Context& ctx, contract::App& app, const core::Bytes& config) {
  Turn turn(*this);
  auto log = logger::WithContext(ctx);
  std::string_view text(reinterpret_cast<const char*>(config.data()), config.size());
  if (logger::IsLevelEnabled(logger::InfoLevel)) log.Infof("启动驱动, %s", core::MaskSecrets(text));
  if (stopped_) {
    // The stop sequence has run: a start request still queued must not bring tables back.
    log.Warnf("启动驱动: 驱动已停止, 不再启动设备表");
    return core::Error::New("驱动已停止");
  }
  stop(ctx, "启动驱动: 配置已被替换");
  releaseMemory();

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

  // The checks that need no table thread, in table order, before the reply. When one id
  // is listed twice, the later valid entry serves it.
  std::vector<model::Model> tables;
  std::map<std::string, size_t> slot;  // table id -> its entry in tables
  for (auto& table : instance.Models) {
    const std::string id = table.Id;
    if (core::Error err = checkModelConfig(table.Config.Settings)) {
      log.Errorf("启动驱动: 设备表=%s. 设备表的配置不正确, %+v", id, err);
      continue;
    }
    model::Model merged = mergeConfig(table);
    table = model::Model();  // the instance's copy goes as the tables are merged
    if (merged.Devices.empty()) {
      logger::WithContext(logger::NewTableContext(ctx, id)).Infof("启动驱动: 设备表=%s. 设备表内没有设备", id);
      continue;
    }
    if (auto it = slot.find(id); it != slot.end()) {
      logger::WithContext(logger::NewTableContext(ctx, id))
          .Warnf("启动驱动: 设备表=%s. 配置中设备表重复, 关闭先前创建的客户端", id);
      tables[it->second] = std::move(merged);
      continue;
    }
    slot.emplace(id, tables.size());
    tables.push_back(std::move(merged));
  }
  instance = model::DriverInstance();
  if (tables.empty()) return {};

  std::string group = groupId_ ? groupId_() : std::string();
  core::Context bctx = logger::NewModuleContext(core::Background(), "启动驱动");
  if (!group.empty()) bctx = logger::NewGroupContext(bctx, group);
  const size_t n = tables.size();
  build_ = std::make_unique<Build>(app, bctx, group, std::move(tables));
  Build& b = *build_;
  // This thread holds the build too until every worker is started, so that none finishes
  // it early.
  const size_t workers = buildWorkers(n);
  b.working = workers + 1;
  size_t started = 0;
  for (; started < workers; ++started) {
    try {
      b.workers.emplace_back([this, &b] {
        core::NameThisThread("wsd-build");
        buildTables(b);
        leave(b, 1);
      });
    } catch (const std::system_error& e) {
      log.Errorf("启动驱动: 创建线程失败, %v", std::string(e.what()));
      break;
    }
  }
  if (started == 0) buildTables(b);  // out of threads: this one builds
  leave(b, workers - started + 1);
  if (n <= kBuildBeforeReply) {
    // Built before the reply, with no worker left behind.
    b.wait();
    for (auto& w : b.workers) w.join();
    b.workers.clear();
  }
  return {};
}

void TcpClientDriver::buildTables(Build& b) {
  const size_t n = b.tables.size();
  while (!b.ended.load()) {
    size_t i = b.next.fetch_add(1);
    if (i >= n) break;
    const std::string id = b.tables[i].Id;
    const size_t scripts = scriptsOf(b.tables[i]);
    bool movedBefore;
    {
      std::lock_guard lock(mu_);
      auto it = moved_.find(id);
      movedBefore = it != moved_.end() && it->second == scripts;
    }
    Launched launched =
        launchClient(b.app, std::move(b.tables[i]), b.group, movedBefore, mover(b.app, b.group, id, scripts));
    std::shared_ptr<WsClient> moves;
    if (auto client = settle(b.ctx, b.app, b.group, id, std::move(launched), &moves)) {
      adopt(b.ctx, b.app, b.group, id, std::move(client), scripts);
      b.built.fetch_add(1);
      continue;
    }
    if (!moves) continue;
    // Loading overran its shared thread: the table loads again on a thread of its own,
    // without holding up the tables after it; commands wait for its connection meanwhile.
    auto fresh = launchClient(b.app, moves->Config(), b.group, true, nullptr, true);
    if (auto* client = std::get_if<std::shared_ptr<WsClient>>(&fresh)) {
      adopt(b.ctx, b.app, b.group, id, *client, scripts, false);
      b.built.fetch_add(1);
      uint64_t generation;
      {
        std::lock_guard lock(mu_);
        generation = generation_;
      }
      spawn([this, id, generation, client = *client] { finishMove(id, generation, client, nullptr); });
    } else {
      settle(b.ctx, b.app, b.group, id, std::move(fresh));  // logs the fault
    }
  }
}

// Drops `holds` of the build's holds; the last one out logs the outcome and wakes the waits.
void TcpClientDriver::leave(Build& b, size_t holds) {
  const size_t n = b.tables.size();
  if (b.working.fetch_sub(holds) != holds) return;
  if (!b.ended.load()) {
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - b.began);
    logger::WithContext(b.ctx).Infof("启动驱动: 设备表创建完成, 共 %d 个设备表, 已创建 %d 个, 用时 %s", n,
                                     b.built.load(), core::FormatDuration(took));
  }
  releaseMemory();  // what the request and the build left behind
  {
    std::lock_guard lock(b.mu);
    b.done = true;
  }
  b.cv.notify_all();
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
  Turn turn(*this);
  stopped_ = true;
  stop(ctx, "停止驱动");
  releaseMemory();
  return {};
}

void TcpClientDriver::stop(const core::Context& ctx, const char* why) {
  if (build_) {
    Build& b = *build_;
    b.ended = true;
    for (auto& w : b.workers) w.join();
    b.wait();
    if (size_t left = b.tables.size() - b.taken())
      logger::WithContext(ctx).Infof("%s, 共 %d 个设备表, 其中 %d 个设备表不再创建", why, b.tables.size(), left);
    build_.reset();
  }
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
  // Turns an exception from run into an error result with a stack, so that it does not reach the
  // host as a throw.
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
