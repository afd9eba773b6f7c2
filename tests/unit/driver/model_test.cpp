/*
 * Checks how driver configurations and commands move between JSON and their records, how a command
 * is masked for logging, and how CopyByJson converts between a record and a map. Most tests decode
 * a literal document and then look at the fields or encode the result again, so key names,
 * defaults and error texts are all fixed here. CopyByJson takes pointers, destination first, and
 * goes through JSON text, which is why its failures carry the encoder's or decoder's message
 * behind a prefix of its own.
 */
#include "driver/model/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

#include "core/copy.h"
#include "core/json.h"
#include "driver/model/command.h"

namespace {

using core::Any;
using core::json::CopyByJson;
using core::json::Marshal;
using core::json::Unmarshal;
using driver::model::Command;
using driver::model::DriverInstance;
using driver::model::Op;

// A realistic start configuration: every key of the table and device records is read into
// its own field.
TEST(ModelJson, InstanceConfigurationFillsEveryField) {
  // Nearly every value in the document is different, so a key read into the wrong field shows up
  // as a mismatch below.
  DriverInstance in;
  ASSERT_FALSE(Unmarshal(R"({
    "id": "i1", "name": "ws", "driverType": "websocket",
    "tables": [{
      "id": "t1", "project": "p1",
      "device": {
        "tags": [{"id": "a", "name": "A", "fixed": 2}],
        "commands": [{"name": "c", "ops": [{"messageType": 1, "value": "x"}]}],
        "settings": {
          "address": "ws://h:1/p",
          "params": [{"key": "k", "value": "v"}],
          "headers": [{"key": "h", "value": "w"}],
          "reconnectInterval": 7,
          "connectionHandler": "conn", "parseHandler": "parse", "commandHandler": "cmd",
          "timers": [{"enabled": true, "delay": 100, "interval": 5, "times": 3, "script": "tick"}],
          "network": {"timeout": 9}
        }
      },
      "devices": [{
        "id": "d1", "project": "p0", "modelId": "m0",
        "device": {"tags": [{"id": "b"}], "commands": [], "settings": {"customID": "c1"}}
      }]
    }]
  })",
                         in));
  EXPECT_EQ(in.ID, "i1");
  EXPECT_EQ(in.Name, "ws");
  EXPECT_EQ(in.DriverType, "websocket");
  // The sizes are asserted before the elements are read: with ASSERT the test stops here instead
  // of indexing an empty vector.
  ASSERT_EQ(in.Models.size(), 1u);
  const auto& t = in.Models[0];
  EXPECT_EQ(t.Id, "t1");
  EXPECT_EQ(t.ProjectId, "p1");
  ASSERT_EQ(t.Config.Tags.size(), 1u);
  EXPECT_EQ(t.Config.Tags[0].Fixed, 2);
  EXPECT_EQ(t.Config.Commands.size(), 1u);
  const auto& s = t.Config.Settings;
  EXPECT_EQ(s.Address, "ws://h:1/p");
  ASSERT_EQ(s.Params.size(), 1u);
  EXPECT_EQ(s.Params[0].Key, "k");
  EXPECT_EQ(s.Params[0].Value, "v");
  ASSERT_EQ(s.Headers.size(), 1u);
  EXPECT_EQ(s.Headers[0].Key, "h");
  EXPECT_EQ(s.Headers[0].Value, "w");
  EXPECT_EQ(s.ReconnectInterval, 7);
  // The JSON keys differ from the member names here: connectionHandler, parseHandler and
  // commandHandler fill the three script fields. Renaming a member is harmless to stored
  // configurations, but changing its key is not.
  EXPECT_EQ(s.ConnectionScript, "conn");
  EXPECT_EQ(s.ParseScript, "parse");
  EXPECT_EQ(s.CommandScript, "cmd");
  ASSERT_EQ(s.Timers.size(), 1u);
  EXPECT_TRUE(s.Timers[0].Enabled);
  // The key is "delay", without the unit that the member name carries.
  EXPECT_EQ(s.Timers[0].DelayMs, 100);
  EXPECT_EQ(s.Timers[0].Interval, 5);
  EXPECT_EQ(s.Timers[0].Times, 3);
  EXPECT_EQ(s.Timers[0].Script, "tick");
  ASSERT_EQ(t.Devices.size(), 1u);
  const auto& d = t.Devices[0];
  EXPECT_EQ(d.Id, "d1");
  // Decoding keeps the device's own project and model ids, although they differ from those of the
  // table around it; replacing them is no part of reading the JSON.
  EXPECT_EQ(d.ProjectId, "p0");
  EXPECT_EQ(d.ModelId, "m0");
  ASSERT_EQ(d.Config.Tags.size(), 1u);
  EXPECT_EQ(d.Config.Tags[0].ID, "b");
  EXPECT_EQ(d.Config.Settings.CustomId, "c1");
}

