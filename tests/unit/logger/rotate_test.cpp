/*
 * Drives log rotation with a clock the tests control, so the names of rotated files are known in
 * advance. A RotatingWriter writes into a temporary directory, and the tests then compare the
 * directory listing and the file contents. They call WaitIdle before looking, so that compression
 * and pruning have finished.
 */
#include "logger/rotate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "process.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

std::set<std::string> listDir(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// gzread gives 0 at the end and -1 on an error, and both end the loop; a damaged archive therefore
// yields shortened text that fails the caller's comparison.
std::string gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, n);
  gzclose(f);
  return out;
}

TEST(RotatedName, UtcTimestampBetweenStemAndExtension) {
  // 1700000000 is 22:13:20 UTC on 14 November 2023, and the 7 milliseconds are padded to 007.
  auto t = system_clock::from_time_t(1700000000) + std::chrono::milliseconds(7);
  EXPECT_EQ(logger::RotatedName("/var/log/app.log", t), "/var/log/app-2023-11-14T22-13-20.007.log");
  // A bare name gets "./" as its directory, and without an extension nothing follows the
  // timestamp.
  EXPECT_EQ(logger::RotatedName("app", t), "./app-2023-11-14T22-13-20.007");
}

TEST(RotatingWriter, RotatesCompressesAndPrunesByCount) {
  testsupport::TempDir dir;
  auto clock = system_clock::from_time_t(1700000000);
  logger::RotateOptions o;
  o.path = dir.path() + "/logs/app.log";  // the directory is created on first write
  o.maxBytes = 10;
  o.keepCount = 2;
  // Captured by reference, so advancing clock moves the writer's time as well; clock is declared
  // before the writer and so outlives it.
  o.now = [&clock] { return clock; };
  logger::RotatingWriter w(o);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(w.Write("line" + std::to_string(i) + "\n"));  // 6 bytes: one line per file
    // Gives each rotation its own timestamp. A file is named for the moment it is rotated: line2
    // is written at second 22 but moved aside at 23, when line3 arrives.
    clock += std::chrono::seconds(1);
    w.WaitIdle();
  }
  w.WaitIdle();
  auto files = listDir(dir.path() + "/logs");
  // The live file plus the two newest rotated ones, compressed.
  EXPECT_EQ(files, (std::set<std::string>{"app.log", "app-2023-11-14T22-13-22.000.log.gz",
                                          "app-2023-11-14T22-13-23.000.log.gz"}));
  EXPECT_EQ(gunzip(dir.path() + "/logs/app-2023-11-14T22-13-23.000.log.gz"), "line2\n");
  std::ifstream live(o.path);
  std::string content((std::istreambuf_iterator<char>(live)), {});
  EXPECT_EQ(content, "line3\n");
  // Only the owner may read or write the log.
  EXPECT_EQ(fs::status(o.path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(RotatingWriter, PrunesByAgeAndDropsOversizeRecords) {
  testsupport::TempDir dir;
  auto clock = system_clock::from_time_t(1700000000);
  // An old rotated file from an earlier run and an unrelated file.
  dir.Write("app-2023-11-01T00-00-00.000.log", "old\n");
  dir.Write("other.txt", "keep\n");
  logger::RotateOptions o;
  o.path = dir.path() + "/app.log";
  o.maxBytes = 10;
  // The old file is 13 days behind the clock, past the limit of 7, so it goes although nothing is
  // rotated here.
  o.maxAgeDays = 7;
  o.now = [&clock] { return clock; };
  logger::RotatingWriter w(o);
  // A record larger than maxBytes could not fit even in an empty file, so Write refuses it.
  EXPECT_FALSE(w.Write("this record is longer than ten bytes\n"));
  ASSERT_TRUE(w.Write("ok\n"));
  w.WaitIdle();
  EXPECT_EQ(listDir(dir.path()), (std::set<std::string>{"app.log", "other.txt"}));
  std::ifstream live(o.path);
  std::string content((std::istreambuf_iterator<char>(live)), {});
  EXPECT_EQ(content, "ok\n");  // the oversize record caused no rotation
}

}  // namespace
