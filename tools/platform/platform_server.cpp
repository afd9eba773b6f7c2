/*
 * Plays the server end of the driver service: drivers open long-lived streams, and the program
 * owning the server pushes requests down them and waits for the answers. Handlers run on gRPC's
 * threads and the controlling calls on the program's; they meet in maps keyed by method name and
 * guarded by mu_. A stream handler registers a session, then loops storing replies, waking waiters
 * through cv_. A push fails without a live session, so callers wait for the open first. Records of
 * opens, replies and calls are only appended to, so they outlast the streams they came from.
 */
#include "platform_server.h"

#include <algorithm>

namespace fakeplatform {

namespace {

// Copies the metadata out of the context, since the records built from it are kept after the call
// has ended. A key sent twice keeps the value met last.
PlatformServer::Metadata metadataOf(const grpc::ServerContext* ctx) {
  PlatformServer::Metadata md;
  for (const auto& [k, v] : ctx->client_metadata()) {
    // Keys and values are string_refs without a terminating zero, so the length has to be passed
    // along.
    std::string key(k.data(), k.size());
    // Transport entries are not the host's.
    if (key.rfind("grpc-", 0) == 0 || key == "user-agent") continue;
    md[key] = std::string(v.data(), v.size());
  }
  return md;
}

// The driver's service id: its metadata values are hex-encoded; a value that is not is
// taken as it stands.
std::string serviceOf(const PlatformServer::Metadata& md) {
  // gRPC metadata keys are lower case on the wire, hence the spelling of the key. Without the
  // entry the id is empty, and such a stream matches only calls that name no service or an empty
  // one.
  auto it = md.find("serviceid");
  if (it == md.end()) return "";
  const std::string& hex = it->second;
  // Only lower-case digits count as hex; a value such as "4A" is therefore returned unchanged.
  auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  std::string out;
  // Takes two digits per byte: "6162" gives 0x61 and 0x62, so "ab". The bound i + 1 keeps the
  // second digit inside the string when the length is odd.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return hex;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  // An odd length cannot be whole bytes, so "616" comes back as "616" and the partly decoded "a"
  // is dropped.
  return hex.size() % 2 ? hex : out;
}

// These overloads let the serve template read the payload of whichever reply type a stream
// carries, as the field is message in some and data in others. The reference points into the
// reply, so it must be copied before the next Read overwrites that reply.
const std::string& payloadOf(const driver::SchemaResult& r) { return r.message(); }
const std::string& payloadOf(const driver::StartResult& r) { return r.message(); }
const std::string& payloadOf(const driver::RunResult& r) { return r.message(); }
const std::string& payloadOf(const driver::BatchRunResult& r) { return r.message(); }
const std::string& payloadOf(const driver::Debug& r) { return r.data(); }
const std::string& payloadOf(const driver::HttpProxyResult& r) { return r.data(); }

}  // namespace

// The health status is set before the server starts, because a driver may call as soon as
// BuildAndStart has opened the port. The same call fills port_, which is how the real port becomes
// known when the address asks for port 0.
PlatformServer::PlatformServer(const std::string& address, std::shared_ptr<grpc::ServerCredentials> credentials) {
  health_.set_status(driver::HealthCheckResponse::SERVING);
  grpc::ServerBuilder b;
  b.AddListeningPort(address, credentials ? credentials : grpc::InsecureServerCredentials(), &port_);
  b.RegisterService(this);
  server_ = b.BuildAndStart();
}

PlatformServer::~PlatformServer() {
  {
    // Holding mu_ keeps each ctx valid here: a handler must take mu_ to leave live_ before it can
    // return. The lock ends with this block, since the cancelled handlers need it to finish.
    std::lock_guard lk(mu_);
    for (auto& [method, sessions] : live_)
      for (auto& s : sessions) s->ctx->TryCancel();
  }
  // The deadline is already past, so calls still running, including streams opened after the loop
  // above, are cancelled rather than waited out. The handlers use the maps and the mutex, so they
  // must end before the members are destroyed.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
}

void PlatformServer::SetHealth(driver::HealthCheckResponse::ServingStatus status, std::vector<driver::Error> errors) {
  std::lock_guard lk(mu_);
  // Clearing first drops the errors of an earlier call; otherwise the new ones would be added to
  // them.
  health_.Clear();
  health_.set_status(status);
  for (auto& e : errors) *health_.add_errors() = e;
}

void PlatformServer::FailHealth(bool fail) {
  std::lock_guard lk(mu_);
  failHealth_ = fail;
}

std::vector<driver::HealthCheckRequest> PlatformServer::HealthRequests() const {
  std::lock_guard lk(mu_);
  return healthRequests_;
}

std::vector<PlatformServer::Metadata> PlatformServer::HealthMetadata() const {
  std::lock_guard lk(mu_);
  return healthMetadata_;
}

// Counts every open ever made, refused ones included; a null service counts all drivers. The
// caller must hold mu_, which is not recursive, so the public methods lock and this one does not.
int PlatformServer::opensLocked(const std::string* service, const std::string& method) const {
  auto it = opens_.find(method);
  if (it == opens_.end()) return 0;
  if (!service) return static_cast<int>(it->second.size());
  return static_cast<int>(std::count_if(it->second.begin(), it->second.end(),
                                        [&](const Metadata& md) { return serviceOf(md) == *service; }));
}

// Counts sessions whose handler is still reading, so the number falls when a stream ends, unlike
// that of opensLocked. The caller must hold mu_.
int PlatformServer::liveLocked(const std::string* service, const std::string& method) const {
  auto it = live_.find(method);
  if (it == live_.end()) return 0;
  return static_cast<int>(std::count_if(it->second.begin(), it->second.end(),
                                        [&](const auto& s) { return !service || s->service == *service; }));
}

int PlatformServer::Opens(const std::string& method) const {
  std::lock_guard lk(mu_);
  return opensLocked(nullptr, method);
}

int PlatformServer::Live(const std::string& method) const {
  std::lock_guard lk(mu_);
  return liveLocked(nullptr, method);
}

int PlatformServer::Live(const std::string& service, const std::string& method) const {
  std::lock_guard lk(mu_);
  return liveLocked(&service, method);
}

std::vector<PlatformServer::Metadata> PlatformServer::OpenMetadata(const std::string& method) const {
  std::lock_guard lk(mu_);
  auto it = opens_.find(method);
  return it == opens_.end() ? std::vector<Metadata>{} : it->second;
}

bool PlatformServer::waitOpen(const std::string* service, const std::string& method, int n,
                              std::chrono::milliseconds timeout) const {
  // The wait releases mu_ while sleeping, so handlers can register streams, and checks again at
  // each notify. To await a reconnect, pass n = 2: after open, close and reopen there are 2 opens
  // and 1 live, which passes, while two refused opens give 2 and 0, which does not. On timeout the
  // result is the condition's last value.
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout,
                      [&] { return opensLocked(service, method) >= n && liveLocked(service, method) > 0; });
}

