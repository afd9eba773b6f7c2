#include "mq/spool/disk_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "process.h"

namespace mq::spool {
namespace {

namespace fs = std::filesystem;
using RecordList = std::vector<std::pair<uint64_t, std::string>>;

// 20 bytes each: a record takes 36 bytes on disk, after its 16-byte header.
std::string payload(uint64_t i) {
  char b[32];
  std::snprintf(b, sizeof b, "record-%013llu", static_cast<unsigned long long>(i));
  return b;
}
constexpr uint64_t kRecord = 36;
// Four records to a segment.
constexpr uint64_t kSegment = 16 + 4 * kRecord;

DiskLogOptions options(const std::string& dir, uint64_t segmentBytes = kSegment, uint64_t maxBytes = 1 << 20) {
  return DiskLogOptions{.dir = dir, .segmentBytes = segmentBytes, .maxBytes = maxBytes, .sync = SyncPolicy::Always};
}

std::unique_ptr<DiskLog> open(const DiskLogOptions& o, Recovery* found = nullptr) {
  auto log = DiskLog::Open(o, found);
  EXPECT_TRUE(log.Ok()) << log.Err().Message();
  return log.Ok() ? std::move(log).Value() : nullptr;
}

void append(DiskLog& log, uint64_t from, uint64_t to) {
  for (uint64_t i = from; i < to; ++i) {
    auto a = log.Append(payload(i));
    ASSERT_TRUE(a.Ok()) << a.Err().Message();
    ASSERT_EQ(a->seq, i);
  }
}

RecordList readAll(DiskLog& log, uint64_t from, size_t batch = 1000) {
  RecordList out;
  while (true) {
    auto r = log.Read(from, batch, 1 << 20);
    EXPECT_TRUE(r.Ok()) << r.Err().Message();
    if (!r.Ok() || r->empty()) return out;
    from = r->back().first + 1;
    out.insert(out.end(), r->begin(), r->end());
  }
}

std::vector<uint64_t> seqs(const RecordList& rs) {
  std::vector<uint64_t> out;
  for (const auto& [seq, data] : rs) {
    EXPECT_EQ(data, payload(seq));
    out.push_back(seq);
  }
  return out;
}

std::vector<uint64_t> range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> out;
  for (uint64_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

std::vector<uint64_t> concat(std::vector<uint64_t> a, const std::vector<uint64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The log's files: segments and checkpoint ("lock" only guards the directory).
std::set<std::string> files(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != "lock") out.insert(e.path().filename().string());
  return out;
}

std::string segName(uint64_t first) {
  char b[32];
  std::snprintf(b, sizeof b, "%020llu.seg", static_cast<unsigned long long>(first));
  return b;
}

TEST(DiskLog, ReadsBackAcrossSegmentsAndAReopen) {
  testsupport::TempDir dir;
  auto o = options(dir.path() + "/spool");  // created on Open
  {
    auto log = open(o);
    ASSERT_TRUE(log);
    append(*log, 0, 10);
    EXPECT_EQ(files(o.dir), (std::set<std::string>{segName(0), segName(4), segName(8)}));
    EXPECT_EQ(log->Bytes(), 3 * 16 + 10 * kRecord);
    EXPECT_EQ(seqs(readAll(*log, 0)), range(0, 10));
    // In small batches (each going on where the last stopped), and from any point.
    EXPECT_EQ(seqs(readAll(*log, 0, 3)), range(0, 10));
    EXPECT_EQ(seqs(readAll(*log, 6)), range(6, 10));
    EXPECT_EQ(seqs(readAll(*log, 10)), range(0, 0));
    // The byte budget stops before the record that would exceed it, but always gives one.
    EXPECT_EQ(seqs(log->Read(2, 100, 45).Value()), range(2, 4));
    EXPECT_EQ(seqs(log->Read(2, 100, 1).Value()), range(2, 3));
    EXPECT_TRUE(log->Read(2, 0, 100).Value().empty());
  }
  dir.Write("spool/" + segName(10) + ".tmp", "left by a crash");
  dir.Write("spool/notes.txt", "not ours");
  Recovery found;
  auto log = open(o, &found);
  ASSERT_TRUE(log);
  EXPECT_EQ(found.records, 10u);
  EXPECT_EQ(found.bytes, 3 * 16 + 10 * kRecord);
  EXPECT_EQ(found.corruptRecords + found.corruptSegments, 0u);
  EXPECT_FALSE(fs::exists(o.dir + "/" + segName(10) + ".tmp"));
  EXPECT_TRUE(fs::exists(o.dir + "/notes.txt"));
  // The last segment is written on where it ended; empty and oversize records fit too.
  auto empty = log->Append("");
  ASSERT_TRUE(empty.Ok());
  EXPECT_EQ(empty->seq, 10u);
  std::string big(3 * kSegment, 'x');
  auto large = log->Append(big);
  ASSERT_TRUE(large.Ok());
  EXPECT_EQ(large->seq, 11u);
  EXPECT_EQ(files(o.dir).count(segName(11)), 1u);  // alone in its own segment
  auto back = log->Read(10, 10, 1 << 20).Value();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], (std::pair<uint64_t, std::string>{10, ""}));
  EXPECT_EQ(back[1], (std::pair<uint64_t, std::string>{11, big}));
}

TEST(DiskLog, ReleaseDeletesWholeSegmentsAndReplayStartsAtTheFirstUnreleased) {
  testsupport::TempDir dir;
  auto o = options(dir.path());
  {
    auto log = open(o);
    ASSERT_TRUE(log);
    append(*log, 0, 10);
    ASSERT_FALSE(log->Release(5));
    EXPECT_EQ(log->FirstSeq(), 5u);
    EXPECT_EQ(log->Records(), 5u);
    // Segment 4..7 still holds unreleased records.
    EXPECT_EQ(files(o.dir), (std::set<std::string>{"checkpoint", segName(4), segName(8)}));
    ASSERT_FALSE(log->Release(3));  // never goes back
    EXPECT_EQ(log->FirstSeq(), 5u);
  }
  Recovery found;
  {
    auto log = open(o, &found);
    ASSERT_TRUE(log);
    EXPECT_EQ(found.records, 5u);
    EXPECT_EQ(log->FirstSeq(), 5u);
    EXPECT_EQ(seqs(readAll(*log, log->FirstSeq())), range(5, 10));
    ASSERT_FALSE(log->Release(1000));  // beyond the end: everything
    EXPECT_EQ(log->Records(), 0u);
    EXPECT_EQ(log->Bytes(), 0u);
    EXPECT_EQ(files(o.dir), (std::set<std::string>{"checkpoint"}));
  }
  // With no segment left, the checkpoint alone keeps the sequence going.
  auto log = open(o, &found);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->NextSeq(), 10u);
  EXPECT_EQ(log->FirstSeq(), 10u);
  append(*log, 10, 11);
}

