#pragma once
// TLS for the links to the brokers and to the platform: the settings each link has, and
// client contexts built from them on OpenSSL. A context trusts the system's store (OpenSSL's
// default paths, so SSL_CERT_FILE is honoured) and the link's CA file, presents the client
// certificate, checks the peer's certificate and its host name or IP address, and sends the
// name as SNI. What a failed handshake showed (the verification result, the peer's alert)
// is kept for the error text, which reads like the WebSocket client's.
//
// OpenSSL stays behind this header.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record.h"

struct ssl_ctx_st;
struct ssl_st;

namespace tls {

// One link's TLS settings (<link>.tls in the configuration).
struct Settings {
  bool Enable = false;              // TLS, trusting the system store alone unless CaFile is set
  std::string CaFile;               // PEM bundle trusted besides the system store
  std::string CertFile;             // client certificate chain, PEM
  std::string KeyFile;              // its private key, PEM
  std::string KeyPassword;          // of an encrypted key; never logged
  bool InsecureSkipVerify = false;  // no certificate or host name check

  // Any of the settings turns TLS on: a file or the skip flag mean nothing without it.
  bool On() const { return Enable || !CaFile.empty() || !CertFile.empty() || !KeyFile.empty() || InsecureSkipVerify; }
};

// The check a start makes before reading any file: a certificate and its key go together.
// prefix names the settings in the text ("mq.mqtt.tls").
core::Error Check(const Settings& s, std::string_view prefix);

// The PEM texts a library that takes text (gRPC) needs: the roots (the system bundle, then
// the CA file), the client chain and its key, decrypted. Every file is read and checked.
struct Pem {
  std::string roots, chain, key;
};
core::Result<Pem> LoadPem(const Settings& s, std::string_view prefix);

// A client context for one peer host.
// Thread-safety: the context may handshake on any thread; what it learnt is guarded.
class Client {
 public:
  // With a context of its own.
  static core::Result<std::unique_ptr<Client>> New(const Settings& s, std::string prefix, std::string host);
  // Sets up a context a library made (rabbitmq-c makes its own). Both hold a reference.
  static core::Result<std::unique_ptr<Client>> Adopt(ssl_ctx_st* ctx, const Settings& s, std::string prefix,
                                                     std::string host);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  ssl_ctx_st* Native() const { return ctx_; }
  const std::string& Host() const { return host_; }
  // Forgets what earlier handshakes showed; call before each.
  void Reset();
  // Whether a handshake since Reset showed a refused certificate or a fatal alert.
  bool Found() const;
  // The text of a failed handshake whose library error was error: "tls: certificate verify
  // failed (self-signed certificate)", "tls: <error> (alert from the server: certificate
  // required)", or "tls: <error>".
  std::string Describe(std::string_view error) const;

  // Called from OpenSSL's callbacks.
  void noteVerify(std::string reason);
  void noteAlert(std::string alert);
  void nameServer(ssl_st* ssl) const;

 private:
  Client(ssl_ctx_st* ctx, std::string prefix, std::string host);
  core::Error configure(const Settings& s);

  ssl_ctx_st* ctx_;
  const std::string prefix_;
  const std::string host_;
  bool hostIsAddress_ = false;
  mutable std::mutex mu_;  // guards verify_ and alert_
  std::string verify_;     // the first refusal's reason
  std::string alert_;      // the peer's fatal alert
};

// One handshake with host:port through c (ALPN h2, as a gRPC server wants), bounded by
// timeout, to tell why a library that only says "handshake failed" failed. Success is an
// empty error; a server that refuses the client's certificate after the handshake (TLS 1.3)
// is heard within a short read.
core::Error Probe(Client& c, int port, std::chrono::milliseconds timeout);

}  // namespace tls

CORE_RECORD(tls::Settings, CORE_FIELD(Enable, "enable"), CORE_FIELD(CaFile, "caFile"), CORE_FIELD(CertFile, "certFile"),
            CORE_FIELD(KeyFile, "keyFile"), CORE_FIELD(KeyPassword, "keyPassword"),
            CORE_FIELD(InsecureSkipVerify, "insecureSkipVerify"));
