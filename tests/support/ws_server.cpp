/*
 * Serves WebSocket connections on loopback with Boost.Beast, all on one I/O thread, while tests
 * steer and observe it from their own threads. A send becomes an Op that is posted to the I/O
 * thread and joins its connection's queue, which is written one operation at a time. Handlers
 * record what happens in counters and lists under mu and notify cv, which the Wait methods sleep
 * on. lifeMu covers Start, Stop and the posting of work; where both locks are needed, lifeMu is
 * taken before mu.
 */
#include "ws_server.h"

#include <strings.h>

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Names match without regard to case, as HTTP header names do. If a header is repeated, the first
// value wins; Headers returns them all in order of arrival.
std::optional<std::string> WsHandshake::Header(std::string_view name) const {
  for (const auto& h : headers)
    if (h.name.size() == name.size() && strncasecmp(h.name.data(), name.data(), name.size()) == 0) return h.value;
  return std::nullopt;
}

std::vector<std::string> WsHandshake::Headers(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : headers)
    if (h.name.size() == name.size() && strncasecmp(h.name.data(), name.data(), name.size()) == 0)
      out.push_back(h.value);
  return out;
}

namespace wsdetail {

// One queued outbound operation on a connection; they run strictly in order.
struct Op {
  enum Kind { kText, kBinary, kPing, kClose, kDrop, kFlood } kind = kText;
  std::string data;  // message, ping payload or close reason
  // Used by kClose only.
  int code = 0;
  // For kFlood: called on the I/O thread with 0 to n - 1, one call for each message.
  std::function<std::string(uint64_t)> gen;
  uint64_t n = 0;
};

// Hides whether a connection is plain or TLS, so that the server can keep both kinds in one table.
// The flags have no lock, because they are read and written on the I/O thread.
class ConnBase : public std::enable_shared_from_this<ConnBase> {
 public:
  virtual ~ConnBase() = default;
  virtual void Begin() = 0;
  virtual bool Enqueue(Op op) = 0;
  virtual void Kill() = 0;
  // Taking sends once the upgrade request is accepted, even before the answer is written:
  // the client may see the upgrade complete before the server does.
  bool Open() const { return (accepting_ || upgraded_) && !dead_; }

 protected:
  bool accepting_ = false;
  bool upgraded_ = false;
  bool dead_ = false;
};

// The server's state, shared by its connections.
struct Server {
  // port is initialised from the member options, not from o, which has been moved from by then.
  // This needs options to be declared before port.
  explicit Server(WsServerOptions o) : options(std::move(o)), port(options.port) {}

  // Both files are needed: with just one of them set, the server speaks plain ws.
  bool Tls() const { return !options.certFile.empty() && !options.keyFile.empty(); }

  // Runs fn on the I/O thread and returns its result; false when not running or when the
  // I/O thread does not get to it in time.
  bool CallIo(std::function<bool()> fn) {
    // Held through the wait, so Stop cannot destroy ioc under the posted work. The promise is
    // shared because fn may still run after the 5 seconds are over; false therefore does not prove
    // that fn had no effect.
    std::lock_guard life(lifeMu);
    if (!running) return false;
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    asio::post(*ioc, [done, fn = std::move(fn)] { done->set_value(fn()); });
    if (result.wait_for(5s) != std::future_status::ready) return false;
    return result.get();
  }

  // The lookup and the queueing happen in one step on the I/O thread, so the connection cannot end
  // between them. True means queued, not yet sent.
  bool Enqueue(int connection, Op op) {
    return CallIo([this, connection, op = std::move(op)]() mutable {
      auto c = Find(connection);
      return c && c->Enqueue(std::move(op));
    });
  }

  // I/O thread: the open connection with this number, or the newest open one for 0.
  std::shared_ptr<ConnBase> Find(int connection) {
    if (connection != 0) {
      auto it = conns.find(connection);
      return it != conns.end() && it->second->Open() ? it->second : nullptr;
    }
    // Numbers only grow, so the map's reverse order is newest first. With connections 1, 2 and 3
    // where 3 is dead, 0 finds 2.
    for (auto it = conns.rbegin(); it != conns.rend(); ++it)
      if (it->second->Open()) return it->second;
    return nullptr;
  }

