// Recording a table's frames (websocket.record) against a real WebSocket server: the file
// holds every frame with its time, rotates at its bound keeping the newest files, replays
// through wsdriver-script to a checked-in report, and a recording that cannot be written
// stops with one log line while the table reads on.
#include <algorithm>
#include <filesystem>
#include <sstream>

#include "client_fixture.h"
#include "driver/client/client_options.h"
#include "driver/client/frame_recorder.h"
#include "driver/dryrun/dryrun.h"
#include "driver/dryrun/frames.h"

namespace {

using namespace clienttest;
namespace fs = std::filesystem;

const std::string kDir = RECORD_DIR;  // table.json and golden.txt

Model recordedTable(const std::string& address) {
  auto m = driver::ReadTable(testsupport::ReadFile(kDir + "/table.json"), "");
  EXPECT_TRUE(m.Ok()) << m.Err().Message();
  m->Config.Settings.Address = address;
  return driver::mergeConfig(*m);
}

class RecordTest : public ClientTest {
 protected:
  void TearDown() override {
    ClientTest::TearDown();
    driver::SetClientOptions({});
  }
  void record(const std::string& dir, int64_t maxBytes, int keep) {
    driver::ClientOptions o;
    o.record = {{"rec"}, dir, maxBytes, keep};
    driver::SetClientOptions(o);
  }
  // The lines of a file, each with its newline.
  static std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    std::string text = testsupport::ReadFile(path);
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      end = end == std::string::npos ? text.size() : end + 1;
      out.push_back(text.substr(at, end - at));
      at = end;
    }
    return out;
  }
};

struct Sent {
  bool binary;
  std::string data;
};

TEST_F(RecordTest, FramesAreRecordedRotatedAndReplayToTheGoldenReport) {
  const std::string dir = dir_.path() + "/frames";
  constexpr int64_t kMaxBytes = 150;  // a few lines per file
  record(dir, kMaxBytes, 2);
  WsServer server;
  ASSERT_TRUE(server.Start());
  auto c = startClient(recordedTable(server.Url("/")));
  ASSERT_TRUE(server.WaitConnections(1, kWait));

  const std::vector<Sent> sent = {
      {false, R"({"id":"c1","t":1})"},
      {true, R"({"id":"c1","t":2})"},
      {false, "{\"id\":\"c1\",\n\"t\":3}"},  // a line break: recorded in hex
      {false, "hex:not json"},               // reads back as this text only in hex
      {false, R"({"id":"c1","t":5})"},
      {false, R"({"id":"c1","t":6})"},
      {true, R"({"id":"c1","t":7})"},
      {false, R"({"id":"c1","t":8})"},
  };
  for (const auto& s : sent) ASSERT_TRUE(s.binary ? server.SendBinary(s.data) : server.SendText(s.data));
  ASSERT_TRUE(app_.WaitPoints(sent.size() - 1));  // all but the one that is no JSON
  c->close();
  c->join();  // the recording is written out when the table stops

  // The current file and two older ones; the oldest frames went with the third.
  const std::string base = dir + "/rec.frames";
  std::vector<std::string> files = {base + ".2", base + ".1", base};
  EXPECT_FALSE(fs::exists(base + ".3"));
  std::vector<driver::Frame> recorded;
  for (const auto& f : files) {
    ASSERT_TRUE(fs::exists(f)) << f;
    EXPECT_LE(static_cast<int64_t>(fs::file_size(f)), kMaxBytes) << f;
    for (const auto& line : lines(f)) {
      EXPECT_TRUE(line.starts_with("@") && line.ends_with("\n")) << line;
      auto frames = driver::ParseFrames(line);
      ASSERT_TRUE(frames.Ok()) << line;
      ASSERT_EQ(frames->size(), 1u) << line;
      ASSERT_TRUE((*frames)[0].at) << line;
      recorded.push_back((*frames)[0]);
    }
  }
  ASSERT_GT(recorded.size(), 0u);
  ASSERT_LT(recorded.size(), sent.size());
  const size_t dropped = sent.size() - recorded.size();
  for (size_t i = 0; i < recorded.size(); ++i) {
    const Sent& s = sent[dropped + i];
    EXPECT_EQ(recorded[i].data, std::vector<uint8_t>(s.data.begin(), s.data.end())) << i;
    bool asHex = s.binary || s.data.find('\n') != std::string::npos || s.data.starts_with("hex:");
    EXPECT_EQ(recorded[i].type,
              static_cast<int>(driver::Number(asHex ? driver::MessageType::Binary : driver::MessageType::Text)))
        << i;
    if (i > 0) {
      EXPECT_LE(*recorded[i - 1].at, *recorded[i].at) << i;
    }
  }

  // The kept recording, oldest file first, replays to the reviewed report.
  std::vector<std::string> argv = {WSDRIVER_SCRIPT_BIN, "--table", kDir + "/table.json"};
  for (const auto& f : files) argv.insert(argv.end(), {"--frames", f});
  argv.insert(argv.end(), {"--expect", kDir + "/golden.txt"});
  testsupport::Process tool;
  const std::string out = dir_.path() + "/replay.out", err = dir_.path() + "/replay.err";
  ASSERT_TRUE(tool.Start(argv, {}, out, err));
  EXPECT_EQ(tool.Wait(60s), 0) << testsupport::ReadFile(out) << testsupport::ReadFile(err);
}

