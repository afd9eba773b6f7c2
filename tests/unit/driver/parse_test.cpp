// Which parse handler results become parse results: the shapes accepted and rejected must
// be exactly those of a JSON round trip into the result records.
#include "driver/receive/parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/context.h"
#include "core/json.h"
#include "driver/registry/device_mgr.h"

namespace {

using core::Any;
using driver::ParseResult;
using driver::ToParseResults;

// Copies the pairs into a map value. Any is built implicitly from literals, so a case can nest
// maps and lists inline.
Any obj(std::initializer_list<std::pair<const std::string, Any>> kv) { return Any(Any::Map(kv)); }
Any list(std::initializer_list<Any> v) { return Any(Any::List(v)); }

// Each case is judged twice, by ToParseResults and by a reference that encodes the value and
// decodes the text into records. Both must equal accepted, so a wrong expectation in the table
// fails even if ToParseResults agrees with it.
TEST(ToParseResults, AcceptsAndRejectsWhatTheJsonRoundTripDoes) {
  // JSON has no text for NaN or infinity, so a result holding one fails at encoding, even under a
  // key the records would ignore.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Any result;
    bool accepted;
  };
  // The bounds of time are those of int64, whose maximum is 9223372036854775807. 1e15 is whole and
  // fits; 1e19 does not, and uint64 1 << 63 is 9223372036854775808, one too many. Under values
  // that same number is accepted, since no integer field has to hold it.
  const Case cases[] = {
      {"array of one result", list({obj({{"id", "a"}, {"time", int64_t(5)}, {"values", obj({{"t", 1}})}})}), true},
      {"null element gives an empty result", list({Any()}), true},
      {"null fields stay empty", list({obj({{"id", Any()}, {"time", Any()}, {"values", Any()}})}), true},
      {"empty array", list({}), true},
      {"null result", Any(), true},
      {"keys in any letter case", list({obj({{"ID", "a"}, {"Time", int64_t(1)}, {"VALUES", obj({})}})}), true},
      {"unknown keys ignored", list({obj({{"id", "a"}, {"other", list({Any(true)})}})}), true},
      {"whole float time", list({obj({{"time", 1e15}})}), true},
      {"bytes id, as base64 text", list({obj({{"id", Any(core::Bytes{1, 2})}})}), true},
      {"bytes time", list({obj({{"time", Any(core::Bytes{1})}})}), false},
      {"single object", obj({{"id", "a"}}), false},
      {"string result", Any("x"), false},
      {"number element", list({Any(1)}), false},
      {"numeric id", list({obj({{"id", 1}})}), false},
      {"time with fraction", list({obj({{"time", 1.5}})}), false},
      {"time as text", list({obj({{"time", "1"}})}), false},
      {"time beyond int64", list({obj({{"time", 1e19}})}), false},
      {"values as array", list({obj({{"values", list({})}})}), false},
      {"values as text", list({obj({{"values", "v"}})}), false},
      {"NaN value", list({obj({{"values", obj({{"t", nan}})}})}), false},
      {"NaN in an ignored key", list({obj({{"x", nan}})}), false},
      {"infinite time", list({obj({{"time", std::numeric_limits<double>::infinity()}})}), false},
      // BigInts of a script arrive as 64-bit integers.
      {"bigint values", list({obj({{"values", obj({{"a", uint64_t(1) << 63}, {"b", INT64_MIN}})}})}), true},
      {"bigint time", list({obj({{"time", int64_t(1) << 60}})}), true},
      {"bigint time beyond int64", list({obj({{"time", uint64_t(1) << 63}})}), false},
  };
  for (const auto& c : cases) {
    auto got = ToParseResults(c.result);
    EXPECT_EQ(got.Ok(), c.accepted) << c.name << (got.Ok() ? "" : ": " + got.Err().Message());
    // The reference: encode, then decode into the records.
    auto text = core::json::Marshal(c.result);
    // Fresh for each case, so records decoded from an earlier case cannot leak into this one.
    std::vector<ParseResult> ref;
    // Unmarshal returns something that is true on failure, hence the negation. The && matters: for
    // NaN and infinity text holds no value and must not be dereferenced.
    bool refOk = text.Ok() && !core::json::Unmarshal(*text, ref);
    EXPECT_EQ(refOk, c.accepted) << c.name << " (round trip)";
  }
}

