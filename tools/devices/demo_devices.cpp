// wsdriver-demo-devices: simulated WebSocket device servers for the demo.
//
//   wsdriver-demo-devices --port P
//
// Serves ws://127.0.0.1:P/meter and ws://127.0.0.1:P/boiler (a query string is ignored;
// any other path is refused with 404). All connections to a path see the same simulated
// devices: a command on one connection changes what every connection receives. Prints one
// line per connection, disconnection and command. SIGINT or SIGTERM closes the
// connections (close code 1001) and exits 0.
//
// /meter: two power meters, "meter-1" and "meter-2", JSON text frames.
//   Every second, one frame per meter (meter-1 first):
//     {"id":"meter-1","ts":1700000000123,"voltage":230.1,"current":4.21,"power":968.7,"energy":12345.6,"relay":"on"}
//   ts      Unix time, milliseconds
//   voltage V, one decimal, drifts around 230
//   current A, two decimals, drifts around the meter's load (meter-1 4.2, meter-2 7.8)
//   power   W, one decimal, voltage x current (as rounded in the frame)
//   energy  Wh, one decimal, running total (starts at 12345.6 and 8021.3)
//   relay   "on" or "off"; with the relay off current and power are 0 and energy stands
//   Commands: a text frame holding a flat JSON object with "id", "set" and "value":
//     {"id":"meter-1","set":"relay","value":"off"}   "on"/"off" (true/false, 1/0 also taken)
//     {"id":"meter-2","set":"load","value":6.5}      nominal current, 0 to 60 A
//   answered at once with
//     {"id":"meter-1","reply":"ok"}
//   or {"id":"meter-1","reply":"error","error":"unknown meter"} (also "unknown setting",
//   "bad value"); the next data frame shows the change. A JSON object without "id" gets
//   {"reply":"error","error":"missing id"}. The text "ping" is answered with "pong".
//
// /boiler: a boiler controller with two units (ids 1 and 2) in Modbus RTU framing, binary
// frames. CRC is CRC-16/MODBUS (polynomial 0xA001 reflected, initial 0xFFFF) over all
// bytes before it, sent low byte first.
//   Every second, one frame per unit (unit 1 first), a read-holding-registers response
//   for registers 0-4, 15 bytes:
//     [unit, 0x03, 0x0A, r0 hi, r0 lo, r1 hi, r1 lo, r2 hi, r2 lo, r3 hi, r3 lo, r4 hi, r4 lo, crc lo, crc hi]
//   registers (unsigned 16-bit, big-endian):
//     0 water temperature, °C x 10      (659 = 65.9 °C)
//     1 pressure, bar x 100             (152 = 1.52 bar)
//     2 status bits: bit 0 burner on, bit 1 heating enabled, bit 2 pump running,
//                    bit 3 over-temperature (water temperature in this frame >= 95.0 °C)
//     3 setpoint, °C x 10               writable, 300-850 (unit 1 starts at 650, unit 2 at 700)
//     4 mode: 0 off, 1 heating          writable, 0 or 1
//   The water temperature follows the setpoint (burner on below setpoint - 3.0 °C, off
//   above setpoint + 1.0 °C; with mode 0 it cools towards 15 °C). About every 20 s one
//   unit, alternately, reports a spike of 95.5-98.9 °C for a single frame (a sensor glitch:
//   the next frame is normal again).
//   Commands (binary frames):
//     write single register, 8 bytes: [unit, 0x06, reg hi, reg lo, value hi, value lo, crc lo, crc hi]
//       done: the same 8 bytes echoed back; takes effect in the next data frame
//     read holding registers, 8 bytes: [unit, 0x03, start hi, start lo, count hi, count lo, crc lo, crc hi]
//       answered with [unit, 0x03, 2 x count, registers..., crc lo, crc hi] (registers 0-4)
//     a refused command gets an exception response, 5 bytes:
//       [unit, function | 0x80, code, crc lo, crc hi]  code 0x01 unknown function,
//       0x02 register not writable or out of range, 0x03 value out of range
//     a frame with a bad CRC, the wrong length or an unknown unit gets no answer (as on a
//     Modbus line); it is reported on stdout.
//   The text "ping" is answered with "pong".
//
// Both paths answer WebSocket pings with pongs.
#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "script/crc.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// ---- small helpers ----------------------------------------------------------------------

uint16_t Crc16(const uint8_t* p, size_t n) { return script::CrcModbus::Checksum({p, n}); }

