#pragma once
// The HTTP/1.1 server of the process's own endpoints (metrics, health, status page,
// profiling), on one Asio thread of its own.
//
// A slow or hostile client costs one connection and nothing else: a request head must be
// whole within a deadline of the connection's opening (or of the previous answer), the
// request line, the header and the body have caps (a body over its cap, or sent where no
// route takes one, is refused from its Content-Length, before it is read), every read and write has a deadline, and at
// the connection cap a new connection closes the one that has waited longest for a request. Handlers run on the
// server's thread: they must not block (see After for answers that wait).
//
// Thread-safety: configure (Handle, Get, Post) before Listen; afterwards the server is
// used from its own thread, except that an HttpReply may be called from any thread while
// the server lives.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace host {

struct HttpRequest {
  std::string method;  // as sent; a HEAD request is served by the GET handler, without the body
  std::string path;    // the target before '?'
  std::string query;   // after '?', as sent
  std::string body;
  // A query parameter, percent-decoded; nullopt when absent.
  std::optional<std::string> Param(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides the content type and length
};

// Sends the answer to one request; call it once.
using HttpReply = std::function<void(HttpResponse)>;
using HttpHandler = std::function<void(const HttpRequest&, HttpReply)>;

struct HttpLimits {
  std::chrono::milliseconds headerTimeout{5000};  // a whole request head, from the opening or the previous answer
  std::chrono::milliseconds bodyTimeout{10000};   // the body, once the head is in
  std::chrono::milliseconds writeTimeout{10000};  // one answer
  size_t maxRequestLine = 8 << 10;                // 414 beyond
  size_t maxHeader = 16 << 10;                    // request line and fields; 431 beyond
  size_t maxBody = 1 << 20;                       // 413 beyond; a GET may have none
  size_t maxConnections = 256;                    // then the longest idle one goes
};

class HttpServer {
 public:
  explicit HttpServer(HttpLimits limits = {});
  ~HttpServer();  // stops serving and closes every connection
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void Handle(std::string method, std::string path, HttpHandler handler);
  // Handlers that answer at once.
  void Get(std::string path, std::function<HttpResponse(const HttpRequest&)> handler);
  void Post(std::string path, std::function<HttpResponse(const HttpRequest&)> handler);

  // Binds host:port (an empty host: every IPv4 interface; port 0: one the system picks) and
  // serves from then on; the port bound.
  core::Result<int> Listen(const std::string& host, int64_t port);

  // Runs fn on the server's thread after delay, unless the server is gone by then.
  void After(std::chrono::milliseconds delay, std::function<void()> fn);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace host
