// The frame lines of the dry run and of recordings: what a recording writes reads back as
// the same bytes and time, and files written by hand without times read as they always did;
// and the names of recording files, one per table.
#include "driver/dryrun/frames.h"

#include <gtest/gtest.h>

#include <set>

#include "driver/client/frame_recorder.h"

namespace {

using namespace std::chrono_literals;
using driver::Frame;
using Time = std::chrono::system_clock::time_point;

// Frame keeps its type as a plain int, so the enum values are converted once here for the tables
// below.
const int kText = static_cast<int>(driver::Number(driver::MessageType::Text));
const int kBinary = static_cast<int>(driver::Number(driver::MessageType::Binary));
// The 123 ms make a lost or rounded fraction show up in the round trip.
const Time kAt = Time(1714557600123ms);  // 2024-05-01T10:00:00.123Z

// Goes through char, so "\xff" becomes the byte 255.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(FrameLines, RecordedFramesReadBackWithTheirBytesAndTime) {
  struct Case {
    const char* name;
    Frame frame;
    std::string line;
    int readType;  // text that a line could not hold comes back binary, with the same bytes
  };
  // A text frame is written as hex when its plain line would read back differently: a line break
  // would split it, a final CR would be taken as part of the line ending, and a leading "hex:"
  // would be decoded. An empty frame without a time also needs "hex:", since a blank line yields
  // no frame. Text that looks like a time needs no escape behind a real time, because only the
  // first one is taken off. Time -1500 ms rounds down to second -2 plus 500 ms, hence
  // 23:59:58.500.
  const Case cases[] = {
      {"text",
       {kText, bytes(R"({"id":"c1","t":1})"), kAt},
       "@2024-05-01T10:00:00.123Z {\"id\":\"c1\",\"t\":1}\n",
       kText},
      {"binary", {kBinary, {0x00, 0xff, 0x0a}, kAt}, "@2024-05-01T10:00:00.123Z hex:00ff0a\n", kBinary},
      {"text with a line break", {kText, bytes("a\nb"), kAt}, "@2024-05-01T10:00:00.123Z hex:610a62\n", kBinary},
      {"text ending in CR", {kText, bytes("a\r"), kAt}, "@2024-05-01T10:00:00.123Z hex:610d\n", kBinary},
      {"text that starts with hex:",
       {kText, bytes("hex:41"), kAt},
       "@2024-05-01T10:00:00.123Z hex:6865783a3431\n",
       kBinary},
      {"text that starts like a time",
       {kText, bytes("@2024-05-01T10:00:00Z x"), kAt},
       "@2024-05-01T10:00:00.123Z @2024-05-01T10:00:00Z x\n",
       kText},
      {"empty text", {kText, {}, kAt}, "@2024-05-01T10:00:00.123Z \n", kText},
      {"empty binary", {kBinary, {}, kAt}, "@2024-05-01T10:00:00.123Z hex:\n", kBinary},
      {"text, no time", {kText, bytes("pong"), std::nullopt}, "pong\n", kText},
      {"empty text, no time", {kText, {}, std::nullopt}, "hex:\n", kBinary},
      {"before 1970", {kText, bytes("x"), Time(-1500ms)}, "@1969-12-31T23:59:58.500Z x\n", kText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = driver::FrameLine(c.frame);
    EXPECT_EQ(line, c.line);
    auto read = driver::ParseFrames(line);
    ASSERT_TRUE(read.Ok()) << read.Err().Message();
    // Fatal, because the checks below index the first frame; a line break left unescaped would
    // give two.
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ((*read)[0].type, c.readType);
    EXPECT_EQ((*read)[0].data, c.frame.data);
    EXPECT_EQ((*read)[0].at, c.frame.at);
  }
}

TEST(FrameLines, FilesReadAsWrittenByHand) {
  struct Want {
    // The expected frame; an empty time means that the line carried none.
    int type;
    std::string data;
    std::optional<Time> at;
  };
  struct Case {
    const char* name;
    std::string content;
    std::vector<Want> frames;
  };
  // Spaces between hex bytes are accepted. Month 13 is no valid time, so that line stays text with
  // its @. An offset is converted to UTC: 18:00:00.5+08:00 is 10:00:00.5Z, or 1714557600500 ms. A
  // time with nothing after it is an empty text frame, unlike a blank line, which is skipped.
  const Case cases[] = {
      {"no times, blank lines and CRLF",
       "{\"a\":1}\n\r\n\nhex:01 02\r\npong",
       {{kText, "{\"a\":1}", {}}, {kBinary, "\x01\x02", {}}, {kText, "pong", {}}}},
      {"an @ that is no time keeps the line whole",
       "@home\n@2024-13-01T00:00:00Z x\n",
       {{kText, "@home", {}}, {kText, "@2024-13-01T00:00:00Z x", {}}}},
      {"times with and without a fraction or offset, mixed with plain lines",
       "@2024-05-01T10:00:00Z a\n@2024-05-01T18:00:00.5+08:00 hex:ff\nb\n@2024-05-01T10:00:01Z\n",
       {{kText, "a", Time(1714557600000ms)},
        {kBinary, "\xff", Time(1714557600500ms)},
        {kText, "b", {}},
        {kText, "", Time(1714557601000ms)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = driver::ParseFrames(c.content);
    ASSERT_TRUE(read.Ok()) << read.Err().Message();
    ASSERT_EQ(read->size(), c.frames.size());
    for (size_t i = 0; i < c.frames.size(); ++i) {
      EXPECT_EQ((*read)[i].type, c.frames[i].type) << i;
      EXPECT_EQ((*read)[i].data, bytes(c.frames[i].data)) << i;
      EXPECT_EQ((*read)[i].at, c.frames[i].at) << i;
    }
  }
}

TEST(FrameLines, BadHexNamesItsLine) {
  // Two ways to fail, both on the second line: characters that are not hex digits, and an odd
  // number of digits behind a time. One bad line fails the whole parse, and lines count from 1.
  for (const char* content : {"a\nhex:zz\n", "a\n@2024-05-01T10:00:00Z hex:abc\n"}) {
    auto read = driver::ParseFrames(content);
    ASSERT_FALSE(read.Ok()) << content;
    EXPECT_EQ(read.Err().Message(), "line 2: \"hex:\" is not followed by hexadecimal bytes");
  }
}

// The inverse of the file name's encoding, as an operator would apply it.
std::string decodeName(std::string name) {
  // The name must end in ".frames"; the suffix is cut by length, not checked.
  name.resize(name.size() - std::string(".frames").size());
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    // The bound makes sure that two digits follow the percent sign.
    if (name[i] == '%' && i + 3 <= name.size()) {
      out += static_cast<char>(std::stoi(name.substr(i + 1, 2), nullptr, 16));
      // With the loop's own step this passes all three characters, so "%2F" gives the single byte
      // 0x2F, a slash.
      i += 2;
    } else {
      out += name[i];
    }
  }
  return out;
}

TEST(RecordingFileNames, EachTableHasItsOwnReversibleName) {
  struct Case {
    std::string table;
    std::string file;
  } cases[] = {
      {"meters", "meters.frames"},  // as before for the usual ids
      {"boiler-2_a.b", "boiler-2_a.b.frames"},
      {"表1", "%E8%A1%A81.frames"},
      {"站1", "%E7%AB%991.frames"},
      {"___1", "___1.frames"},  // what both of the two above used to share
      {"a/b", "a%2Fb.frames"},
      {"..", "...frames"},
      {"50%", "50%25.frames"},
      {"a b\n", "a%20b%0A.frames"},
      {"", ".frames"},
  };
  // Collects the names so that a second table mapping to the same file fails the insert below.
  std::set<std::string> seen;
  for (const auto& c : cases) {
    std::string name = driver::FrameRecorder::FileNameOf(c.table);
    EXPECT_EQ(name, c.file) << c.table;
    // Decoding back to the exact id shows that nothing was lost, and so that two ids cannot share
    // one of these names.
    EXPECT_EQ(decodeName(name), c.table);
    EXPECT_TRUE(seen.insert(name).second) << name;
  }
  EXPECT_EQ(driver::FrameRecorder::PathOf("/var/lib/wsdriver/frames", "表1"),
            "/var/lib/wsdriver/frames/%E8%A1%A81.frames");

  // Long ids fit a file name and stay apart, even when they begin alike.
  const std::string prefix(300, 'x');
  // These ids differ only in their 301st character, past what a file name can keep, so the kept
  // start alone cannot tell them apart.
  std::string a = driver::FrameRecorder::FileNameOf(prefix + "a"), b = driver::FrameRecorder::FileNameOf(prefix + "b");
  // Each of these characters takes three bytes but nine once encoded, as %E8%A1%A8, so the length
  // that matters is the encoded one.
  std::string wide = driver::FrameRecorder::FileNameOf(std::string(100, 'x') + "表表表表表表表表表表表表表表表表表表");
  for (const auto& n : {a, b, wide}) {
    // Leaves room for a suffix such as ".1000" within 255 bytes, the usual limit for one file
    // name.
    EXPECT_LE(n.size() + std::string(".1000").size(), 255u) << n;
    // The tilde marks a shortened name; the part before it is the kept start of the encoded id.
    EXPECT_NE(n.find('~'), std::string::npos) << n;
  }
  EXPECT_NE(a, b);
  // The kept start never ends inside a %XX.
  std::string kept = wide.substr(0, wide.find('~'));
  // The 100 plain letters take one character each, so what remains must be whole groups of three;
  // a remainder of 1 or 2 would mean a split escape.
  EXPECT_EQ((kept.size() - 100) % 3, 0u) << kept;
}

}  // namespace
