// The only file of the client that includes Beast: dial (plain and TLS in one body), read,
// write, liveness and close of a WebSocket connection. It is longer than the client's other
// files on purpose: each translation unit that instantiates Beast's WebSocket stream costs
// about 25 s and 700 MB to compile.
#include "driver/client/ws_stream.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "core/format.h"
#include "core/utf8.h"

namespace driver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

core::Error netError(const beast::error_code& ec) { return core::Error::New(ec.message()); }

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

// The codes a close frame may carry on the wire. Beast refuses the reserved ones below 3000
// itself (with a 1002) but echoes any from 5000 up.
bool allowedCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

std::string durationText(std::chrono::milliseconds d) {
  return d.count() % 1000 ? std::to_string(d.count()) + "ms" : std::to_string(d.count() / 1000) + "s";
}

// Verifies wss peers against the system's certificate store (SSL_CERT_FILE honoured) and
// the configured CA bundle, and presents the configured client certificate. One context per
// set of files, made at the first dial that uses it; a file that cannot be read fails the dial.
core::Result<ssl::context*> tlsContext(const StreamOptions& o) {
  static std::mutex mu;  // guards contexts
  static std::map<std::string, std::unique_ptr<ssl::context>> contexts;
  std::string key = o.tlsCaFile + '\n' + o.tlsCertFile + '\n' + o.tlsKeyFile;
  std::lock_guard lock(mu);
  if (auto it = contexts.find(key); it != contexts.end()) return it->second.get();
  auto c = std::make_unique<ssl::context>(ssl::context::tls_client);
  c->set_default_verify_paths();
  c->set_verify_mode(ssl::verify_peer);
  beast::error_code ec;
  auto load = [&](const char* setting, const std::string& file, auto&& fn) -> core::Error {
    if (file.empty()) return {};
    fn(file);
    if (!ec) return {};
    return core::Error::New(core::Sprintf("tls: 无法读取 %s %s: %s", setting, file, ec.message()));
  };
  if (auto err = load("websocket.tls.caFile", o.tlsCaFile, [&](auto& f) { c->load_verify_file(f, ec); })) return err;
  if (auto err = load("websocket.tls.certFile", o.tlsCertFile, [&](auto& f) { c->use_certificate_chain_file(f, ec); }))
    return err;
  if (auto err = load("websocket.tls.keyFile", o.tlsKeyFile,
                      [&](auto& f) { c->use_private_key_file(f, ssl::context::pem, ec); }))
    return err;
  return (contexts[key] = std::move(c)).get();
}

// The one thread that resolves host names for every table; lookups are rare (one per dial).
struct SharedResolver {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~SharedResolver() {
    guard.reset();
    io.stop();
    thread.join();
  }
};

SharedResolver& sharedResolver() {
  static SharedResolver r;
  return r;
}

using Resolved = tcp::resolver::results_type;

// Looks the host up and hands the outcome to done on io's thread. IP literals need no lookup.
// A lookup keeps io running until it ends; cancel (set here) ends it early.
void resolve(const asio::any_io_executor& io, const Target& t, std::function<void(beast::error_code, Resolved)> done,
             std::function<void()>& cancel) {
  beast::error_code ec;
  auto addr = asio::ip::make_address(t.host, ec);
  std::string port = std::to_string(t.port);
  if (!ec) {
    auto results = Resolved::create(tcp::endpoint(addr, t.port), t.host, port);
    return asio::post(io, [done = std::move(done), results] { done({}, results); });
  }
  auto& shared = sharedResolver().io;
  auto r = std::make_shared<tcp::resolver>(shared);
  cancel = [r, &shared] { asio::post(shared, [r] { r->cancel(); }); };
  r->async_resolve(
      t.host, port,
      [r, work = asio::make_work_guard(io), done = std::move(done)](beast::error_code ec, Resolved results) mutable {
        asio::post(work.get_executor(), [done = std::move(done), ec, results] { done(ec, results); });
      });
}

template <class Next>
constexpr bool kTls = !std::is_same_v<Next, beast::tcp_stream>;

