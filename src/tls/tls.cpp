/*
 * Turns one set of TLS settings into client credentials and explains failed handshakes. LoadPem
 * yields PEM texts for a library that builds its own context, while Client configures an OpenSSL
 * context, created here or adopted; both use the same setting check and key reader. The context
 * points back to its Client, through which OpenSSL's callbacks set the server name and note a
 * failed verification or a fatal alert, guarded by a mutex. Probe connects, clears the notes,
 * shakes hands and builds its error from them. Notes stay until Reset, so call it before a
 * handshake whose outcome you want described.
 */
#include "tls/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/format.h"

namespace tls {

namespace {

// The reason of OpenSSL's latest error, and a clean queue for the next call.
std::string sslReason() {
  unsigned long e = ERR_peek_last_error();
  const char* r = e ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  // The reason text is static in OpenSSL, so it outlives the clearing of the queue. Some errors
  // have no reason text, hence the fallback.
  return r ? r : "unknown error";
}

core::Error unreadable(std::string_view prefix, const char* setting, const std::string& file, const std::string& why) {
  return core::Errorf("tls: 无法读取 %s.%s %s: %s", prefix, setting, file, why);
}

// Whether the file opens, with the system's reason when it does not: OpenSSL's own text
// for a missing file is "system lib".
core::Error openable(std::string_view prefix, const char* setting, const std::string& file) {
  FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return unreadable(prefix, setting, file, std::strerror(errno));
  std::fclose(f);
  return {};
}

core::Result<std::string> readAll(std::string_view prefix, const char* setting, const std::string& file) {
  if (core::Error err = openable(prefix, setting, file)) return err;
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  // An empty file gives an empty string, not an error here; the callers then report that no
  // certificate was found.
  ss << in.rdbuf();
  return ss.str();
}

// Handed to OpenSSL as the callback's user pointer. asked turns true when the callback runs, which
// tells readKey that the key is encrypted. text is borrowed and must outlive the read.
struct passphrase {
  const std::string* text;
  bool asked = false;
};

// Hands OpenSSL the configured passphrase. Without one it fails instead of prompting on
// the terminal, which is OpenSSL's default and would hang a service.
int passphraseCb(char* buf, int size, int, void* u) {
  auto* p = static_cast<passphrase*>(u);
  p->asked = true;
  // A passphrase longer than OpenSSL's buffer is refused, since a shortened one could not decrypt
  // the key. The length is returned, so no NUL is added.
  if (p->text->empty() || static_cast<int>(p->text->size()) > size) return -1;
  std::memcpy(buf, p->text->data(), p->text->size());
  return static_cast<int>(p->text->size());
}

struct keyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using keyPtr = std::unique_ptr<EVP_PKEY, keyFree>;

core::Result<keyPtr> readKey(const Settings& s, std::string_view prefix) {
  if (core::Error err = openable(prefix, "keyFile", s.KeyFile)) return err;
  BIO* bio = BIO_new_file(s.KeyFile.c_str(), "r");
  if (!bio) return unreadable(prefix, "keyFile", s.KeyFile, sslReason());
  passphrase p{&s.KeyPassword};
  keyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, passphraseCb, &p));
  BIO_free(bio);
  if (key) {
    // The error queue belongs to the thread and SSL_get_error consults it, so an entry left here
    // could make a later connection's result look like a failure.
    ERR_clear_error();
    return key;
  }
  // The callback itself refused in this case, so OpenSSL's reason would only say that reading
  // failed. Naming the empty setting tells the operator what to fill in.
  if (p.asked && s.KeyPassword.empty()) {
    ERR_clear_error();
    return unreadable(prefix, "keyFile", s.KeyFile,
                      core::Sprintf("the key is encrypted and %s.keyPassword is empty", prefix));
  }
  return unreadable(prefix, "keyFile", s.KeyFile, sslReason());
}

// The certificates of a PEM text; false when it holds none.
bool holdsCertificates(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // Stops at the first certificate, so later ones in the text are not checked. X509_free accepts
  // the null of a failed parse.
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  bool ok = x != nullptr;
  X509_free(x);
  BIO_free(bio);
  ERR_clear_error();
  return ok;
}

bool isAddress(const std::string& host) {
  // Sized for IPv6's 16 bytes, which also holds the 4 of IPv4. Only bare addresses count: "::1"
  // does, "[::1]" does not.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

int exIndex() {
  // One slot number serves every context in the process. The static makes the registration happen
  // once, even when threads race to the first call.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

Client* clientOf(const SSL* ssl) { return static_cast<Client*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), exIndex())); }