TEST(DiskLog, SizeBoundDropsTheOldestSegmentsCountingUnreleasedRecords) {
  testsupport::TempDir dir;
  auto o = options(dir.path(), kSegment, 3 * kSegment);
  auto log = open(o);
  ASSERT_TRUE(log);
  append(*log, 0, 12);  // three full segments: exactly the bound
  EXPECT_EQ(log->Bytes(), 3 * kSegment);
  ASSERT_FALSE(log->Release(1));
  // The next record needs a fourth segment; the oldest goes, and with it records 1..3.
  auto a = log->Append(payload(12));
  ASSERT_TRUE(a.Ok());
  EXPECT_EQ(a->seq, 12u);
  EXPECT_EQ(a->dropped, 3u);
  EXPECT_EQ(log->Bytes(), 2 * kSegment + 16 + kRecord);
  EXPECT_EQ(log->FirstSeq(), 4u);
  EXPECT_EQ(seqs(readAll(*log, 0)), range(4, 13));
  uint64_t dropped = 0;
  for (uint64_t i = 13; i < 40; ++i) {
    auto r = log->Append(payload(i));
    ASSERT_TRUE(r.Ok());
    dropped += r->dropped;
    EXPECT_LE(log->Bytes(), o.maxBytes);
  }
  EXPECT_EQ(dropped + log->Records(), 40u - 4u);
  EXPECT_EQ(seqs(readAll(*log, 0)), range(40 - log->Records(), 40));
  // A record that could never fit is refused and changes nothing.
  EXPECT_FALSE(log->Append(std::string(3 * kSegment, 'x')).Ok());
  EXPECT_EQ(log->NextSeq(), 40u);
}

