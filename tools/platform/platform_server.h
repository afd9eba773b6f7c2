#pragma once
// The platform's side of the driver service, for tests and the demo: records the streams the host opens
// (with their metadata) and its health requests, pushes requests down the streams, collects
// the replies, and answers the unary calls with configurable responses.
// Listens on the given address; the default is 127.0.0.1 with a port chosen by the system.
//
// Several drivers may connect at once: each stream is noted with the service id its
// metadata names, and the calls taking a service address that driver's streams alone.
// The calls without one address the newest stream of the method, whichever driver opened it.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/driver.grpc.pb.h"

namespace fakeplatform {

// Thread-safety: every method may be called from any thread.
class PlatformServer : public driver::DriverService::Service {
 public:
  using Metadata = std::map<std::string, std::string>;
  struct Reply {
    std::string request;
    std::string payload;
    std::string service;  // of the driver that sent it
  };

  // Plaintext unless credentials are given (TLS, maybe demanding a client certificate).
  explicit PlatformServer(const std::string& address = "127.0.0.1:0",
                          std::shared_ptr<grpc::ServerCredentials> credentials = nullptr);
  ~PlatformServer() override;
  int port() const { return port_; }

  // Health: the status answered, or a failed call while fail is set.
  void SetHealth(driver::HealthCheckResponse::ServingStatus status, std::vector<driver::Error> errors = {});
  void FailHealth(bool fail);
  std::vector<driver::HealthCheckRequest> HealthRequests() const;
  std::vector<Metadata> HealthMetadata() const;

  // Streams, by method name ("RunStream"...).
  int Opens(const std::string& method) const;  // how many times the stream was opened
  int Live(const std::string& method) const;   // how many are open now
  std::vector<Metadata> OpenMetadata(const std::string& method) const;
  // Waits until the stream has been opened at least n times and one is open.
  bool WaitOpen(const std::string& method, int n, std::chrono::milliseconds timeout) const;
  // While refused, the stream ends as soon as it is opened.
  void Refuse(const std::string& method, bool refuse);
  // Ends the open streams of a method from the platform's side.
  void CloseStream(const std::string& method);
  // Sends a request on the open stream of its method; false when none is open.
  bool Push(const std::string& method, const google::protobuf::Message& request);
  // The reply to a request, once it has arrived.
  std::optional<std::string> WaitReply(const std::string& method, const std::string& request,
                                       std::chrono::milliseconds timeout) const;
  std::vector<Reply> Replies(const std::string& method) const;

  // The same, addressed to the driver with this service id.
  int Live(const std::string& service, const std::string& method) const;
  bool WaitOpen(const std::string& service, const std::string& method, int n, std::chrono::milliseconds timeout) const;
  bool Push(const std::string& service, const std::string& method, const google::protobuf::Message& request);
  std::optional<std::string> WaitReply(const std::string& service, const std::string& method,
                                       const std::string& request, std::chrono::milliseconds timeout) const;

  // Unary calls ("Event", "CommandLog", "UpdateTableData", "FindTableData"): the response
  // answered (status true with an empty result unless set) and the requests received.
  void SetResponse(const std::string& method, driver::Response response);
  std::vector<std::string> Calls(const std::string& method) const;  // serialised requests
  std::vector<driver::TableDataRequest> FindRequests() const;

  grpc::Status HealthCheck(grpc::ServerContext* ctx, const driver::HealthCheckRequest* req,
                           driver::HealthCheckResponse* resp) override;
  grpc::Status Event(grpc::ServerContext*, const driver::Request* req, driver::Response* resp) override;
  grpc::Status CommandLog(grpc::ServerContext*, const driver::Request* req, driver::Response* resp) override;
  grpc::Status UpdateTableData(grpc::ServerContext*, const driver::Request* req, driver::Response* resp) override;
  grpc::Status FindTableData(grpc::ServerContext*, const driver::TableDataRequest* req,
                             driver::Response* resp) override;
  grpc::Status SchemaStream(grpc::ServerContext* ctx,
                            grpc::ServerReaderWriter<driver::SchemaRequest, driver::SchemaResult>* rw) override;
  grpc::Status StartStream(grpc::ServerContext* ctx,
                           grpc::ServerReaderWriter<driver::StartRequest, driver::StartResult>* rw) override;
  grpc::Status RunStream(grpc::ServerContext* ctx,
                         grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* rw) override;
  grpc::Status WriteTagStream(grpc::ServerContext* ctx,
                              grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* rw) override;
  grpc::Status BatchRunStream(grpc::ServerContext* ctx,
                              grpc::ServerReaderWriter<driver::BatchRunRequest, driver::BatchRunResult>* rw) override;
  grpc::Status DebugStream(grpc::ServerContext* ctx,
                           grpc::ServerReaderWriter<driver::Debug, driver::Debug>* rw) override;
  grpc::Status HttpProxyStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::HttpProxyRequest, driver::HttpProxyResult>* rw) override;

 private:
  struct session {
    grpc::ServerContext* ctx;
    std::string service;
    std::function<bool(const google::protobuf::Message&)> write;
    std::mutex writeMu;  // one write at a time
  };
  template <class W, class R>
  grpc::Status serve(const std::string& method, grpc::ServerContext* ctx, grpc::ServerReaderWriter<W, R>* rw);
  grpc::Status unary(const std::string& method, const google::protobuf::Message& req, driver::Response* resp);
  // The helpers behind both forms: a null service matches every driver.
  int liveLocked(const std::string* service, const std::string& method) const;
  int opensLocked(const std::string* service, const std::string& method) const;
  bool waitOpen(const std::string* service, const std::string& method, int n, std::chrono::milliseconds timeout) const;
  bool push(const std::string* service, const std::string& method, const google::protobuf::Message& request);
  std::optional<std::string> waitReply(const std::string* service, const std::string& method,
                                       const std::string& request, std::chrono::milliseconds timeout) const;

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable cv_;
  driver::HealthCheckResponse health_;
  bool failHealth_ = false;
  std::vector<driver::HealthCheckRequest> healthRequests_;
  std::vector<Metadata> healthMetadata_;
  std::map<std::string, std::vector<Metadata>> opens_;
  std::map<std::string, std::vector<std::shared_ptr<session>>> live_;
  std::map<std::string, bool> refused_;
  std::map<std::string, std::vector<Reply>> replies_;
  std::map<std::string, driver::Response> responses_;
  std::map<std::string, std::vector<std::string>> calls_;
  std::vector<driver::TableDataRequest> finds_;

  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace fakeplatform