  void Accept();

  // pred runs with mu held, so it must read the fields directly: an accessor such as Attempts()
  // would lock mu a second time. After a timeout the result is whatever pred says at that moment.
  template <class Pred>
  bool WaitFor(std::chrono::milliseconds timeout, Pred pred) const {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, pred);
  }

  const WsServerOptions options;
  // 0 lets the system choose. Start stores the port it really got, and a later Start binds that
  // one again. Atomic because Port() reads it without a lock.
  std::atomic<uint16_t> port;

  // Start/Stop and the I/O objects' lifetime. Never taken on the I/O thread.
  mutable std::mutex lifeMu;
  bool running = false;
  std::unique_ptr<asio::io_context> ioc;
  std::unique_ptr<asio::ssl::context> ssl;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread thread;
  // Set by the I/O thread once run() has returned, so that Stop can wait for it with a time limit,
  // which join() does not offer.
  std::shared_ptr<std::atomic<bool>> runDone;

  // I/O thread only: every live connection by number.
  std::map<int, std::shared_ptr<ConnBase>> conns;
  // Start does not reset it: if the first run numbered connections 1 and 2, the next run begins at
  // 3.
  int nextId = 1;  // also I/O thread only; starts are serialised by lifeMu

  // Guards everything below; cv is notified on every change.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::string error;
  int refuseStatus = options.refuseStatus;
  std::string refuseBody = options.refuseBody;
  bool silent = options.silent;
  // attempts counts accepted TCP connections, connections counts finished upgrades. A client
  // refused with 503 adds 1 to the first and 0 to the second, and never touches open or
  // disconnections.
  int attempts = 0, connections = 0, disconnections = 0, open = 0, pings = 0, pongCount = 0;
  // The sum of all connections' queue lengths, including the operation being written. A flood
  // counts as one, however many messages it sends.
  uint64_t pendingOps = 0;
  std::vector<WsHandshake> handshakes;
  std::vector<WsMessage> received;
  size_t taken = 0;  // received[0, taken) were returned by WaitMessage
  std::deque<std::string> pongs;
  std::vector<WsClose> closes;
  std::map<int, uint64_t> written;  // messages fully written, by connection
};

// One connection, from TCP accept to close. Its asynchronous handlers hold a shared_ptr to it, so
// it outlives its removal from the server's table until the last of them has run.
template <bool kTls>
class Conn final : public ConnBase {
  using Layer = std::conditional_t<kTls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  Conn(Server& server, int id, tcp::socket socket) requires(!kTls) : server_(server), id_(id), ws_(std::move(socket)) {}
  Conn(Server& server, int id, tcp::socket socket, asio::ssl::context& ctx) requires(kTls)
      : server_(server), id_(id), ws_(std::move(socket), ctx) {}

  void Begin() override {
    {
      std::lock_guard lock(server_.mu);
      if (server_.silent) return;  // kept open by the server's table until Stop
    }
    auto self = shared_from_this();
    // One deadline for both the TLS handshake and the reading of the request; a client that stalls
    // in either ends in End.
    beast::get_lowest_layer(ws_).expires_after(10s);
    if constexpr (kTls) {
      ws_.next_layer().async_handshake(asio::ssl::stream_base::server, [this, self](beast::error_code ec) {
        if (ec) return End();
        ReadRequest();
      });
    } else {
      ReadRequest();
    }
  }

  bool Enqueue(Op op) override {
    if (!Open()) return false;
    {
      // Counted before Next runs, because Next may finish the operation at once, as kDrop does,
      // and Fail then subtracts it. In the other order the unsigned counter would wrap below zero.
      std::lock_guard lock(server_.mu);
      ++server_.pendingOps;
    }
    queue_.push_back(std::move(op));
    Next();
    return true;
  }

