/*
 * Keeps numbered records on disk in a row of append-only segment files, beside a checkpoint with
 * the first sequence not yet released. Open takes the directory lock, then recover rebuilds segs_,
 * next_ and bytes_ from the files. Append writes at the tail and may delete the oldest segments to
 * stay within maxBytes. Read scans forward and cuts a segment at its first damaged record. Release
 * stores the checkpoint, then deletes the segments wholly below it. A segment covers the sequences
 * [first, end), and segs_, bytes_ and activeFd_ have to change together; no method here locks a
 * mutex.
 */
#include "mq/spool/disk_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/format.h"
#include "logger/logger.h"

namespace mq::spool {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kSegMagic = 0x4c505357;   // "WSPL"
constexpr uint32_t kCkptMagic = 0x43505357;  // "WSPC"
constexpr uint32_t kVersion = 1;
// Magic (4), version (4), first sequence (8).
constexpr uint64_t kSegHeader = 16;
// Checksum (4), payload length (4), sequence (8); the payload follows directly.
constexpr uint64_t kRecHeader = 16;
// Magic (4), version (4), released sequence (8), checksum of those 16 bytes (4).
constexpr size_t kCkptSize = 20;
constexpr size_t kReadChunk = 256 << 10;
constexpr std::string_view kSegExt = ".seg";
constexpr std::string_view kCheckpoint = "checkpoint";

// Lowest byte first, whatever the machine's own order: kSegMagic 0x4c505357 is stored as 57 53 50
// 4c, which reads "WSPL" in the file.
void put32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
void put64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
uint32_t get32(const char* p) {
  uint32_t v = 0;
  // The cast to unsigned char matters: a negative char would be sign-extended and set all the
  // higher bits of v.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}
uint64_t get64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

// init continues an earlier checksum, so that header and payload can be summed without being
// joined. For n = 0 the loop makes no call and init comes back unchanged, which is what an empty
// payload needs.
uint32_t crc(const char* p, size_t n, uint32_t init = 0) {
  uLong c = init;
  while (n > 0) {  // zlib takes at most a uInt per call
    uInt chunk = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    c = crc32(c, reinterpret_cast<const Bytef*>(p), chunk);
    p += chunk;
    n -= chunk;
  }
  return static_cast<uint32_t>(c);
}

// Reads errno, so it must be called before a close or unlink can change it.
core::Error sysErr(std::string_view what, const std::string& path) {
  return core::Errorf("%s %s: %s", what, path, std::strerror(errno));
}

// pwrite may take only a part, so pointer, count and offset move on together until nothing is
// left. On false, a part may already be in the file.
bool writeAll(int fd, const char* p, size_t n, uint64_t off) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(off));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    off += static_cast<uint64_t>(w);
  }
  return true;
}

// Repeats only an interrupted call; any other failure goes back to the caller with errno set.
int syncData(int fd) {
  int r;
  while ((r = ::fdatasync(fd)) != 0 && errno == EINTR) {
  }
  return r;
}

// Makes a rename or a new file in dir durable.
void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The sequence a segment's file name stands for; false for files that are not segments.
bool parseSegName(std::string_view name, uint64_t& first) {
  // 20 digits plus ".seg", the form segPath writes; the fixed width also shuts out names such as
  // those ending in ".seg.corrupt".
  if (name.size() != 20 + kSegExt.size() || !name.ends_with(kSegExt)) return false;
  auto digits = name.substr(0, 20);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // 20 digits can exceed 64 bits: 99999999999999999999 passes the digit check but fails here as
  // out of range.
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), first);
  return ec == std::errc() && p == digits.data() + digits.size();
}

