#include "driver/client/command_path.h"

#include <boost/asio/steady_timer.hpp>
#include <future>

#include "core/clip.h"
#include "core/format.h"
#include "core/mask.h"
#include "driver/client/session.h"
#include "driver/client/table_client.h"
#include "driver/client/ws_client.h"
#include "driver/vm/command_handler.h"
#include "logger/logger.h"

namespace driver {

namespace {

const core::Error& commandFault() {
  static const core::Error e = core::Error::New("指令无法发送");
  return e;
}

core::Error fault(std::string text) { return core::Error::Wrap(std::move(text), commandFault()); }

struct Request {
  core::Context ctx;
  std::string serialNo, table, deviceId;
  model::Command cmd;
};

// A command between the caller and the table's thread. It finishes once: written, failed,
// or given up by the caller before it started.
struct Job {
  enum Phase { Waiting, Running, Abandoned };
  Request req;
  std::shared_ptr<metrics::TableMetrics> stats;
  std::atomic<int> phase{Waiting};
  std::atomic<bool> finished{false};
  std::promise<core::Error> result;
  metrics::Command outcome = metrics::Command::Refused;  // Failed once the script ran
  std::string customId;
  std::unique_ptr<boost::asio::steady_timer> deadline;  // the table's thread only

  void finish(core::Error err) {
    if (finished.exchange(true)) return;
    stats->Of(err ? outcome : metrics::Command::Sent).Inc();
    result.set_value(std::move(err));
  }

