#pragma once
// Test support: child processes, free loopback ports, temporary directories and a
// throwaway mosquitto broker. Everything binds 127.0.0.1 and waits with bounds.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();
// Polls until a TCP connect to 127.0.0.1:port succeeds; false after the timeout.
bool WaitForPort(int port, std::chrono::milliseconds timeout);
// Polls cond every 10 ms until it holds; false after the timeout.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// A fresh directory under /tmp, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const;  // returns the full path

 private:
  std::string path_;
};

// A child process; killed (SIGTERM, then SIGKILL) on destruction.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts argv[0] (searched in PATH) with extra environment entries; output to the files
  // given, or discarded when empty.
  bool Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
             const std::string& stdoutPath = "", const std::string& stderrPath = "", const std::string& cwd = "");
  void Signal(int sig) const;
  // Waits for the exit; returns the exit status, 128+signal, or -1 after the timeout.
  int Wait(std::chrono::milliseconds timeout);
  void Stop();
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A TLS listener: the server's certificate and key, and the CA that signs the client
// certificates it asks for (with requireCertificate, a client without one is refused).
struct MosquittoTls {
  std::string certFile, keyFile, caFile;
  bool requireCertificate = false;
};

// mosquitto on a free loopback port with anonymous access. With keepSessions, sessions
// and their queued messages (QoS 0 included) survive a restart, as a subscriber that must
// miss nothing across a broker outage needs. With tls, the port is a TLS listener.
class Mosquitto {
 public:
  explicit Mosquitto(bool keepSessions = false);
  explicit Mosquitto(MosquittoTls tls);
  // From the next Start on, only this user with this password may connect.
  void RequireLogin(const std::string& user, const std::string& password);
  bool Start();  // (re)starts on the same port
  void Stop();
  int port() const { return port_; }
  pid_t pid() const { return proc_.pid(); }

 private:
  TempDir dir_;
  Process proc_;
  int port_;
  bool keepSessions_;
  std::string passwordFile_;  // empty: anonymous access
  MosquittoTls tls_;
};

}  // namespace testsupport
