/*
 * Drives publish::PointWriter against a recording queue and checks the topic, the payload bytes
 * and the deadline that reach it. The fixture gives each test a fresh writer with a fixed clock, a
 * fixed group id and an in-memory device-to-table lookup; tests fill the lookup, write a point, a
 * warning or a recovery, and read the messages back from q_->sent. The writer also remembers valid
 * values per table, device and tag, so in some tests the order of writes matters.
 */
#include "publish/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "logger/logger.h"
#include "process.h"
#include "recording_mq.h"

namespace {

using core::Any;
using entity::Point;
using entity::Tag;

// The point of these tests is the bytes and the topic a queue receives.
using testsupport::RecordingMQ;

// The device-to-table caches as a start request leaves them: the last table wins, all are counted.
class Tables : public publish::TableCache {
 public:
  // Listing a device again under the same table doesn't raise its count, because the tables are
  // kept as a set. Listing it under t2 and then t3 leaves t3 as its table and a count of 2.
  void List(const std::string& table, const std::string& device) {
    last_[device] = table;
    all_[device].insert(table);
  }
  std::optional<std::string> TableOf(std::string_view device) const override {
    auto it = last_.find(std::string(device));
    if (it == last_.end()) return std::nullopt;
    return it->second;
  }
  size_t TableCount(std::string_view device) const override {
    auto it = all_.find(std::string(device));
    return it == all_.end() ? 0 : it->second.size();
  }

 private:
  std::map<std::string, std::string> last_;
  std::map<std::string, std::set<std::string>> all_;
};

// This is 00:30:00.123 UTC. A point with time 0 is stamped with its milliseconds, and a warning
// without a time with its local form.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714523400123));

class WriterTest : public ::testing::Test {
 protected:
  // The queue and the lookup are shared with the writer, so what a test lists or sets on them
  // after construction takes effect on later writes. Both exist by the time this body runs, since
  // member initialisers come first.
  WriterTest() {
    publish::Options o;
    o.project = "p1";
    o.timeout = std::chrono::seconds(60);
    o.groupId = [] { return std::string("g1"); };
    o.now = [] { return kNow; };
    writer_ = std::make_unique<publish::PointWriter>(q_, tables_, o);
  }

  Point point(std::vector<entity::Field> fields, std::string table = "t1") {
    Point p;
    p.Table = std::move(table);
    p.ID = "d1";
    p.Fields = std::move(fields);
    // Set to a value other than 0, because 0 would be replaced by the clock.
    p.UnixTime = 5;
    return p;
  }
  std::string lastPayload() { return q_->sent.empty() ? "" : q_->sent.back().payload; }

