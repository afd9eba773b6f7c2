#pragma once
// A WebSocket connection to a device server, behind an interface free of Beast, so that
// only ws_stream.cpp pays for Beast's headers.
//
// Threads. A stream and its dial run on the executor they were made with (the table's
// thread); completions come back there, through it. The host name lookup runs on one resolver thread
// shared by every table, and its outcome is posted back to the io_context.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/error.h"
#include "driver/client/url.h"
#include "driver/model/message_type.h"

namespace driver {

struct StreamOptions {
  std::chrono::milliseconds handshakeTimeout{20000};  // TCP connect, TLS and upgrade, each
  std::chrono::milliseconds idleTimeout{20000};       // 0: no liveness check
  std::chrono::milliseconds closeTimeout{5000};       // the closing handshake
  uint64_t maxMessageSize = 64ull << 20;              // bytes of one received message
  size_t keepBuffer = 64 << 10;                       // a larger read buffer is freed after use
  std::string tlsCaFile, tlsCertFile, tlsKeyFile;     // see ClientOptions
};

struct ReadResult {
  enum Kind { Message, Closed, Failed } kind = Failed;
  MessageType type = MessageType::Text;
  std::span<const uint8_t> data;  // Message: valid until the next Read or Consume
  int closeCode = 0;              // Closed: the peer's close frame (1005 when it had no code)
  std::string closeReason;
  core::Error err;      // Closed and Failed: the read's error
  bool tooBig = false;  // Failed: the message was over maxMessageSize
};

class WsStream {
 public:
  virtual ~WsStream() = default;
  // One read at a time, and none after a Closed or Failed result. While one is pending,
  // pings are answered.
  virtual void Read(std::function<void(ReadResult)> done) = 0;
  // Frees the last message, and the buffer itself when it grew large.
  virtual void Consume() = 0;
  // One write at a time; data must stay valid until done runs.
  virtual void Write(MessageType type, std::span<const uint8_t> data, std::function<void(core::Error)> done) = 0;
  // Closes the TCP connection at once, without a close frame; pending operations end.
  virtual void Drop() = 0;
  // Begins the closing handshake with a close frame carrying code. Reads go on and deliver
  // what the server sent before its own close frame, which ends the read as Closed; after
  // closeTimeout the connection is dropped.
  virtual void Close(int code) = 0;
  // Pauses the liveness check while the table does not read (it waits for the queue).
  virtual void SetIdleCheck(bool on) = 0;

  bool Dropped() const { return dropped_; }
  const std::string& Remote() const { return remote_; }
  const std::string& Local() const { return local_; }

 protected:
  std::string remote_, local_;
  bool dropped_ = false;
};

struct DialResult {
  std::shared_ptr<WsStream> stream;  // set on success
  int status = 0;                    // an HTTP answer that refused the upgrade
  std::string body;                  // its body, at most 4096 bytes
  core::Error err;
  bool outOfFiles = false;  // the process has no file descriptor left
};

// Connects, does TLS for wss:// (system store, host name checked), and upgrades with the
// headers. Each step is bounded by handshakeTimeout; a timed-out step is named in err.
// done always runs, on io's thread. The stream returned is the one being dialled (none
// when the dial failed before it began): Drop on it ends the dial at once.
std::shared_ptr<WsStream> Dial(const boost::asio::any_io_executor& io, const Target& target,
                               const HandshakeHeaders& headers, const StreamOptions& options,
                               std::function<void(DialResult)> done);

}  // namespace driver