void AppendCrc(std::string& frame) {
  uint16_t crc = Crc16(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
  frame.push_back(static_cast<char>(crc & 0xFF));
  frame.push_back(static_cast<char>(crc >> 8));
}

std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

double Round(double v, int decimals) {
  double f = std::pow(10.0, decimals);
  return std::round(v * f) / f;
}

// The value of a top-level key in a flat JSON object: a string's content (simple escapes
// undone) or a literal's text (number, true, false, null). Enough for the demo commands.
std::optional<std::string> JsonField(std::string_view json, std::string_view key) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  size_t pos = 0;
  while ((pos = json.find(quoted, pos)) != std::string_view::npos) {
    size_t i = pos + quoted.size();
    while (i < json.size() && std::isspace(static_cast<unsigned char>(json[i]))) ++i;
    if (i >= json.size() || json[i] != ':') {
      pos = i;  // a value that happens to equal the key
      continue;
    }
    ++i;
    while (i < json.size() && std::isspace(static_cast<unsigned char>(json[i]))) ++i;
    if (i >= json.size()) return std::nullopt;
    if (json[i] == '"') {
      std::string out;
      for (++i; i < json.size() && json[i] != '"'; ++i) {
        if (json[i] == '\\' && i + 1 < json.size()) {
          char e = json[++i];
          out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        } else {
          out += json[i];
        }
      }
      return out;
    }
    size_t end = i;
    while (end < json.size() && json[end] != ',' && json[end] != '}' &&
           !std::isspace(static_cast<unsigned char>(json[end])))
      ++end;
    return std::string(json.substr(i, end - i));
  }
  return std::nullopt;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- simulated devices ------------------------------------------------------------------

struct Meter {
  std::string id;
  double load;    // nominal current, A
  double energy;  // Wh
  bool relay = true;
  double voltage = 230.0;
  double drift = 0;  // relative deviation of the current from the load
};

struct Boiler {
  uint8_t unit;
  double temperature;  // °C
  int setpoint;        // °C x 10
  int mode = 1;
  bool burner = false;
  double pressure = 1.5;
};

class Plant {
 public:
  Plant() : rng_(std::random_device{}()) {
    meters_ = {{"meter-1", 4.2, 12345.6}, {"meter-2", 7.8, 8021.3}};
    boilers_ = {{1, 58.3, 650}, {2, 66.1, 700}};
  }

  // Advances one second and returns the frames to send.
  std::vector<std::string> MeterFrames() {
    std::vector<std::string> out;
    const int64_t ts = NowMs();
    for (auto& m : meters_) {
      m.voltage += Uniform(-0.6, 0.6) + (230.0 - m.voltage) * 0.1;
      m.drift = std::clamp(m.drift + Uniform(-0.03, 0.03) - m.drift * 0.05, -0.15, 0.15);
      double voltage = Round(m.voltage, 1);
      double current = m.relay ? Round(std::max(0.0, m.load * (1 + m.drift)), 2) : 0.0;
      double power = Round(voltage * current, 1);
      m.energy += power / 3600.0;
      out.push_back("{\"id\":" + JsonString(m.id) + ",\"ts\":" + std::to_string(ts) + ",\"voltage\":" +
                    Fixed(voltage, 1) + ",\"current\":" + Fixed(current, 2) + ",\"power\":" + Fixed(power, 1) +
                    ",\"energy\":" + Fixed(m.energy, 1) + ",\"relay\":\"" + (m.relay ? "on" : "off") + "\"}");
    }
    return out;
  }

  std::vector<std::string> BoilerFrames() {
    ++tick_;
    std::vector<std::string> out;
    for (auto& b : boilers_) {
      double target = b.setpoint / 10.0;
      if (b.mode == 0 || b.temperature > target + 1.0)
        b.burner = false;
      else if (b.temperature < target - 3.0)
        b.burner = true;
      b.temperature += b.burner ? Uniform(0.4, 0.8) : -Uniform(0.1, 0.3) * (b.temperature - 15.0) / 50.0;
      b.pressure = 1.2 + 0.006 * (b.temperature - 20.0) + Uniform(-0.02, 0.02);
      int reported = static_cast<int>(std::lround(b.temperature * 10));
      // One glitched reading about every 20 s, alternating between the units.
      if (tick_ % 20 == 0 && b.unit == ((tick_ / 20) % 2 ? 1 : 2)) reported = static_cast<int>(Uniform(955, 989));
      out.push_back(ReadResponse(b, 0, 5, reported));
    }
    return out;
  }

  // Answers a /meter command; the reply frame.
  std::string MeterCommand(std::string_view text, std::string& log) {
    auto id = JsonField(text, "id");
    if (!id) {
      log = "missing id";
      return R"({"reply":"error","error":"missing id"})";
    }
    auto err = [&](const char* why) {
      log = *id + ": " + why;
      return "{\"id\":" + JsonString(*id) + ",\"reply\":\"error\",\"error\":\"" + why + "\"}";
    };
    auto it = std::find_if(meters_.begin(), meters_.end(), [&](const Meter& m) { return m.id == *id; });
    if (it == meters_.end()) return err("unknown meter");
    auto set = JsonField(text, "set").value_or("");
    auto value = JsonField(text, "value").value_or("");
    if (set == "relay") {
      if (value == "on" || value == "true" || value == "1")
        it->relay = true;
      else if (value == "off" || value == "false" || value == "0")
        it->relay = false;
      else
        return err("bad value");
    } else if (set == "load") {
      char* end = nullptr;
      double v = std::strtod(value.c_str(), &end);
      if (value.empty() || *end != '\0' || !(v >= 0 && v <= 60)) return err("bad value");
      it->load = v;
    } else {
      return err("unknown setting");
    }
    log = *id + " " + set + "=" + value + " -> ok";
    return "{\"id\":" + JsonString(*id) + ",\"reply\":\"ok\"}";
  }

  // Answers a /boiler command; nothing when a Modbus device would stay silent.
  std::optional<std::string> BoilerCommand(std::string_view frame, std::string& log) {
    auto bytes = reinterpret_cast<const uint8_t*>(frame.data());
    if (frame.size() != 8) {
      log = "ignored (" + std::to_string(frame.size()) + " bytes, want 8): " + Hex(frame);
      return std::nullopt;
    }
    if (Crc16(bytes, 6) != (bytes[6] | bytes[7] << 8)) {
      log = "ignored (bad CRC): " + Hex(frame);
      return std::nullopt;
    }
    auto it = std::find_if(boilers_.begin(), boilers_.end(), [&](const Boiler& b) { return b.unit == bytes[0]; });
    if (it == boilers_.end()) {
      log = "ignored (no unit " + std::to_string(bytes[0]) + ")";
      return std::nullopt;
    }
    const uint8_t fn = bytes[1];
    const int reg = bytes[2] << 8 | bytes[3];
    const int value = bytes[4] << 8 | bytes[5];
    const std::string who = "unit " + std::to_string(it->unit) + " ";
    auto exception = [&](uint8_t code) {
      log = who + "function " + std::to_string(fn) + " register " + std::to_string(reg) + " value " +
            std::to_string(value) + " -> exception " + std::to_string(code);
      std::string out{static_cast<char>(it->unit), static_cast<char>(fn | 0x80), static_cast<char>(code)};
      AppendCrc(out);
      return out;
    };
    if (fn == 0x03) {
      if (value < 1 || reg + value > 5) return exception(0x02);
      log = who + "read registers " + std::to_string(reg) + ".." + std::to_string(reg + value - 1);
      return ReadResponse(*it, reg, value, static_cast<int>(std::lround(it->temperature * 10)));
    }
    if (fn != 0x06) return exception(0x01);
    if (reg == 3) {
      if (value < 300 || value > 850) return exception(0x03);
      it->setpoint = value;
    } else if (reg == 4) {
      if (value > 1) return exception(0x03);
      it->mode = value;
    } else {
      return exception(0x02);
    }
    log = who + "write register " + std::to_string(reg) + " = " + std::to_string(value) + " -> ok";
    return std::string(frame);
  }

 private:
  double Uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }

  static std::string ReadResponse(const Boiler& b, int start, int count, int temperature) {
    uint16_t status = (b.burner ? 1 : 0) | (b.mode ? 2 : 0) | (b.mode ? 4 : 0) | (temperature >= 950 ? 8 : 0);
    const std::array<uint16_t, 5> regs{static_cast<uint16_t>(std::clamp(temperature, 0, 0xFFFF)),
                                       static_cast<uint16_t>(std::lround(b.pressure * 100)), status,
                                       static_cast<uint16_t>(b.setpoint), static_cast<uint16_t>(b.mode)};
    std::string out{static_cast<char>(b.unit), 0x03, static_cast<char>(2 * count)};
    for (int r = start; r < start + count; ++r) {
      out.push_back(static_cast<char>(regs[r] >> 8));
      out.push_back(static_cast<char>(regs[r] & 0xFF));
    }
    AppendCrc(out);
    return out;
  }

  std::mt19937 rng_;
  std::vector<Meter> meters_;
  std::vector<Boiler> boilers_;
  uint64_t tick_ = 0;
};