TEST(ModelJson, DecodingRules) {
  // A case has either an error or a check. Where error is set, check is an empty std::function
  // that must not be called, and the loop below chooses by error.
  struct Case {
    const char* name;
    const char* json;
    const char* error;  // a part of the expected decoder message, or nullptr
    std::function<void(const DriverInstance&)> check;
  };
  // Error messages name the innermost record and then the key path from the top, so a wrong
  // reconnectInterval is reported as Settings.tables.device.settings.reconnectInterval. A table's
  // settings and a device's are different records: the customID case names DeviceSettings.
  const Case cases[] = {
      {"custom id key in another letter case",
       R"({"tables":[{"id":"t","devices":[{"id":"d","device":{"settings":{"customId":"c"}}}]}]})", nullptr,
       [](const DriverInstance& in) { EXPECT_EQ(in.Models[0].Devices[0].Config.Settings.CustomId, "c"); }},
      {"null reconnect interval leaves 0", R"({"tables":[{"device":{"settings":{"reconnectInterval":null}}}]})",
       nullptr, [](const DriverInstance& in) { EXPECT_EQ(in.Models[0].Config.Settings.ReconnectInterval, 0); }},
      {"no tables", R"({"id":"i"})", nullptr, [](const DriverInstance& in) { EXPECT_TRUE(in.Models.empty()); }},
      {"null tables", R"({"tables":null})", nullptr, [](const DriverInstance& in) { EXPECT_TRUE(in.Models.empty()); }},
      {"unknown keys ignored", R"({"tables":[{"id":"t","extra":{"x":[1]},"device":{"settings":{"other":1}}}]})",
       nullptr, [](const DriverInstance& in) { EXPECT_EQ(in.Models[0].Id, "t"); }},
      // The device form declares an op's messageType as a string; command definitions are
      // not read, so any JSON value is accepted there.
      {"command definitions of any shape",
       R"({"tables":[{"devices":[{"device":{"commands":[{"ops":[{"messageType":"1"}]},"x"]}}]}]})", nullptr,
       [](const DriverInstance& in) { EXPECT_EQ(in.Models[0].Devices[0].Config.Commands.size(), 2u); }},
      {"fractional reconnect interval", R"({"tables":[{"device":{"settings":{"reconnectInterval":1.5}}}]})",
       "cannot unmarshal number 1.5 into Go struct field Settings.tables.device.settings.reconnectInterval of type "
       "int64",
       nullptr},
      {"string for an integer", R"({"tables":[{"device":{"settings":{"timers":[{"interval":"5"}]}}}]})",
       "cannot unmarshal string", nullptr},
      {"number for a string", R"({"tables":[{"devices":[{"device":{"settings":{"customID":5}}}]}]})",
       "cannot unmarshal number into Go struct field DeviceSettings", nullptr},
      {"object for the table list", R"({"tables":{}})", "cannot unmarshal object", nullptr},
      {"not JSON", R"({"tables":[)", "unexpected end of JSON input", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new instance for each case, because null and absent keys leave fields as they were and
    // values from an earlier case would show through.
    DriverInstance in;
    core::Error err = Unmarshal(c.json, in);
    if (c.error) {
      ASSERT_TRUE(err);
      // Only part of the message is compared, which lets a case give just the words that matter to
      // it.
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    } else {
      ASSERT_FALSE(err) << err.Message();
      c.check(in);
    }
  }
}

TEST(CommandJson, OpMessageTypeMustBeANumber) {
  Command cmd;
  // Here messageType is an int64, so the string "1" is refused and not converted. The same value
  // passes in a table's or device's command list, which keeps its entries undecoded.
  core::Error err = Unmarshal(R"({"name":"c","ops":[{"messageType":"1","value":"x"}]})", cmd);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Op.ops.messageType of type int64"), std::string::npos) << err.Message();

  // Decodes into the same object as the failed call, so whatever that call left behind must not
  // add to the single op expected here.
  ASSERT_FALSE(Unmarshal(R"({"name":"c","ops":[{"param":"p","messageType":2,"value":"x"}]})", cmd));
  ASSERT_EQ(cmd.Ops.size(), 1u);
  EXPECT_EQ(cmd.Ops[0].MessageType, 2);
  EXPECT_EQ(cmd.Ops[0].Param, "p");
}

// Absent params come back out as null, an empty object as {}: the command handler sees
// the difference.
TEST(CommandJson, ParamsKeepAbsentApartFromEmpty) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Params is optional: absent and null both leave it without a value and come out as null, while
  // {} gives an empty map. Ops has no such distinction, and when absent comes out as []. Keys
  // inside params are sorted on the way out, so b then a becomes a then b.
  const Case cases[] = {
      {R"({"name":"c"})", R"({"name":"c","showName":"","ops":[],"params":null})"},
      {R"({"name":"c","params":null})", R"({"name":"c","showName":"","ops":[],"params":null})"},
      {R"({"name":"c","params":{}})", R"({"name":"c","showName":"","ops":[],"params":{}})"},
      {R"({"showName":"S","ops":[{"value":"v"}],"params":{"b":"<x>","a":1.5}})",
       R"({"name":"","showName":"S","ops":[{"param":"","messageType":0,"value":"v"}],)"
       R"("params":{"a":1.5,"b":"\u003cx\u003e"}})"},
  };
  for (const auto& c : cases) {
    Command cmd;
    ASSERT_FALSE(Unmarshal(c.in, cmd)) << c.in;
    auto json = Marshal(cmd);
    ASSERT_TRUE(json.Ok());
    EXPECT_EQ(*json, c.out) << c.in;
  }
}

