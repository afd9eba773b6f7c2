// The unary platform calls a driver makes through App.
#include "core/json.h"
#include "platform/detail/impl.h"

namespace platform {

namespace {

// The outcome of a call: the transport error, or the platform's own failure text.
core::Error outcome(core::Error err, const driver::Response& resp) {
  // The transport error goes first because a call that failed leaves no answer worth reading in
  // resp; only after that does the platform's status decide.
  if (err) return err;
  if (!resp.status()) return core::Error::New(resp.info());
  return {};
}

// Puts the record, as JSON, into a request for the project. A record that cannot be marshalled
// comes back as the error, so the callers return before anything is sent.
template <class T>
core::Result<driver::Request> requestOf(const std::string& project, const T& record) {
  auto json = core::json::Marshal(record);
  if (!json) return json.Err();
  driver::Request req;
  req.set_project(project);
  req.set_data(std::move(*json));
  return req;
}

// The call functions here are generic lambdas so that Impl::unary can be handed, as a plain value,
// the stub method it is to start.
auto eventCall = [](auto* stub, auto* cctx, auto* rq, auto* rs, auto done) {
  stub->Event(cctx, rq, rs, std::move(done));
};
auto commandLogCall = [](auto* stub, auto* cctx, auto* rq, auto* rs, auto done) {
  stub->CommandLog(cctx, rq, rs, std::move(done));
};
auto updateCall = [](auto* stub, auto* cctx, auto* rq, auto* rs, auto done) {
  stub->UpdateTableData(cctx, rq, rs, std::move(done));
};
auto findCall = [](auto* stub, auto* cctx, auto* rq, auto* rs, auto done) {
  stub->FindTableData(cctx, rq, rs, std::move(done));
};

}  // namespace

core::Error Client::WriteEvent(const core::Context& ctx, const entity::Event& event) {
  // Checked before any work: a refused event is neither sent nor passed to recordEvent.
  if (event.Table.empty() || event.ID.empty() || event.EventID.empty()) return core::Error::New("表、设备或事件ID为空");
  auto req = requestOf(impl_->opts_.Project, event);
  if (!req) return req.Err();
  driver::Response resp;
  core::Error err = outcome(impl_->unary(ctx, *req, resp, eventCall), resp);
  // Recorded once the outcome is known, so refusals and transport errors show up as well as
  // successes.
  impl_->recordEvent(core::Sprintf("Event 设备表=%s,设备=%s,事件=%s: %v", event.Table, event.ID, event.EventID,
                                   err ? err.Message() : std::string("ok")));
  return err;
}

core::Error Client::RunLog(const core::Context& ctx, const entity::Log& log) {
  if (log.SerialNo.empty()) return core::Error::New("流水号为空");
  auto req = requestOf(impl_->opts_.Project, log);
  if (!req) return req.Err();
  driver::Response resp;
  core::Error err = outcome(impl_->unary(ctx, *req, resp, commandLogCall), resp);
  impl_->recordEvent(core::Sprintf("CommandLog 流水号=%s,状态=%s: %v", log.SerialNo, log.Status,
                                   err ? err.Message() : std::string("ok")));
  return err;
}

core::Error Client::UpdateTableData(const core::Context& ctx, const std::string& table, const std::string& id,
                                    const std::map<std::string, core::Any>& data) {
  if (table.empty() || id.empty()) return core::Error::New("表或记录id为空");
  auto req = requestOf(impl_->opts_.Project, entity::TableData{table, id, data});
  if (!req) return req.Err();
  driver::Response resp;
  core::Error err = outcome(impl_->unary(ctx, *req, resp, updateCall), resp);
  if (!err) {
    // The answer must be the updated record; its content is not used.
    std::map<std::string, core::Any> record;
    // By now the platform has reported success, so an error from here means an unreadable answer
    // and not a refused update.
    err = core::json::Unmarshal(resp.result(), record);
  }
  impl_->recordEvent(
      core::Sprintf("UpdateTableData 设备表=%s,记录=%s: %v", table, id, err ? err.Message() : std::string("ok")));
  return err;
}

// Unlike the writes above, the lookup sends its keys as request fields and no JSON. Only id is
// checked; an empty table goes out as it is.
core::Error Client::FindDevice(const core::Context& ctx, const std::string& table, const std::string& id,
                               const contract::Destination& dest) {
  if (id.empty()) return core::Error::New("设备ID为空");
  const Options& o = impl_->opts_;
  driver::TableDataRequest req;
  req.set_projectid(o.Project);
  req.set_service(o.ServiceID);
  req.set_driverid(o.DriverID);
  req.set_tableid(table);
  req.set_tabledataid(id);
  driver::Response resp;
  core::Error err = outcome(impl_->unary(ctx, req, resp, findCall), resp);
  // Without a dest the answer is not decoded, and the result only tells whether the platform
  // reported success. An error from dest fails the whole call.
  if (!err && dest) {
    if (core::Error derr = dest(resp.result())) err = core::Errorf("解析请求结果错误: %v", derr);
  }
  impl_->recordEvent(
      core::Sprintf("FindTableData 设备表=%s,设备=%s: %v", table, id, err ? err.Message() : std::string("ok")));
  return err;
}

}  // namespace platform
