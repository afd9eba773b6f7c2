// The WebSocket client against a device server whose bytes after the upgrade are random:
// frame headers, fragments, control frames, masked frames, text that is no UTF-8, a stream
// cut anywhere. The first byte of an input sets how the client and server behave (below);
// the rest is what the server writes. Nothing may crash, leak or hang, a message is never
// over the limit and text is UTF-8, and every read ends exactly once.
#include "driver/client/ws_stream.h"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "driver/client/url.h"
#include "ws_accept.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using driver::ReadResult;

// The first byte of an input.
enum Flags : uint8_t {
  kEcho = 1,       // the client writes every message back, as the table answers commands
  kDropEarly = 2,  // the client drops the connection with a read pending after the first message
  kNoIdle = 4,     // the liveness check is paused
  kHardClose = 8,  // the server closes at once instead of half-closing and reading to the end
  kPause = 64,     // the client reads on a turn of the loop later, as when the queue holds it up
  // Bits 4-5 pick the message limit from kLimits.
};
constexpr std::array<uint64_t, 4> kLimits{64 << 10, 1024, 125, 16};

// The value of the Sec-WebSocket-Key header of a request, matched without regard to case.
std::string requestKey(const std::string& request) {
  static constexpr std::string_view kName = "sec-websocket-key:";
  for (size_t pos = 0; pos < request.size();) {
    size_t end = request.find("\r\n", pos);
    if (end == std::string::npos) end = request.size();
    std::string_view line(request.data() + pos, end - pos);
    if (line.size() > kName.size()) {
      bool match = true;
      for (size_t i = 0; i < kName.size() && match; ++i)
        match = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i]))) == kName[i];
      if (match) {
        auto value = line.substr(kName.size());
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
        return std::string(value);
      }
    }
    pos = end + 2;
  }
  return {};
}

bool validUtf8(std::span<const uint8_t> s) {
  for (size_t i = 0; i < s.size();) {
    uint8_t c = s[i];
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    static constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// The listening socket and the loop, made once; every input is one connection.
struct Env {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  driver::Target target;

  Env() {
    auto url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/feed?id=1";
    auto t = driver::ParseTarget(url);
    FUZZ_CHECK(t.Ok(), "%s: %v", url, t.Err());
    target = *t;
  }
};

Env& env() {
  static Env e;
  return e;
}

// The device server: answers the upgrade, writes the input, then ends its side.
class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(asio::io_context& io, std::string stream, bool hardClose, bool& finished)
      : socket_(io), stream_(std::move(stream)), hardClose_(hardClose), finished_(finished) {}

  void Start(tcp::acceptor& acceptor) {
    acceptor.async_accept(socket_, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return self->finish();
      self->readRequest();
    });
  }

 private:
  void readRequest() {
    asio::async_read_until(socket_, request_, "\r\n\r\n",
                           [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                             if (ec) return self->finish();
                             std::string request(asio::buffers_begin(self->request_.data()),
                                                 asio::buffers_begin(self->request_.data()) + n);
                             self->answer(requestKey(request));
                           });
  }

  void answer(const std::string& key) {
    response_ =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
        testsupport::WebSocketAccept(key) + "\r\n\r\n";
    std::array<asio::const_buffer, 2> out{asio::buffer(response_), asio::buffer(stream_)};
    asio::async_write(socket_, out, [self = shared_from_this()](boost::system::error_code ec, size_t) {
      if (ec || self->hardClose_) return self->finish();
      self->socket_.shutdown(tcp::socket::shutdown_send, ec);
      self->drain();
    });
  }

  // Reads what the client sends (pongs, its close frame, echoes) until it closes.
  void drain() {
    socket_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](boost::system::error_code ec, size_t) {
      if (ec) return self->finish();
      self->drain();
    });
  }

  void finish() {
    boost::system::error_code ec;
    socket_.close(ec);
    finished_ = true;
  }

  tcp::socket socket_;
  std::string stream_;
  bool hardClose_;
  bool& finished_;
  asio::streambuf request_{8192};
  std::string response_;
  std::array<char, 4096> scratch_;
};

// The table's side: dial, read until the connection ends, answer messages, drop.
class Client {
 public:
  Client(Env& e, uint8_t flags, const driver::StreamOptions& options) : env_(e), flags_(flags), options_(options) {}

