/*
 * Fixes the text that core::Sprintf, core::Errorf and the duration functions produce. Operands
 * range from plain values to containers, a registered record and errors, and the same operand is
 * often printed under two verbs to show where they differ. Duration cases run both ways,
 * formatting a value and parsing the text back.
 */
#include "core/format.h"

#include <gtest/gtest.h>

namespace {

struct Rec {
  std::string Name;
  int64_t Port = 0;
  std::chrono::nanoseconds Wait{0};
  std::optional<int32_t> Part;
};

}  // namespace

CORE_RECORD(Rec, CORE_FIELD(Name, "name"), CORE_FIELD(Port, "port"), CORE_FIELD(Wait, "wait"),
            CORE_FIELD(Part, "part"));

namespace {

using core::Sprintf;

TEST(Format, Verbs) {
  EXPECT_EQ(Sprintf("%s=%d %f", "a", 42, 1.5), "a=42 1.500000");
  // The width counts the sign: -42 under %05d fills five places as -0042. %q quotes the text and
  // escapes the quote inside it.
  EXPECT_EQ(Sprintf("%.2f|%5d|%-4s|%05d|%x|%q", 3.14159, 7, "ab", -42, 255, "a\"b"),
            "3.14|    7|ab  |-0042|ff|\"a\\\"b\"");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  EXPECT_EQ(Sprintf("%v %v %v %v", true, 2.5, std::string("x"), 123456.0), "true 2.5 x 123456");
  // Large values switch to an exponent: 123456.0 above stays plain, while 100000000.0 becomes
  // 1e+08.
  EXPECT_EQ(Sprintf("%v %v %v", 1e21, 1e-5, 100000000.0), "1e+21 1e-05 1e+08");
}

TEST(Format, ListsMapsRecordsAndOptionals) {
  EXPECT_EQ(Sprintf("%v", std::vector<std::string>{"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
  Rec r{"n", 9, std::chrono::seconds(90), std::nullopt};
  EXPECT_EQ(Sprintf("%v", r), "{n 9 1m30s <nil>}");
  // %+v labels the values with the C++ member names, not with the lower-case keys given to
  // CORE_FIELD.
  EXPECT_EQ(Sprintf("%+v", r), "{Name:n Port:9 Wait:1m30s Part:<nil>}");
  EXPECT_EQ(Sprintf("%v", core::Bytes{1, 2}), "[1 2]");
  EXPECT_EQ(Sprintf("%s", core::Bytes{'h', 'i'}), "hi");
}

TEST(Format, MissingAndExtraOperands) {
  EXPECT_EQ(Sprintf("%s and %d", "a"), "a and %!d(MISSING)");
  EXPECT_EQ(Sprintf("x", 1), "x%!(EXTRA 1)");
}

TEST(Format, ErrorsWithAndWithoutStack) {
  core::Error plain = core::Error::New("boom");
  EXPECT_EQ(Sprintf("%v|%+v|%s", plain, plain, plain), "boom|boom|boom");
  core::Error traced = core::Error::WithStack("deep");
  std::string detailed = Sprintf("%+v", traced);
  EXPECT_EQ(Sprintf("%v", traced), "deep");
  EXPECT_GT(detailed.size(), std::string("deep").size());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // stack text after it varies by build and is not compared.
  EXPECT_EQ(detailed.rfind("deep\n", 0), 0u);
}

TEST(Format, ErrorfWrapsWithW) {
  core::Error cause = core::Error::New("root");
  core::Error wrapped = core::Errorf("layer: %w", cause);
  EXPECT_EQ(wrapped.Message(), "layer: root");
  EXPECT_TRUE(wrapped.Is(cause));
  // %v copies only the cause's text, so the link that Is follows is absent; %w keeps it, even
  // through two layers.
  EXPECT_FALSE(core::Errorf("layer: %v", cause).Is(cause));
  EXPECT_TRUE(core::Errorf("outer: %w", wrapped).Is(cause));
}

TEST(Duration, FormatAndParse) {
  using namespace std::chrono;
  // Each text is both the expected output and the parser's input, so it must be the exact form
  // FormatDuration writes, such as 2h0m0.5s with its zero minutes.
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {{nanoseconds(0), "0s"}, {nanoseconds(5), "5ns"}, {microseconds(1500), "1.5ms"},
               {seconds(10), "10s"},   {seconds(90), "1m30s"},  {hours(2) + milliseconds(500), "2h0m0.5s"},
               {-seconds(1), "-1s"},   {microseconds(2), "2µs"}};
  for (const auto& c : cases) {
    EXPECT_EQ(core::FormatDuration(c.d), c.text);
    auto back = core::ParseDuration(c.text);
    ASSERT_TRUE(back.Ok()) << c.text;
    EXPECT_EQ(back->count(), c.d.count()) << c.text;
  }
  EXPECT_EQ(core::ParseDuration("200ms")->count(), 200'000'000);
  EXPECT_EQ(core::ParseDuration("5")->count(), 5);  // a bare number is nanoseconds
  EXPECT_EQ(core::ParseDuration("1.5h")->count(), 5'400'000'000'000);
  for (const char* bad : {"", "s", "10x", "1..5s", "--1s"}) EXPECT_FALSE(core::ParseDuration(bad).Ok()) << bad;
}

}  // namespace