bool PlatformServer::WaitOpen(const std::string& method, int n, std::chrono::milliseconds timeout) const {
  return waitOpen(nullptr, method, n, timeout);
}

bool PlatformServer::WaitOpen(const std::string& service, const std::string& method, int n,
                              std::chrono::milliseconds timeout) const {
  return waitOpen(&service, method, n, timeout);
}

// Affects only streams opened from now on; those already open stay until CloseStream or the driver
// ends them.
void PlatformServer::Refuse(const std::string& method, bool refuse) {
  std::lock_guard lk(mu_);
  refused_[method] = refuse;
}

// Cancelling makes the handler's Read return false, and the handler then removes its own session.
// That happens on another thread, so Live may still count the stream just after this returns.
void PlatformServer::CloseStream(const std::string& method) {
  std::lock_guard lk(mu_);
  for (auto& s : live_[method]) s->ctx->TryCancel();
}

bool PlatformServer::push(const std::string* service, const std::string& method,
                          const google::protobuf::Message& request) {
  // The shared pointer keeps the session and its writeMu alive after mu_ is released, even if the
  // handler ends meanwhile.
  std::shared_ptr<session> s;
  {
    std::lock_guard lk(mu_);
    auto it = live_.find(method);
    if (it == live_.end()) return false;
    // The newest: a driver that reconnected is reached on its new stream.
    for (auto r = it->second.rbegin(); r != it->second.rend() && !s; ++r)
      if (!service || (*r)->service == *service) s = *r;
    if (!s) return false;
  }
  // Writing happens without mu_, since a Write can block and the read loop needs mu_ to store
  // replies. The stream may have ended since the lookup; write is then empty and the result is
  // false.
  std::lock_guard lk(s->writeMu);
  return s->write && s->write(request);
}

