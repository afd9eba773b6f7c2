// The table's connection on Boost.Beast: connect task, read task, writes, timers and
// close, all on the table's own thread.
#include "driver/client/ws_client.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "core/format.h"
#include "driver/client/url.h"
#include "driver/model/merge.h"
#include "driver/receive/parse.h"
#include "driver/registry/device_mgr.h"
#include "driver/vm/command_handler.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "script/script.h"

namespace driver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

const core::Error& commandFault() {
  static const core::Error e = core::Error::New("指令无法发送");
  return e;
}

core::Error fault(std::string text) { return core::Error::Wrap(std::move(text), commandFault()); }

core::Error netError(const beast::error_code& ec) { return core::Error::New(ec.message()); }

// Writes bytes as "%+v" shows a byte list: decimal numbers in brackets.
std::vector<int> asNumbers(std::span<const uint8_t> b) { return std::vector<int>(b.begin(), b.end()); }

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

// The parts of a ws:// or wss:// URL that the dial needs.
struct Target {
  bool tls = false;
  std::string host;      // without brackets
  std::string port;      // numeric text
  std::string hostHdr;   // the Host header: host[:port] as written
  std::string resource;  // path and query
};

core::Result<Target> parseURL(std::string_view url) {
  Target t;
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return core::Error::New("malformed ws or wss URL");
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return core::Error::New("malformed ws or wss URL");
  }
  std::string_view rest = url.substr(colon + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return core::Error::New("malformed ws or wss URL");
  t.hostHdr = std::string(authority);
  std::string_view host = authority, port;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return core::Error::New("malformed ws or wss URL");
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  t.host = std::string(host);
  t.port = port.empty() ? (t.tls ? "443" : "80") : std::string(port);
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  t.resource = tail.empty() ? "/" : (tail.front() == '?' ? "/" + std::string(tail) : std::string(tail));
  return t;
}