  // Closes the TCP connection without a close frame. It leaves the bookkeeping alone: the pending
  // read or write fails, and its handler calls End or Fail. Errors are ignored, so a second call
  // does no harm.
  void Kill() override {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

 private:
  void ReadRequest() {
    parser_.body_limit(1 << 20);
    http::async_read(ws_.next_layer(), buf_, parser_, [this, self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return End();
      OnRequest();
    });
  }

  // Decides between refusal and upgrade. A configured status goes before the check for an upgrade:
  // a plain GET gets 503 if 503 is set, and 400 if the status is 0.
  void OnRequest() {
    auto& req = parser_.get();
    WsHandshake hs;
    hs.connection = id_;
    hs.target = std::string(req.target());
    for (const auto& f : req) hs.headers.push_back({std::string(f.name_string()), std::string(f.value())});

    int status;
    std::string body;
    {
      std::lock_guard lock(server_.mu);
      status = server_.refuseStatus;
      body = server_.refuseBody;
    }
    if (status == 0 && !websocket::is_upgrade(req)) {
      status = 400;
      body = "not a WebSocket upgrade";
    }
    if (status != 0) {
      hs.status = status;
      // Recorded before the answer is written, so a client that has seen the refusal finds it in
      // Handshakes. A successful upgrade is recorded only afterwards, so tests should use
      // WaitConnections for that.
      Record(std::move(hs));
      return Refuse(status, std::move(body), req.version());
    }

    // The WebSocket stream keeps its own timers from here on, and the TCP deadline set in Begin
    // would otherwise cut the connection off. 5 seconds limit the opening and closing handshakes;
    // with no idle timeout and no keep-alive pings a quiet client stays connected, and pings go
    // out only through Ping.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout{5s, websocket::stream_base::none(), false});
    ws_.set_option(
        websocket::stream_base::decorator([headers = server_.options.responseHeaders](websocket::response_type& res) {
          for (const auto& h : headers) res.insert(h.name, h.value);
        }));
    // 64 MiB, or 67108864 bytes; a longer message fails the read and ends the connection.
    ws_.read_message_max(64u << 20);
    // Each message goes out as a single frame, whatever its size.
    ws_.auto_fragment(false);
    // Captures plain this: a shared_ptr stored inside ws_, itself a member, would keep the
    // connection alive for ever. Beast calls this during reads, whose handler holds the
    // connection, and answers pings by itself.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      std::lock_guard lock(server_.mu);
      if (kind == websocket::frame_type::ping) ++server_.pings;
      if (kind == websocket::frame_type::pong) {
        ++server_.pongCount;
        server_.pongs.emplace_back(payload);
      }
      server_.cv.notify_all();
    });
    req_ = parser_.release();
    accepting_ = true;
    ws_.async_accept(req_, [this, self = shared_from_this(), hs = std::move(hs)](beast::error_code ec) mutable {
      if (ec) return End();
      upgraded_ = true;
      hs.status = 101;
      {
        // One lock for all of it, so whoever sees the new connection count also finds its
        // handshake.
        std::lock_guard lock(server_.mu);
        server_.handshakes.push_back(std::move(hs));
        ++server_.connections;
        ++server_.open;
        server_.cv.notify_all();
      }
      Read();
      // Starts what was queued between accepting_ and upgraded_, which Next held back until now.
      Next();
    });
  }

  void Record(WsHandshake hs) {
    std::lock_guard lock(server_.mu);
    server_.handshakes.push_back(std::move(hs));
    server_.cv.notify_all();
  }

  void Refuse(int status, std::string body, unsigned version) {
    // The response is a member because async_write uses it until its handler runs.
    res_.emplace(static_cast<http::status>(status), version);
    res_->set(http::field::content_type, "text/plain");
    res_->set(http::field::connection, "close");
    for (const auto& h : server_.options.responseHeaders) res_->insert(h.name, h.value);
    res_->body() = std::move(body);
    res_->prepare_payload();
    http::async_write(ws_.next_layer(), *res_, [this, self = shared_from_this()](beast::error_code, size_t) {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_send, ec);
      // Let the client read the answer before the socket goes; it closes its side then.
      beast::get_lowest_layer(ws_).expires_after(2s);
      Drain();
    });
  }

  // Reads and discards until the client closes or the 2 seconds set in Refuse are over; either one
  // arrives as an error and leads to End.
  void Drain() {
    beast::get_lowest_layer(ws_).async_read_some(asio::buffer(scratch_),
                                                 [this, self = shared_from_this()](beast::error_code ec, size_t) {
                                                   if (ec) return End();
                                                   Drain();
                                                 });
  }

  // Reads one message after another until an error. A close frame is stored before End raises
  // disconnections, so after WaitDisconnections the matching entry is in Closes.
  void Read() {
    ws_.async_read(rbuf_, [this, self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        // A close frame came, even when a write failing after it ended the read.
        if (ec == websocket::error::closed || ws_.reason().code != websocket::close_code::none) {
          std::lock_guard lock(server_.mu);
          server_.closes.push_back({id_, static_cast<int>(ws_.reason().code),
                                    std::string(ws_.reason().reason.data(), ws_.reason().reason.size())});
        }
        return End();
      }
      {
        std::lock_guard lock(server_.mu);
        server_.received.push_back({id_, ws_.got_binary(), beast::buffers_to_string(rbuf_.data())});
        server_.cv.notify_all();
      }
      // async_read appends to the buffer, so without this the next message would begin with the
      // bytes of this one.
      rbuf_.consume(rbuf_.size());
      Read();
    });
  }

  // Starts the next queued operation unless one is under way; writing_ keeps Beast's rule of one
  // write at a time. It is called after every change that may let an operation start, and does
  // nothing if none can.
  void Next() {
    if (writing_) return;
    if (dead_) return Fail();
    if (queue_.empty() || !upgraded_) return;
    writing_ = true;
    // The operation stays at the front until its handler pops it. Adding to the back of a deque
    // keeps this reference valid, so op.data can serve as the write's buffer.
    Op& op = queue_.front();
    auto self = shared_from_this();
    auto done = [this, self](beast::error_code ec, size_t = 0) {
      writing_ = false;
      if (ec) return Fail();
      if (queue_.front().kind == Op::kText || queue_.front().kind == Op::kBinary) countWritten();
      Pop();
      Next();
    };
    switch (op.kind) {
      case Op::kText:
      case Op::kBinary:
        ws_.binary(op.kind == Op::kBinary);
        ws_.async_write(asio::buffer(op.data), done);
        break;
      case Op::kPing:
        // A control frame carries at most 125 bytes of payload. A close frame spends two of them
        // on the code, which leaves 123 for the reason: one of 200 bytes is cut to its first 123.
        ws_.async_ping(websocket::ping_data(op.data.substr(0, 125)), [done](beast::error_code ec) { done(ec); });
        break;
      case Op::kClose:
        ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(op.code), op.data.substr(0, 123)),
                        [done](beast::error_code ec) { done(ec); });
        break;
      case Op::kDrop:
        // Fail may only run with no write in flight, hence the reset first. It discards this
        // operation and all those queued behind it.
        writing_ = false;
        Kill();
        Fail();
        break;
      case Op::kFlood: FloodNext(); break;
    }
  }

  // Sends one message per call and is called again by the write's handler. With n = 3 it sends
  // gen(0), gen(1) and gen(2), then finds floodI_ at 3, resets it for the next flood and pops the
  // operation. Until then the flood stays at the front, so no other queued message gets in
  // between, and only one generated message is in memory.
  void FloodNext() {
    Op& op = queue_.front();
    if (floodI_ >= op.n) {
      floodI_ = 0;
      writing_ = false;
      Pop();
      return Next();
    }
    // An exception that left the handler would escape run() and terminate the process. The index
    // has already advanced, so the flood goes on with the next message.
    try {
      out_ = op.gen(floodI_++);
    } catch (...) {
      out_ = "flood generator threw";
    }
    ws_.text(true);
    ws_.async_write(asio::buffer(out_), [this, self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        writing_ = false;
        floodI_ = 0;
        return Fail();
      }
      countWritten();
      FloodNext();
    });
  }

  void countWritten() {
    std::lock_guard lock(server_.mu);
    ++server_.written[id_];
  }

  // queue_ needs no lock, being used on the I/O thread only; pendingOps does, since waiting tests
  // read it.
  void Pop() {
    queue_.pop_front();
    std::lock_guard lock(server_.mu);
    --server_.pendingOps;
    server_.cv.notify_all();
  }

  // Drops everything queued; only called when no write is in flight.
  void Fail() {
    dead_ = true;
    std::lock_guard lock(server_.mu);
    // With three operations queued this takes three off the total, so WaitWritten does not hang on
    // messages that will never go out. A second call finds the queue empty and subtracts nothing.
    server_.pendingOps -= queue_.size();
    queue_.clear();
    server_.cv.notify_all();
  }

  // The common end of a connection, whatever failed. ended_ lets only the first call through, so
  // disconnections rises once at most.
  void End() {
    if (ended_) return;
    ended_ = true;
    dead_ = true;
    Kill();
    if (!writing_) Fail();  // else the failing write does it
    // This may drop the table's reference; the calling handler's own shared_ptr keeps the object
    // alive for the lines below.
    server_.conns.erase(id_);
    if (upgraded_) {
      std::lock_guard lock(server_.mu);
      ++server_.disconnections;
      --server_.open;
      server_.cv.notify_all();
    }
  }

  // The server has to outlive its connections; Stop lets go of them all before Impl is destroyed.
  Server& server_;
  const int id_;
  websocket::stream<Layer> ws_;
  beast::flat_buffer buf_;   // the upgrade request
  beast::flat_buffer rbuf_;  // messages
  http::request_parser<http::string_body> parser_;
  http::request<http::string_body> req_;
  std::optional<http::response<http::string_body>> res_;
  std::array<char, 512> scratch_{};
  std::deque<Op> queue_;
  bool writing_ = false;
  bool ended_ = false;
  uint64_t floodI_ = 0;
  std::string out_;
};

