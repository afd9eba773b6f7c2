#include "host/http_server.h"

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <map>
#include <optional>
#include <thread>

#include "core/format.h"
#include "core/thread_name.h"
#include "logger/logger.h"

namespace host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using beast::error_code;

namespace {

class Connection;

// After a refusal the client may still be sending: read and drop a little of it, so that
// the answer is not lost to a reset, then close.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 256 << 10;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] == '%' && i + 2 < in.size() && hexValue(in[i + 1]) >= 0 && hexValue(in[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

const char* refusalText(int status) {
  switch (status) {
    case 400: return "bad request\n";
    case 413: return "request body too large\n";
    case 414: return "request line too long\n";
    case 431: return "request header too large\n";
    default: return "refused\n";
  }
}

// A request that cannot be parsed, as opposed to one cut short.
bool isParseError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

std::optional<std::string> HttpRequest::Param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    if (percentDecode(pair.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

struct HttpServer::Impl {
  explicit Impl(HttpLimits l) : limits(l) {}

  void accept();
  void admit(tcp::socket socket);

  const HttpLimits limits;
  struct Route {
    HttpHandler handler;
    size_t maxBody = 0;
  };
  std::map<std::pair<std::string, std::string>, Route> routes;  // by method and path
  // The server's thread only. Connections counted towards the cap; those waiting for a
  // request head, the longest waiting first.
  size_t open = 0;
  std::list<std::weak_ptr<Connection>> idle;
  std::array<char, 4096> drain{};  // what lingering connections read, dropped
  bool outOfFilesLogged = false;
  std::string addr;  // for log lines
  // Declared after what its queued connections touch as they go, so destroyed before it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};
  std::thread thread;
};

namespace {

// One client connection: requests one at a time, each head within its deadline.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpServer::Impl& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)), buffer_(server.limits.maxHeader * 2) {
    ++server_.open;
  }
  ~Connection() { leave(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start() { readHead(); }

  // Makes room for a newer connection; this one waits for a request.
  void Evict() { close(); }

 private:
  const HttpLimits& limits() const { return server_.limits; }

  // No longer counted towards the cap.
  void leave() {
    leaveIdle();
    if (!counted_) return;
    counted_ = false;
    --server_.open;
  }
  void leaveIdle() {
    if (!idle_) return;
    idle_ = false;
    server_.idle.erase(idleAt_);
  }

  void readHead() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(limits().maxHeader));
    parser_->body_limit(boost::none);  // the route's cap, once the head tells the route
    stream_.expires_after(limits().headerTimeout);
    idleAt_ = server_.idle.insert(server_.idle.end(), weak_from_this());
    idle_ = true;
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, size_t) { self->onHead(ec); });
  }

  void onHead(error_code ec) {
    leaveIdle();
    if (ec == http::error::header_limit) return refuse(requestLineEnded() ? 431 : 414);
    if (ec) return isParseError(ec) ? refuse(400) : close();
    const auto& req = parser_->get();
    version_ = req.version();
    keepAlive_ = req.keep_alive();
    head_ = req.method() == http::verb::head;
    if (req.method_string().size() + req.target().size() + 10 > limits().maxRequestLine) return refuse(414);
    std::string_view target = req.target();
    path_ = std::string(target.substr(0, target.find('?')));
    auto found = server_.routes.find({head_ ? "GET" : std::string(req.method_string()), path_});
    if (found == server_.routes.end()) return notRouted();
    route_ = &found->second;
    // Only the route's own cap (none for GET) is read; what is over it is refused unread.
    if (auto length = parser_->content_length(); length && *length > route_->maxBody) return refuse(413);
    parser_->body_limit(route_->maxBody);
    if (parser_->is_done()) return dispatch();
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, version_);
      stream_.expires_after(limits().writeTimeout);
      http::async_write(stream_, *cont, [self = shared_from_this(), cont](error_code ec, size_t) {
        if (ec) return self->close();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  // 404, or 405 for a path that has routes for other methods. A body is not read: the
  // connection then ends.
  void notRouted() {
    if (!parser_->is_done()) keepAlive_ = false;
    std::string allow;
    for (const auto& [key, route] : server_.routes)
      if (key.second == path_) allow += (allow.empty() ? "" : ", ") + key.first;
    parser_.reset();
    if (allow.empty()) return send({404, "text/plain; charset=utf-8", "404 page not found\n", {}});
    send({405, "text/plain; charset=utf-8", "method not allowed\n", {{"Allow", allow}}});
  }

  // Whether the request line ended within the header's bound (the parser took it): else
  // the line itself is too long.
  bool requestLineEnded() const { return !parser_->get().target().empty(); }

  void readBody() {
    stream_.expires_after(limits().bodyTimeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      if (ec == http::error::body_limit) return self->refuse(413);
      if (ec) return isParseError(ec) ? self->refuse(400) : self->close();
      self->dispatch();
    });
  }

  void dispatch() {
    stream_.expires_never();  // the handler's own time; the answer has a deadline of its own
    auto& req = parser_->get();
    HttpRequest r;
    r.method = std::string(req.method_string());
    r.path = std::move(path_);
    std::string_view target = req.target();
    if (size_t q = target.find('?'); q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
    r.body = std::move(req.body());
    parser_.reset();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    HttpReply reply = [self = shared_from_this(), answered](HttpResponse res) {
      if (answered->exchange(true)) return;
      asio::post(self->stream_.get_executor(), [self, res = std::move(res)]() mutable { self->send(std::move(res)); });
    };
    try {
      route_->handler(r, reply);
    } catch (const std::exception& e) {
      logger::Errorf("HTTP 服务: 地址=%s. %s %s: %s", server_.addr, r.method, r.path, e.what());
      reply({500, "text/plain; charset=utf-8", "internal error\n", {}});
    }
  }

  void send(HttpResponse r) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), version_);
    if (!r.contentType.empty()) res->set(http::field::content_type, r.contentType);
    for (auto& [name, value] : r.headers) res->set(name, value);
    res->body() = std::move(r.body);
    res->prepare_payload();
    if (head_) res->body().clear();  // the length stays that of the GET answer
    res->keep_alive(keepAlive_);
    stream_.expires_after(limits().writeTimeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res](error_code ec, size_t) {
      if (ec) return self->close();
      if (!res->keep_alive()) return self->linger();
      // A large body grew the buffer: give it back before the connection idles.
      if (self->buffer_.size() == 0 && self->buffer_.capacity() > self->limits().maxHeader)
        self->buffer_.shrink_to_fit();
      self->readHead();
    });
  }

  void refuse(int status) {
    keepAlive_ = false;
    head_ = false;
    parser_.reset();
    send({status, "text/plain; charset=utf-8", refusalText(status), {}});
  }

  void linger() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    stream_.expires_after(kLingerTime);
    discard();
  }
  void discard() {
    stream_.async_read_some(asio::buffer(server_.drain), [self = shared_from_this()](error_code ec, size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kLingerBytes) return self->close();
      self->discard();
    });
  }

  void close() {
    leave();
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  HttpServer::Impl& server_;  // outlives its connections: its io_context goes first
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  const HttpServer::Impl::Route* route_ = nullptr;  // of the request being read
  std::string path_;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool head_ = false;
  bool counted_ = true;
  bool idle_ = false;
  std::list<std::weak_ptr<Connection>>::iterator idleAt_;
  size_t drained_ = 0;
};

}  // namespace