// Covers what the accepted values turn into: small integers become doubles, bytes become text, and
// integers that a double cannot hold keep their integer form.
TEST(ToParseResults, ValuesArriveAsJsonWouldGiveThem) {
  auto got = ToParseResults(list({obj({{"id", " dev1 "},
                                       {"time", int64_t(1700000000123)},
                                       {"values", obj({{"i", int64_t(3)},
                                                       {"f", 2.5},
                                                       {"s", "x"},
                                                       {"b", true},
                                                       {"n", Any()},
                                                       {"bytes", Any(core::Bytes{1, 2, 3})},
                                                       {"nested", obj({{"k", list({int64_t(1)})}})}})}})}));
  // Stops the test here on failure, because the lines below read the value that got would not
  // have.
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  ASSERT_EQ(got->size(), 1u);
  const ParseResult& r = got->front();
  EXPECT_EQ(r.ID, " dev1 ");  // trimmed later, where devices are matched
  EXPECT_EQ(r.Time, 1700000000123);
  // The int64 3 that went in is expected back as the double 3.0, the form a JSON number takes.
  EXPECT_EQ(r.Values.at("i"), Any(3.0));
  EXPECT_EQ(r.Values.at("f"), Any(2.5));
  EXPECT_EQ(r.Values.at("s"), Any("x"));
  EXPECT_EQ(r.Values.at("b"), Any(true));
  EXPECT_TRUE(r.Values.at("n").IsNull());
  EXPECT_EQ(r.Values.at("bytes"), Any("AQID"));  // bytes travel as base64 text
  // The conversion reaches into nested maps and lists: the int64 1 inside k also comes back as
  // 1.0.
  EXPECT_EQ(r.Values.at("nested"), obj({{"k", list({Any(1.0)})}}));

  // Integers beyond 2^53 (BigInts) stay exact, for the decimal arithmetic of point writing.
  auto big = ToParseResults(
      list({obj({{"values", obj({{"u", UINT64_MAX}, {"s", INT64_MIN + 1}, {"n", int64_t(1) << 53}})}})}));
  ASSERT_TRUE(big.Ok()) << big.Err().Message();
  // As a double, 18446744073709551615 would round to 2^64 and the point would carry a different
  // number.
  EXPECT_EQ(big->front().Values.at("u"), Any(UINT64_MAX));
  EXPECT_EQ(big->front().Values.at("s"), Any(INT64_MIN + 1));
  // 2^53 itself is still expected as a double; it marks the edge up to which whole numbers take
  // that form.
  EXPECT_EQ(big->front().Values.at("n"), Any(9007199254740992.0));

  // A whole float time beyond 2^53 reads as its JSON text does (shortest digits), not as
  // the double's exact value.
  for (double t : {-4415731695629024768.0, 9007199254740993e3}) {
    // Doubles near the first value lie 512 apart, so the shorter digits 4415731695629025000 also
    // name it. Converting the double directly would give ...024768 instead, 232 away from what the
    // text says.
    auto got = ToParseResults(list({obj({{"time", t}})}));
    std::vector<ParseResult> ref;
    // The expected time is taken from the round trip rather than written out. Marshal's result can
    // be dereferenced unchecked because t is finite.
    ASSERT_FALSE(core::json::Unmarshal(*core::json::Marshal(list({obj({{"time", t}})})), ref));
    ASSERT_TRUE(got.Ok()) << t;
    EXPECT_EQ(got->front().Time, ref.front().Time) << t;
  }

  // A Buffer id reads as the JSON round trip reads it: its base64 text.
  auto bytesId = ToParseResults(list({obj({{"Id", Any(core::Bytes{'d', '1'})}})}));
  ASSERT_TRUE(bytesId.Ok()) << bytesId.Err().Message();
  // The bytes 0x64 and 0x31 give the six-bit groups 25, 3 and 4, so Z, D, E and one pad. The key
  // was written "Id", so this also relies on matching keys in any letter case.
  EXPECT_EQ(bytesId->front().ID, "ZDE=");
}

// The prefix tells which half of the round trip refused: 1.5 can be encoded but does not fit the
// integer time, while NaN already fails to encode.
TEST(ToParseResults, RejectionsCarryTheCodecMessage) {
  auto got = ToParseResults(list({obj({{"time", 1.5}})}));
  ASSERT_FALSE(got.Ok());
  // rfind with start position 0 can match at the very beginning or not at all, so this is a
  // starts-with check.
  EXPECT_EQ(got.Err().Message().rfind("unable to unmarshal into dst: ", 0), 0u) << got.Err().Message();
  auto nan = ToParseResults(list({obj({{"time", std::nan("")}})}));
  ASSERT_FALSE(nan.Ok());
  EXPECT_EQ(nan.Err().Message().rfind("unable to marshal src: ", 0), 0u) << nan.Err().Message();
}

// A result names its device by custom identifier; blanks around it do not count, the
// Unicode ones neither, as the table trims the identifiers it registers.
TEST(BuildPoints, MatchesTheDeviceWhateverBlanksSurroundTheId) {
  driver::model::Device dev;
  // The two ids differ on purpose: results name the device by CustomId, and the point built from
  // them must carry Id.
  dev.Id = "platform-1";
  dev.Config.Settings.CustomId = "dev1";
  dev.Config.Tags = {entity::Tag{"t", ""}};
  driver::DeviceMgr devices({dev});
  std::string table = "table", addr = "addr";
  core::Context ctx = core::Background();
  const driver::ParseLog log{table, addr, ctx};
  struct Case {
    const char* name;
    std::string id;
    bool matches;
  };
  // An id that matches no device makes the call fail when it is the sole result, rather than
  // succeed with an empty list. Trimming stops at the ends, so "dev 1" stays different from
  // "dev1".
  for (const Case& c : std::initializer_list<Case>{
           {"as registered", "dev1", true},
           {"ASCII blanks", " \tdev1\r\n", true},
           {"no-break space", "\u00a0dev1\u00a0", true},
           {"ideographic space", "\u3000dev1\u3000", true},
           {"blank inside", "dev 1", false},
           {"another device", "dev2", false},
           {"only blanks", "\u3000 ", false},
       }) {
    SCOPED_TRACE(c.name);
    // The value key "t" is the ID of the device's one tag.
    std::vector<ParseResult> results{{c.id, 5, Any::Map{{"t", Any(1.0)}}}};
    auto got = driver::BuildPoints(log, devices, Any(), std::move(results));
    ASSERT_EQ(got.Ok(), c.matches);
    if (c.matches) {
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ((*got)[0]->ID, "platform-1");
    }
  }
}

}  // namespace