// Takes one connection and then arms itself again; the first error ends the chain.
void Server::Accept() {
  acceptor->async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;                              // closed by Stop
    socket.set_option(tcp::no_delay(true), ec);  // as device servers commonly do: a message goes out at once
    int id = nextId++;
    std::shared_ptr<ConnBase> c;
    if (ssl)
      c = std::make_shared<Conn<true>>(*this, id, std::move(socket), *ssl);
    else
      c = std::make_shared<Conn<false>>(*this, id, std::move(socket));
    // Entered before Begin, because a silent connection starts no operation and the table is all
    // that keeps it open.
    conns.emplace(id, c);
    {
      std::lock_guard lock(mu);
      ++attempts;
      cv.notify_all();
    }
    c->Begin();
    Accept();
  });
}

}  // namespace wsdetail

struct WsServer::Impl : wsdetail::Server {
  using Server::Server;
};
using wsdetail::Op;

WsServer::WsServer(WsServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

WsServer::~WsServer() { Stop(); }

bool WsServer::Start() {
  auto& d = *impl_;
  std::lock_guard life(d.lifeMu);
  if (d.running) return true;
  // Undoes a half-finished Start so that it can be tried again; the acceptor goes before the
  // io_context it refers to.
  auto fail = [&d](std::string why) {
    std::lock_guard lock(d.mu);
    d.error = std::move(why);
    d.acceptor.reset();
    d.ssl.reset();
    d.ioc.reset();
    return false;
  };
  d.ioc = std::make_unique<asio::io_context>(1);
  try {
    if (d.Tls()) {
      d.ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      d.ssl->use_certificate_chain_file(d.options.certFile);
      d.ssl->use_private_key_file(d.options.keyFile, asio::ssl::context::pem);
      // With a client CA set, a client that shows no certificate, or one the CA did not sign,
      // fails the TLS handshake and never becomes a connection.
      if (!d.options.clientCaFile.empty()) {
        d.ssl->load_verify_file(d.options.clientCaFile);
        d.ssl->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
      }
    }
  } catch (const std::exception& e) {
    return fail(std::string("loading the certificate: ") + e.what());
  }
  beast::error_code ec;
  d.acceptor = std::make_unique<tcp::acceptor>(*d.ioc);
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), d.port.load());
  d.acceptor->open(ep.protocol(), ec);
  // Lets a restarted server bind its old port while earlier connections still linger in TIME_WAIT.
  if (!ec) d.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) d.acceptor->bind(ep, ec);
  if (!ec) d.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listening on 127.0.0.1:" + std::to_string(ep.port()) + ": " + ec.message());
  d.port = d.acceptor->local_endpoint().port();
  {
    std::lock_guard lock(d.mu);
    d.error.clear();
  }
  // Has to come before the thread starts: run() returns as soon as there is no work, and the
  // pending accept is that work.
  d.Accept();
  d.runDone = std::make_shared<std::atomic<bool>>(false);
  d.thread = std::thread([ioc = d.ioc.get(), done = d.runDone] {
    ioc->run();
    *done = true;
  });
  d.running = true;
  return true;
}

