/*
 * Checks the exact JSON text, key order included, that the contract's entity types encode to, and
 * what they accept when decoded, then does the same for the text forms of entity::Time. Marshal
 * yields a result to test with Ok() before it is dereferenced, while Unmarshal yields an error
 * that is true on failure, so ASSERT_FALSE around it means the decode succeeded. Expected strings
 * are compared byte for byte, so a reordered, renamed or omitted key fails a test. The tests share
 * no objects; the one that changes the process time zone puts it back.
 */
#include "contract/entity.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "contract/driver.h"
#include "core/json.h"

namespace {

using core::json::Marshal;
using core::json::Unmarshal;

// An unset optional part is written as null rather than left out, both inside the tag and for
// fieldTypes, while an unset plain string such as cid is written as "". Readers can therefore
// count on every key being present.
TEST(EntityJson, PointTagsWithoutOptionalPartsWriteEveryKeyAsNull) {
  entity::Point p;
  p.Table = "t1";
  p.ID = "d1";
  p.Fields.push_back({entity::Tag{"a", "A"}, core::Any(int64_t{5})});
  p.UnixTime = 7;
  auto json = Marshal(p);
  ASSERT_TRUE(json.Ok()) << json.Err().Message();
  EXPECT_EQ(*json,
            R"({"table":"t1","id":"d1","cid":"","fields":[{"tag":{"id":"a","name":"A","tagValue":null,"fixed":null,)"
            R"("mod":null,"range":null},"value":5}],"time":7,"fieldTypes":null})");
}

TEST(EntityJson, WarnTagEmbedsTheTagAtTopLevel) {
  entity::WarnTag w{entity::Tag{"t1", ""}, core::Any(int64_t{5})};
  auto json = Marshal(w);
  ASSERT_TRUE(json.Ok());
  EXPECT_EQ(*json, R"({"id":"t1","name":"","tagValue":null,"fixed":null,"mod":null,"range":null,"value":5})");

  entity::WarnTag back;
  // Decoding has to reach the embedded Tag through the flat object, just as encoding flattens it.
  ASSERT_FALSE(Unmarshal(R"({"ID":"t2","fixed":2,"value":"x"})", back));
  EXPECT_EQ(back.Tag.ID, "t2");  // case-insensitive match reaches the embedded fields
  EXPECT_EQ(back.Tag.Fixed, 2);
  EXPECT_EQ(back.Value, core::Any("x"));
}

TEST(EntityJson, GrpcResultKeyOrder) {
  struct Case {
    entity::GrpcResult r;
    std::string want;
  };
  const Case cases[] = {
      {{200, "", core::Any()}, R"({"code":200,"error":"","result":null})"},
      {{400, "启动失败 <x>", core::Any()}, R"({"code":400,"error":"启动失败 \u003cx\u003e","result":null})"},
      {{200, "", core::Any(core::Any::Map{{"b", core::Any(true)}, {"a", core::Any("&")}})},
       R"({"code":200,"error":"","result":{"a":"\u0026","b":true}})"},
  };
  for (const auto& c : cases) {
    auto json = Marshal(c.r);
    ASSERT_TRUE(json.Ok());
    EXPECT_EQ(*json, c.want);
  }
}

TEST(EntityJson, InstanceDebugAbsentIsDistinctFromFalse) {
  struct Case {
    const char* json;
    std::optional<bool> debug;
  };
  const Case cases[] = {
      {R"({"id":"i1","tables":[]})", std::nullopt},
      {R"({"id":"i1","debug":null})", std::nullopt},
      {R"({"id":"i1","debug":false})", false},
      {R"({"id":"i1","debug":true})", true},
  };
  for (const auto& c : cases) {
    // A fresh Instance for each case keeps a debug value decoded earlier from passing for the
    // result of a document that has none.
    entity::Instance in;
    ASSERT_FALSE(Unmarshal(c.json, in)) << c.json;
    EXPECT_EQ(in.Debug, c.debug) << c.json;
  }
}

TEST(EntityJson, InstanceReadsTablesAndIgnoresUnknownKeys) {
  entity::Instance in;
  ASSERT_FALSE(Unmarshal(R"({"id":"i1","GROUPID":"g","extra":{"x":1},"tables":[{"id":"t1","devices":[{"id":"d1"},)"
                         R"({"id":"d2","name":"n"}],"config":{}},{"id":"t2","devices":[]}]})",
                         in));
  EXPECT_EQ(in.GroupId, "g");
  // The size checks are ASSERTs because the indexing below them would be out of range on a shorter
  // vector.
  ASSERT_EQ(in.Tables.size(), 2u);
  EXPECT_EQ(in.Tables[0].Id, "t1");
  ASSERT_EQ(in.Tables[0].Devices.size(), 2u);
  EXPECT_EQ(in.Tables[0].Devices[1].Id, "d2");
  EXPECT_TRUE(in.Tables[1].Devices.empty());
}

// A mismatch is an error, not a skipped field: a string does not convert to a bool, and 1.5 is not
// cut to 1 for the integer fixed, even three levels down in a field's tag.
TEST(EntityJson, WrongTypeFailsTheWholeDocument) {
  entity::Instance in;
  EXPECT_TRUE(Unmarshal(R"({"id":"i1","debug":"yes"})", in));
  entity::Point p;
  EXPECT_TRUE(Unmarshal(R"({"id":"d","fields":[{"tag":{"id":"a","fixed":1.5}}]})", p));
}

TEST(EntityJson, TagRulesRoundTrip) {
  entity::Tag t;
  ASSERT_FALSE(Unmarshal(R"({"id":"a","tagValue":{"minRaw":4,"maxRaw":20},"fixed":-1,"mod":0.1,)"
                         R"("range":{"method":"valid","conditions":[{"mode":"delta","condition":"less",)"
                         R"("value":10,"defaultCondition":true,"invalidType":"L"}],"active":"boundary"}})",
                         t));
  // Stops the test before the dereferences below if either optional part was not filled in.
  ASSERT_TRUE(t.TagValue && t.Range);
  EXPECT_EQ(t.TagValue->MinRaw, 4.0);
  EXPECT_FALSE(t.TagValue->MinValue.has_value());
  EXPECT_EQ(t.Fixed, -1);
  EXPECT_EQ(t.Mod, 0.1);
  ASSERT_EQ(t.Range->Conditions.size(), 1u);
  EXPECT_TRUE(t.Range->Conditions[0].DefaultCondition);
  EXPECT_EQ(t.Range->Conditions[0].Condition, "less");
  auto json = Marshal(t);
  ASSERT_TRUE(json.Ok());
  // The output is fuller than the input: keys the input lacked come back as null or "", and whole
  // doubles print without a fraction, so minRaw 4.0 is written as 4.
  EXPECT_EQ(*json,
            R"({"id":"a","name":"","tagValue":{"minValue":null,"maxValue":null,"minRaw":4,"maxRaw":20},"fixed":-1,)"
            R"("mod":0.1,"range":{"method":"valid","minValue":null,"maxValue":null,"conditions":[{"mode":"delta",)"
            R"("condition":"less","minValue":null,"maxValue":null,"value":10,"defaultCondition":true,)"
            R"("invalidType":"L"}],"active":"boundary","fixedValue":null,"invalidAction":""}})");
}

// The bytes 0x7B 0x7D split into the six-bit groups 30, 55 and 52 (the last padded with two zero
// bits), which base64 writes as e, 3 and 0, plus one = for the missing third byte.
TEST(EntityJson, CommandBytesAreBase64) {
  entity::Command c{"t", "d", "s1", core::Bytes{'{', '}'}};
  auto json = Marshal(c);
  ASSERT_TRUE(json.Ok());
  EXPECT_EQ(*json, R"({"table":"t","id":"d","serialNo":"s1","command":"e30="})");
  entity::Command back;
  ASSERT_FALSE(Unmarshal(*json, back));
  EXPECT_EQ(back.Command, c.Command);
}

TEST(EntityJson, LogAndEventKeysInOrder) {
  auto log = Marshal(entity::Log{"s1", "ok", 0, ""});
  ASSERT_TRUE(log.Ok());
  EXPECT_EQ(*log, R"({"serialNo":"s1","status":"ok","time":0,"desc":""})");
  auto ev = Marshal(entity::Event{"t", "d", "e", 5, core::Any(core::Any::List{core::Any(1.5)})});
  ASSERT_TRUE(ev.Ok());
  EXPECT_EQ(*ev, R"({"table":"t","id":"d","eventId":"e","time":5,"data":[1.5]})");
  auto td = Marshal(entity::TableData{"t", "r", {{{"z", core::Any(int64_t{1})}, {"a", core::Any()}}}});
  ASSERT_TRUE(td.Ok());
  EXPECT_EQ(*td, R"({"table":"t","id":"r","data":{"a":null,"z":1}})");
  // An absent data map is written as null, which keeps it distinct from a map with no entries.
  td = Marshal(entity::TableData{"", "r", std::nullopt});
  ASSERT_TRUE(td.Ok());
  EXPECT_EQ(*td, R"({"table":"","id":"r","data":null})");
}

// The callable from Into writes into td itself, so td must outlive it. It reports errors the way
// Unmarshal does, as the numeric id shows. An untyped JSON number arrives as a double, hence
// Any(1.0) for the 1 in the list.
TEST(Contract, IntoDecodesIntoTheDestination) {
  entity::TableData td;
  contract::Destination dest = contract::Into(td);
  ASSERT_FALSE(dest(R"({"table":"t","id":"r","data":{"k":[1,"x"]}})"));
  EXPECT_EQ(td.ID, "r");
  ASSERT_TRUE(td.Data);
  EXPECT_EQ(td.Data->at("k"), core::Any(core::Any::List{core::Any(1.0), core::Any("x")}));
  EXPECT_TRUE(dest(R"({"id":5})"));
}

TEST(EntityTime, TextFormsInTheValuesOwnZone) {
  using namespace std::chrono;
  // This is the UTC instant; each case's offset, in seconds, only shifts the text. 00:30 UTC reads
  // 08:30 at +08:00, and 19:00 on the previous day at -05:30.
  auto at = sys_days(2024y / 5 / 1) + hours(0) + minutes(30) + nanoseconds(120000000);
  struct Case {
    entity::Time t;
    const char* rfc3339;
    const char* nano;
  };
  const Case cases[] = {
      {entity::Time::UTC(at), "2024-05-01T00:30:00Z", "2024-05-01T00:30:00.12Z"},
      {entity::Time{at, 8 * 3600}, "2024-05-01T08:30:00+08:00", "2024-05-01T08:30:00.12+08:00"},
      {entity::Time{at, -(5 * 3600 + 30 * 60)}, "2024-04-30T19:00:00-05:30", "2024-04-30T19:00:00.12-05:30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.RFC3339(), c.rfc3339);
    EXPECT_EQ(c.t.RFC3339Nano(), c.nano);
    // Parses the nano form because the plain one drops the .12 s and could not give back the same
    // instant. Trailing zeros of the fraction are trimmed, so 120000000 ns prints as .12.
    auto back = entity::Time::Parse(c.nano);
    ASSERT_TRUE(back.Ok()) << c.nano;
    EXPECT_EQ(*back, c.t);
  }
  // In turn: empty, no time of day, no zone, month 13, and an offset not written as hh:mm.
  for (const char* bad : {"", "2024-05-01", "2024-05-01T08:30:00", "2024-13-01T00:00:00Z", "2024-05-01T08:30:00+8"})
    EXPECT_FALSE(entity::Time::Parse(bad).Ok()) << bad;
}

TEST(EntityTime, YearsBeyondTheNanosecondRangeAreRefused) {
  // The instant is nanoseconds since 1970 in 64 bits; years outside about 1678 to 2262
  // overflowed it and came back as some other time.
  for (const char* far : {"4048-05-01T08:30:00+08:00", "9999-12-31T23:59:59.999999999Z", "0000-01-01T00:00:00Z",
                          "1000-01-01T00:00:00-23:59"}) {
    auto t = entity::Time::Parse(far);
    // The streamed message is evaluated only when the expectation fails, that is when t holds a
    // value, so t-> is not reached for a refused time.
    EXPECT_FALSE(t.Ok()) << far << " read as " << t->RFC3339Nano();
  }
  // Values inside the range must survive unchanged, zone and fraction included. The 1678 one is
  // 1677-12-31T16:00:00.5 in UTC, still after the lower limit in September 1677.
  for (const char* near : {"2262-01-01T00:00:00Z", "1678-01-01T00:00:00.5+08:00", "1970-01-01T00:00:00Z"}) {
    auto t = entity::Time::Parse(near);
    ASSERT_TRUE(t.Ok()) << near << ": " << t.Err().Message();
    EXPECT_EQ(t->RFC3339Nano(), near);
  }
  // The range check also has to surface as a decode error when the time is a field of a JSON
  // document.
  entity::Warn w;
  EXPECT_TRUE(core::json::Unmarshal(R"({"time":"4048-05-01T08:30:00Z"})", w));
}

TEST(EntityTime, LocalUsesTheProcessZone) {
  const char* old = std::getenv("TZ");
  // Copied because the setenv below may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  // POSIX TZ strings count hours west of UTC as positive, so CST-8 means eight hours east, +08:00.
  setenv("TZ", "CST-8", 1);
  tzset();
  using namespace std::chrono;
  auto t = entity::Time::Local(sys_days(2024y / 5 / 1) + hours(0) + minutes(30));
  // An EXPECT, not an ASSERT: a failure must not return early and leave later tests in the changed
  // zone.
  EXPECT_EQ(t.RFC3339(), "2024-05-01T08:30:00+08:00");
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(EntityJson, WarnWithOptionalListsAndTime) {
  entity::Warn w;
  w.ID = "w1";
  w.TableDataId = "d1";
  auto json = Marshal(w);
  ASSERT_TRUE(json.Ok());
  EXPECT_EQ(*json, R"({"id":"w1","tableId":"","tableDataId":"d1","level":"","ruleid":"","fields":null,"type":null,)"
                   R"("processed":"","time":null,"alert":false,"status":"","handle":false,"desc":""})");
  entity::Warn back;
  // An empty list is kept apart from an absent one: fields is set but empty here, whereas the
  // unset one above was written as null.
  ASSERT_FALSE(Unmarshal(R"({"time":"2024-05-01T08:30:00+08:00","type":["a"],"fields":[]})", back));
  ASSERT_TRUE(back.Time && back.WarningType && back.Fields);
  EXPECT_EQ(back.Time->Offset, 8 * 3600);
  EXPECT_TRUE(back.Fields->empty());
  EXPECT_TRUE(Unmarshal(R"({"time":12})", back));
}

}  // namespace