bool PlatformServer::Push(const std::string& method, const google::protobuf::Message& request) {
  return push(nullptr, method, request);
}

bool PlatformServer::Push(const std::string& service, const std::string& method,
                          const google::protobuf::Message& request) {
  return push(&service, method, request);
}

std::optional<std::string> PlatformServer::waitReply(const std::string* service, const std::string& method,
                                                     const std::string& request,
                                                     std::chrono::milliseconds timeout) const {
  // Replies are never removed, so one that arrived before this call is found at once. If a request
  // id was used twice, the earliest match is returned, so ids should be unique per method. An
  // empty optional means timeout, as opposed to a reply with an empty payload.
  std::unique_lock lk(mu_);
  std::optional<std::string> found;
  cv_.wait_for(lk, timeout, [&] {
    auto it = replies_.find(method);
    if (it == replies_.end()) return false;
    for (const auto& r : it->second)
      if (r.request == request && (!service || r.service == *service)) {
        found = r.payload;
        return true;
      }
    return false;
  });
  return found;
}

std::optional<std::string> PlatformServer::WaitReply(const std::string& method, const std::string& request,
                                                     std::chrono::milliseconds timeout) const {
  return waitReply(nullptr, method, request, timeout);
}

std::optional<std::string> PlatformServer::WaitReply(const std::string& service, const std::string& method,
                                                     const std::string& request,
                                                     std::chrono::milliseconds timeout) const {
  return waitReply(&service, method, request, timeout);
}

std::vector<PlatformServer::Reply> PlatformServer::Replies(const std::string& method) const {
  std::lock_guard lk(mu_);
  auto it = replies_.find(method);
  return it == replies_.end() ? std::vector<Reply>{} : it->second;
}

// The response stays in force for each later call of the method until it is replaced.
void PlatformServer::SetResponse(const std::string& method, driver::Response response) {
  std::lock_guard lk(mu_);
  responses_[method] = std::move(response);
}

std::vector<std::string> PlatformServer::Calls(const std::string& method) const {
  std::lock_guard lk(mu_);
  auto it = calls_.find(method);
  return it == calls_.end() ? std::vector<std::string>{} : it->second;
}

std::vector<driver::TableDataRequest> PlatformServer::FindRequests() const {
  std::lock_guard lk(mu_);
  return finds_;
}

grpc::Status PlatformServer::HealthCheck(grpc::ServerContext* ctx, const driver::HealthCheckRequest* req,
                                         driver::HealthCheckResponse* resp) {
  std::lock_guard lk(mu_);
  // Recorded before the failure check, so refused health calls are counted too. Both lists grow
  // under one lock, so equal indexes belong to the same call.
  healthRequests_.push_back(*req);
  healthMetadata_.push_back(metadataOf(ctx));
  cv_.notify_all();
  if (failHealth_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "health refused");
  *resp = health_;
  return grpc::Status::OK;
}

grpc::Status PlatformServer::unary(const std::string& method, const google::protobuf::Message& req,
                                   driver::Response* resp) {
  std::lock_guard lk(mu_);
  // Kept in serialised form because the request types differ by method; a reader parses the bytes
  // back with the matching type.
  calls_[method].push_back(req.SerializeAsString());
  auto it = responses_.find(method);
  if (it != responses_.end()) {
    *resp = it->second;
  } else {
    resp->set_status(true);
  }
  return grpc::Status::OK;
}

grpc::Status PlatformServer::Event(grpc::ServerContext*, const driver::Request* req, driver::Response* resp) {
  return unary("Event", *req, resp);
}
grpc::Status PlatformServer::CommandLog(grpc::ServerContext*, const driver::Request* req, driver::Response* resp) {
  return unary("CommandLog", *req, resp);
}
grpc::Status PlatformServer::UpdateTableData(grpc::ServerContext*, const driver::Request* req, driver::Response* resp) {
  return unary("UpdateTableData", *req, resp);
}
grpc::Status PlatformServer::FindTableData(grpc::ServerContext*, const driver::TableDataRequest* req,
                                           driver::Response* resp) {
  {
    // This lock needs its own block: unary locks mu_ again, and a std::mutex held twice by one
    // thread is undefined behaviour.
    std::lock_guard lk(mu_);
    finds_.push_back(*req);
  }
  return unary("FindTableData", *req, resp);
}

