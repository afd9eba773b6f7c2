// A stand-in for the platform's driver service, for trying the driver without a platform.
// It serves the driver service on 127.0.0.1:PORT, asks the connected driver for its schema,
// sends it the instance configuration from FILE (if given) as a start request, prints
// what comes back, and keeps serving health checks until interrupted.
//
//   wsdriver-demo-platform PORT [FILE [RUN_EVERY_SECONDS]]
//
// In FILE, a string "@file:NAME" is replaced by the contents of NAME (beside FILE), so
// handler scripts can live in files of their own, and {{VAR}} by the environment variable
// VAR. A top-level "demoRuns" list of {"table", "device", "command"} is sent, one entry
// every RUN_EVERY_SECONDS (default 5), as run requests; the driver ignores the key.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "expand.h"
#include "platform_server.h"

namespace {

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The "demoRuns" entries as run requests.
std::vector<driver::RunRequest> demoRuns(const std::string& config) {
  std::vector<driver::RunRequest> runs;
  auto doc = core::json::Parse(config);
  if (!doc.Ok()) return runs;
  const core::json::Node* list = doc->Member("demoRuns");
  if (!list) return runs;
  for (const auto& item : list->items) {
    driver::RunRequest r;
    auto text = [&](const char* key) {
      const core::json::Node* n = item.Member(key);
      return n ? n->text : std::string();
    };
    r.set_tableid(text("table"));
    r.set_id(text("device"));
    if (const core::json::Node* c = item.Member("command")) {
      auto any = core::json::ToAny(*c);
      auto encoded = any.Ok() ? core::json::Marshal(*any) : core::Result<std::string>(any.Err());
      if (encoded.Ok()) r.set_command(*encoded);
    }
    runs.push_back(std::move(r));
  }
  return runs;
}

void show(const char* what, const std::optional<std::string>& reply) {
  std::printf("demo platform: %s reply: %s\n", what, reply ? reply->c_str() : "(none within 10s)");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [INSTANCE_CONFIG_FILE]\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  fakeplatform::PlatformServer server(std::string("127.0.0.1:") + argv[1]);
  if (server.port() == 0) {
    std::fprintf(stderr, "demo platform: cannot listen on 127.0.0.1:%s\n", argv[1]);
    return 1;
  }
  std::printf("demo platform: serving the driver service on 127.0.0.1:%d\n", server.port());
  std::fflush(stdout);

  using namespace std::chrono_literals;
  if (server.WaitOpen("SchemaStream", 1, 60s)) {
    driver::SchemaRequest schema;
    schema.set_request("schema-1");
    server.Push("SchemaStream", schema);
    show("schema", server.WaitReply("SchemaStream", "schema-1", 10s));
  }
  std::vector<driver::RunRequest> runs;
  if (argc > 2 && server.WaitOpen("StartStream", 1, 60s)) {
    std::string config = tools::Expand(argv[2], readFile(argv[2]));
    runs = demoRuns(config);
    driver::StartRequest start;
    start.set_request("start-1");
    start.set_config(config);
    server.Push("StartStream", start);
    show("start", server.WaitReply("StartStream", "start-1", 10s));
  }
  int every = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  timespec wait{every, 0};
  int sig = 0;
  for (size_t n = 0;; ++n) {
    if (runs.empty()) {
      sigwait(&stop, &sig);
      break;
    }
    sig = sigtimedwait(&stop, nullptr, &wait);
    if (sig > 0) break;
    driver::RunRequest r = runs[n % runs.size()];
    r.set_request("run-" + std::to_string(n + 1));
    r.set_serialno("sn-" + std::to_string(n + 1));
    std::printf("demo platform: run %s on %s/%s: %s\n", r.request().c_str(), r.tableid().c_str(), r.id().c_str(),
                r.command().c_str());
    std::fflush(stdout);
    if (server.Push("RunStream", r)) show(r.request().c_str(), server.WaitReply("RunStream", r.request(), 10s));
  }
  std::printf("demo platform: %zu health checks answered\n", server.HealthRequests().size());
  return 0;
}