template <class Next>
class Stream final : public WsStream, public std::enable_shared_from_this<Stream<Next>> {
 public:
  template <class... A>
  Stream(const StreamOptions& o, A&&... a) : ws(std::forward<A>(a)...), opts(o) {}

  websocket::stream<Next> ws;
  beast::flat_buffer buffer;
  StreamOptions opts;
  std::function<void()> cancelDial_;  // ends a host name lookup in progress

  // ---- liveness and closing: one coarse timer per connection ----
  // Beast could time an idle connection itself, but it re-arms its timer on every message,
  // a system call each. This timer wakes every few seconds instead, and pings a quiet peer.
  using Clock = std::chrono::steady_clock;
  std::unique_ptr<asio::steady_timer> watch_;
  Clock::time_point lastHeard_ = Clock::now();
  std::optional<Clock::time_point> closingSince_;  // a closing handshake is under way
  bool peerClosed_ = false;                        // the peer's close frame came
  int writes_ = 0;                                 // writes in flight
  int closeCode_ = 0;                              // Close was called: the code to send
  int pings_ = 0;                                  // pings in flight
  int badCloseCode_ = 0;                           // the peer's close carried this forbidden code
  std::array<uint8_t, 8> closeFrame_{};
  bool heard_ = false, idleOn_ = true, pinged_ = false, timedOut_ = false;