// ---- server -----------------------------------------------------------------------------

class Session;

// Everything below runs on the one I/O thread.
struct Hub {
  Plant plant;
  std::set<std::shared_ptr<Session>> sessions;
  int nextId = 1;
  bool stopping = false;
  std::function<void()> idle;  // set when stopping: called once the last connection is gone
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Hub& hub, tcp::socket socket) : hub_(hub), id_(hub.nextId++), ws_(std::move(socket)) {
    beast::error_code ec;
    auto ep = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
    peer_ = ec ? "?" : ep.address().to_string() + ":" + std::to_string(ep.port());
  }

  void Start() {
    beast::get_lowest_layer(ws_).expires_after(10s);
    http::async_read(ws_.next_layer(), buf_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (!ec) self->OnRequest();
    });
  }

  const std::string& path() const { return path_; }
  bool open() const { return open_; }

  // Queues a frame; a client that falls too far behind misses frames rather than growing
  // the queue without bound.
  void Send(std::string data, bool binary) {
    if (!open_) return;
    if (queue_.size() >= 64) {
      if (!lagging_) std::printf("#%d lagging behind, dropping frames\n", id_);
      lagging_ = true;
      return;
    }
    lagging_ = false;
    queue_.push_back({std::move(data), binary});
    if (queue_.size() == 1) Write();
  }

  void Shutdown() {
    if (!open_) {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().close(ec);
      return;
    }
    closing_ = true;
    if (queue_.empty()) DoClose();
  }

 private:
  void OnRequest() {
    std::string_view target = req_.target();
    path_ = std::string(target.substr(0, target.find('?')));
    if (!websocket::is_upgrade(req_) || (path_ != "/meter" && path_ != "/boiler")) {
      std::printf("refuse #%d %s %s (404)\n", id_, peer_.c_str(), std::string(target).c_str());
      auto res = std::make_shared<http::response<http::string_body>>(http::status::not_found, req_.version());
      res->set(http::field::content_type, "text/plain");
      res->keep_alive(false);
      res->body() = "no device at " + path_ + " (try /meter or /boiler)\n";
      res->prepare_payload();
      http::async_write(ws_.next_layer(), *res, [self = shared_from_this(), res](beast::error_code, size_t) {
        beast::error_code ec;
        beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_send, ec);
      });
      return;
    }
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.async_accept(req_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->open_ = true;
      self->hub_.sessions.insert(self);
      std::printf("connect #%d %s %s\n", self->id_, self->peer_.c_str(), self->path_.c_str());
      self->Read();
    });
  }

  void Read() {
    ws_.async_read(rbuf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->End(ec);
      std::string data = beast::buffers_to_string(self->rbuf_.data());
      self->rbuf_.consume(self->rbuf_.size());
      self->OnMessage(data, self->ws_.got_binary());
      self->Read();
    });
  }

  void OnMessage(const std::string& data, bool binary) {
    if (hub_.stopping) return;
    if (!binary && data == "ping") return Send("pong", false);
    std::string log;
    if (path_ == "/meter") {
      if (binary || data.find('{') == std::string::npos) {
        std::printf("#%d ignored %s message (%zu bytes)\n", id_, binary ? "binary" : "non-JSON", data.size());
        return;
      }
      std::string reply = hub_.plant.MeterCommand(data, log);
      std::printf("command #%d %s\n", id_, log.c_str());
      Send(std::move(reply), false);
    } else {
      if (!binary) {
        std::printf("#%d ignored text message (%zu bytes)\n", id_, data.size());
        return;
      }
      auto reply = hub_.plant.BoilerCommand(data, log);
      std::printf("command #%d %s\n", id_, log.c_str());
      if (reply) Send(std::move(*reply), true);
    }
  }

  void Write() {
    auto& [data, binary] = queue_.front();
    ws_.binary(binary);
    ws_.async_write(asio::buffer(data), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->End(ec);
      self->queue_.pop_front();
      if (!self->queue_.empty()) return self->Write();
      if (self->closing_) self->DoClose();
    });
  }

  void DoClose() {
    ws_.async_close(websocket::close_code::going_away, [self = shared_from_this()](beast::error_code) {});
  }

  void End(beast::error_code ec) {
    if (!open_) return;
    open_ = false;
    queue_.clear();
    std::string why = ec == websocket::error::closed
                          ? "close " + std::to_string(ws_.reason().code) +
                                (ws_.reason().reason.empty() ? "" : " " + std::string(ws_.reason().reason.c_str()))
                          : ec.message();
    std::printf("disconnect #%d %s (%s)\n", id_, path_.c_str(), why.c_str());
    hub_.sessions.erase(shared_from_this());
    if (hub_.stopping && hub_.sessions.empty() && hub_.idle) hub_.idle();
  }

  Hub& hub_;
  const int id_;
  std::string peer_;
  std::string path_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  beast::flat_buffer rbuf_;
  http::request<http::string_body> req_;
  std::deque<std::pair<std::string, bool>> queue_;
  bool open_ = false;
  bool closing_ = false;
  bool lagging_ = false;
};

