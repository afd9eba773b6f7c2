#include "driver/model/schema.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/json.h"

namespace {

using driver::model::Schema;

constexpr std::string_view kKey = "\"defaultScript\": ";

// The JSON string literals that follow each "defaultScript" key, in text order.
std::vector<std::string> defaultScriptLiterals(const std::string& schema) {
  std::vector<std::string> out;
  for (size_t p = schema.find(kKey); p != std::string::npos; p = schema.find(kKey, p)) {
    p += kKey.size();
    size_t eol = schema.find('\n', p);  // an encoded script holds no raw line break
    out.push_back(schema.substr(p, eol - p));
  }
  return out;
}

TEST(Schema, IsOneParenthesisedObjectBuiltOnce) {
  const std::string& s = Schema();
  EXPECT_EQ(&s, &Schema());
  EXPECT_EQ(s.substr(0, 2), "({");
  EXPECT_EQ(s.substr(s.size() - 2), "})");
  EXPECT_NE(s.find("\n\t\"title\": \"WebSocket客户端\",\n\t\"key\": \"quorvane\",\n"), std::string::npos);
  EXPECT_NE(s.find("ws://127.0.0.1:8080/ws"), std::string::npos);
  for (size_t p = s.find('\n'); p != std::string::npos; p = s.find('\n', p + 1))
    EXPECT_NE(s[p + 1], ' ') << "indented with tabs only, line at " << p;
}

TEST(Schema, DefaultScriptsAreEncodedJsonStrings) {
  const std::string_view want[] = {driver::model::DefaultParseScript(), driver::model::DefaultConnectionScript(),
                                   driver::model::DefaultCommandScript(), driver::model::DefaultTimerScript()};
  auto literals = defaultScriptLiterals(Schema());
  ASSERT_EQ(literals.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const std::string& lit = literals[i];
    auto doc = core::json::Parse(lit);
    ASSERT_TRUE(doc.Ok()) << lit;
    ASSERT_EQ(doc->type, core::json::Node::Type::String);
    EXPECT_EQ(doc->text, want[i]);
    EXPECT_EQ(lit.find_first_of("<>&"), std::string::npos);  // escaped, as the encoder does
    EXPECT_EQ(want[i].substr(0, 4), "\n/**");
    EXPECT_NE(want[i].find("function handler(client, "), std::string_view::npos);
  }
  // The parse default ends with its function's brace; the others with a line break after it.
  EXPECT_EQ(want[0].back(), '}');
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(want[i].substr(want[i].size() - 2), "}\n") << i;
}

// The platform evaluates the schema as a script literal; these three members carry a
// trailing comma that strict JSON would refuse.
TEST(Schema, TimerFormKeepsItsTrailingCommas) {
  const std::string& s = Schema();
  EXPECT_NE(s.find("\"description\": \"开启定时器, 驱动会定期执行脚本\",\n\t\t\t\t\t\t\t\t},"), std::string::npos);
  // The script property closes right after its encoded default, then properties, then the item.
  auto timer = defaultScriptLiterals(s).back();
  EXPECT_NE(s.find(timer + "\n\t\t\t\t\t\t\t\t},\n\t\t\t\t\t\t\t},\n\t\t\t\t\t\t}\n"), std::string::npos);
}

// Without its parentheses and trailing commas the schema is a JSON document; the forms hold
// the members the platform reads.
TEST(Schema, FormsHoldTheirMembers) {
  const std::string& s = Schema();
  std::string json = std::regex_replace(s.substr(1, s.size() - 2), std::regex(R"re(,(\n\t*\}))re"), "$1");
  auto doc = core::json::Parse(json);
  ASSERT_TRUE(doc.Ok()) << doc.Err().Message();
  auto at = [&](std::initializer_list<std::string_view> path) {
    const core::json::Node* n = &*doc;
    for (auto k : path) {
      n = n->Member(k);
      if (n == nullptr) {
        ADD_FAILURE() << "missing " << k;
        static const core::json::Node none;
        return &none;
      }
    }
    return n;
  };
  auto strings = [](const core::json::Node* n) {
    std::vector<std::string> out;
    for (const auto& i : n->items) out.push_back(i.text);
    return out;
  };
  EXPECT_TRUE(at({"driver", "properties"})->members.empty());
  const auto* settings = at({"model", "properties", "settings"});
  EXPECT_EQ(strings(settings->Member("required")),
            (std::vector<std::string>{"address", "connectionHandler", "parseHandler", "commandHandler"}));
  std::vector<std::string> keys;
  for (const auto& [k, v] : settings->Member("properties")->members) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"address", "params", "headers", "reconnectInterval", "parseHandler",
                                            "connectionHandler", "commandHandler", "timers", "network"}));
  EXPECT_EQ(strings(at({"model", "properties", "settings", "properties", "timers", "items", "required"})),
            (std::vector<std::string>{"interval", "script"}));
  const auto* op =
      at({"model", "properties", "commands", "items", "properties", "ops", "items", "properties", "messageType"});
  EXPECT_EQ(op->Member("type")->text, "number");
  EXPECT_EQ(op->Member("enum")->items.size(), 2u);
  const auto* deviceOp =
      at({"device", "properties", "commands", "items", "properties", "ops", "items", "properties", "messageType"});
  EXPECT_EQ(deviceOp->Member("type")->text, "string");
  EXPECT_TRUE(at({"device", "properties", "commands", "items", "required"})->items.empty());
  EXPECT_EQ(at({"device", "properties", "settings", "properties", "customID", "title"})->text, "设备标识");
  keys.clear();
  for (const auto& [k, v] : at({"device", "properties", "tags", "items", "properties"})->members) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "id", "unit"}));
}

}  // namespace