// Gives queued operations a second to go out, closes everything on the I/O thread, then ends that
// thread. Counters, handshakes and messages are kept, so totals go on growing after another Start.
void WsServer::Stop() {
  auto& d = *impl_;
  std::lock_guard life(d.lifeMu);
  if (!d.running) return;
  d.WaitFor(1s, [&d] { return d.pendingOps == 0; });
  asio::post(*d.ioc, [&d] {
    beast::error_code ec;
    d.acceptor->close(ec);
    auto conns = d.conns;  // Kill may end a connection, which erases it
    for (auto& [id, c] : conns) c->Kill();
    d.conns.clear();  // silent connections have no handler holding them
  });
  // With the listener and every socket closed the I/O thread runs out of work.
  auto end = std::chrono::steady_clock::now() + 3s;
  while (!*d.runDone && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  // Makes run() return if work is left after 3 seconds; join then waits only for the handler that
  // is running.
  d.ioc->stop();
  d.thread.join();
  // The I/O thread is gone, so its data may be touched from here.
  d.conns.clear();
  d.acceptor.reset();
  d.ioc.reset();  // destroys handlers that never ran, and the connections they held
  d.ssl.reset();
  d.running = false;
  std::lock_guard lock(d.mu);
  d.disconnections += d.open;  // connections whose end the I/O thread did not get to
  d.open = 0;
  // Operations destroyed along with their connections were never subtracted; left over, they would
  // make WaitWritten time out after a restart.
  d.pendingOps = 0;
  d.cv.notify_all();
}

bool WsServer::Running() const {
  std::lock_guard life(impl_->lifeMu);
  return impl_->running;
}

std::string WsServer::Error() const {
  std::lock_guard lock(impl_->mu);
  return impl_->error;
}

uint16_t WsServer::Port() const { return impl_->port; }

std::string WsServer::Url(std::string_view path) const {
  std::string url = impl_->Tls() ? "wss://" : "ws://";
  url += "127.0.0.1:" + std::to_string(Port());
  // "chat" and "/chat" give the same URL, and an empty path becomes "/".
  if (path.empty() || path.front() != '/') url += '/';
  url += path;
  return url;
}

// Applies to requests read from now on; open connections stay, and status 0 accepts upgrades
// again.
void WsServer::Refuse(int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->refuseStatus = status;
  impl_->refuseBody = std::move(body);
}

// Looked at once, when a connection begins: turning it off does not wake those already silent.
void WsServer::SetSilent(bool silent) {
  std::lock_guard lock(impl_->mu);
  impl_->silent = silent;
}

int WsServer::Attempts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->attempts;
}
int WsServer::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}
int WsServer::Disconnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->disconnections;
}
int WsServer::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}
// The three waits compare running totals, not changes since the call: WaitConnections(2) returns
// at once if two clients have ever connected, even if both have left.
bool WsServer::WaitAttempts(int n, std::chrono::milliseconds timeout) const {
  return impl_->WaitFor(timeout, [this, n] { return impl_->attempts >= n; });
}
bool WsServer::WaitConnections(int n, std::chrono::milliseconds timeout) const {
  return impl_->WaitFor(timeout, [this, n] { return impl_->connections >= n; });
}
bool WsServer::WaitDisconnections(int n, std::chrono::milliseconds timeout) const {
  return impl_->WaitFor(timeout, [this, n] { return impl_->disconnections >= n; });
}

