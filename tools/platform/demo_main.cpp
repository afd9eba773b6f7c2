// A stand-in for the platform's driver service, for trying the driver without a platform.
// It serves the driver service on 127.0.0.1:PORT, asks the connected driver for its schema,
// sends it the instance configuration from FILE (if given) as a start request, prints
// what comes back, and keeps serving health checks until interrupted.
//
//   wsdriver-demo-platform PORT [FILE]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform_server.h"

namespace {

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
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
  if (argc > 2 && server.WaitOpen("StartStream", 1, 60s)) {
    driver::StartRequest start;
    start.set_request("start-1");
    start.set_config(readFile(argv[2]));
    server.Push("StartStream", start);
    show("start", server.WaitReply("StartStream", "start-1", 10s));
  }
  int sig = 0;
  sigwait(&stop, &sig);
  std::printf("demo platform: %zu health checks answered\n", server.HealthRequests().size());
  return 0;
}
