#pragma once
// The Sec-WebSocket-Accept value a server answers a client's Sec-WebSocket-Key with.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>

namespace testsupport {

inline std::string WebSocketAccept(const std::string& key) {
  std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

}  // namespace testsupport
