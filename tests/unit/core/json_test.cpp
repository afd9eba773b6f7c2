/*
 * Pins down the JSON text that Marshal writes and the values and messages that Unmarshal gives
 * back. The records registered here cover scalars, lists, maps, bytes, optionals, free-form values
 * and embedding, and are shared by the encoding and decoding tests. Unmarshal fills an existing
 * object and returns an error that tests true on failure, so ASSERT_FALSE means success.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct Inner {
  std::string ID;
  std::optional<double> Scale;
};
struct Outer {
  std::string Name;
  int32_t Fixed = 0;
  uint8_t Small = 0;
  bool On = false;
  std::vector<Inner> Items;
  std::map<std::string, int64_t> Counts;
  core::Bytes Raw;
  core::Any Extra;
  std::optional<Inner> Maybe;
};
struct Embedding {
  Inner Base;
  int64_t Value = 0;
};

}  // namespace

CORE_RECORD(Inner, CORE_FIELD(ID, "id"), CORE_FIELD(Scale, "scale"));
CORE_RECORD(Outer, CORE_FIELD(Name, "name"), CORE_FIELD(Fixed, "fixed"), CORE_FIELD(Small, "small"),
            CORE_FIELD(On, "on"), CORE_FIELD(Items, "items"), CORE_FIELD(Counts, "counts"), CORE_FIELD(Raw, "raw"),
            CORE_FIELD(Extra, "extra"), CORE_FIELD(Maybe, "maybe"));
// CORE_EMBED takes no key: the fields of Base are lifted to the outer level, so no "Base" object
// appears in the text.
CORE_RECORD(Embedding, CORE_EMBED(Base), CORE_FIELD(Value, "value"));

namespace {

using core::json::Marshal;
using core::json::Unmarshal;

TEST(JsonEncode, RecordsKeepDeclarationOrderAndEveryKey) {
  Outer o;
  o.Name = "a<b>&c";
  o.Items = {{"x", 1.5}, {"y", std::nullopt}};
  // Given as z then a but written as a then z, because std::map sorts its keys; record fields keep
  // the order of their registration.
  o.Counts = {{"z", 1}, {"a", 2}};
  o.Raw = {0, 1, 2, 250};
  auto s = Marshal(o);
  ASSERT_TRUE(s.Ok());
  EXPECT_EQ(*s, R"({"name":"a\u003cb\u003e\u0026c","fixed":0,"small":0,"on":false,)"
                R"("items":[{"id":"x","scale":1.5},{"id":"y","scale":null}],"counts":{"a":2,"z":1},)"
                R"("raw":"AAEC+g==","extra":null,"maybe":null})");
}

TEST(JsonEncode, EmbeddedRecordFieldsAppearAtTheOuterLevel) {
  Embedding e{{"t1", std::nullopt}, 5};
  EXPECT_EQ(*Marshal(e), R"({"id":"t1","scale":null,"value":5})");
}

TEST(JsonEncode, NumbersInShortestRoundTripForm) {
  // The cases sit on both sides of the switch to exponents: 1e20 is written out and 1e21 is not,
  // 0.000001 is plain and 1e-7 is not. 0.1f must stay a float inside Any, since widened to double
  // its shortest form would be 0.10000000149011612. The largest uint64 would likewise lose digits
  // as a double.
  struct Case {
    core::Any v;
    const char* want;
  } cases[] = {
      {50.0, "50"},
      {0.1, "0.1"},
      {1e-7, "1e-7"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {0.000001, "0.000001"},
      {-2.5, "-2.5"},
      {0.1f, "0.1"},
      {int8_t(-8), "-8"},
      {uint64_t(18446744073709551615ULL), "18446744073709551615"},
      {123456789.125, "123456789.125"},
  };
  for (const auto& c : cases) {
    auto s = Marshal(c.v);
    ASSERT_TRUE(s.Ok());
    EXPECT_EQ(*s, c.want);
  }
}

TEST(JsonEncode, NaNAndInfinityFail) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    auto s = Marshal(core::Any(v));
    ASSERT_FALSE(s.Ok());
    EXPECT_NE(s.Err().Message().find("unsupported value"), std::string::npos);
  }
}

TEST(JsonEncode, StringEscapes) {
  // The bytes e2 80 a8 are U+2028, which is valid UTF-8 yet written as an escape, while the
  // Chinese characters pass through unchanged.
  EXPECT_EQ(*Marshal(std::string("q\"\\\n\t\x01 \xe2\x80\xa8 温度")), R"("q\"\\\n\t\u0001 \u2028 温度")");
  // Invalid UTF-8 becomes the replacement character.
  EXPECT_EQ(*Marshal(std::string("a\xff"
                                 "b")),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(JsonDecode, KeysMatchExactlyThenWithoutCase) {
  Outer o;
  // FIXED has no exact match and falls back to the comparison without case; the unknown key is
  // skipped with its whole nested value.
  ASSERT_FALSE(Unmarshal(R"({"NAME":"upper","name":"exact","unknown":{"deep":[1,2]},"FIXED":7})", o));
  EXPECT_EQ(o.Name, "exact");
  EXPECT_EQ(o.Fixed, 7);
}

TEST(JsonDecode, NullAndAbsentLeaveFieldsAlone) {
  Outer o;
  o.Name = "keep";
  o.Maybe = Inner{"m", 1};
  ASSERT_FALSE(Unmarshal(R"({"name":null,"maybe":null,"items":[{"id":"a","scale":2}]})", o));
  EXPECT_EQ(o.Name, "keep");
  // Null clears an optional, unlike the plain string above, which keeps its old value.
  EXPECT_FALSE(o.Maybe.has_value());
  ASSERT_EQ(o.Items.size(), 1u);
  EXPECT_EQ(o.Items[0].Scale, 2.0);
}

TEST(JsonDecode, WrongTypesFailNamingFieldAndType) {
  // The record named in a message is the innermost one, but the path runs from the top, as in
  // Inner.items.scale. A number's literal is quoted when a numeric field cannot hold it, such as
  // 300 in a uint8, but not when the field is a bool.
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {R"({"fixed":"5"})", "json: cannot unmarshal string into Go struct field Outer.fixed of type int32"},
      {R"({"fixed":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Outer.fixed of type int32"},
      {R"({"small":300})", "json: cannot unmarshal number 300 into Go struct field Outer.small of type uint8"},
      {R"({"on":1})", "json: cannot unmarshal number into Go struct field Outer.on of type bool"},
      {R"({"items":[{"scale":"x"}]})",
       "json: cannot unmarshal string into Go struct field Inner.items.scale of type float64"},
      {R"({"items":{}})", "json: cannot unmarshal object into Go struct field Outer.items of type []Inner"},
      {R"([1])", "json: cannot unmarshal array into Go value of type Outer"},
  };
  for (const auto& c : cases) {
    Outer o;
    core::Error err = Unmarshal(c.doc, o);
    ASSERT_TRUE(err) << c.doc;
    EXPECT_EQ(err.Message(), c.want);
  }
}

TEST(JsonDecode, SyntaxErrors) {
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
  };
  for (const auto& c : cases) {
    // Any accepts every JSON shape, so a failure here can come only from the syntax. In "01" the 0
    // is a complete number, which makes the 1 an extra character after it.
    core::Any v;
    core::Error err = Unmarshal(c.doc, v);
    ASSERT_TRUE(err) << c.doc;
    EXPECT_EQ(err.Message(), c.want);
  }
}

TEST(JsonDecode, AnyAndBytesRoundTrip) {
  Outer o;
  ASSERT_FALSE(Unmarshal(R"({"raw":"AAEC+g==","extra":{"b":[true,null,"s\u00e9\ud83d\ude00"],"a":12}})", o));
  EXPECT_EQ(o.Raw, (core::Bytes{0, 1, 2, 250}));
  const auto& m = o.Extra.get<core::Any::Map>();
  EXPECT_EQ(m.at("a").kind(), core::Any::Kind::Float64);  // JSON numbers read into Any are doubles
  EXPECT_EQ(m.at("b").get<core::Any::List>()[2].get<std::string>(), "sé😀");
  EXPECT_EQ(*Marshal(o.Extra), R"({"a":12,"b":[true,null,"sé😀"]})");
  Outer bad;
  EXPECT_TRUE(Unmarshal(R"({"raw":"***"})", bad));
}

}  // namespace