  void Start() {
    driver::Dial(env_.io.get_executor(), env_.target, {}, options_, [this](driver::DialResult r) {
      env_.acceptor.cancel();  // the server's accept, when the dial never reached it
      if (!r.stream) {
        finished_ = true;
        return;
      }
      stream_ = std::move(r.stream);
      if (flags_ & kNoIdle) stream_->SetIdleCheck(false);
      read();
    });
  }

  bool Finished() const { return finished_ && !reading_; }

 private:
  void read() {
    reading_ = true;
    stream_->Read([this](ReadResult r) {
      FUZZ_CHECK(reading_, "a read ended twice");
      reading_ = false;
      onRead(std::move(r));
    });
  }

  void onRead(ReadResult r) {
    FUZZ_CHECK(!finished_, "a read ended after the connection did");
    if (r.kind != ReadResult::Message) {
      FUZZ_CHECK(r.kind == ReadResult::Closed || r.kind == ReadResult::Failed, "unknown result %d", int(r.kind));
      FUZZ_CHECK(r.err, "a read ended without an error");
      FUZZ_CHECK(!r.tooBig || r.kind == ReadResult::Failed, "a close marked too big");
      if (r.kind == ReadResult::Closed) {
        // Codes are 16 bits and those below 1000 are unused; 1005 stands for none.
        FUZZ_CHECK(r.closeCode >= 1000 && r.closeCode <= 0xFFFF, "close code %d", r.closeCode);
        std::span<const uint8_t> reason(reinterpret_cast<const uint8_t*>(r.closeReason.data()), r.closeReason.size());
        FUZZ_CHECK(reason.size() <= 123 && validUtf8(reason), "close reason %q", r.closeReason);
      }
      return finish();
    }
    FUZZ_CHECK(r.data.size() <= options_.maxMessageSize, "message of %d bytes over the limit %d", r.data.size(),
               options_.maxMessageSize);
    if (r.type == driver::MessageType::Text)
      FUZZ_CHECK(validUtf8(r.data), "text message is no UTF-8: %q",
                 std::string(reinterpret_cast<const char*>(r.data.data()), r.data.size()));
    ++messages_;
    if ((flags_ & kEcho) && !writing_) {
      writing_ = true;
      auto copy = std::make_shared<std::vector<uint8_t>>(r.data.begin(), r.data.end());
      stream_->Write(r.type, *copy, [this, copy](core::Error) { writing_ = false; });
    }
    if (flags_ & kPause) {
      // The message stays unconsumed while the liveness check rests, as the table does.
      stream_->SetIdleCheck(false);
      return asio::post(env_.io, [this] {
        stream_->SetIdleCheck(!(flags_ & kNoIdle));
        readOn();
      });
    }
    readOn();
  }

  void readOn() {
    stream_->Consume();
    read();
    if ((flags_ & kDropEarly) && messages_ == 1) stream_->Drop();
  }

  void finish() {
    stream_->Drop();
    stream_.reset();  // ends the close watch of the stream with it
    finished_ = true;
  }

  Env& env_;
  uint8_t flags_;
  driver::StreamOptions options_;
  std::shared_ptr<driver::WsStream> stream_;
  size_t messages_ = 0;
  bool writing_ = false;
  bool reading_ = false;
  bool finished_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Env& e = env();
  uint8_t flags = data[0];
  std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);

  // Short waits: an input whose server goes quiet ends in a fraction of a second.
  driver::StreamOptions options;
  options.handshakeTimeout = std::chrono::milliseconds(200);
  options.idleTimeout = std::chrono::milliseconds(200);
  options.closeTimeout = std::chrono::milliseconds(200);
  options.maxMessageSize = kLimits[(flags >> 4) & 3];
  options.keepBuffer = 256;

  bool serverFinished = false;
  std::make_shared<Server>(e.io, std::move(stream), flags & kHardClose, serverFinished)->Start(e.acceptor);
  Client client(e, flags, options);
  client.Start();

  e.io.restart();
  e.io.run_for(std::chrono::seconds(2));
  FUZZ_CHECK(client.Finished() && serverFinished,
             "the connection hung or lost a completion (client ended %t, server ended %t)", client.Finished(),
             serverFinished);
  return 0;
}