class Server {
 public:
  Server(asio::io_context& ioc, uint16_t port) : ioc_(ioc), acceptor_(ioc), tick_(ioc), signals_(ioc, SIGINT, SIGTERM) {
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
  }

  uint16_t Port() const { return acceptor_.local_endpoint().port(); }

  void Run() {
    Accept();
    Tick();
    signals_.async_wait([this](beast::error_code ec, int sig) {
      if (!ec) Stop(sig);
    });
  }

 private:
  void Accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      std::make_shared<Session>(hub_, std::move(socket))->Start();
      Accept();
    });
  }

  void Tick() {
    tick_.expires_at(next_ += 1s);
    tick_.async_wait([this](beast::error_code ec) {
      if (ec) return;
      auto meter = hub_.plant.MeterFrames();
      auto boiler = hub_.plant.BoilerFrames();
      for (const auto& s : std::vector(hub_.sessions.begin(), hub_.sessions.end())) {
        const auto& frames = s->path() == "/meter" ? meter : boiler;
        for (const auto& f : frames) s->Send(f, s->path() == "/boiler");
      }
      Tick();
    });
  }

  void Stop(int sig) {
    std::printf("signal %d, stopping\n", sig);
    hub_.stopping = true;
    beast::error_code ec;
    acceptor_.close(ec);
    tick_.cancel();
    hub_.idle = [this] { ioc_.stop(); };
    if (hub_.sessions.empty()) return ioc_.stop();
    for (const auto& s : std::vector(hub_.sessions.begin(), hub_.sessions.end())) s->Shutdown();
    // Clients get a second to answer the close frames; a second signal ends at once.
    tick_.expires_after(1s);
    tick_.async_wait([this](beast::error_code) { ioc_.stop(); });
    signals_.async_wait([this](beast::error_code e, int) {
      if (!e) ioc_.stop();
    });
  }

  asio::io_context& ioc_;
  tcp::acceptor acceptor_;
  asio::steady_timer tick_;
  asio::signal_set signals_;
  std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now();
  Hub hub_;
};

int Usage(std::FILE* to, int status) {
  std::fprintf(to,
               "usage: wsdriver-demo-devices --port P\n"
               "Serves simulated devices on ws://127.0.0.1:P/meter (JSON power meters) and\n"
               "ws://127.0.0.1:P/boiler (Modbus RTU frames of a boiler controller).\n");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  long port = -1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string value;
    if (arg == "-h" || arg == "--help") return Usage(stdout, 0);
    if (arg == "--port" && i + 1 < argc)
      value = argv[++i];
    else if (arg.starts_with("--port="))
      value = arg.substr(7);
    else
      return Usage(stderr, 2);
    char* end = nullptr;
    port = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || port < 0 || port > 65535) return Usage(stderr, 2);
  }
  if (port < 0) return Usage(stderr, 2);

  asio::io_context ioc(1);
  std::optional<Server> server;
  try {
    server.emplace(ioc, static_cast<uint16_t>(port));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wsdriver-demo-devices: cannot listen on 127.0.0.1:%ld: %s\n", port, e.what());
    return 1;
  }
  server->Run();
  std::printf("listening on ws://127.0.0.1:%u (/meter, /boiler)\n", static_cast<unsigned>(server->Port()));
  ioc.run();
  return 0;
}