std::vector<WsHandshake> WsServer::Handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}
// This may be a refused one; its status tells.
std::optional<WsHandshake> WsServer::LastHandshake() const {
  std::lock_guard lock(impl_->mu);
  if (impl_->handshakes.empty()) return std::nullopt;
  return impl_->handshakes.back();
}

bool WsServer::SendText(std::string text, int connection) {
  return impl_->Enqueue(connection, Op{Op::kText, std::move(text)});
}
bool WsServer::SendBinary(std::string bytes, int connection) {
  return impl_->Enqueue(connection, Op{Op::kBinary, std::move(bytes)});
}
bool WsServer::Ping(std::string payload, int connection) {
  return impl_->Enqueue(connection, Op{Op::kPing, std::move(payload)});
}
bool WsServer::Close(int code, std::string reason, int connection) {
  return impl_->Enqueue(connection, Op{Op::kClose, std::move(reason), code});
}
bool WsServer::Drop(int connection) { return impl_->Enqueue(connection, Op{Op::kDrop}); }
bool WsServer::Flood(std::function<std::string(uint64_t)> gen, uint64_t n, int connection) {
  return impl_->Enqueue(connection, Op{Op::kFlood, {}, 0, std::move(gen), n});
}
// True means that nothing is pending. Operations dropped with a dead connection count as done too,
// so use Written to learn what was really sent.
bool WsServer::WaitWritten(std::chrono::milliseconds timeout) const {
  return impl_->WaitFor(timeout, [this] { return impl_->pendingOps == 0; });
}

