/*
 * Runs real RabbitMQ nodes as child processes and joins several of them into a cluster. A node's
 * constructor picks its ports and writes its configuration files; env() turns both into
 * environment variables, and the server, rabbitmqctl and epmd all get that one set, so they
 * address the same node. EnableTls edits the configuration and so has to come before Start. A
 * cluster gives its nodes one epmd port and one cookie, starts them in parallel, joins them one by
 * one, and stops the epmd itself after the last node.
 */
#include "rabbit.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace testsupport {

namespace {
const char* kBin = "/usr/lib/rabbitmq/bin/";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

// node_ is built from port_, which works because the header declares port_ before it. Port 40001
// gives "wsdtest40001", so nodes on different ports get different names.
RabbitServer::RabbitServer()
    : port_(FreePort()), distPort_(FreePort()), epmdPort_(FreePort()), node_("wsdtest" + std::to_string(port_)) {
  dir_.Write("enabled_plugins", "[].\n");
  dir_.Write("rabbitmq-env.conf", "");
  dir_.Write("rabbitmq.conf",
             std::string("loopback_users = none\ndefault_user = ") + kUser + "\ndefault_pass = " + kPassword + "\n");
}

// The default constructor runs first, so ports, name and files are already there and only the epmd
// port is replaced. Clearing ownEpmd_ makes Stop return before it would kill the epmd that the
// other nodes still use.
RabbitServer::RabbitServer(int epmdPort, const std::string& cookie) : RabbitServer() {
  epmdPort_ = epmdPort;
  ownEpmd_ = false;
  // Erlang refuses a cookie file that others may read.
  chmod(dir_.Write(".erlang.cookie", cookie).c_str(), 0400);
}

RabbitServer::~RabbitServer() { Stop(); }

void RabbitServer::EnableTls(const std::string& caFile, const std::string& certFile, const std::string& keyFile,
                             bool requireCertificate) {
  tlsPort_ = FreePort();
  std::ifstream in(dir_.path() + "/rabbitmq.conf");
  std::stringstream conf;
  // The old text is copied out in full before Write puts the longer one in its place. verify_peer
  // is set in both cases, so a certificate that a client does offer is checked even when none is
  // required.
  conf << in.rdbuf() << "listeners.ssl.1 = 127.0.0.1:" << tlsPort_ << "\nssl_options.cacertfile = " << caFile
       << "\nssl_options.certfile = " << certFile << "\nssl_options.keyfile = " << keyFile
       << "\nssl_options.verify = verify_peer\nssl_options.fail_if_no_peer_cert = "
       << (requireCertificate ? "true" : "false") << "\n";
  dir_.Write("rabbitmq.conf", conf.str());
}

std::map<std::string, std::string> RabbitServer::env() const {
  const std::string& d = dir_.path();
  return {
      {"HOME", d},
      {"RABBITMQ_NODENAME", node_ + "@localhost"},
      {"RABBITMQ_NODE_IP_ADDRESS", "127.0.0.1"},
      {"RABBITMQ_NODE_PORT", std::to_string(port_)},
      {"RABBITMQ_DIST_PORT", std::to_string(distPort_)},
      {"ERL_EPMD_ADDRESS", "127.0.0.1"},
      {"ERL_EPMD_PORT", std::to_string(epmdPort_)},
      {"RABBITMQ_MNESIA_BASE", d + "/mnesia"},
      {"RABBITMQ_LOG_BASE", d + "/log"},
      {"RABBITMQ_PID_FILE", d + "/rabbit.pid"},
      {"RABBITMQ_ENABLED_PLUGINS_FILE", d + "/enabled_plugins"},
      {"RABBITMQ_CONFIG_FILE", d + "/rabbitmq.conf"},
      {"RABBITMQ_CONF_ENV_FILE", d + "/rabbitmq-env.conf"},
      {"RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS", "-kernel inet_dist_use_interface {127,0,0,1}"},
  };
}

bool RabbitServer::Ctl(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv{std::string(kBin) + "rabbitmqctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string outPath = dir_.path() + "/ctl.out";
  Process p;
  if (!p.Start(argv, env(), outPath, dir_.path() + "/ctl.err")) return false;
  int rc = p.Wait(std::chrono::seconds(90));
  // -1 is taken to mean that the command still runs after 90 seconds. *out is filled in that case
  // and after a failing exit too, but stays untouched when the command could not be started.
  if (rc == -1) p.Stop();
  if (out) *out = readFile(outPath);
  return rc == 0;
}

bool RabbitServer::Start(std::chrono::seconds timeout) {
  const std::string log = dir_.path() + "/server.log";
  if (!server_.Start({std::string(kBin) + "rabbitmq-server"}, env(), log, log)) {
    why_ = "cannot start rabbitmq-server";
    return false;
  }
  // await_startup fails at once while the node is not yet registered: retry until it answers.
  auto end = std::chrono::steady_clock::now() + timeout;
  // The deadline is checked only between attempts, so one begun just before it still runs its
  // course and Start can take longer than timeout.
  while (std::chrono::steady_clock::now() < end) {
    if (Ctl({"await_startup", "--timeout", "30"}))
      return WaitForPort(port_, std::chrono::seconds(10)) &&
             (tlsPort_ == 0 || WaitForPort(tlsPort_, std::chrono::seconds(10)));
    // A zero wait only polls: any result but -1 means there is no server left to wait for.
    if (server_.Wait(std::chrono::milliseconds(0)) != -1) break;  // the node exited
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  why_ = "rabbitmq did not start; see " + log;
  return false;
}

void RabbitServer::Stop() {
  if (!server_.running()) return;
  pid_t pid = 0;
  // If the pid file is missing or empty, pid stays 0. The check below matters then, because kill
  // with pid 0 would signal the test's own process group.
  std::ifstream(dir_.path() + "/rabbit.pid") >> pid;
  if (pid > 0) kill(pid, SIGTERM);
  if (server_.Wait(std::chrono::seconds(30)) == -1) server_.Stop();
  if (!ownEpmd_) return;
  Process epmd;
  if (epmd.Start({"epmd", "-kill"}, env())) epmd.Wait(std::chrono::seconds(10));
}

}  // namespace testsupport

namespace testsupport {

RabbitCluster::RabbitCluster(int nodes) : epmdPort_(FreePort()) {
  const std::string cookie = "WSDTESTCOOKIE" + std::to_string(epmdPort_);
  for (int i = 0; i < nodes; ++i) nodes_.push_back(std::make_unique<RabbitServer>(epmdPort_, cookie));
}

// The nodes have to go first: epmd refuses -kill while node names are registered with it.
RabbitCluster::~RabbitCluster() {
  for (auto& n : nodes_) n->Stop();
  Process epmd;
  if (epmd.Start({"epmd", "-kill"}, {{"ERL_EPMD_PORT", std::to_string(epmdPort_)}, {"ERL_EPMD_ADDRESS", "127.0.0.1"}}))
    epmd.Wait(std::chrono::seconds(10));
}

bool RabbitCluster::Start() {
  std::vector<std::future<bool>> started;
  for (auto& n : nodes_) started.push_back(std::async(std::launch::async, [&n] { return n->Start(); }));
  bool ok = true;
  // Every future is collected even after a failure, so no node is still starting when this
  // returns; why_ keeps the message of the last node that failed.
  for (size_t i = 0; i < nodes_.size(); ++i)
    if (!started[i].get()) {
      why_ = nodes_[i]->why();
      ok = false;
    }
  if (!ok) return false;
  // Node 0 keeps running as the one to join. With three nodes, node 1 joins it and is up again
  // before node 2 begins; join_cluster needs the joining node's app stopped, hence stop_app and
  // start_app around it.
  for (size_t i = 1; i < nodes_.size(); ++i) {
    RabbitServer& n = *nodes_[i];
    if (!n.Ctl({"stop_app"}) || !n.Ctl({"join_cluster", nodes_[0]->node()}) || !n.Ctl({"start_app"}) ||
        !n.Ctl({"await_startup", "--timeout", "60"})) {
      why_ = n.node() + " did not join " + nodes_[0]->node();
      return false;
    }
  }
  return true;
}

}  // namespace testsupport