  std::shared_ptr<RecordingMQ> q_ = std::make_shared<RecordingMQ>();
  std::shared_ptr<Tables> tables_ = std::make_shared<Tables>();
  std::unique_ptr<publish::PointWriter> writer_;
};

Tag tag(std::string id) {
  Tag t;
  t.ID = std::move(id);
  return t;
}

TEST_F(WriterTest, MixedKindsPublishConvertedFieldsAndSkipBadOnes) {
  // T5, T6, T8 and T9 hold NaN, null, a list and minus infinity: each is dropped without failing
  // the point, since other fields remain. Bytes become hex__ followed by lowercase hex digits, so
  // empty bytes leave the bare prefix, and true becomes 1.
  auto p = point({{tag("T1"), Any(int64_t{12})},
                  {tag("T2"), Any("abc")},
                  {tag("T3"), Any(true)},
                  {tag("T4"), Any(core::Bytes{0x01, 0xAB})},
                  {tag("T5"), Any(std::nan(""))},
                  {tag("T6"), Any()},
                  {tag("T7"), Any(core::Bytes{})},
                  {tag("T8"), Any(Any::List{Any(1.0)})},
                  {tag("T9"), Any(-std::numeric_limits<float>::infinity())}});
  ASSERT_FALSE(writer_->WritePoints(core::Background(), p));
  ASSERT_EQ(q_->sent.size(), 1u);
  EXPECT_EQ(q_->sent[0].topic, (mq::Topic{"data", "p1", "t1", "d1"}));
  EXPECT_EQ(q_->sent[0].payload,
            R"({"id":"d1","cid":"","source":"device","fields":{"T1":12,"T2":"abc","T3":1,"T4":"hex__01ab",)"
            R"("T7":"hex__"},"time":5,"fieldTypes":null})");
}

TEST_F(WriterTest, PayloadKeysInOrderAndNumbersInScriptForm) {
  // Keys are sorted whatever the order of the fields. Numbers are formatted as JavaScript does: an
  // exponent appears below 1e-6 and from 1e21 on, so 0.000001 stays decimal and 1e-7 doesn't, and
  // the uint64 maximum becomes the double 2^64, its shortest digits padded with zeros. Less-than,
  // ampersand and greater-than signs are escaped.
  auto p = point({{tag("z"), Any(50.0)},
                  {tag("a"), Any(1e-7)},
                  {tag("m"), Any(1e21)},
                  {tag("s"), Any(0.000001)},
                  {tag("u"), Any(std::numeric_limits<uint64_t>::max())},
                  {tag("f"), Any(0.1f)},
                  {tag("n"), Any(int8_t{-3})},
                  {tag("x <&>"), Any(int64_t{1})}});
  p.CID = "c-1";
  // The types are passed along and not applied: a is declared integer yet is still sent as 1e-7.
  p.FieldTypes = std::map<std::string, std::string>{{"z", "float"}, {"a", "integer"}};
  ASSERT_FALSE(writer_->WritePoints(core::Background(), p));
  EXPECT_EQ(lastPayload(), R"({"id":"d1","cid":"c-1","source":"device","fields":{"a":1e-7,"f":0.1,"m":1e+21,)"
                           R"("n":-3,"s":0.000001,"u":18446744073709552000,"x \u003c\u0026\u003e":1,"z":50},)"
                           R"("time":5,"fieldTypes":{"a":"integer","z":"float"}})");
  p.FieldTypes = std::map<std::string, std::string>{};
  p.UnixTime = 0;
  ASSERT_FALSE(writer_->WritePoints(core::Background(), p));
  EXPECT_NE(lastPayload().find(R"("time":1714523400123,"fieldTypes":{}})"), std::string::npos) << lastPayload();
}

TEST_F(WriterTest, WholePointFailures) {
  tables_->List("t1", "d1");
  tables_->List("t1", "solo");
  tables_->List("t2", "both");
  tables_->List("t3", "both");
  auto good = std::vector<entity::Field>{{tag("T"), Any(int64_t{1})}};
  struct Case {
    const char* what;
    std::string table, device;
    std::vector<entity::Field> fields;
    std::string err;
  };
  // The first case lacks both ids and reports the table, so the table is settled before the device
  // id is checked. A point without fields has its own message; one whose fields were all skipped,
  // for a blank tag id or a null value, ends with the other.
  const Case cases[] = {
      {"neither table nor device", "", "", good, "传入表id为空且未在配置中找到"},
      {"unknown device", "", "d9", good, "传入表id为空且未在配置中找到"},
      {"device in two tables", "", "both", good, "传入表id为空且在配置中找到多个表id"},
      {"no device", "t1", "", good, "设备id为空"},
      {"no fields", "t1", "d1", {}, "采集数据有空值"},
      {"blank tag id", "t1", "d1", {{tag(" \t"), Any(int64_t{1})}}, "数据点为空值"},
      {"only null values", "t1", "d1", {{tag("T"), Any()}}, "数据点为空值"},
  };
  for (const auto& c : cases) {
    Point p = point(c.fields, c.table);
    p.ID = c.device;
    auto err = writer_->WritePoints(core::Background(), p);
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.Message(), c.err) << c.what;
  }
  EXPECT_TRUE(q_->sent.empty());

  Point p = point(good, "");
  p.ID = "solo";
  ASSERT_FALSE(writer_->WritePoints(core::Background(), p));
  EXPECT_EQ(q_->sent.back().topic, (mq::Topic{"data", "p1", "t1", "solo"}));
  p.ID = "both";
  p.Table = "t2";  // named explicitly: the caches are not consulted
  ASSERT_FALSE(writer_->WritePoints(core::Background(), p));
  EXPECT_EQ(q_->sent.back().topic, (mq::Topic{"data", "p1", "t2", "both"}));
}

