#pragma once
// A throwaway RabbitMQ node for tests: started directly (no service manager) on free
// loopback ports with its own data, log and Erlang cookie under a temporary directory.
// Starting takes several seconds, so start one node per test run (see RabbitEnvironment).
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "process.h"

namespace testsupport {

class RabbitServer {
 public:
  RabbitServer();
  ~RabbitServer();
  RabbitServer(const RabbitServer&) = delete;
  RabbitServer& operator=(const RabbitServer&) = delete;

  // Starts the node and waits until it serves; false (with the log's path in why()) if not.
  // After Stop it starts again on the same ports with the same data (durable exchanges and
  // queues survive), so clients can reconnect to it.
  bool Start(std::chrono::seconds timeout = std::chrono::seconds(90));
  // SIGTERM to the node, waits for it to exit, then stops the epmd it started.
  void Stop();

  // Adds a TLS listener (before Start): the server's certificate and key, the CA that
  // signs client certificates, and whether a client without one is refused.
  void EnableTls(const std::string& caFile, const std::string& certFile, const std::string& keyFile,
                 bool requireCertificate);

  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }
  // The node's default user, with every permission on vhost "/".
  static constexpr const char* kUser = "wsd";
  static constexpr const char* kPassword = "wsd-test";
  const std::string& why() const { return why_; }

  // Runs rabbitmqctl against this node; its standard output goes to *out. True on exit 0.
  bool Ctl(const std::vector<std::string>& args, std::string* out = nullptr);

 private:
  std::map<std::string, std::string> env() const;

  TempDir dir_;
  Process server_;
  int port_, distPort_, epmdPort_;
  int tlsPort_ = 0;
  std::string node_;
  std::string why_;
};

}  // namespace testsupport
