#pragma once
// An append-only log of opaque records in a directory, for a spool that keeps what a
// broker could not take and hands it back in order. Records get increasing sequence
// numbers that go on across restarts; the caller reads them back from any sequence,
// releases what it has delivered, and the log deletes segment files once every record in
// them is released. A size bound deletes the oldest segments, and says how many
// unreleased records went with them.
//
// On disk (all integers little-endian):
//   <dir>/<first sequence, 20 digits>.seg   a segment: header, then records
//     header  magic "WSPL", version u32 = 1, first sequence u64           16 bytes
//     record  crc u32, length u32, sequence u64, payload of length bytes  16 + length
//             crc: CRC-32 (zlib) of the length, sequence and payload bytes
//   <dir>/checkpoint                         the first unreleased sequence
//     magic "WSPC", version u32 = 1, sequence u64, crc u32 of the 16 bytes before it
// Within a segment the records' sequences follow one another without gaps; between
// segments there is a gap where damaged records were cut off. The sequences of records
// cut off the end of the last segment are given again (how many there were is unknown).
//
// Open never fails on file content: a damaged record (bad length, checksum or sequence,
// or cut short) ends its segment, and the file is truncated there; a segment with a bad
// header is renamed *.corrupt; a bad checkpoint is ignored (everything is replayed).
// What it found is counted in Recovery.
//
// Thread-safety: none. One DiskLog per directory and process, used by one thread at a
// time (the caller serialises).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace mq::spool {

enum class SyncPolicy {
  None,    // leave it to the kernel: survives a killed process, not a power loss
  Batch,   // fdatasync on Append at most every syncInterval, on Flush and when a segment is full
  Always,  // fdatasync after every Append
};

struct DiskLogOptions {
  std::string dir;
  uint64_t segmentBytes = 8 << 20;  // a segment is closed once it holds this much
  uint64_t maxBytes = 1 << 30;      // bound on the segment files together; at least segmentBytes
  SyncPolicy sync = SyncPolicy::Batch;
  std::chrono::milliseconds syncInterval{200};
};

// What Open found.
struct Recovery {
  uint64_t records = 0;          // unreleased records kept
  uint64_t bytes = 0;            // size of the segment files kept
  uint64_t corruptRecords = 0;   // damaged records; each ends its segment, what followed it is cut off
  uint64_t cutBytes = 0;         // bytes cut off segments at damaged records
  uint64_t corruptSegments = 0;  // segments set aside as *.corrupt (bad header or out of order)
  bool corruptCheckpoint = false;
};

struct Appended {
  uint64_t seq = 0;      // the new record's sequence number
  uint64_t dropped = 0;  // unreleased records deleted to stay within maxBytes
};

class DiskLog {
 public:
  // Largest record accepted by Append and by Open.
  static constexpr uint32_t kMaxRecord = 64 << 20;

  // Creates dir if missing, takes it for this process alone (an exclusive lock on its
  // file "lock", which names the holder's pid; another holder fails the open) and recovers
  // what is in it (see above). Errors are about the options, the file system and the
  // lock, never about content.
  static core::Result<std::unique_ptr<DiskLog>> Open(DiskLogOptions opts, Recovery* found = nullptr);
  ~DiskLog();
  DiskLog(const DiskLog&) = delete;
  DiskLog& operator=(const DiskLog&) = delete;

  // Writes a record after the others; when the files then exceed maxBytes, the oldest
  // segments are deleted. A record longer than kMaxRecord or maxBytes is refused. An error
  // from the sync that may follow leaves the record written.
  core::Result<Appended> Append(std::string_view record);
  // Appends records in order and syncs once at the end, as the policy says (a group
  // commit). Stops at the first failure; seqs gets the sequence of each record written
  // and dropped the unreleased records deleted to stay within maxBytes. An error with
  // every record in seqs is the sync's.
  core::Error AppendBatch(const std::vector<std::string>& records, std::vector<uint64_t>& seqs, uint64_t& dropped);
  // Records with sequence >= fromSeq in order: at most maxRecords, and at most maxBytes of
  // payload except that the first is returned whatever its size. Empty at the end.
  // A record found damaged here is cut off like in Open and the reading goes on after it.
  core::Result<std::vector<std::pair<uint64_t, std::string>>> Read(uint64_t fromSeq, size_t maxRecords,
                                                                   size_t maxBytes);
  // Records below seq are delivered: persists this (written to a file beside and renamed)
  // and deletes the segments that hold only such records. Never goes back.
  core::Error Release(uint64_t seq);
  // Syncs the segment being written.
  core::Error Flush();

  uint64_t FirstSeq() const;  // the first unreleased record's sequence; NextSeq() when none
  uint64_t NextSeq() const { return next_; }
  uint64_t Bytes() const { return bytes_; }                // size of the segment files
  uint64_t Records() const;                                // unreleased records
  uint64_t CorruptFound() const { return corruptFound_; }  // damaged records met by Read

 private:
  struct Segment {
    uint64_t first = 0;  // sequence of its first record (its name)
    uint64_t end = 0;    // one past its last record
    uint64_t size = 0;   // file bytes that hold whole records
  };
  class Reader;

  explicit DiskLog(DiskLogOptions opts);
  core::Error lock();
  core::Error recover(Recovery& found);
  core::Error recoverSegment(uint64_t first, const std::string& path, Recovery& found);
  core::Error readCheckpoint(Recovery& found);
  core::Error writeCheckpoint();
  core::Error roll();
  core::Error closeActive();
  core::Error appendOne(std::string_view record, Appended& out);
  core::Error writeRecord(uint64_t seq, std::string_view record);
  core::Error maybeSync();
  uint64_t dropOldest();
  void removeSegment(size_t i);
  void cutAt(Segment& s, uint64_t seq, uint64_t offset);
  std::string segPath(uint64_t first) const;

  DiskLogOptions opts_;
  int lockFd_ = -1;            // holds the directory's lock while open
  std::vector<Segment> segs_;  // in sequence order; the last one is written when activeFd_ is open
  int activeFd_ = -1;
  bool dirty_ = false;  // written since the last sync
  std::chrono::steady_clock::time_point lastSync_;
  uint64_t next_ = 0;      // sequence of the next Append
  uint64_t released_ = 0;  // records below are delivered
  uint64_t bytes_ = 0;
  uint64_t corruptFound_ = 0;
  // Where the last Read stopped, so that reading on from there need not scan the segment.
  uint64_t cursorFirst_ = 0, cursorSeq_ = UINT64_MAX, cursorOffset_ = 0;
};

}  // namespace mq::spool