// Verifies wss peers against the system's certificate store (SSL_CERT_FILE honoured).
ssl::context& tlsContext() {
  static ssl::context ctx = [] {
    ssl::context c(ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return ctx;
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

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

// A publish window shared with the completion callbacks, which may outlive the client.
struct Window {
  std::atomic<int> inflight{0};
  std::atomic<bool> paused{false};
  std::function<void()> resume;  // posts the next read to the loop; set before the first read
  std::shared_ptr<metrics::TableMetrics> stats;
};

}  // namespace

// One established (or dialling) connection: either stream kind behind one interface.
struct Conn {
  virtual ~Conn() = default;
  virtual void read(beast::flat_buffer& buf, std::function<void(beast::error_code, size_t)> h) = 0;
  virtual void write(bool text, asio::const_buffer data, std::function<void(beast::error_code, size_t)> h) = 0;
  virtual bool gotText() const = 0;
  virtual websocket::close_reason reason() const = 0;
  virtual tcp::socket& socket() = 0;
  std::string remote;
  std::string local;
};

template <class Ws>
struct ConnT final : Conn {
  Ws ws;
  template <class... A>
  explicit ConnT(A&&... a) : ws(std::forward<A>(a)...) {}
  void read(beast::flat_buffer& buf, std::function<void(beast::error_code, size_t)> h) override {
    ws.async_read(buf, std::move(h));
  }
  void write(bool text, asio::const_buffer data, std::function<void(beast::error_code, size_t)> h) override {
    ws.text(text);
    ws.async_write(data, std::move(h));
  }
  bool gotText() const override { return ws.got_text(); }
  websocket::close_reason reason() const override { return ws.reason(); }
  tcp::socket& socket() override { return beast::get_lowest_layer(ws).socket(); }
};

struct WsClient::Impl : Sender, std::enable_shared_from_this<WsClient::Impl> {
  Impl(contract::App& a, model::Model m, std::string g)
      : app(a), model(std::move(m)), group(std::move(g)), guard(asio::make_work_guard(io)), retry(io) {}

  // ---- fixed after creation ----
  contract::App& app;
  const model::Model model;
  const std::string group;
  std::shared_ptr<const DeviceMgr> devices;
  std::vector<std::string> deviceIds;
  core::Context loggerCtx;  // group and table

  // ---- the loop ----
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread thread;
  std::mutex postMu;      // guards accepting
  bool accepting = true;  // false once the loop runs no more jobs
  std::atomic<bool> closed{false};
  std::promise<core::Error> created;
  std::shared_future<core::Error> createdResult = created.get_future().share();

  // ---- runtimes (the loop's thread only, after creation) ----
  std::unique_ptr<script::Executor> executor;
  std::unique_ptr<ScriptVM> connVM, parseVM, commandVM;
  std::vector<std::unique_ptr<ScriptVM>> timerVMs;

  // ---- connection state ----
  std::atomic<int32_t> state{Stopped};
  metrics::TableMetrics* stats = nullptr;  // kept alive by window
  uint64_t statsOwner = 0;                 // this client's claim on the table's state gauge

  void showState(ClientState s) { stats->SetState(statsOwner, s); }
  std::shared_ptr<Conn> conn;     // the loop's thread only
  std::shared_ptr<Conn> dialing;  // the connection being dialled, so that close can end it
  mutable std::mutex addrMu;      // guards remoteAddr
  std::string remoteAddr;
  asio::steady_timer retry;
  uint64_t generation = 0;  // counts connections; timers and reads belong to one

  // connect task
  std::string url;
  HandshakeHeaders headers;
  std::chrono::seconds retryWait{30};
  int attempt = 0;

  // read task
  beast::flat_buffer buffer;
  std::string readAddr;
  core::Context recvCtx, parseCtx, clientCtx;
  std::shared_ptr<Window> window = std::make_shared<Window>();

  // writes: one in flight, the rest queued
  struct Out {
    int type;
    std::vector<uint8_t> data;
    std::function<void(core::Error)> done;
  };
  std::deque<Out> outbox;
  bool writing = false;
  static constexpr size_t kMaxQueued = 1024;

  // timers of the current connection
  std::vector<std::unique_ptr<asio::steady_timer>> timers;

  // ---------------------------------------------------------------------------------

  bool post(std::function<void()> job) {
    std::lock_guard lock(postMu);
    if (!accepting) return false;
    asio::post(io, std::move(job));
    return true;
  }

  void threadMain() {
    auto ex = script::Executor::Attach([this](std::function<void()> job) { return post(std::move(job)); });
    if (!ex.Ok()) {
      created.set_value(ex.Err());
      stopAccepting();
      return;
    }
    executor = std::move(*ex);
    core::Error err = createRuntimes();
    created.set_value(err);
    if (!err) io.run();
    stopAccepting();
    // Jobs posted just before the loop stopped taking them still find their runtimes.
    io.restart();
    io.poll();
    timerVMs.clear();
    commandVM.reset();
    parseVM.reset();
    connVM.reset();
    executor.reset();
  }

  void stopAccepting() {
    std::lock_guard lock(postMu);
    accepting = false;
  }

  core::Error createRuntimes() {
    const auto& s = model.Config.Settings;
    auto make = [&](const char* name, const std::string& src, std::unique_ptr<ScriptVM>& out,
                    metrics::Handler kind) -> core::Error {
      auto vm = ScriptVM::NewScriptVM(*executor, model.Id, name, src, group);
      if (!vm.Ok()) return vm.Err();
      out = std::move(*vm);
      out->SetMetrics(&stats->Of(kind), &metrics::Default().HandlerDuration(kind));
      return {};
    };
    if (auto err = make("连接处理脚本", s.ConnectionScript, connVM, metrics::Handler::Connection))
      return core::Error::Wrap(core::Sprintf("解析连接处理脚本失败: %+v", err), err);
    if (auto err = make("数据处理脚本", s.ParseScript, parseVM, metrics::Handler::Parse))
      return core::Error::Wrap(core::Sprintf("解析数据处理脚本失败: %+v", err), err);
    if (auto err = make("指令处理脚本", s.CommandScript, commandVM, metrics::Handler::Command))
      return core::Error::Wrap(core::Sprintf("解析命令处理脚本失败: %+v", err), err);
    for (size_t i = 0; i < s.Timers.size(); ++i) {
      std::unique_ptr<ScriptVM> vm;
      if (s.Timers[i].Enabled) {
        if (auto err = make("定时器脚本", s.Timers[i].Script, vm, metrics::Handler::Timer))
          return core::Error::Wrap(core::Sprintf("解析定时器[%d]脚本失败, %+v", i, err), err);
      }
      timerVMs.push_back(std::move(vm));
    }
    return {};
  }

  core::Error bindRuntimes() {
    // On the loop: SetClient runs there anyway, and the runtimes are only touched there.
    std::promise<core::Error> done;
    auto fut = done.get_future();
    if (!post([&] {
          auto bind = [&]() -> core::Error {
            if (auto err = connVM->SetClient(this))
              return core::Error::Wrap(core::Sprintf("初始化连接处理脚本失败, %+v", err), err);
            if (auto err = parseVM->SetClient(this))
              return core::Error::Wrap(core::Sprintf("初始化数据处理脚本失败, %+v", err), err);
            if (auto err = commandVM->SetClient(this))
              return core::Error::Wrap(core::Sprintf("初始化指令处理脚本失败, %+v", err), err);
            for (size_t i = 0; i < timerVMs.size(); ++i) {
              if (!timerVMs[i]) continue;
              if (auto err = timerVMs[i]->SetClient(this))
                return core::Error::Wrap(core::Sprintf("初始化定时器[%d]失败, %+v", i, err), err);
            }
            return {};
          };
          done.set_value(bind());
        }))
      return core::Error::New("客户端已关闭");
    return fut.get();
  }

  logger::Logger clientLog() const { return logger::WithContext(clientCtx); }

  // ---- connect task ----

  void connectTask() {
    const auto& s = model.Config.Settings;
    url = BuildURL(s.Address, s.Params);
    headers = BuildHeaders(s.Headers);
    retryWait = std::chrono::seconds(s.ReconnectInterval > 0 ? s.ReconnectInterval : 30);
    clientLog().Infof("客户端: 设备表=%s,地址=%s. 连接服务器, 请求头 %+v", model.Id, url, headers);
    attempt = 0;
    dial();
  }

  void dial() {
    if (state.load() == Stopped) return;
    ++attempt;
    clientLog().Infof("客户端: 设备表=%s,地址=%s. 第 %d 次连接服务器", model.Id, url, attempt);
    auto target = parseURL(url);
    if (!target.Ok()) return dialFailed(target.Err());
    auto self = shared_from_this();
    resolve(*target, [this, self, t = *target](beast::error_code ec, tcp::resolver::results_type results) {
      if (state.load() == Stopped) return;
      if (ec) return dialFailed(netError(ec));
      std::shared_ptr<Conn> c;
      if (t.tls) {
        auto tc = std::make_shared<ConnT<TlsWs>>(io, tlsContext());
        auto& stream = tc->ws.next_layer();
        if (!SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str()))
          return dialFailed(core::Error::New("TLS: cannot set the server name"));
        stream.set_verify_callback(ssl::host_name_verification(t.host));
        c = tc;
      } else {
        c = std::make_shared<ConnT<PlainWs>>(io);
      }
      dialing = c;
      asio::async_connect(c->socket(), results, [this, self, c, t](beast::error_code ec, const tcp::endpoint&) {
        if (state.load() == Stopped) return closeSocket(*c);
        if (ec) return dialFailed(netError(ec));
        if (t.tls) {
          auto& tc = static_cast<ConnT<TlsWs>&>(*c);
          tc.ws.next_layer().async_handshake(ssl::stream_base::client, [this, self, c, t](beast::error_code ec) {
            if (state.load() == Stopped) return closeSocket(*c);
            if (ec) return dialFailed(core::Error::New("tls: " + ec.message()));
            upgrade(static_cast<ConnT<TlsWs>&>(*c).ws, c, t);
          });
        } else {
          upgrade(static_cast<ConnT<PlainWs>&>(*c).ws, c, t);
        }
      });
    });
  }

  // Resolves on the process's one resolver thread (an io_context's own resolver would add a
  // thread per table); the outcome comes back on the table's loop. Addresses written as IP
  // literals need no lookup.
  template <class H>
  void resolve(const Target& t, H handler) {
    beast::error_code ec;
    auto addr = asio::ip::make_address(t.host, ec);
    unsigned long port = std::strtoul(t.port.c_str(), nullptr, 10);
    if (!ec && port > 0 && port < 65536) {
      auto results =
          tcp::resolver::results_type::create(tcp::endpoint(addr, static_cast<uint16_t>(port)), t.host, t.port);
      return asio::post(io, [handler = std::move(handler), results]() mutable { handler({}, results); });
    }
    auto& shared = sharedResolver();
    auto r = std::make_shared<tcp::resolver>(shared.io);
    r->async_resolve(t.host, t.port,
                     [r, self = shared_from_this(), handler = std::move(handler)](
                         beast::error_code ec, tcp::resolver::results_type results) mutable {
                       self->post([handler = std::move(handler), ec, results]() mutable { handler(ec, results); });
                     });
  }

  template <class Ws>
  void upgrade(Ws& ws, const std::shared_ptr<Conn>& c, const Target& t) {
    auto self = shared_from_this();
    ws.set_option(websocket::stream_base::decorator([h = headers](websocket::request_type& req) {
      for (const auto& [name, values] : h)
        for (const auto& v : values) req.insert(name, v);
    }));
    ws.read_message_max(0);  // no limit on a received message
    ws.write_buffer_bytes(4096);
    auto res = std::make_shared<websocket::response_type>();
    ws.async_handshake(*res, t.hostHdr, t.resource, [this, self, c, res](beast::error_code ec) {
      if (state.load() == Stopped) return closeSocket(*c);
      if (ec) {
        if (res->result_int() != 0 && ec == websocket::error::upgrade_declined) {
          std::string body = res->body().substr(0, 4096);
          clientLog().Errorf("客户端: 设备表=%s,地址=%s. 第 %d 次连接服务器失败, code = %d, message = %s, %+v",
                             model.Id, url, attempt, res->result_int(), body, netError(ec));
          closeSocket(*c);
          dialing.reset();
          return waitRetry();
        }
        closeSocket(*c);
        return dialFailed(netError(ec));
      }
      connected(c);
    });
  }

  void dialFailed(const core::Error& err) {
    if (dialing) {
      closeSocket(*dialing);
      dialing.reset();
    }
    clientLog().Errorf("客户端: 设备表=%s,地址=%s. 第 %d 次连接服务器失败, %+v", model.Id, url, attempt, err);
    waitRetry();
  }

  void waitRetry() {
    if (state.load() == Stopped) return;
    retry.expires_after(retryWait);
    retry.async_wait([this, self = shared_from_this()](beast::error_code ec) {
      if (ec || state.load() == Stopped) return;
      dial();
    });
  }

  void connected(const std::shared_ptr<Conn>& c) {
    dialing.reset();
    clientLog().Infof("客户端: 设备表=%s,地址=%s. 已连接到服务器", model.Id, url);
    beast::error_code ec;
    auto remote = c->socket().remote_endpoint(ec);
    c->remote = ec ? std::string("未连接") : endpointText(remote);
    auto local = c->socket().local_endpoint(ec);
    c->local = ec ? std::string() : endpointText(local);
    conn = c;
    {
      std::lock_guard lock(addrMu);
      remoteAddr = c->remote;
    }
    if (state.load() == Stopped) return;
    clientLog().Infof("客户端: 设备表=%s,地址=%s. 连接已创建, 本地地址为 %s", model.Id, url, c->local);
    int32_t expected = Connecting;
    if (!state.compare_exchange_strong(expected, Connected)) return;
    showState(Connected);
    ++generation;
    startTimers();
    receive(c);
  }

  void closeSocket(Conn& c) {
    if (!c.socket().is_open()) return;
    beast::error_code ec;
    c.socket().close(ec);
    if (ec) logger::Default().Errorf("关闭连接出错, %+v", netError(ec));
  }

  // ---- read task ----

  void receive(const std::shared_ptr<Conn>& c) {
    readAddr = c->remote;
    onConnectionStateChange(true);
    logger::WithContext(recvCtx).Infof("接收数据: 设备表=%s,地址=%s. 开始接收客户端数据", model.Id, readAddr);
    readNext(c, generation);
  }

  void readNext(const std::shared_ptr<Conn>& c, uint64_t gen) {
    if (state.load() != Connected) return endRead(gen);
    c->read(buffer, [this, self = shared_from_this(), c, gen](beast::error_code ec, size_t) {
      if (ec) {
        if (ec == websocket::error::closed) {
          auto r = c->reason();
          onConnectionClosed(r.code == websocket::close_code::none ? 1005 : static_cast<int>(r.code),
                             std::string(r.reason.c_str()));
        }
        logger::WithContext(recvCtx).Errorf("接收数据: 设备表=%s,地址=%s. 接收数据失败, %+v", model.Id, readAddr,
                                            netError(ec));
        return endRead(gen);
      }
      auto arrival = Clock::now();
      int type = c->gotText() ? 1 : 2;
      auto data = buffer.cdata();
      std::span<const uint8_t> bytes(static_cast<const uint8_t*>(data.data()), data.size());
      stats->messages.Inc();
      stats->bytes.Inc(bytes.size());
      bool ok = handleMessage(type, bytes, arrival);
      buffer.consume(buffer.size());
      if (!ok) return faultEnd(gen);
      if (window->inflight.load() >= kPublishWindow) {
        // The publish that brings the window below its bound resumes reading.
        pausedRead = [this, c, gen] { readNext(c, gen); };
        window->paused.store(true);
        if (window->inflight.load() < kPublishWindow && window->paused.exchange(false)) resumeRead();
        return;
      }
      readNext(c, gen);
    });
  }
  std::function<void()> pausedRead;

  void resumeRead() {
    if (auto next = std::move(pausedRead)) {
      pausedRead = nullptr;
      next();
    }
  }

  // False after an unexpected fault, which ends the read task.
  bool handleMessage(int type, std::span<const uint8_t> bytes, Clock::time_point arrival) {
    try {
      if (logger::IsLevelEnabled(logger::DebugLevel))
        logger::WithContext(recvCtx).Debugf("接收数据: 设备表=%s,地址=%s. 接收到数据, messageType = %d, data = %+v",
                                            model.Id, readAddr, type, asNumbers(bytes));
      auto points = parse(type, bytes);
      (points.Ok() ? stats->parsed : stats->parseFailures).Inc();
      if (!points.Ok()) {
        logger::Default().Errorf("接收数据: 设备表=%s,地址=%s. 脚本处理数据包失败, data = %+v, %+v", model.Id, readAddr,
                                 asNumbers(bytes), points.Err());
        return true;
      }
      if (points->empty()) {
        if (logger::IsLevelEnabled(logger::DebugLevel))
          logger::WithContext(recvCtx).Debugf("接收数据: 设备表=%s,地址=%s. 数据处理脚本的返回值解析结果为空, %+v",
                                              model.Id, readAddr, asNumbers(bytes));
        return true;
      }
      for (auto& p : *points) writePoint(std::move(p), arrival);
      return true;
    } catch (const std::exception& e) {
      stats->parseFailures.Inc();
      logger::WithContext(recvCtx).Errorf("panic: 读取数据异常, %+v", std::string(e.what()));
      return false;
    }
  }

  void writePoint(std::shared_ptr<entity::Point> point, Clock::time_point arrival) {
    window->inflight.fetch_add(1);
    stats->written.Inc();
    auto w = window;
    auto table = model.Id;
    auto addr = readAddr;
    auto ctx = recvCtx;
    app.WritePointsAsync(core::Background(), *point, [w, point, table, addr, ctx, arrival](core::Error err) {
      if (err) {
        w->stats->publishFailures.Inc();
        logger::WithContext(ctx).Errorf("接收数据: 设备表=%s,地址=%s. 发送实时数据失败, %+v, %+v", table, addr, *point,
                                        err);
      } else {
        w->stats->published.Inc();
        metrics::Default().Latency().Observe(Clock::now() - arrival);
      }
      if (w->inflight.fetch_sub(1) - 1 < kPublishWindow && w->paused.exchange(false)) w->resume();
    });
  }

  core::Result<std::vector<std::shared_ptr<entity::Point>>> parse(int type, std::span<const uint8_t> bytes) {
    return Parse(*parseVM, *devices, ParseLog{model.Id, readAddr, parseCtx}, type, bytes);
  }

  // The read loop ended: the connection handler hears it, then the client reconnects.
  void endRead(uint64_t gen) {
    if (gen != generation) return;
    dropConnection();
    logger::WithContext(recvCtx).Infof("接收数据: 设备表=%s,地址=%s. 停止接收数据", model.Id, readAddr);
    onConnectionStateChange(false);
    reconnect();
  }

  // An unexpected fault ended the read task: reconnect without the stop line and handler.
  void faultEnd(uint64_t gen) {
    if (gen != generation) return;
    dropConnection();
    reconnect();
  }

  void dropConnection() {
    ++generation;  // the connection's timers end now
    cancelTimers();
    pausedRead = nullptr;
    if (conn) {
      closeSocket(*conn);
      conn.reset();
    }
    std::lock_guard lock(addrMu);
    remoteAddr.clear();
  }

  void reconnect() {
    if (state.load() == Stopped) return;
    state.exchange(Connecting);
    showState(Connecting);
    stats->reconnects.Inc();
    int64_t wait = model.Config.Settings.ReconnectInterval;
    if (wait <= 0) return connectTask();
    retry.expires_after(std::chrono::seconds(wait));
    retry.async_wait([this, self = shared_from_this()](beast::error_code ec) {
      if (ec || state.load() == Stopped) return;
      connectTask();
    });
  }

  void onConnectionClosed(int code, const std::string& text) {
    clientLog().Warnf("客户端: 设备表=%s,地址=%s. 与服务器的连接已断开, %d,  %s", model.Id,
                      model.Config.Settings.Address, code, text);
    int32_t expected = Connected;
    if (state.compare_exchange_strong(expected, Connecting)) showState(Connecting);
  }

  void onConnectionStateChange(bool up) {
    core::Error err = connVM->CallWithClient(
        [up](script::Scope& s, std::vector<script::Value>& args) { args.push_back(s.FromAny(core::Any(up))); });
    if (err)
      logger::Default().Errorf("连接状态: 设备表=%s. 连接状态发生变化, 调用连接状态变化处理脚本失败, 新状态为 %v, %+v",
                               model.Id, up, err);
  }

  // ---- writes ----

  // Queues one message on conn; done runs on the loop with the outcome.
  core::Error enqueue(int type, std::vector<uint8_t> data, std::function<void(core::Error)> done) {
    if (outbox.size() >= kMaxQueued) return core::Error::New("发送队列已满");
    outbox.push_back(Out{type, std::move(data), std::move(done)});
    if (!writing) writeNext();
    return {};
  }

  void writeNext() {
    if (outbox.empty() || !conn) {
      writing = false;
      failQueued(core::Error::New("未连接或连接已断开"));
      return;
    }
    writing = true;
    auto c = conn;
    Out& out = outbox.front();
    c->write(out.type == 1, asio::buffer(out.data), [this, self = shared_from_this(), c](beast::error_code ec, size_t) {
      Out done = std::move(outbox.front());
      outbox.pop_front();
      if (done.done) done.done(ec ? netError(ec) : core::Error());
      if (ec && c == conn) {
        // The stream cannot take more after a failed write; the read task notices the loss.
        writing = false;
        failQueued(netError(ec));
        return;
      }
      writeNext();  // messages queued for a newer connection go there
    });
  }

  void failQueued(const core::Error& err) {
    while (!outbox.empty()) {
      Out o = std::move(outbox.front());
      outbox.pop_front();
      if (o.done) o.done(err);
    }
  }

  core::Error send(const core::Context& ctx, int messageType, std::vector<uint8_t> data) override {
    auto log = logger::WithContext(ctx);
    if (state.load() != Connected) return core::Error::New("连接已断开, 无法发送数据");
    if (!conn) return core::Error::New("未连接或连接已断开");
    auto shown = asNumbers(data);
    log.Infof("发送数据: 消息类型 %d, 发送内容 %+v", messageType, shown);
    return enqueue(messageType, std::move(data), [ctx, messageType, shown = std::move(shown)](core::Error err) {
      auto log = logger::WithContext(ctx);
      if (err)
        log.Errorf("脚本发送数据, messageType = %d, data = %+v, %+v", messageType, shown, err);
      else
        log.Infof("发送数据: 数据已发送. 消息类型 %d, 发送内容 %+v", messageType, shown);
    });
  }

  std::string getRemoteAddr() const override {
    std::lock_guard lock(addrMu);
    return remoteAddr.empty() ? std::string("未连接") : remoteAddr;
  }

  // ---- timers ----

  void startTimers() {
    const auto& list = model.Config.Settings.Timers;
    auto log = logger::WithContext(timerCtx());
    for (size_t i = 0; i < list.size(); ++i) {
      if (!list[i].Enabled) {
        log.Infof("定时器: 设备表=%s. 定时器 %d 未启用", model.Id, i);
        continue;
      }
      startTimer(i, list[i]);
    }
  }

  core::Context timerCtx() const {
    core::Context ctx = logger::NewModuleContext(core::Background(), "定时器");
    return group.empty() ? ctx : logger::NewGroupContext(ctx, group);
  }

  struct Tick {
    size_t index;
    std::chrono::milliseconds interval;
    int64_t times;
    int64_t count = 0;
    uint64_t gen;
    asio::steady_timer* timer;
    Clock::time_point next;
  };

  void startTimer(size_t index, const model::TimerConfig& cfg) {
    auto log = logger::WithContext(timerCtx());
    auto interval = std::chrono::milliseconds(cfg.Interval * 1000);
    log.Infof("定时器: 设备表=%s. 启动第 %d 个定时器, 执行间隔 %dms, 延时执行时间 %dms, 执行次数 %d", model.Id, index,
              interval.count(), cfg.DelayMs, cfg.Times);
    if (cfg.Interval <= 0) {
      log.Warnf("定时器: 设备表=%s. 定时器[%d]的执行间隔 %d 无效, 使用默认值 30s", model.Id, index, cfg.Interval);
      interval = std::chrono::seconds(30);
    }
    timers.push_back(std::make_unique<asio::steady_timer>(io));
    auto tick = std::make_shared<Tick>(Tick{index, interval, cfg.Times, 0, generation, timers.back().get(), {}});
    tick->next = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(cfg.DelayMs, 0)) + interval;
    armTimer(tick);
  }

  void armTimer(const std::shared_ptr<Tick>& tick) {
    tick->timer->expires_at(tick->next);
    tick->timer->async_wait([this, self = shared_from_this(), tick](beast::error_code ec) {
      if (ec == asio::error::operation_aborted || tick->gen != generation || state.load() != Connected) {
        // The connection that started the timer is gone.
        if (state.load() != Stopped || !ec)
          logger::Default().Warnf("定时器: 设备表=%s. 第 %d 执行定时器[%d], 连接已断开", model.Id, tick->count + 1,
                                  tick->index);
        return;
      }
      onTick(tick);
    });
  }

  void onTick(const std::shared_ptr<Tick>& tick) {
    auto log = logger::WithContext(timerCtx());
    ++tick->count;
    if (tick->times > 0 && tick->count > tick->times) {
      log.Infof("定时器: 设备表=%s. 定时器[%d]已执行 %d 次, 达到设定的执行次数 %d, 结束执行", model.Id, tick->index,
                tick->count - 1, tick->times);
      return;
    }
    log.Infof("定时器: 设备表=%s. 第 %d 次执行定时器[%d]", model.Id, tick->count, tick->index);
    const auto& ids = deviceIds;
    core::Error err = timerVMs[tick->index]->CallWithClient([&](script::Scope& s, std::vector<script::Value>& args) {
      core::Any::List list;
      list.reserve(ids.size());
      for (const auto& id : ids) list.emplace_back(id);
      args.push_back(s.FromAny(core::Any(std::move(list))));
    });
    if (err) log.Errorf("定时器: 设备表=%s. 第 %d 次执行定时器[%d]失败 %+v", model.Id, tick->count, tick->index, err);
    // Ticks do not pile up: a late tick runs once, and the period restarts from now.
    auto now = Clock::now();
    tick->next += tick->interval;
    if (tick->next < now) tick->next = now;
    armTimer(tick);
  }

  void cancelTimers() {
    for (auto& t : timers) t->cancel();
    timers.clear();
  }

  // ---- close ----

  void shutdown() {
    retry.cancel();
    cancelTimers();
    if (conn) closeSocket(*conn);
    if (dialing) closeSocket(*dialing);
    dialing.reset();
    {
      std::lock_guard lock(addrMu);
      remoteAddr.clear();
    }
    pausedRead = nullptr;
    guard.reset();
  }

  // ---- commands ----

  core::Error sendCommand(const core::Context& ctx, const std::string& serialNo, const std::string& table,
                          const std::string& deviceId, const model::Command& cmd) {
    auto outcome = metrics::Command::Refused;
    core::Error err = runCommand(ctx, serialNo, table, deviceId, cmd, outcome);
    stats->Of(err ? outcome : metrics::Command::Sent).Inc();
    return err;
  }

  // outcome becomes Failed once the command's script is called.
  core::Error runCommand(const core::Context& ctx, const std::string& serialNo, const std::string& table,
                         const std::string& deviceId, const model::Command& cmd, metrics::Command& outcome) {
    auto log = logger::WithContext(ctx);
    auto customId = devices->GetCustomId(deviceId);
    if (!customId) {
      log.Warnf("发送指令: 设备表=%s,serialNo=%s. 未找到设备 '%s' 的自定义标识", table, serialNo, deviceId);
      return core::Error::New(core::Sprintf("未找到设备 '%s' 的自定义标识", deviceId));
    }
    if (logger::IsLevelEnabled(logger::DebugLevel)) {
      log.Debugf("发送指令: 设备表=%s,设备=%s,serialNo=%s. 设备的自定义标识为 '%s'", table, deviceId, serialNo,
                 *customId);
      log.Debugf("发送指令: 设备表=%s,设备=%s,serialNo=%s. 执行指令脚本, %+v", table, deviceId, serialNo, cmd);
    }
    CommandMessage m = RunCommandHandler(*commandVM, serialNo, table, *customId, cmd);
    if (m.stage == CommandMessage::Ready || m.stage >= CommandMessage::ScriptFailed) outcome = metrics::Command::Failed;
    if ((m.stage == CommandMessage::Ready || m.stage == CommandMessage::BadResult) &&
        logger::IsLevelEnabled(logger::DebugLevel))
      log.Debugf("发送指令: 设备表=%s,设备=%s,serialNo=%s. 指令脚本返回结果 %+v", table, *customId, serialNo, m.result);
    switch (m.stage) {
      case CommandMessage::Ready: break;
      case CommandMessage::NoOps: return fault(m.err.Message());
      case CommandMessage::BadType:
        log.Warnf(
            "发送指令: 设备表=%s,设备=%s,serialNo=%s. 不支持的消息类型 %d, 只支持 '文本消息(值: %d)' 和 "
            "'二进制消息(值: %d)' 两种消息类型",
            table, deviceId, serialNo, m.type, 1, 2);
        return m.err;
      case CommandMessage::BadParams: return m.err;
      case CommandMessage::ScriptFailed:
        log.Warnf("发送指令: 设备表=%s,设备=%s,serialNo=%s. 执行指令脚本失败, 指令参数为 %+v, %+v", table, *customId,
                  serialNo, m.params, m.err);
        return core::Error::Wrap(core::Sprintf("执行指令脚本失败, %+v", m.err), m.err);
      case CommandMessage::BadResult:
        log.Warnf("指令脚本返回结果不正确, serialNo = %s, tableId = %s, customId = %s, params = %+v, result = %v, %+v",
                  serialNo, table, *customId, m.params, m.result, m.err);
        return core::Error::Wrap(core::Sprintf("指令脚本返回结果不正确, %+v", m.err), m.err);
    }
    int64_t type = m.type;
    log.Infof("发送指令: 设备表=%s,设备=%s,serialNo=%s. 消息类型 %d, 发送内容 %+v", table, *customId, serialNo, type,
              asNumbers(m.data));

    // The write goes to the current connection whatever the state, through the write queue.
    auto done = std::make_shared<std::promise<core::Error>>();
    auto fut = done->get_future();
    bool posted = post([this, done, type, data = std::move(m.data)]() mutable {
      if (!conn) return done->set_value(fault("未连接或连接已断开"));
      if (auto err = enqueue(static_cast<int>(type), std::move(data), [done](core::Error e) { done->set_value(e); }))
        done->set_value(err);
    });
    if (!posted) return fault("客户端已关闭");
    core::Error werr;
    auto limit = script::CurrentOptions().timeout;
    if (limit.count() > 0 && fut.wait_for(limit) != std::future_status::ready) {
      werr = core::Error::New("写入超时");
    } else {
      werr = fut.get();
    }
    if (werr.Is(commandFault())) return werr;
    if (werr) {
      log.Errorf("发送指令: 设备表=%s,设备=%s,serialNo=%s. 指令发送失败, %+v", table, *customId, serialNo, werr);
      return core::Error::Wrap(core::Sprintf("指令发送失败, %+v", werr), werr);
    }
    log.Infof("发送指令: 设备表=%s,设备=%s,serialNo=%s. 指令已发送", table, *customId, serialNo);
    return {};
  }
};

