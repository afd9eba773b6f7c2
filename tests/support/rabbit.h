#pragma once
// A throwaway RabbitMQ node for tests: started directly (no service manager) on free
// loopback ports with its own data, log and Erlang cookie under a temporary directory.
// Starting takes several seconds, so start one node per test run (see RabbitEnvironment).
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace testsupport {

class RabbitServer {
 public:
  RabbitServer();
  // A node of a cluster: the nodes find each other through one epmd, on epmdPort, and
  // trust each other through one Erlang cookie. Its Stop leaves that epmd running.
  RabbitServer(int epmdPort, const std::string& cookie);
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
  // Its Erlang node name, "name@localhost".
  std::string node() const { return node_ + "@localhost"; }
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
  bool ownEpmd_ = true;
};

// A cluster of RabbitMQ nodes on loopback, each with its own ports and data, made with
// rabbitmqctl join_cluster. Starting takes about as long as one node plus a few seconds a
// join: make one per test run.
class RabbitCluster {
 public:
  explicit RabbitCluster(int nodes = 3);
  ~RabbitCluster();
  RabbitCluster(const RabbitCluster&) = delete;
  RabbitCluster& operator=(const RabbitCluster&) = delete;

  // Starts every node at once, then joins the others to the first; false (with why()) if not.
  bool Start();
  RabbitServer& operator[](size_t i) { return *nodes_[i]; }
  size_t size() const { return nodes_.size(); }
  const std::string& why() const { return why_; }

 private:
  int epmdPort_;
  std::vector<std::unique_ptr<RabbitServer>> nodes_;
  std::string why_;
};

}  // namespace testsupport