// The command as logged: credentials masked wherever they sit, the rest as it was.
TEST(CommandJson, MaskCommandHidesCredentialsOnly) {
  Command cmd;
  // The four secrets sit in different places: a form body in an op's value, a key directly in
  // params, a key one level down, and a URL's user information. Each has its own number, so a leak
  // in the output tells which one got through.
  ASSERT_FALSE(Unmarshal(R"({"name":"login","ops":[{"param":"p","messageType":1,"value":"user=u&password=QZX1"}],)"
                         R"("params":{"password":"QZX2","user":"u","auth":{"apiToken":"QZX3","site":"s"},)"
                         R"("url":"ws://a:QZX4@h/"}})",
                         cmd));
  auto json = Marshal(driver::model::MaskCommand(cmd));
  ASSERT_TRUE(json.Ok());
  EXPECT_EQ(*json, R"({"name":"login","showName":"","ops":[{"param":"p","messageType":1,)"
                   R"("value":"user=u\u0026password=******"}],"params":{"auth":{"apiToken":"******","site":"s"},)"
                   R"("password":"******","url":"ws://a:******@h/","user":"u"}})");
  Command none;
  ASSERT_FALSE(Unmarshal(R"({"name":"c"})", none));
  // Masking must not turn absent params into an empty map, or the log would show {} where the
  // command had null.
  EXPECT_FALSE(driver::model::MaskCommand(none).Params.has_value());
}

TEST(CopyByJson, RecordToMapGivesTheRecordsKeys) {
  // Params is left unset on purpose, to show that the map still gets a key for it, holding null.
  Command cmd;
  cmd.Name = "open";
  cmd.Ops = {Op{"p", 1, "hello"}};
  std::map<std::string, Any> m;
  ASSERT_FALSE(CopyByJson(&m, &cmd));
  // Four keys for the record's four fields: empty and absent values are written as well, not left
  // out.
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(m["name"], Any("open"));
  EXPECT_EQ(m["showName"], Any(""));
  EXPECT_TRUE(m["params"].IsNull());
  ASSERT_EQ(m["ops"].kind(), Any::Kind::List);
  // at() throws on a missing index or key, so a wrong shape fails the test instead of quietly
  // adding an entry as operator[] would on a map.
  const auto& op = m["ops"].get<Any::List>().at(0).get<Any::Map>();
  EXPECT_EQ(op.at("param"), Any("p"));
  EXPECT_EQ(op.at("messageType"), Any(1.0));  // numbers read into a plain map are 64-bit floats
  EXPECT_EQ(op.at("value"), Any("hello"));

  // And back: the copy is deep and has the destination's shape.
  Command back;
  ASSERT_FALSE(CopyByJson(&back, &m));
  ASSERT_EQ(back.Ops.size(), 1u);
  // The 1.0 held by the map is written as 1, which an integer field accepts; a fractional value
  // would be refused.
  EXPECT_EQ(back.Ops[0].MessageType, 1);
  EXPECT_EQ(back.Ops[0].Value, "hello");
  EXPECT_FALSE(back.Params.has_value());
}

TEST(CopyByJson, FailuresInOrder) {
  Command cmd;
  std::map<std::string, Any> m;
  // The null pointers need their full types, since a bare nullptr would not tell a template which
  // record or map it points to.
  const Command* noSrc = nullptr;
  std::map<std::string, Any>* noDst = nullptr;
  EXPECT_EQ(CopyByJson(noDst, noSrc).Message(), "dst cannot be nil");  // dst is checked first
  EXPECT_EQ(CopyByJson(&m, noSrc).Message(), "src cannot be nil");

  // NaN has no JSON form, so the copy fails while encoding the source, before the destination is
  // decoded into.
  std::map<std::string, Any> nan{{"v", Any(std::nan(""))}};
  core::Error err = CopyByJson(&cmd, &nan);
  ASSERT_TRUE(err);
  // The prefix test and the size check together show that the encoder's own reason follows,
  // without fixing its wording.
  EXPECT_EQ(err.Message().rfind("unable to marshal src: ", 0), 0u) << err.Message();
  EXPECT_GT(err.Message().size(), std::string("unable to marshal src: ").size());

  // This map encodes without trouble, but its messageType is a string where Op needs an integer,
  // so the failure comes from the second half of the copy and carries the other prefix.
  std::map<std::string, Any> badOp{{"ops", Any(Any::List{Any(Any::Map{{"messageType", Any("1")}})})}};
  err = CopyByJson(&cmd, &badOp);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "unable to unmarshal into dst: json: cannot unmarshal string into Go struct field Op.ops.messageType of "
            "type int64");
}

}  // namespace