TEST_F(WriterTest, InvalidValuesSetAsideUnderSecondKeys) {
  Tag discard = tag("T");
  // The condition describes valid values here: 150.5 is outside 0 to 100, so it moves from T to
  // T__invalid. The label is not sent in this mode.
  discard.Range =
      entity::Range{"valid",   std::nullopt, std::nullopt, {{"number", "range", 0, 100, std::nullopt, false, "unused"}},
                    "discard", std::nullopt, "save"};
  ASSERT_FALSE(writer_->WritePoints(core::Background(), point({{discard, Any(150.5)}})));
  // The pattern spans the whole fields object, so it also proves that no plain T was sent.
  EXPECT_NE(lastPayload().find(R"("fields":{"T__invalid":150.5})"), std::string::npos) << lastPayload();

  Tag labelled = tag("T");
  // Here the condition describes invalid values: 150 is greater than 100, so the match supplies
  // the label that goes under T__invalid__type.
  labelled.Range =
      entity::Range{"invalid",    std::nullopt,
                    std::nullopt, {{"number", "greater", std::nullopt, std::nullopt, 100, false, "too high"}},
                    "discard",    std::nullopt,
                    "save"};
  ASSERT_FALSE(writer_->WritePoints(core::Background(), point({{labelled, Any(int32_t{150})}})));
  EXPECT_NE(lastPayload().find(R"("fields":{"T__invalid":150,"T__invalid__type":"too high"})"), std::string::npos)
      << lastPayload();
}

TEST_F(WriterTest, ScalingRoundingAndLastFieldWins) {
  Tag t = tag("T");
  // Raw 4 to 20 is mapped onto 0 to 100, so 5 gives (5 - 4) / (20 - 4) * 100 = 6.25.
  t.TagValue = entity::TagValue{0, 100, 4, 20};
  t.Fixed = 1;
  auto p = point({{tag("T"), Any(int64_t{1})}, {t, Any(uint16_t{5})}});
  ASSERT_FALSE(writer_->WritePoints(core::Background(), p));
  EXPECT_NE(lastPayload().find(R"("fields":{"T":6.3})"), std::string::npos) << lastPayload();  // 6.25 → 6.3
}

TEST_F(WriterTest, RememberedValuesSurviveAcrossCalls) {
  Tag t = tag("T");
  // Values from 0 to 50 are valid; anything else is replaced by the last valid value, if there is
  // one.
  t.Range = entity::Range{"valid",
                          std::nullopt,
                          std::nullopt,
                          {{"number", "range", 0, 50, std::nullopt, false, ""}},
                          "latest",
                          std::nullopt,
                          ""};
  ASSERT_FALSE(writer_->WritePoints(core::Background(), point({{t, Any(int64_t{10})}})));
  EXPECT_NE(lastPayload().find(R"("fields":{"T":10})"), std::string::npos) << lastPayload();
  EXPECT_EQ(writer_->Remembered("t1__d1__T"), 10.0);
  ASSERT_FALSE(writer_->WritePoints(core::Background(), point({{t, Any(int64_t{99})}})));
  EXPECT_NE(lastPayload().find(R"("fields":{"T":10})"), std::string::npos) << lastPayload();

  // The same tag id in another table or device has its own memory.
  Point other = point({{t, Any(int64_t{99})}}, "t2");
  ASSERT_FALSE(writer_->WritePoints(core::Background(), other));
  // With nothing remembered under t2, the invalid 99 is sent unchanged.
  EXPECT_NE(lastPayload().find(R"("fields":{"T":99})"), std::string::npos) << lastPayload();

  // Simple bounds read the memory but never write it.
  Tag s = tag("S");
  s.Range = entity::Range{"valid", 0, 50, {}, "latest", std::nullopt, ""};
  ASSERT_FALSE(writer_->WritePoints(core::Background(), point({{s, Any(int64_t{20})}})));
  EXPECT_FALSE(writer_->Remembered("t1__d1__S").has_value());
  // sv shares the id S with s, so both use the same memory: 30 is stored through sv and then
  // stands in for the 80 that s refuses.
  Tag sv = tag("S");
  sv.Range = entity::Range{"valid", std::nullopt, std::nullopt, {}, "", std::nullopt, ""};  // no conditions: remembered
  ASSERT_FALSE(writer_->WritePoints(core::Background(), point({{sv, Any(int64_t{30})}})));
  ASSERT_FALSE(writer_->WritePoints(core::Background(), point({{s, Any(int64_t{80})}})));
  EXPECT_NE(lastPayload().find(R"("fields":{"S":30})"), std::string::npos) << lastPayload();
  EXPECT_EQ(writer_->Remembered("t1__d1__S"), 30.0);
}