TEST(DiskLog, RefusesBadOptions) {
  testsupport::TempDir dir;
  std::string file = dir.Write("file", "x");
  const DiskLogOptions cases[] = {
      options(""), options(dir.path(), 32),  // no room for a record
      options(dir.path(), 1024, 512),        // bound below one segment
      options(file + "/spool"),              // cannot be created
  };
  for (const auto& o : cases) EXPECT_FALSE(DiskLog::Open(o, nullptr).Ok()) << o.dir << " " << o.segmentBytes;
}

// One directory, one holder: a second open is refused, naming the directory and the
// holder's pid, until the first is closed.
TEST(DiskLog, ADirectoryHasOneHolderAtATime) {
  testsupport::TempDir dir;
  auto first = open(options(dir.path()));
  ASSERT_TRUE(first);
  auto second = DiskLog::Open(options(dir.path()), nullptr);
  ASSERT_FALSE(second.Ok());
  EXPECT_NE(second.Err().Message().find(dir.path()), std::string::npos) << second.Err().Message();
  EXPECT_NE(second.Err().Message().find("pid " + std::to_string(getpid())), std::string::npos)
      << second.Err().Message();
  first.reset();
  EXPECT_TRUE(open(options(dir.path())));
}

// Damage done to the files of a closed log: three segments 0..3, 4..7, 8..11.
void writeAt(const std::string& path, uint64_t offset, const std::string& bytes) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
uint64_t recordAt(uint64_t k) { return 16 + k * kRecord; }  // offset of a segment's k-th record