  // On the table's thread.
  void written(const core::Error& werr) {
    if (deadline) deadline->cancel();  // a pending wait would hold the table's loop open
    if (finished.load()) return;
    auto log = logger::WithContext(req.ctx);
    if (werr.Is(commandFault())) return finish(werr);
    if (werr) {
      log.Errorf("发送指令: 设备表=%s,设备=%s,serialNo=%s. 指令发送失败, %+v", req.table, customId, req.serialNo, werr);
      return finish(core::Error::Wrap(core::Sprintf("指令发送失败, %+v", werr), werr));
    }
    log.Infof("发送指令: 设备表=%s,设备=%s,serialNo=%s. 指令已发送", req.table, customId, req.serialNo);
    finish({});
  }
};

// Queues the write on the current connection, bounded by the command write deadline.
void write(TableClient& t, const std::shared_ptr<Job>& job, MessageType type, std::vector<uint8_t> data) {
  auto session = t.Current();
  if (!session) {
    // Between connections the write goes nowhere; a table that never connected cannot send.
    return job->written(t.EverConnected() ? core::Error::New("未连接或连接已断开") : fault("未连接或连接已断开"));
  }
  auto queued =
      session->Send(type, std::move(data), [job](core::Error err, const std::vector<uint8_t>&) { job->written(err); });
  if (!queued.Ok()) return job->written(queued.Err());
  job->deadline = std::make_unique<boost::asio::steady_timer>(t.Io(), t.Options().commandWriteTimeout);
  job->deadline->async_wait([job, weak = std::weak_ptr<Session>(session), id = *queued](boost::system::error_code ec) {
    if (ec || job->finished.load()) return;
    auto s = weak.lock();
    bool takenBack = !s || s->CancelWrite(id);
    job->written(core::Error::New("写入超时"));
    // The peer holds part of the message: only a new connection starts clean.
    if (!takenBack) s->Drop();
  });
}

void run(TableClient& t, const std::shared_ptr<Job>& job);

// A command that waits for the table's successor (or first connection), where it runs; it
// fails when nobody will run it. One not yet started can still be given up by its caller.
void defer(TableClient& t, const std::shared_ptr<Job>& job, bool started) {
  t.Defer([job, started](TableClient* next) {
    if (!next) return job->finish(fault("客户端已关闭"));
    if (next->Holding()) return defer(*next, job, started);
    int expected = Job::Waiting;
    if (started || job->phase.compare_exchange_strong(expected, Job::Running)) run(*next, job);
  });
}

// On the table's thread: the lookup and the command script; the write finishes the job.
void run(TableClient& t, const std::shared_ptr<Job>& job) {
  const Request& r = job->req;
  auto log = logger::WithContext(r.ctx);
  const std::string &table = r.table, &serialNo = r.serialNo, &deviceId = r.deviceId;
  // A table whose runtimes could not be made again after running out of memory is stopping.
  if (!t.Runtimes().command) return job->finish(fault("客户端已关闭"));
  auto customId = t.Devices().GetCustomId(deviceId);
  if (!customId) {
    log.Warnf("发送指令: 设备表=%s,serialNo=%s. 未找到设备 '%s' 的自定义标识", table, serialNo, deviceId);
    return job->finish(core::Error::New(core::Sprintf("未找到设备 '%s' 的自定义标识", deviceId)));
  }
  job->customId = *customId;
  if (logger::IsLevelEnabled(logger::DebugLevel)) {
    log.Debugf("发送指令: 设备表=%s,设备=%s,serialNo=%s. 设备的自定义标识为 '%s'", table, deviceId, serialNo,
               *customId);
    log.Debugf("发送指令: 设备表=%s,设备=%s,serialNo=%s. 执行指令脚本, %+v", table, deviceId, serialNo,
               core::Clip(model::MaskCommand(r.cmd)));
  }
  CommandMessage m = RunCommandHandler(*t.Runtimes().command, serialNo, table, *customId, r.cmd);
  // Interrupted by the shared thread's hard limit: it runs again on the table's own thread.
  if (m.stage == CommandMessage::ScriptFailed && IsMovedCall(m.err)) return defer(t, job, true);
  if (m.stage == CommandMessage::Ready || m.stage >= CommandMessage::ScriptFailed)
    job->outcome = metrics::Command::Failed;
  if ((m.stage == CommandMessage::Ready || m.stage == CommandMessage::BadResult) &&
      logger::IsLevelEnabled(logger::DebugLevel))
    log.Debugf("发送指令: 设备表=%s,设备=%s,serialNo=%s. 指令脚本返回结果 %+v", table, *customId, serialNo,
               core::Clip(m.result));
  switch (m.stage) {
    case CommandMessage::Ready: break;
    case CommandMessage::NoOps: return job->finish(fault(m.err.Message()));
    case CommandMessage::BadType:
      log.Warnf(
          "发送指令: 设备表=%s,设备=%s,serialNo=%s. 不支持的消息类型 %d, 只支持 '文本消息(值: %d)' 和 "
          "'二进制消息(值: %d)' 两种消息类型",
          table, deviceId, serialNo, m.type, Number(MessageType::Text), Number(MessageType::Binary));
      return job->finish(m.Failure());
    case CommandMessage::BadParams: return job->finish(m.Failure());
    case CommandMessage::ScriptFailed:
      log.Warnf("发送指令: 设备表=%s,设备=%s,serialNo=%s. 执行指令脚本失败, 指令参数为 %+v, %+v", table, *customId,
                serialNo, core::Clip(core::MaskAny(m.params)), core::Clip(m.err));
      return job->finish(m.Failure());
    case CommandMessage::BadResult:
      log.Warnf("指令脚本返回结果不正确, serialNo = %s, tableId = %s, customId = %s, params = %+v, result = %v, %+v",
                serialNo, table, *customId, core::Clip(core::MaskAny(m.params)), core::Clip(m.result),
                core::Clip(m.err));
      return job->finish(m.Failure());
  }
  log.Infof("发送指令: 设备表=%s,设备=%s,serialNo=%s. 消息类型 %d, 发送内容 %+v", table, *customId, serialNo, m.type,
            core::ClipBytes(m.data));
  write(t, job, static_cast<MessageType>(m.type), std::move(m.data));
}

}  // namespace

bool IsCommandFault(const core::Error& err) { return err.Is(commandFault()); }

core::Error SendCommand(TableClient& table, const core::Context& ctx, const std::string& serialNo,
                        const std::string& tableId, const std::string& deviceId, const model::Command& cmd) {
  auto job = std::make_shared<Job>();
  job->req = Request{ctx, serialNo, tableId, deviceId, cmd};
  job->stats = table.Stats();
  auto result = job->result.get_future();
  bool posted = table.Post([t = table.shared_from_this(), job] {
    if (t->Holding()) return defer(*t, job, false);
    int expected = Job::Waiting;
    if (job->phase.compare_exchange_strong(expected, Job::Running)) run(*t, job);
  });
  if (!posted) {
    job->finish(fault("客户端已关闭"));
    return result.get();
  }
  // The job may wait behind the table's other work, each call bounded by the script time
  // limit. Once it runs, its script call and its write each have their own deadline.
  auto limit = script::CurrentOptions().timeout;
  if (limit.count() > 0 &&
      result.wait_for(4 * limit + table.Options().commandWriteTimeout) != std::future_status::ready) {
    int expected = Job::Waiting;
    if (job->phase.compare_exchange_strong(expected, Job::Abandoned)) {
      job->finish(fault("客户端繁忙, 指令未执行"));
    }
  }
  return result.get();
}

}  // namespace driver