// Writes data to path through a file beside it, so that path holds the old or the new
// content after a crash, never a part. The new file's descriptor is returned when keep.
core::Result<int> replaceFile(const std::string& path, std::string_view data, bool sync, bool keep) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return sysErr("create", tmp);
  // The order carries the promise: the data is synced before the rename, or a crash could leave
  // the new name on content that never reached the disk.
  if (!writeAll(fd, data.data(), data.size(), 0) || (sync && ::fsync(fd) != 0) ||
      ::rename(tmp.c_str(), path.c_str()) != 0) {
    // Taken before close and unlink, which may overwrite errno.
    core::Error err = sysErr("write", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  }
  if (sync) syncDir(fs::path(path).parent_path().string());
  // The descriptor follows the file through the rename, so it now refers to path. The caller has
  // to close it.
  if (keep) return fd;
  ::close(fd);
  // Success without a descriptor; not an error value.
  return -1;
}

}  // namespace

// Reads the records of one segment file in order, through a buffer. Only the first
// `limit` bytes of the file are looked at.
class DiskLog::Reader {
 public:
  // End is a clean stop exactly at the limit. Damaged covers a record that is cut short, out of
  // sequence or fails its checksum; IoError leaves errno for the caller.
  enum class Status { Record, End, Damaged, IoError };

  Reader(int fd, uint64_t offset, uint64_t limit) : fd_(fd), pos_(offset), limit_(limit) {}

  // The record at the current offset, which must have sequence `want`.
  Status Next(uint64_t want, std::string& payload) {
    if (pos_ >= limit_) return Status::End;
    // Fewer than 16 bytes left is the start of a record whose write broke off. The check also
    // keeps the subtraction in the length test below from wrapping.
    if (limit_ - pos_ < kRecHeader) return Status::Damaged;
    if (auto st = load(pos_, kRecHeader); st != Status::Record) return st;
    const char* h = buf_.data() + (pos_ - bufStart_);
    uint32_t sum = get32(h), len = get32(h + 4);
    uint64_t seq = get64(h + 8);
    // The length is not yet covered by a verified checksum, so it is bounded before it is used:
    // with limit_ 100 and pos_ 80, 20 bytes are left and len may be at most 4.
    if (len > kMaxRecord || len > limit_ - pos_ - kRecHeader) return Status::Damaged;
    // Sequences run without gaps inside a segment, so an intact record with another number is
    // refused too.
    if (seq != want || seq == UINT64_MAX) return Status::Damaged;
    if (auto st = load(pos_, kRecHeader + len); st != Status::Record) return st;
    // Computed anew, because the second load may have moved or refilled buf_ and left h dangling.
    const char* r = buf_.data() + (pos_ - bufStart_);
    // The sum covers everything after itself: length, sequence and payload. writeRecord must sum
    // the same bytes.
    if (crc(r + 4, kRecHeader - 4 + len) != sum) return Status::Damaged;
    payload.assign(r + kRecHeader, len);
    // Moves only past a good record; after damage Offset() still gives the place to cut.
    pos_ += kRecHeader + len;
    return Status::Record;
  }
  uint64_t Offset() const { return pos_; }  // of the next record, or of the damaged one

