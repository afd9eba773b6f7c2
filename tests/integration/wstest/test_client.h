/*
 * Wraps Beast's asynchronous WebSocket operations as blocking calls for tests. Each starts one
 * operation whose handler stores its error in a local variable, then Run drives the client's own
 * io_context until the handler has run or the time is up. Connect has to succeed before Read or
 * Write, and a time-out closes the socket, so that connection is finished. The TCP connect and
 * Write are direct blocking calls that do not go through Run.
 */
#pragma once
// A small Beast WebSocket client for the tests in this folder.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace wstest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A WebSocket client whose every operation gives up after a few seconds.
template <bool kTls = false>
class Client {
  using Layer = std::conditional_t<kTls, beast::ssl_stream<tcp::socket>, tcp::socket>;

 public:
  Client() requires(!kTls) : ws_(ioc_) {}
  explicit Client(asio::ssl::context& ctx) requires(kTls) : ws_(ioc_, ctx) {}

  // Returns the first error of TCP connect, TLS handshake and upgrade, in that order. With res
  // given, the server's answer stays readable after a refusal too.
  beast::error_code Connect(uint16_t port, const std::string& target = "/",
                            std::vector<std::pair<std::string, std::string>> headers = {},
                            websocket::response_type* res = nullptr) {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return ec;
    if constexpr (kTls) {
      ws_.next_layer().async_handshake(asio::ssl::stream_base::client, [&ec](beast::error_code e) { ec = e; });
      if (!Run()) return beast::error::timeout;
      if (ec) return ec;
    }
    // Must be set before the handshake, which builds the request. The insert call keeps repeated
    // names as separate headers, and the list is copied because the stream keeps the decorator.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.insert(name, value);
    }));
    websocket::response_type local;
    ws_.async_handshake(res ? *res : local, "127.0.0.1:" + std::to_string(port), target,
                        [&ec](beast::error_code e) { ec = e; });
    if (!Run()) return beast::error::timeout;
    return ec;
  }

  struct Frame {
    beast::error_code ec;
    bool binary = false;
    std::string data;
  };
  Frame Read() {
    Frame f;
    beast::flat_buffer buf;
    ws_.async_read(buf, [&f](beast::error_code e, size_t) { f.ec = e; });
    // Replaces the error caused by closing the socket, so callers can tell a time-out from a lost
    // connection.
    if (!Run()) f.ec = beast::error::timeout;
    f.binary = ws_.got_binary();
    f.data = beast::buffers_to_string(buf.data());
    return f;
  }

  void Write(const std::string& data, bool binary = false) {
    // The stream remembers this mode, so it is set for every message.
    ws_.binary(binary);
    // This overload throws on failure.
    ws_.write(asio::buffer(data));
  }

  websocket::stream<Layer>& ws() { return ws_; }
  void SetTimeout(std::chrono::milliseconds t) { timeout_ = t; }

 private:
  // Runs the pending operation to completion; on time-out closes the socket so that it
  // completes with an error, and returns false.
  bool Run() {
    // A context that ran out of work stays stopped, and without this the next run would return at
    // once.
    ioc_.restart();
    ioc_.run_for(timeout_);
    if (ioc_.stopped()) return true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    ioc_.restart();
    // The handler refers to locals of the caller, so it must have run before this returns.
    ioc_.run();
    return false;
  }

  // Must precede ws_, which is built on it and has to be destroyed first.
  asio::io_context ioc_;
  websocket::stream<Layer> ws_;
  std::chrono::milliseconds timeout_ = std::chrono::seconds(5);
};

}  // namespace wstest