TEST(DiskLog, RecoversFromDamagedFiles) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> damage;
    std::vector<uint64_t> want;  // records read back after Open
    uint64_t corruptRecords = 0;
    std::string setAside;  // the segment renamed *.corrupt
    bool corruptCheckpoint = false;
  };
  auto seg = [](const std::string& dir, uint64_t first) { return dir + "/" + segName(first); };
  const std::vector<uint64_t> all = range(0, 12), gap = concat(range(0, 6), range(8, 12));
  const Case cases[] = {
      {"truncated record header", [&](auto d) { fs::resize_file(seg(d, 4), recordAt(2) + 7); }, gap, 1},
      {"truncated payload", [&](auto d) { fs::resize_file(seg(d, 4), recordAt(2) + 16 + 5); }, gap, 1},
      {"flipped payload byte", [&](auto d) { writeAt(seg(d, 4), recordAt(2) + 16 + 3, "#"); }, gap, 1},
      {"flipped checksum", [&](auto d) { writeAt(seg(d, 4), recordAt(2), "#"); }, gap, 1},
      {"garbage length", [&](auto d) { writeAt(seg(d, 4), recordAt(2) + 4, "\xf0\xff\xff\xff"); }, gap, 1},
      {"length one short", [&](auto d) { writeAt(seg(d, 4), recordAt(2) + 4, std::string("\x13\0", 2)); }, gap, 1},
      // A whole record of another segment: its checksum holds, its sequence does not.
      {"record out of place",
       [&](auto d) {
         std::ifstream in(seg(d, 0), std::ios::binary);
         std::string rec(kRecord, '\0');
         in.seekg(static_cast<std::streamoff>(recordAt(1)));
         in.read(rec.data(), static_cast<std::streamsize>(rec.size()));
         writeAt(seg(d, 4), recordAt(2), rec);
       },
       gap, 1},
      // After a power loss the file can end in zeros where the last writes were.
      {"zero-filled tail", [&](auto d) { writeAt(seg(d, 8), recordAt(2), std::string(2 * kRecord, '\0')); },
       range(0, 10), 1},
      {"zeros after the end", [&](auto d) { writeAt(seg(d, 8), recordAt(4), std::string(4096, '\0')); }, all, 1},
      {"damaged first record", [&](auto d) { writeAt(seg(d, 0), recordAt(0) + 20, "#"); }, range(4, 12), 1},
      {"bad segment magic", [&](auto d) { writeAt(seg(d, 4), 0, "XXXX"); }, concat(range(0, 4), range(8, 12)), 0,
       segName(4)},
      {"header sequence not the name", [&](auto d) { writeAt(seg(d, 4), 8, "\x05"); },
       concat(range(0, 4), range(8, 12)), 0, segName(4)},
      {"segment shorter than its header", [&](auto d) { fs::resize_file(seg(d, 8), 3); }, range(0, 8), 0, segName(8)},
      {"checkpoint garbage", [&](auto d) { std::ofstream(d + "/checkpoint") << "garbage"; }, all, 0, "", true},
      {"checkpoint checksum", [&](auto d) { writeAt(d + "/checkpoint", 8, "\x09"); }, all, 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    auto o = options(dir.path());
    {
      auto log = open(o);
      ASSERT_TRUE(log);
      append(*log, 0, 12);
      ASSERT_FALSE(log->Release(2));  // within the first segment: deletes nothing
    }
    c.damage(dir.path());
    Recovery found;
    auto log = open(o, &found);
    ASSERT_TRUE(log);
    EXPECT_EQ(found.corruptRecords, c.corruptRecords);
    EXPECT_EQ(found.corruptSegments, c.setAside.empty() ? 0u : 1u);
    if (!c.setAside.empty()) {
      EXPECT_EQ(files(o.dir).count(c.setAside + ".corrupt"), 1u);
    }
    EXPECT_EQ(found.corruptCheckpoint, c.corruptCheckpoint);
    EXPECT_EQ(seqs(readAll(*log, 0)), c.want);
    // Without its checkpoint, the log replays from its first record.
    const uint64_t released = c.corruptCheckpoint ? 0 : 2;
    auto unreleased = std::count_if(c.want.begin(), c.want.end(), [&](uint64_t s) { return s >= released; });
    EXPECT_EQ(found.records, static_cast<uint64_t>(unreleased));
    EXPECT_EQ(log->FirstSeq(), std::max(released, c.want.front()));
    // The damage was cut off for good: the log goes on and opens clean.
    auto a = log->Append("after");
    ASSERT_TRUE(a.Ok());
    EXPECT_GT(a->seq, c.want.back());
    log.reset();
    log = open(o, &found);
    ASSERT_TRUE(log);
    EXPECT_EQ(found.corruptRecords + found.corruptSegments, 0u);
    EXPECT_EQ(found.records, static_cast<uint64_t>(unreleased) + 1);
    EXPECT_EQ(log->Read(a->seq, 1, 100).Value(), (RecordList{{a->seq, "after"}}));
  }
}

// Damage that appears while the log is open is cut off when Read meets it.
TEST(DiskLog, ReadCutsOffADamagedRecordAndGoesOn) {
  testsupport::TempDir dir;
  auto log = open(options(dir.path()));
  ASSERT_TRUE(log);
  append(*log, 0, 12);
  writeAt(dir.path() + "/" + segName(4), recordAt(1) + 20, "#");
  const uint64_t bytes = log->Bytes();
  EXPECT_EQ(seqs(readAll(*log, 0)), concat(range(0, 5), range(8, 12)));
  EXPECT_EQ(log->CorruptFound(), 1u);
  EXPECT_EQ(log->Bytes(), bytes - 3 * kRecord);
  EXPECT_EQ(seqs(readAll(*log, 0)), concat(range(0, 5), range(8, 12)));
  EXPECT_EQ(log->CorruptFound(), 1u);
  append(*log, 12, 13);
}

}  // namespace
}  // namespace mq::spool