bool IsCommandFault(const core::Error& err) { return err.Is(commandFault()); }

std::shared_ptr<WsClient> WsClient::Launch(contract::App& app, model::Model config, std::string group) {
  auto impl = std::make_shared<Impl>(app, std::move(config), std::move(group));
  const auto& m = impl->model;
  impl->window->stats = metrics::Default().Table(m.Id);
  impl->stats = impl->window->stats.get();
  impl->statsOwner = impl->stats->Claim();
  impl->devices = DeviceMgr::NewDeviceMgr(m.Devices);
  for (const auto& d : m.Devices) {
    auto id = trimSpace(d.Config.Settings.CustomId);
    if (!id.empty()) impl->deviceIds.emplace_back(id);
  }
  core::Context ctx = logger::NewTableContext(core::Background(), m.Id);
  if (!impl->group.empty()) ctx = logger::NewGroupContext(ctx, impl->group);
  impl->loggerCtx = ctx;
  impl->clientCtx = logger::NewModuleContext(ctx, "WebSocket客户端");
  impl->recvCtx = logger::NewModuleContext(ctx, "WebSocket接收数据");
  impl->parseCtx = logger::NewModuleContext(ctx, "WebSocket数据解析");
  std::weak_ptr<Impl> weak = impl;
  impl->window->resume = [weak] {
    if (auto self = weak.lock()) self->post([self] { self->resumeRead(); });
  };
  impl->thread = std::thread([raw = impl.get()] { raw->threadMain(); });
  return std::shared_ptr<WsClient>(new WsClient(std::move(impl)));
}

