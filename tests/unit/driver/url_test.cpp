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
  EXPECT_EQ(h, (HandshakeHeaders{{"Authorization", {"t"}}, {"Content-Type", {"a", "b"}}, {"my header", {"c"}}}));
  EXPECT_TRUE(BuildHeaders({}).empty());
}

}  // namespace
