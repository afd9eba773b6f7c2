#pragma once
// A WebSocket server for tests (ws:// or wss://) on 127.0.0.1, run by its own I/O thread.
// It records every upgrade request and every message a client sends, and lets a test send
// to a connection, ping it, close it with a code or drop it. It can also refuse upgrades
// with an HTTP status, or accept TCP and never answer, to exercise a client's error paths.
//
// Thread-safety: every public member may be called from any thread except the I/O thread
// (that is, not from inside a Flood generator). Every wait is bounded by its timeout.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct WsHeader {
  std::string name;  // as the client spelled it
  std::string value;
};

// One upgrade request as it arrived, whether it was accepted or refused.
struct WsHandshake {
  int connection = 0;             // the TCP connection's number, counting from 1 across restarts
  std::string target;             // path and query, e.g. "/data?token=abc"
  std::vector<WsHeader> headers;  // in order; repeated headers are kept
  int status = 0;                 // 101 when upgraded, else the refusal's status

  // The first value of a header (name compared case-insensitively).
  std::optional<std::string> Header(std::string_view name) const;
  // Every value of a header, in order.
  std::vector<std::string> Headers(std::string_view name) const;
};

struct WsMessage {
  int connection = 0;
  bool binary = false;
  std::string data;
};

// A close frame the client sent (on its own or in answer to ours).
struct WsClose {
  int connection = 0;
  int code = 0;
  std::string reason;
};

struct WsServerOptions {
  uint16_t port = 0;  // 0 picks a free port
  // Non-zero: every upgrade is answered with this HTTP status and body, then the
  // connection is closed. Can be changed later with Refuse().
  int refuseStatus = 0;
  std::string refuseBody;
  // Accept TCP connections but never read from them or answer.
  bool silent = false;
  // Both set: serve wss:// with this PEM certificate chain and private key.
  std::string certFile;
  std::string keyFile;
  // Set (with the above): clients must present a certificate issued by this CA (PEM).
  std::string clientCaFile;
  // Extra headers on every handshake response (accepted or refused).
  std::vector<WsHeader> responseHeaders;
};

class WsServer {
 public:
  explicit WsServer(WsServerOptions options = {});
  ~WsServer();  // Stop()
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  // Binds and starts serving; false (see Error()) when the port cannot be bound or the
  // certificate cannot be loaded. After Stop(), Start() serves again on the same port, so
  // a test can simulate a server restart; records and counters carry on.
  bool Start();
  // Closes the listener and every connection at once, TCP only: connections get no close
  // frame (call Close() first for a clean close). Waits up to a second for queued sends.
  void Stop();
  bool Running() const;
  std::string Error() const;

  uint16_t Port() const;
  std::string Url(std::string_view path = "/") const;  // "ws://127.0.0.1:PORT/path" or wss://

  // Changes how later upgrades are answered (status 0: accept them).
  void Refuse(int status, std::string body = {});
  void SetSilent(bool silent);

  // Counters: TCP connections accepted, upgrades accepted, upgraded connections ended.
  int Attempts() const;
  int Connections() const;
  int Disconnections() const;
  int OpenConnections() const;
  bool WaitAttempts(int n, std::chrono::milliseconds timeout) const;
  bool WaitConnections(int n, std::chrono::milliseconds timeout) const;
  bool WaitDisconnections(int n, std::chrono::milliseconds timeout) const;

  std::vector<WsHandshake> Handshakes() const;
  std::optional<WsHandshake> LastHandshake() const;

  // Sends to a connection (0: the newest open one). Sends, pings, closes and drops on one
  // connection happen in the order they were called. False when there is no such open
  // connection.
  bool SendText(std::string text, int connection = 0);
  bool SendBinary(std::string bytes, int connection = 0);
  bool Ping(std::string payload = {}, int connection = 0);
  bool Close(int code = 1000, std::string reason = {}, int connection = 0);
  bool Drop(int connection = 0);  // closes the TCP connection without a close frame
  // Sends n text messages gen(0) .. gen(n-1), each as soon as the previous one is written,
  // so the pace is set by how fast the client reads. gen runs on the I/O thread.
  bool Flood(std::function<std::string(uint64_t i)> gen, uint64_t n, int connection = 0);
  // Waits until everything queued by the calls above has been written (or failed).
  bool WaitWritten(std::chrono::milliseconds timeout) const;

  // Messages from clients: WaitMessage takes the oldest one not yet taken; Received()
  // is a snapshot of all of them, taken or not.
  std::optional<WsMessage> WaitMessage(std::chrono::milliseconds timeout);
  std::vector<WsMessage> Received() const;
  // Pongs from clients: WaitPong takes the oldest payload not yet taken.
  std::optional<std::string> WaitPong(std::chrono::milliseconds timeout);
  int Pongs() const;
  int PingsReceived() const;  // pings clients sent (answered automatically)
  std::vector<WsClose> Closes() const;
  // Messages (text or binary, floods included) fully written on a connection.
  uint64_t Written(int connection) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