  void startWatch() {
    lastHeard_ = Clock::now();
    websocket::stream_base::timeout t;
    t.handshake_timeout = opts.closeTimeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      heard();
      if (kind != websocket::frame_type::close || peerClosed_) return;
      // Beast answers and then waits for the peer to end TCP: bound that wait.
      peerClosed_ = true;
      closingSince_ = Clock::now();
      armWatch(opts.closeTimeout);
      // An answer to our own close needs none.
      if (int code = ws.reason().code; !closeCode_ && !allowedCloseCode(code)) refuseCloseCode(code);
    });
    armWatch(period());
  }

  Clock::duration period() const {
    auto idle = opts.idleTimeout;
    return idle.count() > 0 ? std::min<Clock::duration>(idle / 2, opts.closeTimeout) : opts.closeTimeout;
  }

  // Per message: a flag, no clock read; the timer turns it into a time.
  void heard() {
    heard_ = true;
    pinged_ = false;
  }

  // The expiry is rounded up to a grid of a quarter of the wait (at most a second), so that
  // the quiet connections of one loop thread come due together: one wake-up a second for
  // all of them instead of one for each.
  void armWatch(Clock::duration after) {
    if (!watch_) watch_ = std::make_unique<asio::steady_timer>(ws.get_executor());
    const Clock::duration grid = std::min<Clock::duration>(after / 4, std::chrono::seconds(1));
    auto at = Clock::now() + after;
    if (grid.count() > 0) at = Clock::time_point((at.time_since_epoch() + grid - Clock::duration(1)) / grid * grid);
    watch_->expires_at(at);
    watch_->async_wait([weak = this->weak_from_this()](beast::error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->onWatch();
    });
  }

  void onWatch() {
    if (dropped_) return;
    auto now = Clock::now();
    if (heard_) {
      lastHeard_ = now;
      heard_ = false;
    }
    if (!ws.is_open() && !closingSince_) closingSince_ = now;  // Beast began closing (a fault of the peer)
    if (closingSince_ && now - *closingSince_ >= opts.closeTimeout) return Drop();
    if (idleOn_ && opts.idleTimeout.count() > 0 && !closingSince_) {
      auto quiet = now - lastHeard_;
      if (quiet >= opts.idleTimeout) {
        timedOut_ = true;
        return Drop();
      }
      if (quiet >= opts.idleTimeout / 2 && !pinged_) {
        pinged_ = true;
        ++pings_;
        ws.async_ping({}, [self = this->shared_from_this()](beast::error_code) { --self->pings_; });
      }
    }
    armWatch(period());
  }

  tcp::socket& socket() { return beast::get_lowest_layer(ws).socket(); }

  void Read(std::function<void(ReadResult)> done) override {
    ws.async_read(buffer, [self = this->shared_from_this(), done = std::move(done)](beast::error_code ec, size_t) {
      if (!ec) self->heard();
      done(self->result(ec));
    });
  }

  ReadResult result(const beast::error_code& ec) {
    ReadResult r;
    if (!ec) {
      r.kind = ReadResult::Message;
      r.type = ws.got_text() ? MessageType::Text : MessageType::Binary;
      auto data = buffer.cdata();
      r.data = {static_cast<const uint8_t*>(data.data()), data.size()};
      // Beast checks a text message's UTF-8 as it arrives, yet the fuzzer found one that
      // ended inside a character: such a message is the peer's fault and ends the read.
      if (r.type == MessageType::Text && !core::ValidUtf8({static_cast<const char*>(data.data()), data.size()})) {
        buffer.clear();
        r = ReadResult{};
        r.err = core::Error::New("收到的文本消息不是有效的 UTF-8");
      }
      return r;
    }
    buffer.clear();  // the bytes of an unfinished message
    if (badCloseCode_ || ec == websocket::error::bad_close_code) {
      std::string code = badCloseCode_ ? " " + std::to_string(badCloseCode_) : std::string();
      r.err = core::Error::New("服务器的关闭帧带有无效的关闭码" + code + ", 已以 1002 关闭连接");
    } else if (ec == websocket::error::closed || peerClosed_) {
      auto reason = ws.reason();
      r.kind = ReadResult::Closed;
      r.closeCode = reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code);
      r.closeReason = std::string(reason.reason.c_str());
      r.err = netError(ec);
    } else if (ec == websocket::error::message_too_big) {
      r.tooBig = true;
      r.err = core::Error::New(core::Sprintf("消息超过最大长度 %d 字节, 已以 1009 关闭连接", opts.maxMessageSize));
    } else if (timedOut_) {
      r.err = core::Error::New("服务器无响应: " + durationText(opts.idleTimeout) + " 内未收到任何数据");
    } else {
      r.err = netError(ec);
    }
    return r;
  }

  void Consume() override {
    buffer.consume(buffer.size());
    if (buffer.capacity() > opts.keepBuffer) buffer.shrink_to_fit();
  }

  void Write(MessageType type, std::span<const uint8_t> data, std::function<void(core::Error)> done) override {
    ws.text(type == MessageType::Text);
    ++writes_;
    ws.async_write(asio::buffer(data.data(), data.size()),
                   [self = this->shared_from_this(), done = std::move(done)](beast::error_code ec, size_t) {
                     if (--self->writes_ == 0 && self->closeCode_) self->sendClose();
                     done(ec ? netError(ec) : core::Error());
                   });
  }

  void Close(int code) override {
    if (dropped_ || closeCode_ || closingSince_) return;
    closeCode_ = code;
    closingSince_ = Clock::now();
    armWatch(opts.closeTimeout);
    if (writes_ == 0) sendClose();
  }

  // Beast's own close waits for the pending read and then reads on to the peer's close
  // frame itself, discarding the messages that arrive meanwhile. So the frame is written
  // here, below Beast, and our read goes on: the messages come to the table, and the peer's
  // close ends the read. Our side is then shut for writing, so that Beast's answer to that
  // close (a second close frame) cannot go out.
  void sendClose() {
    maskedClose(closeCode_);
    asio::async_write(ws.next_layer(), asio::buffer(closeFrame_),
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->Drop();
                        beast::error_code ignored;
                        self->socket().shutdown(tcp::socket::shutdown_send, ignored);
                      });
  }

  // A close frame of the client (masked) carrying code, in closeFrame_.
  void maskedClose(int code) {
    static thread_local std::minstd_rand masks{std::random_device{}()};
    const uint32_t mask = static_cast<uint32_t>(masks());
    closeFrame_ = {0x88, 0x82, 0, 0, 0, 0, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
    for (int i = 0; i < 4; ++i) {
      closeFrame_[2 + i] = static_cast<uint8_t>(mask >> (8 * i));
      if (i < 2) closeFrame_[6 + i] ^= closeFrame_[2 + i];
    }
  }

  // The peer's close carried a code no endpoint may send: the answer is 1002, not the echo
  // Beast is about to write. When nothing else is being written, the 1002 goes out here, below
  // Beast, and our side is shut for writing so that the echo cannot follow; otherwise (a
  // frame half written, or TLS, whose records Beast's next layer writes) TCP is dropped.
  void refuseCloseCode(int code) {
    badCloseCode_ = code;
    if constexpr (!kTls<Next>) {
      if (writes_ == 0 && pings_ == 0) {
        maskedClose(1002);
        ssize_t n =
            ::send(socket().native_handle(), closeFrame_.data(), closeFrame_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(closeFrame_.size())) {
          beast::error_code ignored;
          socket().shutdown(tcp::socket::shutdown_send, ignored);
          return;
        }
      }
    }
    Drop();
  }

  void Drop() override {
    dropped_ = true;
    if (watch_) watch_->cancel();
    if (auto cancel = std::move(cancelDial_)) cancel();
    beast::error_code ec;
    if (socket().is_open()) socket().close(ec);
  }

  // Off while the table does not read (it waits for the queue): the silence is its own.
  void SetIdleCheck(bool on) override {
    idleOn_ = on;
    if (on) {
      lastHeard_ = Clock::now();
      pinged_ = false;
    }
  }

  void setAddresses() {
    beast::error_code ec;
    auto remote = socket().remote_endpoint(ec);
    remote_ = ec ? std::string("未连接") : endpointText(remote);
    auto local = socket().local_endpoint(ec);
    local_ = ec ? std::string() : endpointText(local);
  }
};