 private:
  // Makes the file's bytes [off, off + n) available in buf_; n fits below limit_.
  Status load(uint64_t off, uint64_t n) {
    // The whole range is already buffered, so small records share one read.
    if (off >= bufStart_ && off + n <= bufStart_ + buf_.size()) return Status::Record;
    // Reads at least a 256 KiB chunk or the whole record if that is larger, but never past limit_.
    buf_.resize(std::min<uint64_t>(std::max<uint64_t>(n, kReadChunk), limit_ - off));
    bufStart_ = off;
    size_t got = 0;
    while (got < buf_.size()) {
      ssize_t r = ::pread(fd_, buf_.data() + got, buf_.size() - got, static_cast<off_t>(off + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Status::IoError;
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    buf_.resize(got);
    return got >= n ? Status::Record : Status::Damaged;  // the file is shorter than it was
  }

  int fd_;
  uint64_t pos_, limit_;
  std::string buf_;
  uint64_t bufStart_ = 0;
};

DiskLog::DiskLog(DiskLogOptions opts) : opts_(std::move(opts)), lastSync_(std::chrono::steady_clock::now()) {}

DiskLog::~DiskLog() {
  (void)closeActive();
  if (lockFd_ >= 0) ::close(lockFd_);
}

// Two processes on one directory would rename their segments over each other's: the second
// is refused. The lock goes with the process, however it ends.
core::Error DiskLog::lock() {
  // The lock file stays in place after a run. What counts is the flock on the open descriptor, so
  // lockFd_ is kept open until the destructor.
  const std::string path = opts_.dir + "/lock";
  lockFd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (lockFd_ < 0) return core::Errorf("open %s: %s", path, std::strerror(errno));
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    // Saved, because the pread below may change errno. The pid read there serves the message only.
    const int err = errno;
    char holder[32] = {};
    const ssize_t n = ::pread(lockFd_, holder, sizeof holder - 1, 0);
    std::string pid(holder, static_cast<size_t>(std::max<ssize_t>(n, 0)));
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    if (err == EWOULDBLOCK)
      return core::Errorf("spool directory %s is in use by another process (pid %s)", opts_.dir,
                          pid.empty() ? std::string("unknown") : pid);
    return core::Errorf("lock %s: %s", path, std::strerror(err));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(lockFd_, 0) != 0 || ::pwrite(lockFd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    return core::Errorf("write %s: %s", path, std::strerror(errno));
  return {};
}

core::Result<std::unique_ptr<DiskLog>> DiskLog::Open(DiskLogOptions opts, Recovery* found) {
  if (opts.dir.empty()) return core::Error::New("spool directory not set");
  // Leaves room for both headers and at least one byte of payload: the smallest size accepted is
  // 33.
  if (opts.segmentBytes <= kSegHeader + kRecHeader) return core::Error::New("spool segment size too small");
  if (opts.maxBytes < opts.segmentBytes) return core::Error::New("spool size bound below the segment size");
  std::error_code ec;
  fs::create_directories(opts.dir, ec);
  if (ec) return core::Errorf("create spool directory %s: %s", opts.dir, ec.message());
  std::unique_ptr<DiskLog> log(new DiskLog(std::move(opts)));
  // Must come before recover, which deletes, renames and truncates files that another process
  // might be using.
  if (auto err = log->lock()) return err;
  Recovery local;
  if (auto err = log->recover(found ? *found : local)) return err;
  return log;
}

// Expects a fresh object with the lock held. Files are taken in order of their first sequence,
// since recoverSegment compares each one with the segment before it.
core::Error DiskLog::recover(Recovery& found) {
  found = Recovery{};
  std::vector<std::pair<uint64_t, std::string>> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(opts_.dir, ec)) {
    std::string name = e.path().filename().string();
    uint64_t first = 0;
    if (name.ends_with(".tmp")) {
      fs::remove(e.path(), ec);  // a file a crash left half written
    } else if (parseSegName(name, first) && e.is_regular_file(ec)) {
      files.emplace_back(first, e.path().string());
    }
  }
  if (ec) return core::Errorf("list spool directory %s: %s", opts_.dir, ec.message());
  std::sort(files.begin(), files.end());
  if (auto err = readCheckpoint(found)) return err;
  for (const auto& [first, path] : files) {
    // A bad header stands for records from `first` on: their sequences are not given again.
    next_ = std::max(next_, first);
    if (auto err = recoverSegment(first, path, found)) return err;
  }
  if (!segs_.empty()) next_ = std::max(next_, segs_.back().end);
  next_ = std::max(next_, released_);
  // Segments released before a crash could delete them, and empty ones between others.
  for (size_t i = 0; i < segs_.size();) {
    // An empty last segment is kept, as Append can go on in it. One whose end is at or below
    // released_ goes even if it is last, because the checkpoint already keeps the sequence.
    bool empty = segs_[i].end == segs_[i].first && i + 1 < segs_.size();
    if (segs_[i].end <= released_ || empty)
      removeSegment(i);
    else
      ++i;
  }
  found.records = Records();
  found.bytes = bytes_;
  if (found.corruptRecords || found.corruptSegments || found.corruptCheckpoint)
    logger::Default().Warnf("spool %s: cut %d damaged records (%d bytes), set aside %d segments%s", opts_.dir,
                            found.corruptRecords, found.cutBytes, found.corruptSegments,
                            found.corruptCheckpoint ? ", ignored the checkpoint: all is replayed" : "");
  return {};
}

core::Error DiskLog::recoverSegment(uint64_t first, const std::string& path, Recovery& found) {
  // Renames instead of deleting, so the bytes stay on disk for inspection. The longer name no
  // longer parses as a segment, so the next Open passes over it.
  auto setAside = [&] {
    ++found.corruptSegments;
    std::error_code ec;
    fs::rename(path, path + ".corrupt", ec);
  };
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return sysErr("open", path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    core::Error err = sysErr("stat", path);
    ::close(fd);
    return err;
  }
  char h[kSegHeader];
  // The first sequence is held both in the name and in the header, so a renamed or copied file is
  // noticed.
  bool headerOk = ::pread(fd, h, sizeof h, 0) == static_cast<ssize_t>(sizeof h) && get32(h) == kSegMagic &&
                  get32(h + 4) == kVersion && get64(h + 8) == first;
  bool inOrder = segs_.empty() || first >= segs_.back().end;  // overlaps only if files were copied in
  if (!headerOk || !inOrder) {
    ::close(fd);
    setAside();
    return {};
  }
  // Starts empty, and end grows by one per good record: first 100 with three good records gives
  // [100, 103).
  Segment s{first, first, kSegHeader};
  Reader r(fd, kSegHeader, static_cast<uint64_t>(st.st_size));
  std::string payload;
  Reader::Status status;
  while ((status = r.Next(s.end, payload)) == Reader::Status::Record) ++s.end;
  s.size = r.Offset();
  if (status != Reader::Status::End) {
    // Counts one per damaged segment: past the first bad record, boundaries are unknown, so the
    // rest is measured in cutBytes only.
    ++found.corruptRecords;
    found.cutBytes += static_cast<uint64_t>(st.st_size) - s.size;
    if (::ftruncate(fd, static_cast<off_t>(s.size)) != 0)
      logger::Default().Warnf("spool: truncate %s: %s", path, std::strerror(errno));
  }
  ::close(fd);
  bytes_ += s.size;
  segs_.push_back(s);
  return {};
}

core::Error DiskLog::readCheckpoint(Recovery& found) {
  std::string path = opts_.dir + "/" + std::string(kCheckpoint);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // No checkpoint is the normal state before the first Release.
  if (fd < 0) return errno == ENOENT ? core::Error() : sysErr("open", path);
  // One byte larger than a checkpoint, so that a file that is too long gives n = 21 and fails the
  // size test.
  char b[kCkptSize + 1];
  ssize_t n = ::pread(fd, b, sizeof b, 0);
  ::close(fd);
  if (n == static_cast<ssize_t>(kCkptSize) && get32(b) == kCkptMagic && get32(b + 4) == kVersion &&
      crc(b, 16) == get32(b + 16))
    released_ = get64(b + 8);
  else
    found.corruptCheckpoint = true;
  return {};
}

core::Error DiskLog::writeCheckpoint() {
  char b[kCkptSize];
  put32(b, kCkptMagic);
  put32(b + 4, kVersion);
  put64(b + 8, released_);
  put32(b + 16, crc(b, 16));
  auto r = replaceFile(opts_.dir + "/" + std::string(kCheckpoint), std::string_view(b, sizeof b),
                       opts_.sync != SyncPolicy::None, false);
  return r.Err();
}

std::string DiskLog::segPath(uint64_t first) const {
  char name[32];
  // Zero-padded to 20 digits, enough for the largest uint64_t, so names sort like their numbers.
  std::snprintf(name, sizeof name, "%020llu", static_cast<unsigned long long>(first));
  return opts_.dir + "/" + name + std::string(kSegExt);
}

// If the sync fails, the error is returned although the record is already in the log and has used
// up its sequence.
core::Result<Appended> DiskLog::Append(std::string_view record) {
  Appended out;
  if (auto err = appendOne(record, out)) return err;
  if (auto err = maybeSync()) return err;
  return out;
}

core::Error DiskLog::AppendBatch(const std::vector<std::string>& records, std::vector<uint64_t>& seqs,
                                 uint64_t& dropped) {
  seqs.clear();
  dropped = 0;
  for (const auto& r : records) {
    Appended one;
    // Stops at the first failure: seqs then holds the records written before it, and those stay in
    // the log.
    if (auto err = appendOne(r, one)) return err;
    seqs.push_back(one.seq);
    dropped += one.dropped;
  }
  return seqs.empty() ? core::Error() : maybeSync();
}

core::Error DiskLog::appendOne(std::string_view record, Appended& out) {
  // A record that could not fit within maxBytes even alone in a segment is refused before anything
  // is written.
  if (record.size() > kMaxRecord || kSegHeader + kRecHeader + record.size() > opts_.maxBytes)
    return core::Errorf("spool record of %d bytes is too large", record.size());
  // The largest value is reserved: the Reader refuses it, the cursor uses it for "none", and
  // ++next_ would wrap to 0.
  if (next_ == UINT64_MAX) return core::Error::New("spool sequence numbers used up");
  const uint64_t need = kRecHeader + record.size();
  // Go on in the last segment only where the previous run (or this one) left off.
  bool reusable = !segs_.empty() && segs_.back().end == next_ && segs_.back().size < opts_.segmentBytes;
  if (activeFd_ < 0 && reusable) activeFd_ = ::open(segPath(segs_.back().first).c_str(), O_WRONLY | O_CLOEXEC);
  const Segment* last = segs_.empty() ? nullptr : &segs_.back();
  // An empty segment is never full, so a record larger than segmentBytes gets a segment to itself.
  // Rolling from an empty one would create a second segment with the same first sequence and name.
  bool full = last && last->size + need > opts_.segmentBytes && last->end > last->first;
  if (activeFd_ < 0 || full)
    if (auto err = roll()) return err;
  // next_, s.size and bytes_ change only after this succeeds, so after a failed write the next
  // record takes the same sequence and offset.
  if (auto err = writeRecord(next_, record)) return err;
  Segment& s = segs_.back();
  s.size += need;
  bytes_ += need;
  out = {next_, 0};
  s.end = ++next_;
  dirty_ = true;
  // After the write, so that a failed one costs no records.
  out.dropped = dropOldest();
  return {};
}

core::Error DiskLog::writeRecord(uint64_t seq, std::string_view record) {
  Segment& s = segs_.back();
  char h[kRecHeader];
  put32(h + 4, static_cast<uint32_t>(record.size()));
  put64(h + 8, seq);
  // Sums length and sequence first and carries on over the payload, in the order the bytes have in
  // the file.
  put32(h, crc(record.data(), record.size(), crc(h + 4, kRecHeader - 4)));
  // Header and payload go out in one call, without copying the payload. The const_cast is
  // harmless, since pwritev only reads.
  iovec iov[2] = {{h, sizeof h}, {const_cast<char*>(record.data()), record.size()}};
  size_t want = sizeof h + record.size();
  ssize_t n;
  while ((n = ::pwritev(activeFd_, iov, 2, static_cast<off_t>(s.size))) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(want)) return {};
  // Take back a part written (a full disk); a new segment follows if that fails too.
  core::Error err = n < 0 ? sysErr("write", segPath(s.first)) : core::Errorf("write %s: short write", segPath(s.first));
  if (n > 0 && ::ftruncate(activeFd_, static_cast<off_t>(s.size)) != 0) (void)closeActive();
  return err;
}

core::Error DiskLog::roll() {
  // Held back until the new segment is in place: the caller hears of the failed sync, yet the next
  // append can go on.
  core::Error closeErr = closeActive();
  char h[kSegHeader];
  put32(h, kSegMagic);
  put32(h + 4, kVersion);
  put64(h + 8, next_);
  // The header is complete before the file gets its segment name, so a crash here leaves no
  // segment with half a header.
  auto fd = replaceFile(segPath(next_), std::string_view(h, sizeof h), opts_.sync != SyncPolicy::None, true);
  if (!fd.Ok()) return fd.Err();
  activeFd_ = *fd;
  segs_.push_back({next_, next_, kSegHeader});
  bytes_ += kSegHeader;
  return closeErr;
}

// The descriptor is closed and dirty_ cleared even if the sync fails; the returned error is then
// the only trace of it.
core::Error DiskLog::closeActive() {
  if (activeFd_ < 0) return {};
  core::Error err;
  if (dirty_ && opts_.sync != SyncPolicy::None && syncData(activeFd_) != 0) err = sysErr("sync", "spool segment");
  ::close(activeFd_);
  activeFd_ = -1;
  dirty_ = false;
  return err;
}

// Batch looks at the clock only when something is appended, so the last records before a pause
// stay unsynced until the next append, Flush or close.
core::Error DiskLog::maybeSync() {
  bool due = opts_.sync == SyncPolicy::Always ||
             (opts_.sync == SyncPolicy::Batch && std::chrono::steady_clock::now() - lastSync_ >= opts_.syncInterval);
  return due ? Flush() : core::Error();
}

core::Error DiskLog::Flush() {
  // Set before the early return, so the interval also restarts when there was nothing to sync.
  lastSync_ = std::chrono::steady_clock::now();
  if (activeFd_ < 0 || !dirty_) return {};
  if (syncData(activeFd_) != 0) return sysErr("sync", segPath(segs_.back().first));
  // Reached only on success: after a failure dirty_ stays set and the next Flush tries again.
  dirty_ = false;
  return {};
}

uint64_t DiskLog::dropOldest() {
  uint64_t dropped = 0;
  // Whole segments go, never the last one, which may be open for writing. With maxBytes 300 and
  // three segments of 120, one goes and 240 remain.
  while (bytes_ > opts_.maxBytes && segs_.size() > 1) {
    const Segment& s = segs_.front();
    // Counts only records not yet released: for [100, 200) and released_ 150 that is 50. The outer
    // min gives 0 instead of wrapping when released_ lies beyond end.
    dropped += s.end - std::min(s.end, std::max(s.first, released_));
    removeSegment(0);
  }
  return dropped;
}

// If i is the active segment, the caller has to close it first, as Release does; dropOldest keeps
// the last one and recover runs with none open.
void DiskLog::removeSegment(size_t i) {
  std::string path = segPath(segs_[i].first);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    logger::Default().Warnf("spool: delete %s: %s", path, std::strerror(errno));
  // Forgets the read position, since its offset belongs to the file that goes.
  if (cursorFirst_ == segs_[i].first) cursorSeq_ = UINT64_MAX;
  bytes_ -= segs_[i].size;
  segs_.erase(segs_.begin() + static_cast<ptrdiff_t>(i));
}

core::Error DiskLog::Release(uint64_t seq) {
  // Exclusive bound: everything below seq is released. Values beyond next_ are capped, so
  // sequences not yet given out cannot be released in advance.
  seq = std::min(seq, next_);
  if (seq <= released_) return {};
  released_ = seq;
  // Segments go only once the checkpoint holds: without them, it alone keeps the sequence.
  if (auto err = writeCheckpoint()) return err;
  while (!segs_.empty() && segs_.front().end <= released_) {
    // The last segment may be the active one. With it gone, next_ lives on in memory and the next
    // append rolls a new segment from there.
    if (segs_.size() == 1) (void)closeActive();
    removeSegment(0);
  }
  return {};
}

// Skips empty and fully released segments. With nothing left to read it gives next_, the sequence
// the next record will get.
uint64_t DiskLog::FirstSeq() const {
  for (const Segment& s : segs_)
    if (s.end > released_ && s.end > s.first) return std::max(s.first, released_);
  return next_;
}

uint64_t DiskLog::Records() const {
  uint64_t n = 0;
  for (const Segment& s : segs_) n += s.end - std::min(s.end, std::max(s.first, released_));
  return n;
}

// Drops everything from seq on, as later records cannot be trusted to start where expected. next_
// stays, so the lost sequences are not given out again and readers see a gap.
void DiskLog::cutAt(Segment& s, uint64_t seq, uint64_t offset) {
  std::string path = segPath(s.first);
  ++corruptFound_;
  logger::Default().Warnf("spool: record %d in %s is damaged; cut off %d records", seq, path, s.end - seq);
  if (::truncate(path.c_str(), static_cast<off_t>(offset)) != 0)
    logger::Default().Warnf("spool: truncate %s: %s", path, std::strerror(errno));
  if (&s == &segs_.back()) (void)closeActive();  // the next Append starts a segment after the gap
  // Must precede the change of s.size, which it needs as the old value.
  bytes_ -= s.size - offset;
  s.size = offset;
  s.end = seq;
}

core::Result<std::vector<std::pair<uint64_t, std::string>>> DiskLog::Read(uint64_t fromSeq, size_t maxRecords,
                                                                          size_t maxBytes) {
  std::vector<std::pair<uint64_t, std::string>> out;
  size_t bytes = 0;
  for (Segment& s : segs_) {
    if (out.size() >= maxRecords) break;
    if (s.end <= fromSeq) continue;
    // fromSeq may lie in a gap between segments; reading then starts at the next record that
    // exists.
    uint64_t want = std::max(fromSeq, s.first);
    // Reading on where the last call stopped saves scanning the segment from its start.
    bool resume = cursorFirst_ == s.first && cursorSeq_ == want;
    // Records vary in length and have no index, so without a matching cursor the scan starts at
    // the first record and passes over those below want.
    uint64_t seq = resume ? want : s.first;
    std::string path = segPath(s.first);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return sysErr("open", path);
    // Limited to s.size instead of the file's length, so leftovers of a failed write are not
    // looked at.
    Reader r(fd, resume ? cursorOffset_ : kSegHeader, s.size);
    std::string payload;
    bool stop = false;
    while (seq < s.end && !stop) {
      uint64_t at = r.Offset();
      auto status = r.Next(seq, payload);
      if (status == Reader::Status::IoError) {
        core::Error err = sysErr("read", path);
        ::close(fd);
        return err;
      }
      if (status != Reader::Status::Record) {
        cutAt(s, seq, at);
        // stop is still false, so reading goes on in the next segment, beyond the gap.
        break;
      }
      if (seq >= want) {
        // The first record is returned whatever its size, or a large one would block the reader
        // for good. With maxBytes 100 and payloads of 60 and 50, the 60 is returned and the cursor
        // stays on the 50.
        stop = !out.empty() && bytes + payload.size() > maxBytes;
        if (stop) {
          cursorFirst_ = s.first, cursorSeq_ = seq, cursorOffset_ = at;
          break;
        }
        bytes += payload.size();
        out.emplace_back(seq, std::move(payload));
      }
      ++seq;
      // Also moved for records that were skipped, so it names the next record and its offset after
      // each step.
      cursorFirst_ = s.first, cursorSeq_ = seq, cursorOffset_ = r.Offset();
      stop = out.size() >= maxRecords;
    }
    ::close(fd);
    if (stop) break;
    fromSeq = s.end;
  }
  return out;
}

}  // namespace mq::spool
