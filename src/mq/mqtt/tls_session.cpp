// With TLS the client keeps its TLS session over the socket, on a context of ours (it would
// check the host name against the address the loop resolved, and says no more of a refused
// certificate than that TLS failed). The loop steps the handshake along, since the client
// only does so on a read, and writes the framed batches through the same session: a batch
// is still one write, in records of 16 KiB.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <climits>

#include "mq/mqtt/client.h"

namespace mq::mqtt {

// The TLS context of the node dialled: each checks and names its own host.
tls::Client* Client::tls() const { return tls_.empty() ? nullptr : tls_[redial_.Index()].get(); }

// Steps the TLS handshake along as the session asks, then sends the CONNECT. The client
// takes a step on each read while its handshake is under way, and none on a write.
void Client::handshake(mosquitto* c) {
  auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(c));
  if (ssl && SSL_is_init_finished(ssl)) {
    handshaking_ = false;
    waitReadable();
    flush();
    return;
  }
  const bool wantWrite = ssl && SSL_want_write(ssl);
  if (!ssl || (!wantWrite && !SSL_want_read(ssl))) return dialFailed(socketError(c));
  sock_.async_wait(wantWrite ? asio::posix::stream_descriptor::wait_write : asio::posix::stream_descriptor::wait_read,
                   [this, c](auto ec) {
                     if (ec || c != client_) return;
                     if (int rc = mosquitto_loop_read(c, 1); rc != MOSQ_ERR_SUCCESS) return lost(whyOf(rc));
                     if (c == client_) handshake(c);
                   });
}

// Why a handshake stopped without an error of the session's own.
std::string Client::socketError(mosquitto* c) {
  int err = 0;
  socklen_t len = sizeof err;
  if (int fd = mosquitto_socket(c); fd >= 0) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err ? std::strerror(err) : "connection closed during the handshake";
}

// Whether the TLS session holds received bytes not yet read.
bool Client::buffered(mosquitto* c) const {
  if (tls_.empty()) return false;
  auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(c));
  return ssl && SSL_pending(ssl) > 0;
}

// Our packets through the TLS session, a record at a time (partial writes are on), until
// it would block. A write that would block is given again with the same bytes, maybe at a
// new address and longer: the context accepts both. False once the connection is lost.
bool Client::writeSession(mosquitto* c, bool& waitRead) {
  auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(c));
  if (!ssl) {
    lost("no TLS session");
    return false;
  }
  while (sent_ < out_.bytes.size()) {
    const size_t left = std::min<size_t>(out_.bytes.size() - sent_, INT_MAX);
    ERR_clear_error();
    int n = SSL_write(ssl, out_.bytes.data() + sent_, static_cast<int>(left));
    if (n > 0) {
      sent_ += static_cast<size_t>(n);
      continue;
    }
    int e = SSL_get_error(ssl, n);
    if (e == SSL_ERROR_WANT_WRITE) break;
    if (e == SSL_ERROR_WANT_READ) {
      waitRead = true;
      break;
    }
    lost(e == SSL_ERROR_SYSCALL && errno ? std::strerror(errno) : "TLS write failed");
    return false;
  }
  return true;
}

}  // namespace mq::mqtt