// One dial: resolve, connect, TLS (wss), upgrade. Each step ends in a named on_ method.
template <class Next>
class DialOp : public std::enable_shared_from_this<DialOp<Next>> {
 public:
  DialOp(std::shared_ptr<Stream<Next>> s, Target t, const HandshakeHeaders& h, std::function<void(DialResult)> d)
      : stream_(std::move(s)), target_(std::move(t)), headers_(h), done_(std::move(d)) {}

  void Start(const asio::any_io_executor& io) {
    if constexpr (kTls<Next>) {
      SSL* ssl = stream_->ws.next_layer().native_handle();
      beast::error_code ec;
      asio::ip::make_address(target_.host, ec);  // only whether the host is an address
      // OpenSSL checks the name (or address) itself, so a mismatch has its own reason.
      bool named = !ec ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target_.host.c_str()) == 1
                       : SSL_set1_host(ssl, target_.host.c_str()) == 1 &&
                             SSL_set_tlsext_host_name(ssl, target_.host.c_str()) == 1;
      if (!named) return fail(core::Error::New("TLS: cannot set the server name"));
    }
    resolve(
        io, target_, [self = this->shared_from_this()](beast::error_code ec, Resolved r) { self->on_resolve(ec, r); },
        stream_->cancelDial_);
  }

 private:
  bool dropped() const { return stream_->Dropped(); }

  void on_resolve(beast::error_code ec, const Resolved& results) {
    if (dropped()) return fail(core::Error::New("客户端已关闭"));
    if (ec) return fail(netError(ec));
    auto& tcpStream = beast::get_lowest_layer(stream_->ws);
    // Opened here, so that a process out of file descriptors reads as that (the connect
    // would report it as a cancellation).
    if (results.begin() != results.end()) {
      tcpStream.socket().open(results.begin()->endpoint().protocol(), ec);
      if (ec) return fail(netError(ec), ec == asio::error::no_descriptors);
    }
    tcpStream.expires_after(stream_->opts.handshakeTimeout);
    tcpStream.async_connect(results, [self = this->shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
      self->on_connect(ec);
    });
  }

  void on_connect(beast::error_code ec) {
    if (ec) return fail(stepError("TCP 连接", ec), ec == asio::error::no_descriptors);
    // A command or a pong goes out at once, not after the last segment's acknowledgement.
    beast::get_lowest_layer(stream_->ws).socket().set_option(tcp::no_delay(true), ec);
    if constexpr (kTls<Next>) {
      stream_->ws.next_layer().async_handshake(
          ssl::stream_base::client, [self = this->shared_from_this()](beast::error_code ec) { self->on_tls(ec); });
    } else {
      upgrade();
    }
  }

  void on_tls(beast::error_code ec) {
    (void)ec;
    if constexpr (kTls<Next>) {
      if (ec == beast::error::timeout) return fail(stepError("TLS 握手", ec));
      if (ec) {
        std::string text = "tls: " + ec.message();
        long verify = SSL_get_verify_result(stream_->ws.next_layer().native_handle());
        if (verify != X509_V_OK) text += core::Sprintf(" (%s)", X509_verify_cert_error_string(verify));
        return fail(core::Error::New(text));
      }
      upgrade();
    }
  }

  void upgrade() {
    auto& ws = stream_->ws;
    beast::get_lowest_layer(ws).expires_never();  // the WebSocket layer keeps its own time
    websocket::stream_base::timeout t;
    t.handshake_timeout = stream_->opts.handshakeTimeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    ws.set_option(websocket::stream_base::decorator([h = headers_](websocket::request_type& req) {
      for (const auto& [name, values] : h)
        for (const auto& v : values) req.insert(name, v);
    }));
    ws.read_message_max(stream_->opts.maxMessageSize);
    ws.write_buffer_bytes(4096);
    ws.async_handshake(response_, target_.hostHeader, target_.resource,
                       [self = this->shared_from_this()](beast::error_code ec) { self->on_upgrade(ec); });
  }

  void on_upgrade(beast::error_code ec) {
    if (ec && response_.result_int() != 0 && ec == websocket::error::upgrade_declined) {
      DialResult r;
      r.status = static_cast<int>(response_.result_int());
      r.body = response_.body().substr(0, 4096);
      r.err = netError(ec);
      stream_->Drop();
      return done_(std::move(r));
    }
    if (ec) return fail(stepError("WebSocket 握手", ec));
    stream_->setAddresses();
    stream_->startWatch();
    DialResult r;
    r.stream = stream_;
    done_(std::move(r));
  }

  core::Error stepError(const char* step, const beast::error_code& ec) {
    if (ec == beast::error::timeout)
      return core::Error::New(core::Sprintf("%s超时, 超过 %s", step, durationText(stream_->opts.handshakeTimeout)));
    return netError(ec);
  }

  void fail(core::Error err, bool outOfFiles = false) {
    stream_->Drop();
    DialResult r;
    r.err = std::move(err);
    r.outOfFiles = outOfFiles;
    done_(std::move(r));
  }

  std::shared_ptr<Stream<Next>> stream_;
  Target target_;
  HandshakeHeaders headers_;
  std::function<void(DialResult)> done_;
  websocket::response_type response_;
};

template <class Next, class... A>
std::shared_ptr<WsStream> dialWith(const asio::any_io_executor& io, const Target& t, const HandshakeHeaders& h,
                                   const StreamOptions& o, std::function<void(DialResult)> done, A&&... a) {
  auto stream = std::make_shared<Stream<Next>>(o, std::forward<A>(a)...);
  std::make_shared<DialOp<Next>>(stream, t, h, std::move(done))->Start(io);
  return stream;
}

}  // namespace

std::shared_ptr<WsStream> Dial(const asio::any_io_executor& io, const Target& target, const HandshakeHeaders& headers,
                               const StreamOptions& options, std::function<void(DialResult)> done) {
  if (target.tls) {
    auto ctx = tlsContext(options);
    if (!ctx.Ok()) {
      DialResult failed;
      failed.err = ctx.Err();
      asio::post(io, [done = std::move(done), failed = std::move(failed)]() mutable { done(std::move(failed)); });
      return nullptr;
    }
    return dialWith<ssl::stream<beast::tcp_stream>>(io, target, headers, options, std::move(done), io, **ctx);
  }
  return dialWith<beast::tcp_stream>(io, target, headers, options, std::move(done), io);
}

}  // namespace driver
