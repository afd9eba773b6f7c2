#include "mq/rabbit/login.h"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>

#include "core/format.h"
#include "mq/rabbit/wire.h"

namespace mq::rabbit {
namespace {

constexpr int kHeartbeatSeconds = 10;
constexpr int kFrameMax = 131072;
constexpr int kDialSeconds = 30;
constexpr int kRpcSeconds = 30;

// An SSL socket on conn, whose context (rabbitmq-c makes one per socket) is set up as
// every link's: system store and CA file, client certificate, and the host name (or
// address) checked by OpenSSL itself, since rabbitmq-c's own check knows no addresses.
core::Result<amqp_socket_t*> tlsSocket(amqp_connection_state_t conn, const RabbitMQConfig& cfg, const std::string& host,
                                       std::unique_ptr<tls::Client>* tls) {
  amqp_socket_t* sock = amqp_ssl_socket_new(conn);
  if (!sock) return core::Error::New("cannot create a socket");
  auto made =
      tls::Client::Adopt(static_cast<ssl_ctx_st*>(amqp_ssl_socket_get_context(sock)), cfg.Tls, "mq.rabbit.tls", host);
  if (!made) return made.Err();
  *tls = std::move(*made);
  amqp_ssl_socket_set_verify_peer(sock, cfg.Tls.InsecureSkipVerify ? 0 : 1);
  amqp_ssl_socket_set_verify_hostname(sock, 0);
  return sock;
}

}  // namespace

core::Error Login(amqp_connection_state_t conn, const RabbitMQConfig& cfg, const HostPort& node,
                  std::unique_ptr<tls::Client>* tls) {
  amqp_socket_t* sock = nullptr;
  if (cfg.Tls.On()) {
    auto made = tlsSocket(conn, cfg, node.host, tls);
    if (!made) return made.Err();
    sock = *made;
  } else if (!(sock = amqp_tcp_socket_new(conn))) {
    return core::Error::New("cannot create a socket");
  }
  timeval dial{kDialSeconds, 0};
  if (int st = amqp_socket_open_noblock(sock, node.host.c_str(), static_cast<int>(node.port), &dial); st < 0) {
    if (*tls) return core::Errorf("dial tls %s: %s", node.String(), (*tls)->Describe(amqp_error_string2(st)));
    return core::Errorf("dial tcp %s: %s", node.String(), amqp_error_string2(st));
  }
  timeval rpc{kRpcSeconds, 0};
  amqp_set_rpc_timeout(conn, &rpc);
  // Credentials go to the broker as they are: no URL parsing, so any character is fine.
  std::string vhost = cfg.VHost.empty() ? "/" : cfg.VHost;
  auto login = amqp_login(conn, vhost.c_str(), 0, kFrameMax, kHeartbeatSeconds, AMQP_SASL_METHOD_PLAIN,
                          cfg.Username.c_str(), cfg.Password.c_str());
  if (auto info = Describe(login); info.err) {
    // With TLS 1.3 a refused client certificate is heard only once the login reads.
    if (*tls && (*tls)->Found())
      return core::Errorf("dial tls %s: %s", node.String(), (*tls)->Describe(info.err.Message()));
    return info.err;
  }
  return {};
}

}  // namespace mq::rabbit
