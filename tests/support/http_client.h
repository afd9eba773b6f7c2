#pragma once
// A plain HTTP/1.1 client over a blocking socket, for tests of the process's endpoints:
// one request per connection, every wait bounded. Also raw connections, for tests that
// play a slow or hostile client.
#include <chrono>
#include <map>
#include <string>

namespace testsupport {

struct HttpAnswer {
  int status = 0;                             // 0: no answer (refused, reset, timed out)
  std::map<std::string, std::string> header;  // names in lower case
  std::string body;
  std::chrono::milliseconds took{0};
};

// method path on 127.0.0.1:port; the whole exchange within timeout.
HttpAnswer HttpCall(int port, const std::string& method, const std::string& path, const std::string& body = "",
                    std::chrono::milliseconds timeout = std::chrono::seconds(5));
inline HttpAnswer HttpGet(int port, const std::string& path,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  return HttpCall(port, "GET", path, "", timeout);
}
// Parses one answer (status line, header, body by Content-Length or to the end).
HttpAnswer ParseHttpAnswer(const std::string& raw);

// A TCP connection to 127.0.0.1:port that sends what it is told.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool connected() const { return fd_ >= 0; }
  // False once the peer closed or reset the connection.
  bool Send(const std::string& data);
  // What arrives within timeout, until the peer closes; stops early once `until` was seen.
  std::string Receive(std::chrono::milliseconds timeout, const std::string& until = "");
  // Whether the peer closed (or reset) the connection within timeout; data is dropped.
  bool WaitClosed(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

}  // namespace testsupport