// Moves a cursor instead of removing: with three messages received and one taken, it returns
// received[1] and sets taken to 2, while Received still lists all three.
std::optional<WsMessage> WsServer::WaitMessage(std::chrono::milliseconds timeout) {
  auto& d = *impl_;
  std::unique_lock lock(d.mu);
  if (!d.cv.wait_for(lock, timeout, [&d] { return d.taken < d.received.size(); })) return std::nullopt;
  return d.received[d.taken++];
}
std::vector<WsMessage> WsServer::Received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}
// Unlike messages, pongs are removed as they are returned; pongCount keeps the total.
std::optional<std::string> WsServer::WaitPong(std::chrono::milliseconds timeout) {
  auto& d = *impl_;
  std::unique_lock lock(d.mu);
  if (!d.cv.wait_for(lock, timeout, [&d] { return !d.pongs.empty(); })) return std::nullopt;
  std::string p = std::move(d.pongs.front());
  d.pongs.pop_front();
  return p;
}
int WsServer::Pongs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pongCount;
}
int WsServer::PingsReceived() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pings;
}
// Takes an exact connection number: 0 does not mean the newest here, and an unknown number gives
// 0.
uint64_t WsServer::Written(int connection) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->written.find(connection);
  return it == impl_->written.end() ? 0 : it->second;
}

std::vector<WsClose> WsServer::Closes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closes;
}

}  // namespace testsupport