// OpenSSL calls this during the chain check. It returns ok unchanged, so it only records the
// reason and never turns a refusal into an acceptance.
int verifyCb(int ok, X509_STORE_CTX* store) {
  if (ok) return ok;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (Client* c = ssl ? clientOf(ssl) : nullptr)
    c->noteVerify(X509_verify_cert_error_string(X509_STORE_CTX_get_error(store)));
  return ok;
}

// The alert's name; OpenSSL 3.0 has none for those TLS 1.3 added.
std::string alertName(int alert) {
  // The value has the level in its high byte and the code in the low one: a fatal "certificate
  // required" is 2 * 256 + 116 = 628, and 628 & 0xff gives 116 back.
  std::string name = SSL_alert_desc_string_long(alert);
  if (name != "unknown") return name;
  switch (alert & 0xff) {
    case 109: return "missing extension";
    case 115: return "unknown PSK identity";
    case 116: return "certificate required";
    case 120: return "no application protocol";
    default: return core::Sprintf("alert %d", alert & 0xff);
  }
}

void infoCb(const SSL* ssl, int where, int ret) {
  Client* c = clientOf(ssl);
  // Null once the Client is destroyed: a connection opened earlier can keep the context, and this
  // callback, alive longer.
  if (!c) return;
  // Libraries set the server name to what they dial, an address once they resolved it.
  if (where & SSL_CB_HANDSHAKE_START) c->nameServer(const_cast<SSL*>(ssl));
  if ((where & SSL_CB_READ_ALERT) && (ret >> 8) == SSL3_AL_FATAL) c->noteAlert(alertName(ret));
}

}  // namespace

core::Error Check(const Settings& s, std::string_view prefix) {
  // True exactly when one of the two is set. Both empty is valid and means that no client
  // certificate is presented.
  if (s.CertFile.empty() != s.KeyFile.empty())
    return core::Errorf("tls: %s.certFile 与 %s.keyFile 需要同时设置", prefix, prefix);
  return {};
}

// The certificate and key are parsed although only text is handed on, so a bad file fails here
// with the name of its setting instead of later in a handshake.
core::Result<Pem> LoadPem(const Settings& s, std::string_view prefix) {
  if (core::Error err = Check(s, prefix)) return err;
  Pem pem;
  // The system bundle first, as OpenSSL finds it, so that the CA file adds to it.
  const char* env = std::getenv(X509_get_default_cert_file_env());
  // A variable that is set but empty counts as unset. A bundle that does not open is no error:
  // roots then holds just the CA file, or nothing.
  std::string system = env && *env ? env : X509_get_default_cert_file();
  if (std::ifstream in(system, std::ios::binary); in) {
    std::stringstream ss;
    ss << in.rdbuf();
    pem.roots = ss.str();
  }
  if (!s.CaFile.empty()) {
    auto ca = readAll(prefix, "caFile", s.CaFile);
    if (!ca) return ca.Err();
    if (!holdsCertificates(*ca)) return unreadable(prefix, "caFile", s.CaFile, "no certificate found");
    // Without the line break, the END line of the system bundle and the BEGIN line of the CA file
    // would run together and neither could be parsed.
    if (!pem.roots.empty() && pem.roots.back() != '\n') pem.roots += '\n';
    pem.roots += *ca;
  }
  if (s.CertFile.empty()) return pem;
  auto chain = readAll(prefix, "certFile", s.CertFile);
  if (!chain) return chain.Err();
  BIO* bio = BIO_new_mem_buf(chain->data(), static_cast<int>(chain->size()));
  // Only the first certificate is parsed, as it is the one the key has to match. Any intermediates
  // after it travel on unparsed in the chain text.
  X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!leaf) return unreadable(prefix, "certFile", s.CertFile, "no certificate found");
  auto key = readKey(s, prefix);
  if (!key) {
    X509_free(leaf);
    return key.Err();
  }
  bool matches = X509_check_private_key(leaf, key->get()) == 1;
  X509_free(leaf);
  ERR_clear_error();
  if (!matches)
    return core::Errorf("tls: %s.keyFile %s 与 %s.certFile %s 不匹配", prefix, s.KeyFile, prefix, s.CertFile);
  // gRPC takes the key as text without a passphrase.
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(out, key->get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  // data points into the BIO's own memory, so the text is copied before BIO_free releases it.
  pem.key.assign(data, static_cast<size_t>(n));
  BIO_free(out);
  pem.chain = std::move(*chain);
  return pem;
}

