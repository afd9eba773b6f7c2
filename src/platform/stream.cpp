// The seven request streams: their supervisors, receive loops and request handlers.
#include <exception>
#include <string_view>

#include "core/json.h"
#include "core/mask.h"
#include "platform/detail/impl.h"

namespace platform {

namespace {

const core::Error& errEOF() {
  static const core::Error e = core::Error::New("EOF");
  return e;
}

constexpr size_t kFull = std::string::npos;
constexpr size_t kRecorded = 256;

// Payload text for log lines, cut after limit bytes (the profiling lists keep short lines).
// Credentials are masked in the debug lines and in the profiling list alike; masking the
// whole payload before the cut leaves no part of a secret.
std::string text(const std::string& bytes, size_t limit) {
  std::string masked = core::MaskSecrets(bytes);
  if (limit == kFull) return masked;
  if (masked.size() <= limit) return masked;
  return masked.substr(0, limit) + "...";
}

// One open stream. Handlers keep it alive after the receive loop has ended, so that a late
// reply finds a closed stream instead of a destroyed one.
// Thread-safety: send may be called from any thread; rw is read by the receive loop only.
template <class Out, class In>
struct stream {
  grpc::ClientContext call;
  std::unique_ptr<grpc::ClientReaderWriter<Out, In>> rw;
  std::mutex sendMu;   // one send at a time; guards ended
  bool ended = false;  // the receive loop has half-closed the stream

