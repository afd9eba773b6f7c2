#pragma once
// A device server that answers the WebSocket upgrade and then speaks raw bytes, for peers
// that no WebSocket library would be: huge frame headers, endless fragments, silence, a
// close frame without a TCP close. Each connection runs the test's script on a thread of
// its own; Stop (or the destructor) closes every socket and joins them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class RawWsServer {
 public:
  // fd is the upgraded connection; number counts connections from 1. The script may
  // return at once (the connection stays open until Stop) or close fd itself.
  using Script = std::function<void(int fd, int number)>;
  explicit RawWsServer(Script script);
  ~RawWsServer();
  RawWsServer(const RawWsServer&) = delete;
  RawWsServer& operator=(const RawWsServer&) = delete;

  uint16_t Port() const { return port_; }
  std::string Url(const std::string& path = "/") const;
  int Connections() const { return connections_.load(); }
  bool WaitConnections(int n, std::chrono::milliseconds timeout) const;
  void Stop();

 private:
  void acceptLoop();
  void serve(int fd, int number);

  Script script_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;  // guards fds_ and threads_
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A server frame (never masked): FIN and opcode, then the payload length in its shortest form.
std::string Frame(uint8_t opcode, std::string_view payload, bool fin = true);
// Only the header of a frame that announces `length` bytes.
std::string FrameHeader(uint8_t opcode, uint64_t length, bool fin = true);
// Writes all of data; false when the peer is gone.
bool WriteAll(int fd, std::string_view data);

// A frame the client sent, unmasked.
struct ClientFrame {
  uint8_t opcode = 0;
  bool fin = false;
  std::string payload;
};
// Reads the next frame; none when the connection ends or the timeout passes first.
std::optional<ClientFrame> ReadClientFrame(int fd, std::chrono::milliseconds timeout);

}  // namespace testsupport