// Takes over one reference to ctx, which the destructor gives back. Whoever constructs a Client
// must therefore own a reference to hand over.
Client::Client(ssl_ctx_st* ctx, std::string prefix, std::string host)
    : ctx_(ctx), prefix_(std::move(prefix)), host_(std::move(host)), hostIsAddress_(isAddress(host_)) {}

Client::~Client() {
  // The adopter or open connections may keep the context after this object is gone. With the
  // pointer cleared, the callbacks find null instead of a destroyed Client.
  SSL_CTX_set_ex_data(ctx_, exIndex(), nullptr);
  SSL_CTX_free(ctx_);
}

core::Result<std::unique_ptr<Client>> Client::New(const Settings& s, std::string prefix, std::string host) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return core::Errorf("tls: %s: cannot create a context: %s", prefix, sslReason());
  std::unique_ptr<Client> c(new Client(ctx, std::move(prefix), std::move(host)));
  // On an error c is destroyed on return and frees the context, so no separate cleanup is needed.
  if (core::Error err = c->configure(s)) return err;
  return c;
}

core::Result<std::unique_ptr<Client>> Client::Adopt(ssl_ctx_st* ctx, const Settings& s, std::string prefix,
                                                    std::string host) {
  if (!ctx) return core::Errorf("tls: %s: no context", prefix);
  // The caller keeps its own reference and this extra one is what ~Client frees; without it the
  // context would be released once too often.
  SSL_CTX_up_ref(ctx);
  std::unique_ptr<Client> c(new Client(ctx, std::move(prefix), std::move(host)));
  if (core::Error err = c->configure(s)) return err;
  return c;
}

// The back pointer goes in before the callbacks that rely on it. On an error the steps already
// taken stay in the context, which matters for an adopted one that its owner still holds.
core::Error Client::configure(const Settings& s) {
  if (core::Error err = Check(s, prefix_)) return err;
  SSL_CTX_set_ex_data(ctx_, exIndex(), this);
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(ctx_);
  if (!s.CaFile.empty()) {
    if (core::Error err = openable(prefix_, "caFile", s.CaFile)) return err;
    if (SSL_CTX_load_verify_locations(ctx_, s.CaFile.c_str(), nullptr) != 1)
      return unreadable(prefix_, "caFile", s.CaFile, sslReason());
  }
  if (!s.CertFile.empty()) {
    if (core::Error err = openable(prefix_, "certFile", s.CertFile)) return err;
    if (SSL_CTX_use_certificate_chain_file(ctx_, s.CertFile.c_str()) != 1)
      return unreadable(prefix_, "certFile", s.CertFile, sslReason());
    // The certificate is loaded first so that the key can be checked against it. Reading the key
    // through readKey keeps the passphrase callback in use and gives the same error texts as
    // LoadPem.
    auto key = readKey(s, prefix_);
    if (!key) return key.Err();
    if (SSL_CTX_use_PrivateKey(ctx_, key->get()) != 1 || SSL_CTX_check_private_key(ctx_) != 1) {
      ERR_clear_error();
      return core::Errorf("tls: %s.keyFile %s 与 %s.certFile %s 不匹配", prefix_, s.KeyFile, prefix_, s.CertFile);
    }
  }
  if (s.InsecureSkipVerify) {
    // With no verify callback nothing is noted about the certificate, so Describe can then report
    // only an alert or the plain error.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, verifyCb);
    // OpenSSL checks the name (or address) with the chain, so a mismatch has its own reason.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx_);
    // A pattern with text beside the star, such as w*.a.b, no longer matches; a whole-label *.a.b
    // still does.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = hostIsAddress_ ? X509_VERIFY_PARAM_set1_ip_asc(param, host_.c_str())
                            : X509_VERIFY_PARAM_set1_host(param, host_.c_str(), host_.size());
    if (ok != 1) return core::Errorf("tls: %s: cannot verify the host name %q", prefix_, host_);
  }
  SSL_CTX_set_info_callback(ctx_, infoCb);
  return {};
}

void Client::Reset() {
  std::lock_guard lk(mu_);
  verify_.clear();
  alert_.clear();
}

bool Client::Found() const {
  std::lock_guard lk(mu_);
  return !verify_.empty() || !alert_.empty();
}

