/*
 * Points the default logger at a temporary file, logs through it and reads the lines back; JSON
 * lines are parsed into keys and members, while text lines are matched as strings. A fixture test
 * calls Init before it logs, since that sets the format, the level and the file which Lines reads.
 * Fields such as module, service, detail and focus are stored in a context first, and WithContext
 * turns them into attributes of the record. Text quoting is checked directly on AppendTextValue,
 * and the fatal exit in a death test.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "logger/sink.h"
#include "process.h"

namespace {

// Routes the default logger into a file and reads back what was written.
class LoggerTest : public ::testing::Test {
 protected:
  // Each call moves on to a new file, 1.log first, so a second Init in the same test would not mix
  // its records with earlier ones.
  void Init(const std::string& format, logger::LogLevel level = logger::InfoLevel,
            logger::Syslog syslog = {"p-s-d", "p"}) {
    path_ = dir_.path() + "/" + std::to_string(++n_) + ".log";
    logger::Config c;
    c.Level = level;
    c.Format = format;
    c.Output = "file";
    c.OutputFile = path_;
    c.Syslog = syslog;
    logger::InitLogger(c);
  }
  // Opens the file anew and asks for no flush, so the tests rely on a record having reached the
  // file when the logging call returns. A file that cannot be opened gives an empty list.
  std::vector<std::string> Lines() {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // The keys of a JSON line, in order.
  static std::vector<std::string> Keys(const std::string& line) {
    auto doc = core::json::Parse(line);
    // A line that does not parse is reported here and gives an empty list, so the caller's
    // comparison fails too.
    EXPECT_TRUE(doc.Ok()) << line;
    std::vector<std::string> keys;
    if (doc.Ok())
      for (const auto& [k, v] : doc->members) keys.push_back(k);
    return keys;
  }
  // Strings come back as their text and other values with a leading '#', so the number 5 gives
  // "#5" and cannot pass for the string "5". A missing key and an unparsable line both give
  // "<absent>".
  static std::string Member(const std::string& line, const std::string& key) {
    auto doc = core::json::Parse(line);
    const core::json::Node* n = doc.Ok() ? doc->Member(key) : nullptr;
    return n ? (n->type == core::json::Node::Type::String ? n->text : "#" + n->text) : "<absent>";
  }

  testsupport::TempDir dir_;
  std::string path_;
  int n_ = 0;
};

TEST_F(LoggerTest, JsonRecordsCarryContextFieldsInFixedOrder) {
  Init("json");
  core::Context ctx = core::Background();
  // The fields are added in another order than they are expected in: detail goes in first but is
  // written after the other context fields, and the trace id goes in last but is written first
  // among them.
  ctx = logger::NewDetailContext(ctx, "bad thing");
  ctx = logger::NewTDMContext(ctx, "t1", "d1", "写数据点");
  ctx = logger::NewGroupContext(ctx, "g1");
  ctx = logger::NewFocusContext(ctx, logger::FocusNotice);
  ctx = logger::NewTraceIDContext(ctx, "tr");
  // WithField takes alternating keys and values and keeps their order, after the context's fields.
  logger::WithContext(ctx).WithField("n", 5, "s", "x").Infof("hello %s", "world");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Keys(lines[0]),
            (std::vector<std::string>{"time", "level", "msg", "trace_id", "logType", "service", "module", "projectId",
                                      "table", "group", "focus", "tableData", "detail", "n", "s"}));
  EXPECT_EQ(Member(lines[0], "msg"), "hello world");
  EXPECT_EQ(Member(lines[0], "level"), "INFO");
  EXPECT_EQ(Member(lines[0], "logType"), "__syslog__");
  EXPECT_EQ(Member(lines[0], "service"), "p-s-d");
  EXPECT_EQ(Member(lines[0], "projectId"), "p");
  EXPECT_EQ(Member(lines[0], "focus"), "#1");
  EXPECT_EQ(Member(lines[0], "n"), "#5");
}

TEST_F(LoggerTest, ServiceFieldsFollowTheContextOrTheSyslogFallback) {
  Init("json");
  // An explicitly empty service drops both service and logType. A context that never set one, as
  // in the next line, falls back to the Syslog values given to Init.
  logger::WithContext(logger::NewServiceContext(core::Background(), "")).Infof("a");
  logger::WithContext(core::Background()).Infof("b");
  // A focus of 0 counts as none and is left out of the record.
  logger::WithContext(logger::NewFocusContext(core::Background(), 0)).Infof("c");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Member(lines[0], "service"), "<absent>");
  EXPECT_EQ(Member(lines[0], "logType"), "<absent>");
  EXPECT_EQ(Member(lines[1], "service"), "p-s-d");
  EXPECT_EQ(Member(lines[2], "focus"), "<absent>");
}

TEST_F(LoggerTest, ErrorContextAddsDetailAndAdvice) {
  Init("json");
  core::Context base = core::Background();
  // An Error without content leaves the detail empty, so callers can pass a result on without
  // testing it first.
  EXPECT_EQ(logger::FromDetailContext(logger::NewErrorContext(base, core::Error())), "");
  core::Context plain = logger::NewErrorContext(base, core::Error::New("e1"));
  EXPECT_EQ(logger::FromDetailContext(plain), "e1");
  EXPECT_EQ(logger::FromSuggestContext(plain), "");
  // The detail comes from the wrapped error, while the advice and the focus come from the wrapper.
  core::Context advised =
      logger::NewErrorContext(base, logger::NewLogError(core::Error::New("e2"), "check cable", logger::FocusNotice));
  EXPECT_EQ(logger::FromDetailContext(advised), "e2");
  EXPECT_EQ(logger::FromSuggestContext(advised), "check cable");
  EXPECT_EQ(logger::FromFocusContext(advised), logger::FocusNotice);
}

TEST_F(LoggerTest, LevelChangesReachLoggersDerivedEarlier) {
  Init("json", logger::InfoLevel);
  // Derived before the level changes and used after them: the level must be looked up at each
  // call, not copied into the logger.
  logger::Logger derived = logger::WithContext(logger::NewModuleContext(core::Background(), "m"));
  derived.Debugf("hidden");
  logger::SetLevel(logger::DebugLevel);
  derived.Debugf("shown");
  // Even at this level errors are still written; only the warning disappears. That leaves two
  // lines, "shown" and the error.
  logger::SetLevel(logger::PanicLevel);
  derived.Warnf("hidden");
  derived.Errorf("error %d", 1);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Member(lines[0], "msg"), "shown");
  EXPECT_EQ(Member(lines[1], "level"), "ERROR");
}

TEST_F(LoggerTest, LevelMapping) {
  // Levels 0 to 2 all become Error, and numbers above 5 fall back to Info.
  struct Case {
    logger::LogLevel level;
    logger::Severity want;
  } cases[] = {{0, logger::Severity::Error}, {1, logger::Severity::Error}, {2, logger::Severity::Error},
               {3, logger::Severity::Warn},  {4, logger::Severity::Info},  {5, logger::Severity::Debug},
               {6, logger::Severity::Info},  {99, logger::Severity::Info}};
  for (const auto& c : cases) EXPECT_EQ(logger::getLevel(c.level), c.want) << c.level;
  // Confirms the fallback through a full Init: level 6 lets Info through and holds Debug back.
  Init("json", 6);
  EXPECT_TRUE(logger::IsLevelEnabled(logger::InfoLevel));
  EXPECT_FALSE(logger::IsLevelEnabled(logger::DebugLevel));
}

TEST_F(LoggerTest, TextLinesQuoteWhatNeedsIt) {
  Init("text");
  // Infoln joins its arguments with blanks, which is why the message itself ends up quoted.
  logger::Default().WithField("plain", "abc", "spaced", "a b", "empty", "", "eq", "k=v", "num", 3).Infoln("x", 1, "y");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& l = lines[0];
  EXPECT_EQ(l.rfind("time=", 0), 0u);
  EXPECT_NE(l.find(" level=INFO msg=\"x 1 y\" plain=abc spaced=\"a b\" empty=\"\" eq=\"k=v\" num=3"), std::string::npos)
      << l;
  // Exactly three fractional digits in the text layout's time.
  auto t = l.substr(5, l.find(' ') - 5);
  // A date and time down to the second takes 19 characters, positions 0 to 18. The dot is then at
  // 19, the three digits at 20 to 22, and position 23 must not be another digit.
  EXPECT_EQ(t[19], '.');
  // The cast matters because isdigit is undefined for negative char values.
  EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(t[23])));
}

// Printable text of any script stays bare; blanks, '=', quotes, controls and bytes that are
// no UTF-8 are quoted, and inside the quotes nothing unprintable is written raw.
TEST(TextValue, QuotedOnlyWhenNeeded) {
  // Some inputs are split into two literals because a hex escape takes in every hex digit that
  // follows, so a 'b' or 'c' right after it would become part of the escape. A backslash alone
  // does not call for quotes.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"启动驱动", "启动驱动"},
      {"abc", "abc"},
      {"é😀", "é😀"},
      {"a\\b", "a\\b"},
      {"", R"("")"},
      {"中 文", R"("中 文")"},
      {"温度=3", R"("温度=3")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\tb", R"("a\tb")"},
      {"\x01", R"("\x01")"},
      {"a\x7f", R"("a\x7f")"},
      {"\xc2\x85", R"("\u0085")"},  // C1 control
      {"a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},                // no-break space: a blank
      {"\xe3\x80\x80", R"("\u3000")"},  // ideographic space
      {"ab\xe2\x80\xae"
       "c",
       R"("ab\u202ec")"},               // right-to-left override
      {"\xef\xbf\xbf", R"("\uffff")"},  // noncharacter
      {"\xff", R"("\xff")"},
      {"启\xe5\x90", R"("启\xe5\x90")"},              // a cut sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong form of '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    // AppendTextValue adds to the string it is given, so each case needs an empty one.
    std::string out;
    logger::AppendTextValue(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST_F(LoggerTest, TextLinesKeepChineseFieldsBare) {
  Init("text");
  logger::WithContext(logger::NewModuleContext(core::Background(), "启动驱动")).Infof("版本: %s", "v1");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The message is quoted for its blank, not for its Chinese text; the module has no blank and
  // stays bare.
  EXPECT_NE(lines[0].find(" msg=\"版本: v1\" "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" module=启动驱动"), std::string::npos) << lines[0];
}

TEST_F(LoggerTest, PlainLinesBecomeInfoRecords) {
  Init("json");
  // The trailing newline must not end up in the message.
  logger::PlainPrint("from console\n");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Member(lines[0], "msg"), "from console");
  EXPECT_EQ(Member(lines[0], "level"), "INFO");
}

TEST_F(LoggerTest, JsonAttributesOfOtherTypesAreEncoded) {
  Init("json");
  logger::Default().NewData(std::vector<int>{1, 2}).WithField("err", core::Error::New("boom")).Infof("m");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  // Matching the raw line checks order and encoding together: the vector becomes a JSON array
  // under "data", and the error becomes its message.
  EXPECT_NE(lines[0].find(R"("data":[1,2],"err":"boom")"), std::string::npos) << lines[0];
}

TEST(LoggerDeathTest, FatalfExitsWithStatusOne) {
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program.
  EXPECT_EXIT(logger::Fatalf("fatal %d", 1), ::testing::ExitedWithCode(1), "");
}

}  // namespace
