/*
 * Builds a short-lived CA and the certificates it signs by running openssl through the shell, with
 * every file in one temporary directory. The constructor has to succeed before Issue can, since
 * Issue signs with the CA's key.
 */
#include "test_ca.h"

#include <cstdlib>

namespace testsupport {

TestCa::TestCa(const std::string& name) : ca_(dir_.path() + "/ca.pem") {
  ok_ = sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" + name +
           " -keyout " + dir_.path() + "/ca.key -out " + ca_);
}

// The command reaches the shell unquoted, so names, paths and passphrases must hold no spaces or
// shell characters.
bool TestCa::sh(const std::string& cmd) const {
  return std::system((cmd + " >>" + dir_.path() + "/openssl.log 2>&1").c_str()) == 0;
}

bool TestCa::Issue(const std::string& name, const std::string& san, const std::string& passphrase) {
  const std::string p = dir_.path() + "/", csr = p + name + ".csr", ext = p + name + ".ext";
  dir_.Write(name + ".ext", san.empty() ? "basicConstraints=CA:FALSE\n" : "subjectAltName=" + san + "\n");
  bool ok = sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + name + " -keyout " +
               Key(name) + " -out " + csr) &&
            sh("openssl x509 -req -in " + csr + " -CA " + ca_ + " -CAkey " + p +
               "ca.key -CAcreateserial -days 2 -extfile " + ext + " -out " + Cert(name));
  // The encrypted key goes to a second file and is then moved over the first, so openssl never
  // writes the file it is reading.
  if (ok && !passphrase.empty())
    ok = sh("openssl pkey -in " + Key(name) + " -aes256 -passout pass:" + passphrase + " -out " + Key(name) + ".enc") &&
         sh("mv " + Key(name) + ".enc " + Key(name));
  return ok;
}

}  // namespace testsupport
