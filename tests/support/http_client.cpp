/*
 * Each call opens a loopback TCP socket and moves bytes through poll() followed by a non-blocking
 * send or recv, so that one deadline bounds the whole transfer loop. HttpCall() collects
 * everything the server sends until it closes, then hands the text to ParseHttpAnswer(); failures
 * come out as status 0 rather than as exceptions or error codes. RawConnection uses the same
 * helpers but leaves the bytes and the timing to the test.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll() takes a negative timeout as waiting forever.
int remainingMs(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return static_cast<int>(std::max<long long>(left, 0));
}

// Returns -1 on failure; otherwise the caller owns the descriptor and must close it.
int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Waits for fd to be readable (or writable); false at the deadline.
bool waitFor(int fd, short events, Clock::time_point end) {
  pollfd p{fd, events, 0};
  for (;;) {
    // The time left is computed anew each round, so interrupting signals cannot stretch the
    // deadline.
    int n = poll(&p, 1, remainingMs(end));
    // An error or hangup also counts as ready; the send or recv that follows reports it.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool sendAll(int fd, const std::string& data, Clock::time_point end) {
  size_t sent = 0;
  while (sent < data.size()) {
    if (!waitFor(fd, POLLOUT, end)) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the test. MSG_DONTWAIT lets a partial send return to the loop, where the deadline is
    // checked.
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string lower(std::string s) {
  // Taken as unsigned char because std::tolower is undefined for negative values.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

HttpAnswer ParseHttpAnswer(const std::string& raw) {
  HttpAnswer a;
  size_t headEnd = raw.find("\r\n\r\n");
  // Without a complete head the answer keeps status 0, which callers read as no answer.
  if (headEnd == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) return a;
  size_t sp = raw.find(' ');
  a.status = std::atoi(raw.c_str() + sp + 1);
  size_t at = raw.find("\r\n") + 2;
  while (at < headEnd) {
    size_t eol = raw.find("\r\n", at);
    std::string line = raw.substr(at, eol - at);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = line.find_first_not_of(' ', colon + 1);
      // A repeated header name keeps its last value.
      a.header[lower(line.substr(0, colon))] = v == std::string::npos ? "" : line.substr(v);
    }
    at = eol + 2;
  }
  a.body = raw.substr(headEnd + 4);
  if (auto it = a.header.find("content-length"); it != a.header.end()) {
    size_t n = std::stoul(it->second);
    // With a Content-Length of 5, "hel" gives an empty answer with status 0, while "hello!!" is
    // cut to "hello". Without the header the body is all that came.
    if (a.body.size() < n) return HttpAnswer{};  // cut short
    a.body.resize(n);
  }
  return a;
}

HttpAnswer HttpCall(int port, const std::string& method, const std::string& path, const std::string& body,
                    std::chrono::milliseconds timeout) {
  const auto start = Clock::now(), end = start + timeout;
  int fd = connectTo(port);
  if (fd < 0) return {};
  // Asking the server to close gives the read loop its end: recv then returns 0.
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  // An empty POST still states its length of 0, so the server need not wait for a body.
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  std::string raw;
  if (sendAll(fd, req, end)) {
    char buf[65536];
    while (waitFor(fd, POLLIN, end)) {
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  HttpAnswer a = ParseHttpAnswer(raw);
  a.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return a;
}

RawConnection::RawConnection(int port) : fd_(connectTo(port)) {}

RawConnection::~RawConnection() {
  if (fd_ >= 0) close(fd_);
}

bool RawConnection::Send(const std::string& data) {
  return fd_ >= 0 && sendAll(fd_, data, Clock::now() + std::chrono::seconds(5));
}

std::string RawConnection::Receive(std::chrono::milliseconds timeout, const std::string& until) {
  std::string got;
  if (fd_ < 0) return got;
  const auto end = Clock::now() + timeout;
  char buf[16384];
  while (waitFor(fd_, POLLIN, end)) {
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    // Searches all that has arrived, so a marker split between two reads is found; the result may
    // run on past it.
    if (!until.empty() && got.find(until) != std::string::npos) break;
  }
  return got;
}

bool RawConnection::WaitClosed(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return true;
  const auto end = Clock::now() + timeout;
  char buf[16384];
  while (waitFor(fd_, POLLIN, end)) {
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // 0 is an orderly close and a negative result a reset; both count as closed.
    if (n <= 0) return true;
  }
  return false;
}

}  // namespace testsupport