void HttpServer::Impl::accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors, most likely: try again shortly instead of spinning.
      if (!outOfFilesLogged) logger::Errorf("HTTP 服务: 地址=%s. 接受连接失败: %s", addr, ec.message());
      outOfFilesLogged = true;
      retry.expires_after(std::chrono::milliseconds(100));
      retry.async_wait([this](error_code e) {
        if (!e) accept();
      });
      return;
    }
    admit(std::move(socket));
    accept();
  });
}

void HttpServer::Impl::admit(tcp::socket socket) {
  // At the cap the connection that has waited longest for a request makes room; when
  // every connection is busy with one, the newcomer is turned away.
  while (open >= limits.maxConnections && !idle.empty()) {
    auto oldest = idle.front().lock();
    if (!oldest) {
      idle.pop_front();
      continue;
    }
    oldest->Evict();
  }
  error_code ec;
  if (open >= limits.maxConnections) {
    socket.close(ec);
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  std::make_shared<Connection>(*this, std::move(socket))->Start();
}

HttpServer::HttpServer(HttpLimits limits) : impl_(std::make_unique<Impl>(limits)) {}

HttpServer::~HttpServer() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void HttpServer::Handle(std::string method, std::string path, HttpHandler handler) {
  // A GET has no use for a body: none is read.
  size_t maxBody = method == "GET" ? 0 : impl_->limits.maxBody;
  impl_->routes[{std::move(method), std::move(path)}] = {std::move(handler), maxBody};
}

void HttpServer::Get(std::string path, std::function<HttpResponse(const HttpRequest&)> handler) {
  Handle("GET", std::move(path), [h = std::move(handler)](const HttpRequest& req, HttpReply reply) { reply(h(req)); });
}

void HttpServer::Post(std::string path, std::function<HttpResponse(const HttpRequest&)> handler) {
  Handle("POST", std::move(path), [h = std::move(handler)](const HttpRequest& req, HttpReply reply) { reply(h(req)); });
}

core::Result<int> HttpServer::Listen(const std::string& host, int64_t port) {
  Impl& s = *impl_;
  const std::string where =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  if (port < 0 || port > 65535) return core::Errorf("listen tcp %s: invalid port", where);
  error_code ec;
  tcp::endpoint ep(tcp::v4(), static_cast<unsigned short>(port));
  if (!host.empty()) {
    auto address = asio::ip::make_address(host, ec);
    if (!ec) {
      ep = tcp::endpoint(address, static_cast<unsigned short>(port));
    } else {
      tcp::resolver resolver(s.io);
      auto found = resolver.resolve(host, std::to_string(port), ec);
      if (ec || found.empty())
        return core::Errorf("listen tcp %s: lookup %s: %s", where, host, ec ? ec.message() : "no address");
      ep = found.begin()->endpoint();
    }
  }
  auto fail = [&](const char* step) { return core::Errorf("listen tcp %s: %s: %s", where, step, ec.message()); };
  if (s.acceptor.open(ep.protocol(), ec)) return fail("socket");
  s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (s.acceptor.bind(ep, ec)) return fail("bind");
  if (s.acceptor.listen(asio::socket_base::max_listen_connections, ec)) return fail("listen");
  const int bound = s.acceptor.local_endpoint(ec).port();
  s.addr = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(bound);
  s.accept();
  s.thread = std::thread([&s] {
    core::NameThisThread("wsd-http");
    for (;;) {
      try {
        s.io.run();
        return;
      } catch (const std::exception& e) {
        logger::Errorf("HTTP 服务: 地址=%s. %s", s.addr, e.what());
      }
    }
  });
  return bound;
}

void HttpServer::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto timer = std::make_shared<asio::steady_timer>(impl_->io, delay);
  timer->async_wait([timer, fn = std::move(fn)](error_code ec) {
    if (!ec) fn();
  });
}

}  // namespace host
