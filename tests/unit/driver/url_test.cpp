/*
 * Checks how a configured address, parameters and headers become what a WebSocket dial needs.
 * BuildURL appends the query, ParseTarget splits a URL into the parts used for connecting and for
 * the request, and BuildHeaders merges headers under canonical names before CheckHeaders decides
 * whether they may be sent. The functions are tested apart through tables of inputs and exact
 * results, refusals included.
 */
#include "driver/client/url.h"

#include <gtest/gtest.h>

namespace {

using driver::BuildHeaders;
using driver::BuildURL;
using driver::CanonicalHeaderKey;
using driver::HandshakeHeaders;
using driver::model::RequestParam;

TEST(BuildURL, QueryParameters) {
  struct Case {
    const char* name;
    std::string address;
    std::vector<RequestParam> params;
    std::string want;
  };
  // Values are escaped and keys are not. In "a b&c" the blank becomes + and the & becomes %26, so
  // it cannot start another parameter. The address is copied as it stands, blanks included, and ?
  // is added just when there are parameters.
  const Case cases[] = {
      {"no parameters", " ws://h:1/p ", {}, " ws://h:1/p "},
      {"value query-escaped", "ws://h/p", {{"name", "a b&c"}}, "ws://h/p?name=a+b%26c"},
      {"two joined with &", "ws://h/p", {{"a", "1"}, {"b", "2"}}, "ws://h/p?a=1&b=2"},
      {"address with a query gets a second ?", "ws://h/p?x=1", {{"a", "1"}}, "ws://h/p?x=1?a=1"},
      {"unreserved kept, others upper-case hex",
       "ws://h",
       {{"k", "-_.~Az09/?=+%"}},
       "ws://h?k=-_.~Az09%2F%3F%3D%2B%25"},
      {"UTF-8 escaped byte by byte", "ws://h", {{"k", "温度\n"}}, "ws://h?k=%E6%B8%A9%E5%BA%A6%0A"},
      {"key used as written", "ws://h", {{"a b&", "v"}}, "ws://h?a b&=v"},
      {"empty value", "ws://h", {{"k", ""}}, "ws://h?k="},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildURL(c.address, c.params), c.want) << c.name;
}

TEST(CanonicalHeaderKey, Forms) {
  struct Case {
    std::string_view in, want;
  };
  // The first letter and those after a hyphen go to upper case, the others to lower. A character
  // not allowed in a header name, such as a blank, a colon or a non-ASCII byte, leaves the whole
  // name unchanged.
  const Case cases[] = {
      {"content-type", "Content-Type"},
      {"X-API-KEY", "X-Api-Key"},
      {"sec-websocket-PROTOCOL", "Sec-Websocket-Protocol"},
      {"x--y-", "X--Y-"},
      {"1abc-2def", "1abc-2def"},
      {"x_token", "X_token"},
      {"my header", "my header"},  // blank: left as written
      {"bad:name", "bad:name"},
      {"temp\xC3\xA9", "temp\xC3\xA9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(BuildHeaders, RepeatedNamesKeepEveryValueInOrder) {
  HandshakeHeaders h =
      BuildHeaders({{"content-type", "a"}, {"Authorization", "t"}, {"CONTENT-TYPE", "b"}, {"my header", "c"}});
  // "content-type" and "CONTENT-TYPE" meet under one canonical name, with a before b as they were
  // given.
  EXPECT_EQ(h, (HandshakeHeaders{{"Authorization", {"t"}}, {"Content-Type", {"a", "b"}}, {"my header", {"c"}}}));
  EXPECT_TRUE(BuildHeaders({}).empty());
}

}  // namespace

namespace {

using driver::ParseTarget;

TEST(ParseTarget, TheDialsView) {
  struct Case {
    std::string url;
    bool tls;
    std::string host;
    uint16_t port;
    std::string hostHeader, resource;
  };
  // host is what to connect to, so IPv6 brackets are dropped; hostHeader keeps them and the port
  // as written, down to the bare colon of "h:". A missing or empty port means 80, or 443 with TLS.
  // User info and fragment appear in no part, and a query without a path gets a leading slash.
  const Case cases[] = {
      {"ws://h", false, "h", 80, "h", "/"},
      {"WSS://h", true, "h", 443, "h", "/"},
      {"ws://h:8080/a/b?x=1#frag", false, "h", 8080, "h:8080", "/a/b?x=1"},
      {"ws://h?x=1", false, "h", 80, "h", "/?x=1"},
      {"ws://user:pw@h:1/p", false, "h", 1, "h:1", "/p"},
      {"ws://[::1]:9/p", false, "::1", 9, "[::1]:9", "/p"},
      {"ws://[::1]/p", false, "::1", 80, "[::1]", "/p"},
      {"ws://h:/p", false, "h", 80, "h:", "/p"},
      {"wss://h:65535", true, "h", 65535, "h:65535", "/"},
  };
  for (const auto& c : cases) {
    auto t = ParseTarget(c.url);
    ASSERT_TRUE(t.Ok()) << c.url << ": " << t.Err().Message();
    EXPECT_EQ(t->tls, c.tls) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->hostHeader, c.hostHeader) << c.url;
    EXPECT_EQ(t->resource, c.resource) << c.url;
  }
}

TEST(ParseTarget, RefusesWhatCannotBeDialled) {
  struct Case {
    std::string url;
    bool malformed;  // else a bad port
  };
  // 18446744073709551617 is 2^64 + 1 and would wrap round to port 1 in 64-bit arithmetic, so
  // overflow has to be noticed while reading the digits. Port 0 is refused as well.
  const Case cases[] = {
      {"http://h/", true},   {"h:80", true},          {"ws://", true},       {"ws:///p", true},
      {"ws://[::1/p", true}, {"ws://[::1]x/p", true}, {"ws://:80/", true},   {"ws://h:99999/", false},
      {"ws://h:0/", false},  {"ws://h:-1/", false},   {"ws://h:8o/", false}, {"ws://h:18446744073709551617/", false},
  };
  for (const auto& c : cases) {
    auto t = ParseTarget(c.url);
    // Err is read next, so a URL that was accepted must end the test here.
    ASSERT_FALSE(t.Ok()) << c.url;
    EXPECT_EQ(driver::IsMalformedURL(t.Err()), c.malformed) << c.url << ": " << t.Err().Message();
  }
}

TEST(CheckHeaders, RefusesLineBreaksAndOversizedHeaders) {
  // CheckHeaders returns something that is true when it refuses; a value of 8000 bytes still
  // passes.
  EXPECT_FALSE(driver::CheckHeaders(BuildHeaders({{"Authorization", "Bearer x"}, {"X-A", std::string(8000, 'a')}})));
  // A line break in a name or value would start a new header line in the handshake. The NUL case
  // passes its length because a string built from a plain literal would end at the NUL. A value of
  // kMaxHeaderBytes uses up the limit before its name is counted.
  const std::vector<driver::model::RequestHeader> bad[] = {
      {{"X-A", "v\r\nX-Injected: 1"}},
      {{"X-A", "v\nw"}},
      {{"X-A\r\nX-B", "v"}},
      {{"X-A", std::string("v\0w", 3)}},
      {{"X-A", std::string(driver::kMaxHeaderBytes, 'a')}},
      {{"X-A", std::string(65534, 'a')}},
  };
  for (const auto& h : bad) EXPECT_TRUE(driver::CheckHeaders(BuildHeaders(h))) << h[0].Key;
}

}  // namespace
