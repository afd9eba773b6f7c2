// A table's connection target: the URL with its query parameters and the handshake headers,
// from random settings.
#include "driver/client/url.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common.h"

namespace {

// Reverses the query escaping of one value.
std::string unescape(std::string_view s) {
  // Takes uppercase digits: "%2F" gives 2 * 16 + 15 = 47, a slash, while "%2f" would give 32 + 47
  // = 79, another character.
  auto hex = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      FUZZ_CHECK(i + 2 < s.size(), "cut escape in %q", s);
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The characters an escaped value may hold. '&' is not among them, so a scan over this set stops
// at the separator between two parameters.
bool escapedChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~' || c == '+' || c == '%';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // The order of these reads is the layout of an input; changing it gives saved inputs another
  // meaning.
  std::string address = in.ConsumeRandomLengthString(64);
  std::vector<driver::model::RequestParam> params(in.ConsumeIntegralInRange<size_t>(0, 6));
  for (auto& p : params) {
    p.Key = in.ConsumeRandomLengthString(16);
    p.Value = in.ConsumeRandomLengthString(32);
  }
  std::vector<driver::model::RequestHeader> headers(in.ConsumeIntegralInRange<size_t>(0, 6));
  for (auto& h : headers) {
    h.Key = in.ConsumeRandomLengthString(16);
    h.Value = in.ConsumeRandomLengthString(32);
  }

  std::string url = driver::BuildURL(address, params);
  // Equality means url holds the whole address, so url[pos] below reads at most the null that
  // std::string keeps at its end.
  FUZZ_CHECK(url.compare(0, address.size(), address) == 0, "%q does not start with the address %q", url, address);
  if (params.empty()) {
    FUZZ_CHECK(url == address, "no parameters, yet %q is not the address %q", url, address);
  } else {
    // Walk the query as written: key as configured, then '=', then the escaped value.
    size_t pos = address.size();
    FUZZ_CHECK(url[pos] == '?', "no '?' after the address in %q", url);
    ++pos;
    // Each key is compared at its expected position instead of splitting the query, because a
    // random key may itself contain '&' or '=' and is expected unescaped.
    for (size_t i = 0; i < params.size(); ++i) {
      const auto& p = params[i];
      FUZZ_CHECK(url.compare(pos, p.Key.size(), p.Key) == 0, "key %q not at %d of %q", p.Key, pos, url);
      pos += p.Key.size();
      FUZZ_CHECK(url[pos] == '=', "no '=' after key %q in %q", p.Key, url);
      size_t end = pos + 1;
      while (end < url.size() && escapedChar(url[end])) ++end;
      std::string_view value(url.data() + pos + 1, end - pos - 1);
      FUZZ_CHECK(unescape(value) == p.Value, "value %q escaped as %q", p.Value, value);
      pos = end;
      if (i + 1 < params.size()) {
        FUZZ_CHECK(pos < url.size() && url[pos] == '&', "no '&' after value %q in %q", p.Value, url);
        ++pos;
      }
    }
    FUZZ_CHECK(pos == url.size(), "trailing text after the query in %q", url);
  }

  auto built = driver::BuildHeaders(headers);
  size_t count = 0;
  for (const auto& [name, values] : built) {
    FUZZ_CHECK(driver::CanonicalHeaderKey(name) == name, "header name %q is not canonical", name);
    count += values.size();
  }
  // Together with the order check below, which finds each configured value at an index of its own,
  // an equal total leaves no room for extra values.
  FUZZ_CHECK(count == headers.size(), "%d headers configured, %d built", headers.size(), count);
  // Values of one name keep their configured order.
  std::map<std::string, size_t> seen;
  for (const auto& h : headers) {
    const auto& values = built.at(driver::CanonicalHeaderKey(h.Key));
    // The next index to check under this name, zero on first use. Two headers with the same
    // canonical name must sit at values[0] and values[1]; the reference makes the increment below
    // update the map.
    size_t& i = seen[driver::CanonicalHeaderKey(h.Key)];
    FUZZ_CHECK(i < values.size() && values[i] == h.Value, "header %q value %q out of order", h.Key, h.Value);
    ++i;
  }
  return 0;
}