WsClient::~WsClient() {
  close();
  join();
}

core::Error WsClient::WaitCreated() { return impl_->createdResult.get(); }

core::Error WsClient::start() {
  int32_t expected = Stopped;
  if (!impl_->state.compare_exchange_strong(expected, Connecting))
    return core::Error::New("客户端已启动, 不能重复启动");
  impl_->showState(Connecting);
  if (core::Error err = impl_->bindRuntimes()) {
    impl_->state.store(Stopped);
    return err;
  }
  if (!impl_->post([impl = impl_] { impl->connectTask(); })) return core::Error::New("客户端已关闭");
  return {};
}

void WsClient::close() {
  Impl& i = *impl_;
  if (i.closed.exchange(true)) return;
  i.state.store(Stopped);
  i.showState(Stopped);
  if (!i.post([impl = impl_] { impl->shutdown(); })) i.guard.reset();
}

void WsClient::join() {
  if (impl_->thread.joinable()) {
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
      impl_->thread.detach();
    } else {
      impl_->thread.join();
    }
  }
}

core::Error WsClient::sendCommand(const core::Context& ctx, const std::string& serialNo, const std::string& table,
                                  const std::string& deviceId, const model::Command& cmd) {
  return impl_->sendCommand(ctx, serialNo, table, deviceId, cmd);
}

std::string WsClient::getRemoteAddr() const { return impl_->getRemoteAddr(); }
ClientState WsClient::State() const { return static_cast<ClientState>(impl_->state.load()); }
const model::Model& WsClient::Config() const { return impl_->model; }

}  // namespace driver
