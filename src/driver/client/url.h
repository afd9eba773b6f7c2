#pragma once
// The target of a table's connection: its URL with the query parameters and the headers of
// the opening handshake.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "driver/model/model.h"

namespace driver {

// The address as configured (not trimmed), followed, when there are parameters, by "?" and
// key=value pairs joined with "&": keys as written, values query-escaped. The "?" is added
// even when the address already holds a query.
std::string BuildURL(const std::string& address, const std::vector<model::RequestParam>& params);

// Header name -> values, in configuration order.
using HandshakeHeaders = std::map<std::string, std::vector<std::string>>;

// The configured headers under their canonical names; a repeated name keeps every value.
HandshakeHeaders BuildHeaders(const std::vector<model::RequestHeader>& headers);

// "content-type" -> "Content-Type": the first letter and every letter after '-' upper case,
// the others lower case. A name holding a character not allowed in header names (a blank,
// for one) is returned as written.
std::string CanonicalHeaderKey(std::string_view name);

// Refuses headers that cannot go out as written: a name or value holding CR, LF or NUL
// (it would end the header and let the value add headers of its own), and a header
// longer than kMaxHeaderBytes.
inline constexpr size_t kMaxHeaderBytes = 16 << 10;
core::Error CheckHeaders(const HandshakeHeaders& headers);

// The parts of a ws:// or wss:// URL that a dial needs.
struct Target {
  bool tls = false;
  std::string host;        // without brackets
  uint16_t port = 0;       // 80 or 443 when the URL names none
  std::string hostHeader;  // host[:port] as written, without user information
  std::string resource;    // path and query ("/" when empty); the fragment is dropped
};

// Errors: a URL that is not ws:// or wss:// with a host (IsMalformedURL), or a port that is
// not a number in 1-65535.
core::Result<Target> ParseTarget(std::string_view url);
bool IsMalformedURL(const core::Error& err);

}  // namespace driver