// Ids that differ only in letters outside ASCII once shared one file ("___1.frames").
TEST_F(RecordTest, TablesWithNonAsciiIdsRecordToFilesOfTheirOwn) {
  const std::string dir = dir_.path() + "/frames";
  driver::ClientOptions o;
  o.record = {{"表1", "站1"}, dir, 1 << 20, 1};
  driver::SetClientOptions(o);
  struct Table {
    std::string id;
    std::vector<int> values;
  } tables[] = {{"表1", {1, 2, 3}}, {"站1", {10, 20}}};
  WsServer servers[2];
  std::vector<std::shared_ptr<WsClient>> clients;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(servers[i].Start());
    Model m = recordedTable(servers[i].Url("/"));
    m.Id = tables[i].id;
    clients.push_back(startClient(m));
    ASSERT_TRUE(servers[i].WaitConnections(1, kWait));
  }
  // Interleaved, as two busy tables would be.
  for (size_t n = 0; n < 3; ++n) {
    for (int i = 0; i < 2; ++i) {
      if (n >= tables[i].values.size()) continue;
      ASSERT_TRUE(servers[i].SendText(core::Sprintf(R"({"id":"c1","t":%d})", tables[i].values[n])));
    }
  }
  ASSERT_TRUE(app_.WaitPoints(5));
  for (auto& c : clients) {
    c->close();
    c->join();
  }

  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"%E7%AB%991.frames", "%E8%A1%A81.frames"}));

  // Each file replays its own table's frames, and only those.
  const std::string config = testsupport::ReadFile(kDir + "/table.json");
  for (auto& t : tables) {
    std::string table = config;
    table.replace(table.find("\"rec\""), 5, "\"" + t.id + "\"");
    const std::string tablePath = dir_.Write("replay/" + t.id + ".json", table);
    const std::string out = dir_.path() + "/replay.out", err = dir_.path() + "/replay.err";
    testsupport::Process tool;
    ASSERT_TRUE(
        tool.Start({WSDRIVER_SCRIPT_BIN, "--table", tablePath, "--frames", driver::FrameRecorder::PathOf(dir, t.id)},
                   {}, out, err));
    ASSERT_EQ(tool.Wait(60s), 0) << testsupport::ReadFile(err);
    std::string report = testsupport::ReadFile(out), expected;
    for (int v : t.values) expected += core::Sprintf("point dev-1 time=1700000000000 t=%d\n", v);
    std::string points;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("point ")) points += line + "\n";
    EXPECT_EQ(points, expected) << t.id << ":\n" << report;
    EXPECT_NE(report.find("publish data/dryrun/" + t.id + "/dev-1"), std::string::npos) << report;
  }
}

TEST_F(RecordTest, AFileThatCannotBeWrittenStopsTheRecordingNotTheTable) {
  const std::string blocker = dir_.Write("not-a-dir", "x");  // a file where the directory should be
  record(blocker + "/frames", 1 << 20, 1);
  WsServer server;
  ASSERT_TRUE(server.Start());
  auto c = startClient(recordedTable(server.Url("/")));
  ASSERT_TRUE(server.WaitConnections(1, kWait));
  for (int t = 1; t <= 3; ++t) ASSERT_TRUE(server.SendText(core::Sprintf(R"({"id":"c1","t":%d})", t)));
  ASSERT_TRUE(app_.WaitPoints(3));
  EXPECT_EQ(c->State(), driver::Connected);
  c->close();
  c->join();
  std::string l = log();
  size_t first = l.find("录制数据帧失败, 停止录制");
  ASSERT_NE(first, std::string::npos) << l;
  EXPECT_NE(l.find(blocker + "/frames/rec.frames", first), std::string::npos);
  EXPECT_EQ(l.find("录制数据帧失败", first + 1), std::string::npos) << "logged more than once";
}

}  // namespace

int main(int argc, char** argv) { return clienttest::RunTests(argc, argv); }
