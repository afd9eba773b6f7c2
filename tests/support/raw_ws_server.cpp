/*
 * Accepts loopback connections, answers the WebSocket upgrade by hand and passes the bare socket
 * to a test's script, with helpers that build and parse frames byte by byte. The acceptor thread
 * records each socket and starts its thread under mu_; that thread reads the request, writes the
 * 101 answer, counts the connection and runs the script. Stop ends the acceptor first, then shuts
 * the sockets down to wake blocked threads, and joins those before it closes descriptors. A frame
 * or request is read against one deadline, so a peer that trickles bytes does not stretch the
 * wait.
 */
#include "raw_ws_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "ws_accept.h"

#include "ws_accept.h"

namespace testsupport {

namespace {

// Reads exactly n bytes, waiting at most until deadline.
bool readExactly(int fd, char* buf, size_t n, std::chrono::steady_clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    // The cast rounds down, so less than a millisecond left counts as expired. The check also
    // keeps a negative value from poll, which would take it as no limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t r = read(fd, buf + got, n - got);
    // 0 means that the peer closed. Bytes already read are lost to the caller then.
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

RawWsServer::RawWsServer(Script script) : script_(std::move(script)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0 here, so the kernel picks the port that getsockname reads back.
  bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listener_, 64);
  socklen_t len = sizeof a;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

RawWsServer::~RawWsServer() { Stop(); }

std::string RawWsServer::Url(const std::string& path) const { return "ws://127.0.0.1:" + std::to_string(port_) + path; }

bool RawWsServer::WaitConnections(int n, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (connections_.load() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void RawWsServer::Stop() {
  // Only the first call does the work; a later one returns at once, even while the first is still
  // joining.
  if (stopping_.exchange(true)) return;
  shutdown(listener_, SHUT_RDWR);
  // The acceptor has to be gone before fds_ is walked, or a connection accepted late would miss
  // its shutdown.
  if (acceptor_.joinable()) acceptor_.join();
  close(listener_);
  std::vector<std::thread> threads;
  {
    std::lock_guard l(mu_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  std::lock_guard l(mu_);
  for (int fd : fds_) close(fd);
  fds_.clear();
}

void RawWsServer::acceptLoop() {
  while (!stopping_.load()) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms bound makes the loop look at stopping_ again even when no client comes.
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard l(mu_);
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd, 0); });
  }
}

void RawWsServer::serve(int fd, int) {
  // The upgrade request ends with an empty line.
  std::string req;
  char c;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (req.size() < 65536 && req.find("\r\n\r\n") == std::string::npos) {
    // Reading single bytes stops exactly after the empty line, so frames that the client sends
    // right behind the request are left for the script.
    if (!readExactly(fd, &c, 1, deadline)) return;
    req += c;
  }
  std::string key;
  for (size_t pos = 0; pos < req.size();) {
    size_t end = req.find("\r\n", pos);
    std::string line = req.substr(pos, end - pos);
    pos = end + 2;
    // Header names ignore case. 18 is the length of the name with its colon, so substr(18) leaves
    // the value with its leading spaces.
    if (strncasecmp(line.c_str(), "Sec-WebSocket-Key:", 18) == 0) {
      key = line.substr(18);
      key.erase(0, key.find_first_not_of(' '));
    }
  }
  std::string res =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      testsupport::WebSocketAccept(key) + "\r\n\r\n";
  if (!WriteAll(fd, res)) return;
  // Counted after the answer was written, so refused or broken requests do not show. fetch_add
  // returns the old value, hence the + 1 for the first connection.
  int number = connections_.fetch_add(1) + 1;
  script_(fd, number);
}

// Extended lengths are big-endian. A final frame with opcode 1 and 300 bytes starts 0x81, 126,
// 0x01, 0x2c; 65536 is the first length that takes the 8-byte form.
std::string FrameHeader(uint8_t opcode, uint64_t length, bool fin) {
  std::string h;
  h += static_cast<char>((fin ? 0x80 : 0) | opcode);
  if (length < 126) {
    h += static_cast<char>(length);
  } else if (length < 65536) {
    h += static_cast<char>(126);
    h += static_cast<char>(length >> 8);
    h += static_cast<char>(length & 0xff);
  } else {
    h += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) h += static_cast<char>((length >> (8 * i)) & 0xff);
  }
  return h;
}

std::string Frame(uint8_t opcode, std::string_view payload, bool fin) {
  return FrameHeader(opcode, payload.size(), fin) + std::string(payload);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<ClientFrame> ReadClientFrame(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  unsigned char h[2];
  if (!readExactly(fd, reinterpret_cast<char*>(h), 2, deadline)) return std::nullopt;
  ClientFrame f;
  f.fin = h[0] & 0x80;
  f.opcode = h[0] & 0x0f;
  uint64_t len = h[1] & 0x7f;
  if (len >= 126) {
    unsigned char ext[8];
    size_t n = len == 126 ? 2 : 8;
    if (!readExactly(fd, reinterpret_cast<char*>(ext), n, deadline)) return std::nullopt;
    len = 0;
    // The bytes 0x01 0x2c give (1 << 8) | 44 = 300.
    for (size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
  }
  // A frame without the mask bit keeps this zero mask, and the XOR below then changes nothing.
  unsigned char mask[4] = {0, 0, 0, 0};
  if ((h[1] & 0x80) && !readExactly(fd, reinterpret_cast<char*>(mask), 4, deadline)) return std::nullopt;
  f.payload.resize(len);
  if (len && !readExactly(fd, f.payload.data(), len, deadline)) return std::nullopt;
  for (size_t i = 0; i < len; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ mask[i % 4]);
  return f;
}

}  // namespace testsupport