// The common body of the stream handlers: it registers a session, reads until the stream ends,
// then withdraws it. The stream lives only as long as this call, and both ctx and rw are valid
// only until it returns.
template <class W, class R>
grpc::Status PlatformServer::serve(const std::string& method, grpc::ServerContext* ctx,
                                   grpc::ServerReaderWriter<W, R>* rw) {
  auto s = std::make_shared<session>();
  s->ctx = ctx;
  const Metadata md = metadataOf(ctx);
  s->service = serviceOf(md);
  // The cast is unchecked, so a pushed message must be of the stream's own request type, such as
  // RunRequest on RunStream. Writes come from the pushing thread while this one reads, which gRPC
  // allows for one reader and one writer at a time.
  s->write = [rw](const google::protobuf::Message& m) { return rw->Write(static_cast<const W&>(m)); };
  {
    std::lock_guard lk(mu_);
    // Noted before the refusal check, so a test can count the attempts of a driver that is being
    // turned away.
    opens_[method].push_back(md);
    if (refused_[method]) {
      cv_.notify_all();
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "stream refused");
    }
    live_[method].push_back(s);
    cv_.notify_all();
  }
  R reply;
  // Read returns false once the driver has finished sending, the connection breaks or the call is
  // cancelled, so all of these lead to the same cleanup.
  while (rw->Read(&reply)) {
    std::lock_guard lk(mu_);
    replies_[method].push_back(Reply{reply.request(), payloadOf(reply), s->service});
    cv_.notify_all();
  }
  {
    std::lock_guard lk(mu_);
    // Leaving live_ first stops new pushes from finding the session. A push that already holds it
    // is dealt with below, under writeMu, which is taken only after mu_ is released.
    std::erase(live_[method], s);
    cv_.notify_all();
  }
  // No write may use rw once the handler has returned.
  std::lock_guard wl(s->writeMu);
  // Taking writeMu waits for a write in progress to finish; a push that gets the lock later sees
  // the empty function and returns false.
  s->write = nullptr;
  return grpc::Status::OK;
}

// The name given to serve is the key under which opens, sessions and replies are filed, so callers
// must pass exactly this string. The message types are deduced from rw.
grpc::Status PlatformServer::SchemaStream(grpc::ServerContext* ctx,
                                          grpc::ServerReaderWriter<driver::SchemaRequest, driver::SchemaResult>* rw) {
  return serve("SchemaStream", ctx, rw);
}
grpc::Status PlatformServer::StartStream(grpc::ServerContext* ctx,
                                         grpc::ServerReaderWriter<driver::StartRequest, driver::StartResult>* rw) {
  return serve("StartStream", ctx, rw);
}
grpc::Status PlatformServer::RunStream(grpc::ServerContext* ctx,
                                       grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* rw) {
  return serve("RunStream", ctx, rw);
}
// Carries the same message types as RunStream but is filed under its own name, so a push to one
// never reaches the other.
grpc::Status PlatformServer::WriteTagStream(grpc::ServerContext* ctx,
                                            grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* rw) {
  return serve("WriteTagStream", ctx, rw);
}
grpc::Status PlatformServer::BatchRunStream(
    grpc::ServerContext* ctx, grpc::ServerReaderWriter<driver::BatchRunRequest, driver::BatchRunResult>* rw) {
  return serve("BatchRunStream", ctx, rw);
}
// Both directions carry Debug here, so the reply's payload is its data field.
grpc::Status PlatformServer::DebugStream(grpc::ServerContext* ctx,
                                         grpc::ServerReaderWriter<driver::Debug, driver::Debug>* rw) {
  return serve("DebugStream", ctx, rw);
}
grpc::Status PlatformServer::HttpProxyStream(
    grpc::ServerContext* ctx, grpc::ServerReaderWriter<driver::HttpProxyRequest, driver::HttpProxyResult>* rw) {
  return serve("HttpProxyStream", ctx, rw);
}

}  // namespace fakeplatform
