#include "core/mask.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MaskSecrets, MasksTheValuesOfSecretKeysOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      // Credential headers by exact name, any case; the values are lists of strings.
      {R"({"Authorization":["Bearer a"],"PROXY-AUTHORIZATION":["b"],"cookie":["c"],"Set-Cookie":["d","e"]})",
       R"({"Authorization":"******","PROXY-AUTHORIZATION":"******","cookie":"******","Set-Cookie":"******"})"},
      {R"({"Accept":["text/plain"],"X-Authorization-Hint":["x"],"Cookies":["y"]})",
       R"({"Accept":["text/plain"],"X-Authorization-Hint":["x"],"Cookies":["y"]})"},
      // Keys naming a password, token or secret, of any type and at any depth.
      {R"({"user":"u","Password":"p","x_token":12,"a":[{"clientSecret":{"k":"v"}}],"ok":true})",
       R"({"user":"u","Password":"******","x_token":"******","a":[{"clientSecret":"******"}],"ok":true})"},
      {R"({ "passwordHash" : null , "n" : 1 })", R"({ "passwordHash" : "******" , "n" : 1 })"},
      // Escapes in keys and values.
      {R"({"pass\u0077ord":"a\"b","say":"a \"token\" word"})",
       R"({"pass\u0077ord":"******","say":"a \"token\" word"})"},
      // Name and value as separate members, in either order.
      {R"([{"key":"Authorization","value":"Bearer a"},{"value":"t","name":"X-Api-Token"},{"key":"Accept","value":"*/*"}])",
       R"([{"key":"Authorization","value":"******"},{"value":"******","name":"X-Api-Token"},{"key":"Accept","value":"*/*"}])"},
      // JSON inside a JSON string.
      {R"({"config":"{\"password\":\"p\",\"n\":1}"})", R"({"config":"{\"password\":\"******\",\"n\":1}"})"},
      {R"({"log":"said \"token\": abc"})",
       R"({"log":"said \"token\": \"******\""})"},  // rather too much than too little
      // Text cut inside a secret, or beginning inside an object.
      {R"({"a":"b","token":"abcd)", R"({"a":"b","token":"******")"},
      {R"({"token":["abc", "de)", R"({"token":"******")"},
      {R"({"secret":{"a":{"b":"c)", R"({"secret":"******")"},
      {R"({"password":12)", R"({"password":"******")"},
      {R"(,"password":"p"})", R"(,"password":"******"})"},
      // Not JSON, or no secrets: kept as it is.
      {"", ""},
      {"ping", "ping"},
      {R"({"a":[1,2,{"b":"c"}],"d":"e"})", R"({"a":[1,2,{"b":"c"}],"d":"e"})"},
      {"\xff\xfe{\"token\":\"\xff\"}", "\xff\xfe{\"token\":\"******\"}"},
      // A member named "key" names the "value" beside it; alone, it is a key itself.
      {R"({"key":"X-Api-Key","value":"k1"})", R"({"key":"X-Api-Key","value":"******"})"},
      {R"({"key":"k2","id":1})", R"({"key":"******","id":1})"},
      {R"({"apiKey":"k3","Monkey":"m"})", R"({"apiKey":"******","Monkey":"******"})"},  // rather too much
  };
  for (const auto& c : cases) EXPECT_EQ(core::MaskSecrets(c.in), c.want) << c.in;
}

// URLs, query strings and form bodies, alone or inside JSON strings.
TEST(MaskSecrets, MasksUrlPasswordsAndSecretParameters) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ws://u:pw@h:80/p?token=t1&a=1", "ws://u:******@h:80/p?token=******&a=1"},
      {"wss://u:p@ss@h/", "wss://u:******@h/"},  // the last '@' ends the user information
      {"ws://u@h/p?Password=x#f", "ws://u@h/p?Password=******#f"},
      {"ws://h/p?a=1&api%5Fkey=s&b=2", "ws://h/p?a=1&api%5Fkey=******&b=2"},
      {"ws://h/p?tokens=&b=2", "ws://h/p?tokens=&b=2"},  // nothing to hide
      {"user=u&password=p+q&next=%2F", "user=u&password=******&next=%2F"},
      {"password=p", "password=******"},
      {"secret='a b' rest", "secret=****** rest"},
      {R"(client_secret="a b")", R"(client_secret=******)"},
      {"a=b ping", "a=b ping"},
      {R"({"address":"ws://u:pw@h/p?token=t1","body":"x=1&password=p"})",
       R"({"address":"ws://u:******@h/p?token=******","body":"x=1&password=******"})"},
      {R"({"address":"ws:\/\/u:pw@h\/p"})", R"({"address":"ws://u:******@h/p"})"},
      {R"({"url":"ws://u:pw@h/p?tok)", R"({"url":"ws://u:******@h/p?tok)"},  // cut inside
      {R"({"url":"ws://u:pw)", R"({"url":"ws://u:******)"},                  // cut before the host: no port has letters
      {"ws://h:8080", "ws://h:8080"},
      {"ws://[::1]:8080/", "ws://[::1]:8080/"},
      {R"({"q":"a=1&token=\u0041BC)", R"({"q":"a=1\u0026token=******")"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::MaskSecrets(c.in), c.want) << c.in;
  // A URL alone, and the same text through MaskURL.
  EXPECT_EQ(core::MaskURL("ws://admin:QZX@10.0.0.1:8080/ws?token=QZY&id=7"),
            "ws://admin:******@10.0.0.1:8080/ws?token=******&id=7");
  EXPECT_EQ(core::MaskURL("ws://10.0.0.1/ws"), "ws://10.0.0.1/ws");
}

TEST(MaskSecrets, MasksHeaderMapsAndValues) {
  core::HeaderMap headers{{"Authorization", {"Bearer a", "b"}},
                          {"X-Api-Key", {"k"}},
                          {"Accept", {"text/plain"}},
                          {"Referer", {"http://u:p@h/"}}};
  core::HeaderMap want{{"Authorization", {"******", "******"}},
                       {"X-Api-Key", {"******"}},
                       {"Accept", {"text/plain"}},
                       {"Referer", {"http://u:******@h/"}}};
  EXPECT_EQ(core::MaskHeaders(headers), want);

  using core::Any;
  Any params(Any::Map{{"password", Any("p")},
                      {"user", Any("u")},
                      {"nested", Any(Any::Map{{"Token", Any(int64_t(5))}, {"n", Any(int64_t(1))}})},
                      {"list", Any(Any::List{Any("ws://u:p@h/")})}});
  Any masked(Any::Map{{"password", Any("******")},
                      {"user", Any("u")},
                      {"nested", Any(Any::Map{{"Token", Any("******")}, {"n", Any(int64_t(1))}})},
                      {"list", Any(Any::List{Any("ws://u:******@h/")})}});
  EXPECT_EQ(core::MaskAny(params), masked);
}

TEST(MaskSecrets, DeepOrBrokenInputEndsWithoutLeaking) {
  // Nesting deeper than the scanner follows is masked whole; the stack is never at risk.
  std::string deep = std::string(100000, '[') + R"({"password":"p"})" + std::string(100000, ']');
  EXPECT_TRUE(core::MaskSecrets(deep) == std::string(64, '[') + "\"******\"" + std::string(64, ']'));
  std::string open = std::string(100000, '{') + "\"";
  EXPECT_TRUE(core::MaskSecrets(open) == std::string(64, '{') + "\"******\"");
  EXPECT_EQ(core::MaskSecrets("{\"token\":\"a\\"), "{\"token\":\"******\"");
}

}  // namespace