TEST_F(WriterTest, PublishUsesAFreshBoundedContextAndReportsItsError) {
  auto [ctx, cancel] = core::WithCancel(core::Background());
  cancel();
  // The deadline is measured with core::Clock and not with the fixed kNow. Reading the clock
  // before the write makes 60 seconds later a lower bound for it.
  auto before = core::Clock::now();
  ASSERT_FALSE(writer_->WritePoints(ctx, point({{tag("T"), Any(int64_t{1})}})));
  ASSERT_EQ(q_->sent.size(), 1u);
  EXPECT_FALSE(q_->sent[0].done);  // the caller's cancellation does not reach the publish
  ASSERT_TRUE(q_->sent[0].deadline.has_value());
  EXPECT_GE(*q_->sent[0].deadline, before + std::chrono::seconds(60));

  q_->fail = core::Error::New("broker gone");
  auto err = writer_->WritePoints(core::Background(), point({{tag("T"), Any(int64_t{1})}}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "broker gone");
}

TEST_F(WriterTest, ValueBeyondTheDoubleRangeFailsEncoding) {
  Tag factor = tag("T");
  // The inputs are finite and so pass the check that drops NaN and infinities; the results are
  // not. 1e300 * 1e300 exceeds the largest double, about 1.8e308, and so does 1e310 in the scaled
  // cases.
  factor.Mod = 1e300;
  Tag scaledUp = tag("T");  // 1e10 over a raw range of 1e-300: exactly 1e310
  scaledUp.TagValue = entity::TagValue{0, 1, 0, 1e-300};
  scaledUp.Range = entity::Range{"valid", std::nullopt, std::nullopt, {}, "", std::nullopt, ""};  // remembered
  struct Case {
    Tag tag;
    Any raw;
  };
  const Case cases[] = {{factor, Any(1e300)}, {scaledUp, Any(1e10)}, {scaledUp, Any(int64_t{-10000000000})}};
  for (const auto& c : cases) {
    auto err = writer_->WritePoints(core::Background(), point({{c.tag, c.raw}}));
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("unsupported value"), std::string::npos) << err.Message();
  }
  EXPECT_TRUE(q_->sent.empty());
  // A tag without bounds or conditions is normally remembered, but an infinite result must not be,
  // or it could later stand in for an invalid reading.
  EXPECT_FALSE(writer_->Remembered("t1__d1__T").has_value());
}

