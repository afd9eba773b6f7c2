#include "platform/mask.h"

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
      {"password=p", "password=p"},
      {R"({"a":[1,2,{"b":"c"}],"d":"e"})", R"({"a":[1,2,{"b":"c"}],"d":"e"})"},
      {"\xff\xfe{\"token\":\"\xff\"}", "\xff\xfe{\"token\":\"******\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::MaskSecrets(c.in), c.want) << c.in;
}

TEST(MaskSecrets, DeepOrBrokenInputEndsWithoutLeaking) {
  // Nesting deeper than the scanner follows is masked whole; the stack is never at risk.
  std::string deep = std::string(100000, '[') + R"({"password":"p"})" + std::string(100000, ']');
  EXPECT_TRUE(platform::MaskSecrets(deep) == std::string(64, '[') + "\"******\"" + std::string(64, ']'));
  std::string open = std::string(100000, '{') + "\"";
  EXPECT_TRUE(platform::MaskSecrets(open) == std::string(64, '{') + "\"******\"");
  EXPECT_EQ(platform::MaskSecrets("{\"token\":\"a\\"), "{\"token\":\"******\"");
}

}  // namespace
