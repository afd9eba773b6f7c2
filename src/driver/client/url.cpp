/*
 * Turns a table's configured address, parameters and headers into what a dial needs. BuildURL
 * appends the parameters to the address, and ParseTarget splits a URL into scheme, host, port,
 * Host header and resource. BuildHeaders groups values under canonical names, and CheckHeaders
 * then works on that grouped map. The functions share no mutable state; the one shared object is
 * the constant error by which IsMalformedURL recognises what ParseTarget returned.
 */
#include "driver/client/url.h"

#include <cctype>

#include "core/format.h"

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
    // A plain char may be signed, so a byte from 0x80 up would shift to a negative index into kHex
    // without this cast. Example: '/' is 0x2F, giving "%2F".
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
    // Set after the case change, so the character following a '-' starts a new word: "x-API-key"
    // becomes "X-Api-Key".
    upper = c == '-';
  }
  return out;
}

HandshakeHeaders BuildHeaders(const std::vector<model::RequestHeader>& headers) {
  HandshakeHeaders out;
  // Names that differ only in case share one entry: "x-id" and "X-ID" both add to "X-Id".
  for (const auto& h : headers) out[CanonicalHeaderKey(h.Key)].push_back(h.Value);
  return out;
}

core::Error CheckHeaders(const HandshakeHeaders& headers) {
  for (const auto& [name, values] : headers) {
    for (const auto& v : values) {
      // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view
      // would end before it.
      if (name.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
          v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        return core::Error::New(core::Sprintf("请求头 %s 含有换行或空字符", name));
      if (name.size() + v.size() > kMaxHeaderBytes)
        return core::Error::New(
            core::Sprintf("请求头 %s 过长: %d 字节, 最多 %d 字节", name, name.size() + v.size(), kMaxHeaderBytes));
    }
  }
  return {};
}

namespace {
const core::Error& malformedURL() {
  // One instance serves both ParseTarget and IsMalformedURL, so the check does not depend on
  // comparing message text.
  static const core::Error e = core::Error::New("malformed ws or wss URL");
  return e;
}
}  // namespace

bool IsMalformedURL(const core::Error& err) { return err.Is(malformedURL()); }

core::Result<Target> ParseTarget(std::string_view url) {
  const auto malformed = [] { return malformedURL(); };
  Target t;
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return malformed();
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return malformed();
  }
  std::string_view rest = url.substr(colon + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // substr(npos) would throw, so a URL that ends with its authority gets an empty tail here.
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // Cuts at the last '@', so one inside the user information is dropped along with it.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return malformed();
  t.hostHeader = std::string(authority);
  std::string_view host = authority, port;
  bool hasPort = false;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return malformed();
    // For "[::1]:8080", close is 4: the host is "::1" and the port starts at index 6. hostHeader,
    // set above, keeps the brackets.
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return malformed();
      port = authority.substr(close + 2);
      hasPort = true;
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
    hasPort = true;
  }
  if (host.empty()) return malformed();
  t.host = std::string(host);
  if (!hasPort || port.empty()) {
    t.port = t.tls ? 443 : 80;
  } else {
    unsigned long n = 0;
    for (char c : port) {
      // Testing n before the next digit stops long input early, so n cannot overflow: "999999" is
      // refused at its sixth digit, when n is 99999.
      if (c < '0' || c > '9' || n > 65535) return core::Error::New(core::Sprintf("端口 %s 无效, 应为 1-65535", port));
      n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    if (n < 1 || n > 65535) return core::Error::New(core::Sprintf("端口 %s 无效, 应为 1-65535", port));
    t.port = static_cast<uint16_t>(n);
  }
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  // A request target must start with '/', so "?a=1" becomes "/?a=1".
  t.resource = tail.empty() ? "/" : (tail.front() == '?' ? "/" + std::string(tail) : std::string(tail));
  return t;
}

}  // namespace driver