// Per-field problems and the debug line go to the log; the debug line only when enabled.
TEST_F(WriterTest, LogLines) {
  testsupport::TempDir dir;
  std::string path = dir.path() + "/log.json";
  auto readLog = [&] {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  logger::Config cfg;
  cfg.Output = "file";
  cfg.OutputFile = path;
  cfg.Format = "json";
  cfg.Level = logger::InfoLevel;
  logger::InitLogger(cfg);
  // T1 keeps the point alive, while the four others fail in different ways: NaN, null, a blank tag
  // id and a map that has no conversion.
  auto p = point({{tag("T1"), Any(int64_t{1})},
                  {tag("T5"), Any(std::nan(""))},
                  {tag("T6"), Any()},
                  {tag(" "), Any(int64_t{1})},
                  {tag("T8"), Any(Any::Map{})}});
  ASSERT_FALSE(writer_->WritePoints(core::Background(), p));
  std::string info = readLog();
  EXPECT_NE(info.find("存数据点: 设备表=t1,设备=d1,数据点=T5,值=NaN. 设备数据点值不合法"), std::string::npos) << info;
  EXPECT_NE(info.find("存数据点: 设备表=t1,设备=d1. 设备数据点值为空"), std::string::npos) << info;
  EXPECT_NE(info.find("存数据点: 设备表=t1,设备=d1. 设备数据点标识为空"), std::string::npos) << info;
  EXPECT_NE(info.find("存数据点: 设备表=t1,设备=d1,数据点=T8. 设备数据点转类型失败"), std::string::npos) << info;
  EXPECT_NE(info.find(R"("table":"t1")"), std::string::npos) << info;
  EXPECT_NE(info.find(R"("group":"g1")"), std::string::npos) << info;
  EXPECT_NE(info.find(R"("detail":"数据类型非int)"), std::string::npos) << info;
  EXPECT_EQ(info.find("保存数据成功"), std::string::npos) << info;

  logger::SetLevel(logger::DebugLevel);
  ASSERT_FALSE(writer_->WritePoints(core::Background(), point({{tag("T1"), Any(int64_t{1})}})));
  // The log is appended to, so what follows the first reading belongs to the second write.
  std::string debug = readLog().substr(info.size());
  EXPECT_NE(debug.find("存数据点: 设备表=t1,设备=d1,数据="), std::string::npos) << debug;
  EXPECT_NE(debug.find("保存数据成功"), std::string::npos) << debug;
  // The logger is shared by the whole process, so the default configuration is restored before dir
  // goes out of scope.
  logger::InitLogger(logger::Config{});
}

// Many connections write at once: every point is published and every tag keeps its own memory.
TEST_F(WriterTest, ConcurrentWritersKeepTheirOwnMemory) {
  Tag t = tag("T");
  t.Range = entity::Range{"valid",
                          std::nullopt,
                          std::nullopt,
                          {{"number", "range", 0, 1000, std::nullopt, false, ""}},
                          "latest",
                          std::nullopt,
                          ""};
  constexpr int kThreads = 4, kPoints = 200;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kPoints; ++n) {
        // Even n sends a valid i * 100 + n / 2, odd n the invalid 5000. Starting with a valid
        // value means there is a remembered one when the first 5000 arrives, and the last valid n
        // is 198, which leaves i * 100 + 99.
        Point p = point({{t, Any(int64_t{n % 2 == 0 ? i * 100 + n / 2 : 5000})}});
        p.ID = "d" + std::to_string(i);
        if (writer_->WritePoints(core::Background(), p)) ++failures[i];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  EXPECT_EQ(q_->sent.size(), static_cast<size_t>(kThreads * kPoints));
  for (int i = 0; i < kThreads; ++i)  // the invalid 5000 never displaces the last valid value
    EXPECT_EQ(writer_->Remembered("t1__d" + std::to_string(i) + "__T"), i * 100 + kPoints / 2 - 1.0);
}

// Leaves the table and the time unset for the tests to fill in. TableDataId holds the device id,
// and the greater-than sign in Desc checks escaping.
entity::Warn warn() {
  entity::Warn w;
  w.ID = "w1";
  w.TableDataId = "d1";
  w.Level = "high";
  w.Ruleid = "r1";
  w.Processed = "unprocessed";
  w.Alert = true;
  w.Status = "active";
  w.Desc = "温度 > 80";
  return w;
}

TEST_F(WriterTest, WarningPayloadAndTopic) {
  tables_->List("t1", "d1");
  entity::Warn w = warn();
  w.Time = entity::Time::UTC(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + std::chrono::hours(0) +
                             std::chrono::seconds(5) + std::chrono::milliseconds(250));
  w.Fields = std::vector<entity::WarnTag>{{tag("t1"), Any(int64_t{5})}};
  ASSERT_FALSE(writer_->WriteWarning(core::Background(), w));
  ASSERT_EQ(q_->sent.size(), 1u);
  EXPECT_EQ(q_->sent[0].topic, (mq::Topic{"warningStorage", "p1", "t1", "d1"}));
  EXPECT_EQ(q_->sent[0].payload,
            R"({"id":"w1","table":{"id":"t1"},"tableData":{"table":"","id":"d1","data":null},"level":"high",)"
            R"("ruleid":"r1","fields":[{"id":"t1","name":"","tagValue":null,"fixed":null,"mod":null,"range":null,)"
            R"("value":5}],"type":null,"processed":"unprocessed","time":"2024-05-01T00:00:05Z","alert":true,)"
            R"("status":"active","handle":false,"desc":"温度 \u003e 80"})");
  ASSERT_TRUE(q_->sent[0].deadline.has_value());
}

TEST_F(WriterTest, WarningWithoutTimeCarriesTheLocalTime) {
  // The pointer from getenv may go stale once setenv runs, so the text is copied first and old
  // only serves to tell whether TZ was set.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  // POSIX counts the offset westwards, so CST-8 means eight hours ahead of UTC; tzset makes the C
  // library pick it up. The fixed 00:30 UTC then reads 08:30+08:00.
  setenv("TZ", "CST-8", 1);
  tzset();
  entity::Warn w = warn();
  w.TableId = "t9";
  w.WarningType = std::vector<std::string>{"a", "b"};
  w.Fields = std::vector<entity::WarnTag>{};
  ASSERT_FALSE(writer_->WriteWarning(core::Background(), w));
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  EXPECT_NE(lastPayload().find(R"("fields":[],"type":["a","b"],"processed":"unprocessed",)"
                               R"("time":"2024-05-01T08:30:00+08:00")"),
            std::string::npos)
      << lastPayload();
  EXPECT_EQ(q_->sent.back().topic, (mq::Topic{"warningStorage", "p1", "t9", "d1"}));
}

TEST_F(WriterTest, WarningChecks) {
  tables_->List("t2", "both");
  tables_->List("t3", "both");
  // The lookup succeeds for this device but yields an empty id, which has a message of its own,
  // apart from the one for an unknown device.
  tables_->List("", "blank");
  struct Case {
    const char* what;
    std::string table, device;
    std::string err;
  };
  const Case cases[] = {
      {"device in two tables", "", "both", "传入表id为空且在配置中找到多个表id"},
      {"unknown device", "", "d9", "传入表id为空且未在配置中找到"},
      {"nothing", "", "", "传入表id为空且未在配置中找到"},
      {"table without device", "t1", "", "设备id为空"},
      {"device listed under an empty table id", "", "blank", "表id为空"},
  };
  for (const auto& c : cases) {
    entity::Warn w = warn();
    w.TableId = c.table;
    w.TableDataId = c.device;
    auto err = writer_->WriteWarning(core::Background(), w);
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.Message(), c.err) << c.what;
  }
  EXPECT_TRUE(q_->sent.empty());
}

TEST_F(WriterTest, Recovery) {
  struct Case {
    std::string table, device;
    std::vector<std::string> ids;
    std::string err;
  };
  // Ids are checked in the order table, device, warnings, so the first case reports the table
  // although all three are missing. An empty table id is refused outright, with a different text
  // from the one WriteWarning gives for an unlisted device.
  const Case cases[] = {
      {"", "", {}, "表id为空"},
      {"", "d1", {"w1"}, "表id为空"},
      {"t1", "", {}, "设备id为空"},
      {"t1", "d1", {}, "报警id为空"},
  };
  for (const auto& c : cases) {
    entity::WarnRecovery r{c.ids, {}};
    auto err = writer_->WriteWarningRecovery(core::Background(), c.table, c.device, r);
    ASSERT_TRUE(err) << c.err;
    EXPECT_EQ(err.Message(), c.err);
  }
  EXPECT_TRUE(q_->sent.empty());

  entity::WarnRecovery r;
  r.ID = {"w1", "w2"};
  // The instant is 01:00 UTC and the offset is minus 3600 seconds, so it prints as 00:00:00-01:00.
  r.Data.Time = entity::Time{std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + std::chrono::hours(1), -3600};
  ASSERT_FALSE(writer_->WriteWarningRecovery(core::Background(), "t1", "d1", r));
  EXPECT_EQ(q_->sent.back().topic, (mq::Topic{"warningUpdate", "p1", "t1", "d1"}));
  EXPECT_EQ(lastPayload(),
            R"({"id":["w1","w2"],"data":{"recoveryTime":"2024-05-01T00:00:00-01:00","recoveryFields":null}})");
}

}  // namespace
