#pragma once
// A throwaway certificate authority for TLS tests, made with the openssl command in a
// temporary directory: the CA, and certificates it signs for servers and clients, with
// keys that may be encrypted.
#include <string>

#include "process.h"

namespace testsupport {

class TestCa {
 public:
  // The address a server certificate names, as the tests dial it.
  static constexpr const char* kLoopback = "IP:127.0.0.1";

  // Makes the CA; ok() tells whether openssl did.
  explicit TestCa(const std::string& name = "wsd-test-ca");
  bool ok() const { return ok_; }
  const std::string& Ca() const { return ca_; }  // the CA certificate, PEM
  const std::string& Dir() const { return dir_.path(); }

  // Issues <name>.pem and <name>.key, signed by the CA. san is a subjectAltName value
  // ("IP:127.0.0.1,DNS:localhost"), empty for a client; a passphrase encrypts the key.
  bool Issue(const std::string& name, const std::string& san = "", const std::string& passphrase = "");
  std::string Cert(const std::string& name) const { return dir_.path() + "/" + name + ".pem"; }
  std::string Key(const std::string& name) const { return dir_.path() + "/" + name + ".key"; }

 private:
  bool sh(const std::string& cmd) const;

  TempDir dir_;
  std::string ca_;
  bool ok_ = false;
};

}  // namespace testsupport
