/*
 * Checks that clipped operands print in full when short, and otherwise as a prefix, a marker and
 * the length of the complete rendering. The first test formats each value twice, plain and
 * clipped, and derives the expected tail from the plain text. The others pin the cut inside a
 * multibyte character and the byte-buffer form, whose marker counts input bytes rather than
 * printed characters.
 */
#include "core/clip.h"

#include <gtest/gtest.h>

#include "core/any.h"

namespace {

using core::Sprintf;

std::string marker(size_t total) { return Sprintf("… %d bytes in all", total); }

// A clipped operand is the full text when it fits; otherwise the full text's first
// kClipBytes (less a character cut in two), the marker and the full length.
TEST(Clip, ShowsAPrefixOfTheFullTextAndItsLength) {
  core::Any::List numbers;
  for (int i = 0; i < 100000; ++i) numbers.emplace_back(int64_t{i} * 7919);
  core::Any::Map nested{{"a", core::Any(std::string(9000, 'y'))}, {"b", core::Any(numbers)}};
  const core::Error bigError = core::Error::New("thrown: " + std::string(20000, 'e'));
  struct Case {
    const char* name;
    std::string full, clipped;
  };
  const Case cases[] = {
      {"short text", "abc", Sprintf("%v", core::Clip(std::string("abc")))},
      {"short value", Sprintf("%+v", core::Any(core::Any::Map{{"k", core::Any(1)}})),
       Sprintf("%+v", core::Clip(core::Any(core::Any::Map{{"k", core::Any(1)}})))},
      {"long text", std::string(10000, 'x'), Sprintf("%s", core::Clip(std::string(10000, 'x')))},
      {"multibyte text",
       [] {
         // 2000 characters of three bytes make 6000. A cut at 4096 would fall one byte into the
         // 1366th, so 1365 whole ones remain, 4095 bytes.
         std::string s;
         for (int i = 0; i < 2000; ++i) s += "温";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 2000; ++i) s += "温";
         return Sprintf("%v", core::Clip(s));
       }()},
      {"list of numbers", Sprintf("%v", core::Any(numbers)), Sprintf("%v", core::Clip(core::Any(numbers)))},
      {"nested map", Sprintf("%+v", core::Any(nested)), Sprintf("%+v", core::Clip(core::Any(nested)))},
      {"bytes in a value", Sprintf("%v", core::Any(core::Bytes(5000, 255))),
       Sprintf("%v", core::Clip(core::Any(core::Bytes(5000, 255))))},
      {"error", Sprintf("%+v", bigError), Sprintf("%+v", core::Clip(bigError))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.full.size() <= core::kClipBytes) {
      EXPECT_EQ(c.clipped, c.full);
      continue;
    }
    const std::string tail = marker(c.full.size());
    // Fatal on failure, because the next line subtracts the tail's length and would cut at a
    // meaningless place if the tail were absent.
    ASSERT_TRUE(c.clipped.ends_with(tail)) << c.clipped.substr(c.clipped.size() - 60);
    std::string shown = c.clipped.substr(0, c.clipped.size() - tail.size());
    EXPECT_LE(shown.size(), core::kClipBytes);
    // A UTF-8 character has at most four bytes, so backing out of a split one drops three at most.
    EXPECT_GT(shown.size(), core::kClipBytes - 4);
    EXPECT_EQ(c.full.compare(0, shown.size(), shown), 0);
  }
}

TEST(Clip, CutsAtAWholeCharacter) {
  // 4095 bytes of ASCII, then a three-byte character across the cut.
  std::string s = std::string(core::kClipBytes - 1, 'a') + "温" + "bbbb";
  // The marker still reports 4102 bytes, 4095 + 3 + 4, although the split character is dropped.
  EXPECT_EQ(core::ClipText(s), std::string(core::kClipBytes - 1, 'a') + marker(s.size()));
  EXPECT_EQ(Sprintf("%s", core::Clip(s)), core::ClipText(s));
  EXPECT_EQ(core::ClipText("short"), "short");
}

// Frames and messages show as numbers, as a byte list does; the marker counts their bytes.
TEST(Clip, BytesShowAsNumbersAndCountTheirBytes) {
  const std::vector<uint8_t> few{1, 20, 255};
  EXPECT_EQ(Sprintf("%+v", core::ClipBytes(few)), "[1 20 255]");
  EXPECT_EQ(Sprintf("%v", core::ClipBytes({})), "[]");
  const std::vector<uint8_t> frame(4 << 20, 200);
  std::string line = Sprintf("data = %+v, next", core::ClipBytes(frame));
  EXPECT_TRUE(line.starts_with("data = [200 200 200 "));
  EXPECT_TRUE(line.ends_with(marker(frame.size()) + ", next")) << line.substr(line.size() - 60);
  // The 64 spare bytes cover "data = ", the marker and ", next": 7 + 24 + 6 = 37 here.
  EXPECT_LT(line.size(), core::kClipBytes + 64);
}

}  // namespace