std::string Client::Describe(std::string_view error) const {
  std::lock_guard lk(mu_);
  // A failed verification comes first, since it is our own refusal and what follows is its
  // consequence. The error passed in is dropped then, as the noted reason is more exact.
  if (!verify_.empty()) return "tls: certificate verify failed (" + verify_ + ")";
  if (!alert_.empty()) return core::Sprintf("tls: %s (alert from the server: %s)", error, alert_);
  return "tls: " + std::string(error);
}

void Client::noteVerify(std::string reason) {
  std::lock_guard lk(mu_);
  // The first reason is kept until Reset; later ones do not overwrite it.
  if (verify_.empty()) verify_ = std::move(reason);
}

void Client::noteAlert(std::string alert) {
  std::lock_guard lk(mu_);
  if (alert_.empty()) alert_ = std::move(alert);
}

void Client::nameServer(ssl_st* ssl) const {
  // SNI carries host names only.
  SSL_set_tlsext_host_name(ssl, hostIsAddress_ ? nullptr : const_cast<char*>(host_.c_str()));
}

namespace {

// Waits until fd is ready for events or the deadline passes.
bool await(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // The remaining time is cut to whole milliseconds, so less than 1 ms counts as passed. This also
  // keeps a negative value from poll, which would wait forever.
  if (left.count() <= 0) return false;
  pollfd p{fd, events, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(left.count()));
  } while (n < 0 && errno == EINTR);
  // poll also wakes for errors and hang-ups, so true means "try again now", not success. Probe
  // finds the real outcome through SO_ERROR or the next OpenSSL call.
  return n > 0;
}

}  // namespace

core::Error Probe(Client& c, int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string peer = core::Sprintf("%s:%d", c.Host(), port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(c.Host().c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0)
    return core::Errorf("dial tcp %s: %s", peer, gai_strerror(rc));
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(found);
    return core::Errorf("dial tcp %s: %s", peer, std::strerror(errno));
  }
  int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  int soError = rc == 0 ? 0 : errno;
  if (rc != 0 && errno == EINPROGRESS) {
    // Stands as the result if the wait runs out. Otherwise getsockopt overwrites it with the
    // outcome of the connect, 0 when it succeeded.
    soError = ETIMEDOUT;
    if (await(fd, POLLOUT, deadline)) {
      socklen_t len = sizeof soError;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
    }
  }
  if (soError != 0) {
    ::close(fd);
    return core::Errorf("dial tcp %s: %s", peer, std::strerror(soError));
  }
  c.Reset();
  SSL* ssl = SSL_new(c.Native());
  SSL_set_fd(ssl, fd);
  // ALPN lists each protocol name after a byte with its length, so "h2" becomes 2, 'h', '2', with
  // no terminator.
  static const unsigned char h2[] = {2, 'h', '2'};
  SSL_set_alpn_protos(ssl, h2, sizeof h2);
  std::string failure;
  while (failure.empty()) {
    ERR_clear_error();
    int r = SSL_connect(ssl);
    if (r == 1) break;
    int e = SSL_get_error(ssl, r);
    // On a non-blocking socket these two codes mean "not yet", so the loop waits for the direction
    // asked for and calls again. When the wait fails, the same code falls through and is reported
    // as a timeout.
    if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) &&
        await(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
      continue;
    failure = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? "handshake timed out"
              : e == SSL_ERROR_SYSCALL ? (errno ? std::strerror(errno) : "connection closed during the handshake")
                                       : sslReason();
  }
  if (failure.empty()) {
    // A server that refuses our certificate says so once it has read our side (TLS 1.3).
    const auto readBy = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    char b;
    // Success is the default: a byte received, a clean close or silence until readBy all leave
    // failure empty, and just a TLS error sets it. With 10 s left of the deadline the wait is 1 s;
    // with 300 ms left, 300 ms.
    while (true) {
      ERR_clear_error();
      int r = SSL_read(ssl, &b, 1);
      if (r > 0) break;
      int e = SSL_get_error(ssl, r);
      if (e == SSL_ERROR_WANT_READ && await(fd, POLLIN, readBy)) continue;
      if (e == SSL_ERROR_SSL) failure = sslReason();
      break;
    }
  }
  SSL_free(ssl);
  ::close(fd);
  // Both are needed: a note can exist although no call reported a failure, and then "handshake
  // refused" stands in as the error text for Describe.
  if (failure.empty() && !c.Found()) return {};
  return core::Error::New(peer + " " + c.Describe(failure.empty() ? "handshake refused" : failure));
}

}  // namespace tls