  core::Error send(const Out& m) {
    std::lock_guard lk(sendMu);
    if (ended || !rw->Write(m)) return errEOF();
    return {};
  }
  void halfClose() {
    std::lock_guard lk(sendMu);
    ended = true;
    rw->WritesDone();
  }
};

struct streamKind {
  std::string_view method;
  std::string_view module;
  std::string_view prefix;
};

constexpr streamKind schemaKind{"SchemaStream", "Schema", "schema"};
constexpr streamKind startKind{"StartStream", "启动驱动", "start"};
constexpr streamKind runKind{"RunStream", "执行指令", "执行指令"};
constexpr streamKind writeTagKind{"WriteTagStream", "写数据点", "写数据点"};
constexpr streamKind batchRunKind{"BatchRunStream", "批量执行指令", "批量执行指令"};
constexpr streamKind debugKind{"DebugStream", "调试", "调试"};
constexpr streamKind httpProxyKind{"HttpProxyStream", "Http代理", "httpProxy"};

// The reply payload: the JSON of the envelope, or nothing when it cannot be encoded.
std::string envelope(const entity::GrpcResult& r) {
  auto json = core::json::Marshal(r);
  return json ? *json : std::string();
}

entity::GrpcResult failed(const std::string& message) {
  return entity::GrpcResult{entity::GrpcResult::CodeFailed, message, core::Any()};
}

// Calls the driver operation; a failure thrown out of it becomes a 400 reply and a log
// line, so one faulty request cannot take the process down.
entity::GrpcResult guarded(const std::function<core::Result<core::Any>()>& op) {
  try {
    auto res = op();
    if (!res) return failed(res.Err().Message());
    return entity::GrpcResult{entity::GrpcResult::CodeOK, "", std::move(*res)};
  } catch (const core::Error& err) {
    logger::Errorf("%+v", err);
    return failed(err.Message());
  } catch (const std::exception& e) {
    logger::Errorf("%v", std::string(e.what()));
    return failed(e.what());
  } catch (...) {
    logger::Errorf("%v", std::string("unknown exception"));
    return failed("unknown exception");
  }
}

// What a handler needs besides the stream: built by the receive loop for each request.
struct job {
  core::Context ctx;    // log fields of the handler
  std::string request;  // the platform's id, copied into the reply
  // The debug line of the request with payloads cut at the limit; unset when the loop
  // logged it. Formatted only when needed.
  std::function<std::string(size_t limit)> line;
  std::string_view sendFailed;  // error line when the reply cannot be sent
  std::function<core::Result<core::Any>(const core::Context&)> op;
};

template <class Out, class In>
using Fill = void (*)(Out& out, std::string payload);

template <class Out, class In>
void handle(Client::Impl& self, const std::shared_ptr<stream<Out, In>>& s, job j, Fill<Out, In> fill) {
  auto [ctx, cancel] = core::WithTimeout(j.ctx, self.opts_.DriverGrpc.Timeout);
  if (j.line && logger::IsLevelEnabled(logger::DebugLevel)) logger::WithContext(ctx).Debugf("%s", j.line(kFull));
  entity::GrpcResult r = guarded([&] { return j.op(ctx); });
  Out out;
  out.set_request(j.request);
  fill(out, envelope(r));
  if (core::Error err = s->send(out)) logger::WithContext(logger::NewErrorContext(ctx, err)).Errorf("%s", j.sendFailed);
  cancel();
}

template <class Out, class In>
using Dispatch = std::function<void(const std::shared_ptr<stream<Out, In>>&, In&&)>;
template <class Out, class In>
using Open = std::unique_ptr<grpc::ClientReaderWriter<Out, In>> (*)(driver::DriverService::Stub&, grpc::ClientContext*);

// Opens the stream with the identity metadata, runs its receive loop and returns the
// error that ended it.
template <class Out, class In>
core::Error openAndRun(Client::Impl& self, const core::Context& ctx, const core::Context& sctx, const streamKind& sp,
                       Open<Out, In> open, const Dispatch<Out, In>& dispatch) {
  auto s = std::make_shared<stream<Out, In>>();
  // GetGrpcContext: each value hex-encoded, since metadata values must be plain ASCII.
  s->call.AddMetadata("serviceid", HexEncode(self.opts_.ServiceID));
  s->call.AddMetadata("projectid", HexEncode(self.opts_.Project));
  s->call.AddMetadata("driverid", HexEncode(self.opts_.DriverID));
  s->call.AddMetadata("drivername", HexEncode(self.opts_.DriverName));
  std::shared_ptr<conn> c;
  {
    std::shared_lock lk(self.lock_);
    // A supervisor of a connection being torn down must not open on its successor.
    if (core::Error err = sctx.Err()) return err;
    c = self.conn_;
  }
  if (!c) return ErrConnClosing();
  if (core::Error err = c->waitReady(sctx)) return err;
  if (!c->track(&s->call)) return ErrConnClosing();
  s->rw = open(c->stub(), &s->call);
  logger::WithContext(ctx).Infof("%s: stream连接成功", sp.prefix);
  self.recordEvent(core::Sprintf("%s: stream连接成功", sp.method));
  self.streamCount_.fetch_add(1);
  In req;
  while (s->rw->Read(&req)) {
    dispatch(s, std::move(req));
    req = In();
  }
  self.streamCount_.fetch_sub(1);
  s->halfClose();
  // Reading also stops at a message that does not decode, while the platform may keep the
  // call open: Finish would wait for it for ever. Cancelling first ends the call at once.
  s->call.TryCancel();
  grpc::Status st = s->rw->Finish();
  c->untrack(&s->call);
  core::Error err = StatusError(st);
  if (!err) err = errEOF();
  self.recordEvent(core::Sprintf("%s: stream结束: %v", sp.method, err));
  return err;
}

template <class Out, class In>
void supervise(Client::Impl& self, const core::Context& sctx, const streamKind& sp, Open<Out, In> open,
               Dispatch<Out, In> dispatch) {
  const auto wait = self.opts_.DriverGrpc.WaitTime;
  while (!sctx.Done()) {
    // The stream's own context is not cancelled with sctx: open streams end when the
    // connection closes, not when the supervisor is told to stop.
    auto ctx = self.withGroup(logger::NewModuleContext(core::Background(), std::string(sp.module)));
    logger::WithContext(ctx).Infof("%s: 启动stream", sp.prefix);
    if (core::Error err = openAndRun(self, ctx, sctx, sp, open, dispatch)) {
      // Stopping the driver cancels every stream: that ending is asked for, not a fault.
      auto log = logger::WithContext(logger::NewErrorContext(ctx, err));
      if (self.stopped_.load())
        log.Infof("%s: stream创建错误", sp.prefix);
      else
        log.Errorf("%s: stream创建错误", sp.prefix);
    }
    sctx.WaitFor(wait);
  }
  auto ctx = self.withGroup(logger::NewModuleContext(core::Background(), std::string(sp.module)));
  logger::WithContext(ctx).Infof("%s: 通过上下文关闭stream检查", sp.prefix);
}

// Log fields of a handler: module and, when set, group.
core::Context handlerContext(Client::Impl& self, const streamKind& sp) {
  return self.withGroup(logger::NewModuleContext(core::Background(), std::string(sp.module)));
}

// Queues the handler of one request on the handler pool, or, inOrder, behind the earlier
// requests posted so (see Impl::postInOrder). When the pool is full the request is answered
// at once with a busy error: the receive loop never waits for a handler, and every request
// gets its reply.
template <class Out, class In>
void postHandler(Client::Impl& self, const std::shared_ptr<stream<Out, In>>& s, const streamKind& sp, job j,
                 Fill<Out, In> fill, bool inOrder = false) {
  core::Context ctx = j.ctx;
  std::string request = j.request;
  std::string_view sendFailed = j.sendFailed;
  auto task = [&self, s, j = std::move(j), fill]() mutable { handle(self, s, std::move(j), fill); };
  if (inOrder ? self.postInOrder(std::move(task)) : self.post(std::move(task))) return;
  logger::WithContext(ctx).Errorf("%s: %s,request=%s", sp.prefix, ErrBusy, request);
  Out out;
  out.set_request(request);
  fill(out, envelope(failed(std::string(ErrBusy))));
  if (core::Error err = s->send(out)) logger::WithContext(logger::NewErrorContext(ctx, err)).Errorf("%s", sendFailed);
}

template <class Out, class In>
void recordAndPost(Client::Impl& self, const std::shared_ptr<stream<Out, In>>& s, const streamKind& sp, job j,
                   Fill<Out, In> fill) {
  self.recordRequest(core::Sprintf("%s request=%s %s", sp.method, j.request, j.line(kRecorded)));
  postHandler(self, s, sp, std::move(j), fill);
}

void startSchema(Client::Impl& self, const core::Context& sctx) {
  using S = stream<driver::SchemaResult, driver::SchemaRequest>;
  Dispatch<driver::SchemaResult, driver::SchemaRequest> dispatch = [&self](const std::shared_ptr<S>& s,
                                                                           driver::SchemaRequest&& req) {
    job j{handlerContext(self, schemaKind), req.request(), [](size_t) { return std::string("schema: 接收到查询请求"); },
          "schema: 配置返回到驱动管理错误",
          [&self](const core::Context& ctx) -> core::Result<core::Any> {
            auto res = self.driver_->Schema(ctx, *self.app_);
            if (!res) return res.Err();
            return core::Any(std::move(*res));
          }};
    recordAndPost<driver::SchemaResult, driver::SchemaRequest>(
        self, s, schemaKind, std::move(j),
        [](driver::SchemaResult& out, std::string payload) { out.set_message(std::move(payload)); });
  };
  self.spawn([&self, sctx, dispatch] {
    supervise<driver::SchemaResult, driver::SchemaRequest>(
        self, sctx, schemaKind,
        [](driver::DriverService::Stub& st, grpc::ClientContext* c) { return st.SchemaStream(c); }, dispatch);
  });
}

void startStart(Client::Impl& self, const core::Context& sctx) {
  using S = stream<driver::StartResult, driver::StartRequest>;
  static constexpr Fill<driver::StartResult, driver::StartRequest> fill =
      [](driver::StartResult& out, std::string payload) { out.set_message(std::move(payload)); };
  Dispatch<driver::StartResult, driver::StartRequest> dispatch = [&self](const std::shared_ptr<S>& s,
                                                                         driver::StartRequest&& req) {
    // Synchronous steps: the caches, the group id and the log level are set before the
    // next request of this stream is read, and before the driver's Start runs. The driver's
    // Start runs for one request at a time, in the order received, and so go the replies,
    // a refused configuration's included.
    auto ctx = logger::NewModuleContext(core::Background(), "启动驱动");
    logger::WithContext(ctx).Debugf("start: 接收到开始请求");
    entity::Instance inst;
    if (core::Error err = core::json::Unmarshal(req.config(), inst)) {
      self.recordRequest(core::Sprintf("StartStream request=%s start: 配置错误: %v", req.request(), err));
      auto out = std::make_shared<driver::StartResult>();
      out->set_request(req.request());
      fill(*out, envelope(failed(err.Message())));
      auto reply = [s, out, ctx] {
        if (core::Error serr = s->send(*out))
          logger::WithContext(logger::NewErrorContext(ctx, serr)).Errorf("start: 解析配置的错误返回到驱动管理错误");
      };
      if (!self.postInOrder(reply)) reply();
      return;
    }
    if (inst.Debug) logger::SetLevel(*inst.Debug ? logger::DebugLevel : logger::InfoLevel);
    Tables tables;
    tables.reserve(inst.Tables.size());
    for (const auto& t : inst.Tables) {
      std::vector<std::string> devices;
      devices.reserve(t.Devices.size());
      for (const auto& d : t.Devices) devices.push_back(d.Id);
      tables.emplace_back(t.Id, std::move(devices));
    }
    if (self.opts_.fillCaches) self.opts_.fillCaches(tables);
    if (!inst.GroupId.empty() && self.opts_.setGroupId) self.opts_.setGroupId(inst.GroupId);
    ctx = self.withGroup(ctx);
    auto config = std::make_shared<core::Bytes>(req.config().begin(), req.config().end());
    job j{ctx, req.request(), nullptr, "start: 启动驱动结果返回到驱动管理错误",
          [&self, config](const core::Context& hctx) -> core::Result<core::Any> {
            if (core::Error err = self.driver_->Start(hctx, *self.app_, *config)) return err;
            return core::Any();
          }};
    self.recordRequest(core::Sprintf("StartStream request=%s start: 接收到开始请求", req.request()));
    postHandler(self, s, startKind, std::move(j), fill, true);
  };
  self.spawn([&self, sctx, dispatch] {
    supervise<driver::StartResult, driver::StartRequest>(
        self, sctx, startKind,
        [](driver::DriverService::Stub& st, grpc::ClientContext* c) { return st.StartStream(c); }, dispatch);
  });
}

entity::Command commandOf(const driver::RunRequest& req) {
  return entity::Command{req.tableid(), req.id(), req.serialno(),
                         core::Bytes(req.command().begin(), req.command().end())};
}

// Run and write-tag: the same request and reply, a different driver operation.
void startRunLike(Client::Impl& self, const core::Context& sctx, const streamKind& sp, std::string_view sendFailed,
                  bool writeTag) {
  using S = stream<driver::RunResult, driver::RunRequest>;
  Dispatch<driver::RunResult, driver::RunRequest> dispatch =
      [&self, &sp, sendFailed, writeTag](const std::shared_ptr<S>& s, driver::RunRequest&& req) {
        auto ctx =
            logger::NewTableDataContext(logger::NewTableContext(handlerContext(self, sp), req.tableid()), req.id());
        auto cmd = std::make_shared<entity::Command>(commandOf(req));
        job j{ctx, req.request(),
              [&sp, cmd](size_t n) {
                return core::Sprintf("%s: 设备表=%s,设备=%s,指令=%s", sp.prefix, cmd->Table, cmd->Id,
                                     text(std::string(cmd->Command.begin(), cmd->Command.end()), n));
              },
              sendFailed,
              [&self, cmd, writeTag](const core::Context& hctx) {
                return writeTag ? self.driver_->WriteTag(hctx, *self.app_, *cmd)
                                : self.driver_->Run(hctx, *self.app_, *cmd);
              }};
        recordAndPost<driver::RunResult, driver::RunRequest>(
            self, s, sp, std::move(j),
            [](driver::RunResult& out, std::string payload) { out.set_message(std::move(payload)); });
      };
  Open<driver::RunResult, driver::RunRequest> open =
      writeTag ? +[](driver::DriverService::Stub& st, grpc::ClientContext* c) { return st.WriteTagStream(c); }
               : +[](driver::DriverService::Stub& st, grpc::ClientContext* c) { return st.RunStream(c); };
  self.spawn([&self, sctx, &sp, open, dispatch] { supervise(self, sctx, sp, open, dispatch); });
}

void startBatchRun(Client::Impl& self, const core::Context& sctx) {
  using S = stream<driver::BatchRunResult, driver::BatchRunRequest>;
  Dispatch<driver::BatchRunResult, driver::BatchRunRequest> dispatch = [&self](const std::shared_ptr<S>& s,
                                                                               driver::BatchRunRequest&& req) {
    auto ctx = logger::NewTableContext(handlerContext(self, batchRunKind), req.tableid());
    auto cmd = std::make_shared<entity::BatchCommand>(
        entity::BatchCommand{req.tableid(), std::vector<std::string>(req.id().begin(), req.id().end()), req.serialno(),
                             core::Bytes(req.command().begin(), req.command().end())});
    job j{ctx, req.request(),
          [cmd](size_t n) {
            return core::Sprintf("批量执行指令: 设备表=%s,设备=%+v,指令=%s", cmd->Table, cmd->Ids,
                                 text(std::string(cmd->Command.begin(), cmd->Command.end()), n));
          },
          "批量执行指令: 批量执行指令结果返回到驱动管理错误",
          [&self, cmd](const core::Context& hctx) { return self.driver_->BatchRun(hctx, *self.app_, *cmd); }};
    recordAndPost<driver::BatchRunResult, driver::BatchRunRequest>(
        self, s, batchRunKind, std::move(j),
        [](driver::BatchRunResult& out, std::string payload) { out.set_message(std::move(payload)); });
  };
  self.spawn([&self, sctx, dispatch] {
    supervise<driver::BatchRunResult, driver::BatchRunRequest>(
        self, sctx, batchRunKind,
        [](driver::DriverService::Stub& st, grpc::ClientContext* c) { return st.BatchRunStream(c); }, dispatch);
  });
}

void startDebug(Client::Impl& self, const core::Context& sctx) {
  using S = stream<driver::Debug, driver::Debug>;
  Dispatch<driver::Debug, driver::Debug> dispatch = [&self](const std::shared_ptr<S>& s, driver::Debug&& req) {
    auto data = std::make_shared<core::Bytes>(req.data().begin(), req.data().end());
    job j{handlerContext(self, debugKind), req.request(),
          [data](size_t n) {
            return core::Sprintf("调试: 请求数据=%s", text(std::string(data->begin(), data->end()), n));
          },
          "调试: 调试结果返回到驱动管理错误",
          [&self, data](const core::Context& hctx) { return self.driver_->Debug(hctx, *self.app_, *data); }};
    recordAndPost<driver::Debug, driver::Debug>(
        self, s, debugKind, std::move(j),
        [](driver::Debug& out, std::string payload) { out.set_data(std::move(payload)); });
  };
  self.spawn([&self, sctx, dispatch] {
    supervise<driver::Debug, driver::Debug>(
        self, sctx, debugKind,
        [](driver::DriverService::Stub& st, grpc::ClientContext* c) { return st.DebugStream(c); }, dispatch);
  });
}

void startHttpProxy(Client::Impl& self, const core::Context& sctx) {
  using S = stream<driver::HttpProxyResult, driver::HttpProxyRequest>;
  Dispatch<driver::HttpProxyResult, driver::HttpProxyRequest> dispatch = [&self](const std::shared_ptr<S>& s,
                                                                                 driver::HttpProxyRequest&& req) {
    auto r = std::make_shared<driver::HttpProxyRequest>(std::move(req));
    job j{handlerContext(self, httpProxyKind), r->request(),
          [r](size_t n) {
            return core::Sprintf("httpProxy: type=%s,header=%s,请求数据=%s", r->type(), text(r->headers(), n),
                                 text(r->data(), n));
          },
          "httpProxy: 请求结果返回到驱动管理错误",
          [&self, r](const core::Context& hctx) -> core::Result<core::Any> {
            contract::Header header;
            if (!r->headers().empty())
              if (core::Error err = core::json::Unmarshal(r->headers(), header))
                return core::Errorf("httpProxy流错误:%v", err);
            return self.driver_->HttpProxy(hctx, *self.app_, r->type(), header,
                                           core::Bytes(r->data().begin(), r->data().end()));
          }};
    recordAndPost<driver::HttpProxyResult, driver::HttpProxyRequest>(
        self, s, httpProxyKind, std::move(j),
        [](driver::HttpProxyResult& out, std::string payload) { out.set_data(std::move(payload)); });
  };
  self.spawn([&self, sctx, dispatch] {
    supervise<driver::HttpProxyResult, driver::HttpProxyRequest>(
        self, sctx, httpProxyKind,
        [](driver::DriverService::Stub& st, grpc::ClientContext* c) { return st.HttpProxyStream(c); }, dispatch);
  });
}

}  // namespace

void Client::Impl::startSteam(const core::Context& ctx) {
  startSchema(*this, ctx);
  startStart(*this, ctx);
  startRunLike(*this, ctx, runKind, "执行指令: 执行指令结果返回到驱动管理错误", false);
  startRunLike(*this, ctx, writeTagKind, "写数据点: 写数据点执行结果返回到驱动管理错误", true);
  startBatchRun(*this, ctx);
  startDebug(*this, ctx);
  startHttpProxy(*this, ctx);
}

}  // namespace platform
