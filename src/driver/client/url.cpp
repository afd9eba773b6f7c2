#include "driver/client/url.h"

namespace driver {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Query escaping: unreserved characters stay, a space becomes '+', every other byte %XX.
void appendQueryEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// The characters of an HTTP token (RFC 7230): letters, digits and !#$%&'*+-.^_`|~.
bool tokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string BuildURL(const std::string& address, const std::vector<model::RequestParam>& params) {
  if (params.empty()) return address;
  std::string url = address;
  url += '?';
  bool first = true;
  for (const auto& p : params) {
    if (!first) url += '&';
    first = false;
    url += p.Key;
    url += '=';
    appendQueryEscaped(url, p.Value);
  }
  return url;
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name)
    if (!tokenChar(static_cast<unsigned char>(c))) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

HandshakeHeaders BuildHeaders(const std::vector<model::RequestHeader>& headers) {
  HandshakeHeaders out;
  for (const auto& h : headers) out[CanonicalHeaderKey(h.Key)].push_back(h.Value);
  return out;
}

}  // namespace driver
