// The spool's disk log on damaged files: each input is written as the first segment file
// of an empty directory and the log is opened. Whatever the bytes, Open keeps the intact
// records before the first damage and cuts off the rest, so that the log then takes a
// record and opens clean again with the same records and the new one.
#include "mq/spool/disk_log.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common.h"

namespace {

namespace fs = std::filesystem;
using mq::spool::DiskLog;

std::string dir;

mq::spool::DiskLogOptions options() {
  return {.dir = dir, .segmentBytes = 1 << 16, .maxBytes = 1 << 20, .sync = mq::spool::SyncPolicy::None};
}

std::vector<std::pair<uint64_t, std::string>> readAll(DiskLog& log) {
  std::vector<std::pair<uint64_t, std::string>> out;
  uint64_t from = 0;
  while (true) {
    auto batch = log.Read(from, 7, 1 << 10);
    FUZZ_CHECK(batch.Ok(), "read from %d: %v", from, batch.Err());
    if (batch->empty()) return out;
    for (auto& r : *batch) {
      FUZZ_CHECK(r.first >= from, "read from %d gave %d", from, r.first);
      from = r.first + 1;
      out.push_back(std::move(r));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogger();
  dir = fuzz::ScratchDir("wsd-fuzz-spool");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
  {
    std::ofstream out(dir + "/00000000000000000000.seg", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  mq::spool::Recovery found;
  auto log = DiskLog::Open(options(), &found);
  FUZZ_CHECK(log.Ok(), "open: %v", log.Err());
  auto before = readAll(**log);
  FUZZ_CHECK(before.size() == found.records && found.records == (*log)->Records(),
             "read %d records, recovery counted %d, the log holds %d", before.size(), found.records, (*log)->Records());
  FUZZ_CHECK(found.bytes == (*log)->Bytes(), "recovery counted %d bytes, the log holds %d", found.bytes,
             (*log)->Bytes());
  auto added = (*log)->Append("after");
  FUZZ_CHECK(added.Ok(), "append: %v", added.Err());
  FUZZ_CHECK(before.empty() || added->seq > before.back().first, "appended %d after %d", added->seq,
             before.back().first);
  log.Value().reset();

  auto again = DiskLog::Open(options(), &found);
  FUZZ_CHECK(again.Ok(), "reopen: %v", again.Err());
  FUZZ_CHECK(found.corruptRecords == 0 && found.corruptSegments == 0, "reopen found %d damaged records, %d segments",
             found.corruptRecords, found.corruptSegments);
  before.emplace_back(added->seq, "after");
  FUZZ_CHECK(readAll(**again) == before, "reopened log reads back differently");
  return 0;
}
