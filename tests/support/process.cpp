/*
 * Children are forked into their own process group with redirected output, and the parent follows
 * them by polling waitpid() against a deadline. Process holds the pid until the child is reaped,
 * and that pid decides whether signals and stops do anything. Mosquitto builds on this: it writes
 * a configuration into its TempDir, starts the broker on it and waits until the port accepts
 * connections. WaitUntil() is the polling loop behind the port check and is open to tests for
 * conditions of their own.
 */
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Binding to port 0 lets the kernel choose, and getsockname() reads the choice back. The socket is
// closed on return, so nothing reserves the port until the caller binds it.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  return WaitUntil(
      [port] {
        // Each try takes a new socket, since a socket whose connect failed cannot be relied on for
        // another.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        return ok;
      },
      timeout);
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Tested before the deadline, so cond runs at least once even with a zero timeout.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TempDir::TempDir() {
  // A writable array, because mkdtemp() replaces the X's in place.
  char tmpl[] = "/tmp/wsdtest.XXXXXX";
  path_ = mkdtemp(tmpl);
}
TempDir::~TempDir() {
  // The error_code overload reports failures without throwing, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}
std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string p = path_ + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  // The temporary stream closes at the end of the statement, so the content is on file before the
  // path is returned.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

Process::~Process() { Stop(); }

// True means only that the fork worked. A program that cannot be run shows up later, as exit
// status 127 from Wait(), or 126 when cwd cannot be entered.
bool Process::Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    const std::string& stdoutPath, const std::string& stderrPath, const std::string& cwd) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // In a group of its own the child does not get a Ctrl-C typed at the test's terminal.
    setpgid(0, 0);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    auto redirect = [](const std::string& path, int fd) {
      int f = open(path.empty() ? "/dev/null" : path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (f >= 0) dup2(f, fd);
    };
    redirect(stdoutPath, 1);
    redirect(stderrPath, 2);
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, 0);
    // Keep none of the test's own descriptors open in the child: an inherited pipe or
    // socket would otherwise stay open as long as the child lives.
    close_range(3, ~0U, 0);
    // Comes after the redirects, so relative output paths are resolved against the test's
    // directory, not cwd.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit() skips the exit handlers and stream buffers copied from the test process, which would
    // otherwise run or be flushed twice.
    _exit(127);
  }
  pid_ = pid;
  return true;
}

void Process::Signal(int sig) const {
  if (pid_ > 0) kill(pid_, sig);
}

int Process::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  int status = 0;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // The kernel may reuse a reaped pid, so it is forgotten here and Signal() and Stop() do
      // nothing from then on.
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A child ended by SIGKILL, signal 9, gives 137.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Process::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Wait() can return -1 for reasons other than a timeout; pid_ still being set tells that the
  // child was not reaped.
  if (Wait(std::chrono::seconds(5)) == -1 && pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
}

// The port is chosen once here, so clients can reconnect to the same one after a restart.
Mosquitto::Mosquitto(bool keepSessions) : port_(FreePort()), keepSessions_(keepSessions) {}

Mosquitto::Mosquitto(MosquittoTls tls) : port_(FreePort()), keepSessions_(false), tls_(std::move(tls)) {}

// The configuration is written anew on each start, which is how a RequireLogin() made in between
// takes effect. Stop a running broker first: starting again overwrites the pid by which it is
// stopped.
bool Mosquitto::Start() {
  // Started as root, the broker would save its sessions, and read its password file, as
  // its own user, which cannot enter our directory; it stays root instead (the setting
  // means nothing to others).
  const std::string sessions = keepSessions_ ? "persistence true\npersistence_location " + dir_.path() +
                                                   "/\nqueue_qos0_messages true\nuser root\n"
                                             : "persistence false\n";
  const std::string access = passwordFile_.empty()
                                 ? "allow_anonymous true\n"
                                 : "allow_anonymous false\npassword_file " + passwordFile_ + "\nuser root\n";
  // As root it would read the key files as its own user, which cannot enter their directory.
  std::string tls;
  if (!tls_.certFile.empty()) {
    tls = "certfile " + tls_.certFile + "\nkeyfile " + tls_.keyFile + "\nuser root\n";
    if (!tls_.caFile.empty()) tls += "cafile " + tls_.caFile + "\n";
    if (tls_.requireCertificate) tls += "require_certificate true\n";
  }
  std::string conf = dir_.Write("mosquitto.conf", "listener " + std::to_string(port_) + " 127.0.0.1\n" + access + tls +
                                                      sessions + "max_queued_messages 100000\n");
  // /usr/sbin is often not in an ordinary user's PATH, so the full path is tried before the
  // search.
  std::string bin = std::filesystem::exists("/usr/sbin/mosquitto") ? "/usr/sbin/mosquitto" : "mosquitto";
  if (!proc_.Start({bin, "-c", conf}, {}, "", dir_.path() + "/mosquitto.log")) return false;
  return WaitForPort(port_, std::chrono::seconds(10));
}

void Mosquitto::RequireLogin(const std::string& user, const std::string& password) {
  // The broker reads hashed passwords only; its own tool makes the file.
  passwordFile_ = dir_.path() + "/passwords";
  Process tool;
  if (!tool.Start({"mosquitto_passwd", "-c", "-b", passwordFile_, user, password}) ||
      tool.Wait(std::chrono::seconds(10)) != 0)
    passwordFile_ = dir_.path() + "/passwords-not-made";  // Start then fails: the broker cannot read it
}

// Leaves dir_ in place, so kept sessions are there for the next Start().
void Mosquitto::Stop() { proc_.Stop(); }

}  // namespace testsupport
