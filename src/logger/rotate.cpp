/*
 * Appends log lines to one file and, when the next line would exceed the size limit, renames that
 * file to a UTC-stamped name and starts a new one. Opening or rotating a file sets a flag that
 * wakes a background thread, which deletes surplus or expired rotated files and gzips the rest.
 * The age and order of rotated files come from their names alone. The mutex covers only the flags
 * shared with that thread; writes touch the descriptor and size without it, so callers must
 * serialise them.
 */
#include "logger/rotate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <vector>

namespace logger {

namespace fs = std::filesystem;

namespace {

struct NameParts {
  std::string dir, stem, ext;
};

// For "logs/app.log" this gives "logs", "app" and ".log"; a bare file name gets "." so the
// directory can still be scanned.
NameParts splitName(const std::string& path) {
  fs::path p(path);
  NameParts n;
  n.dir = p.has_parent_path() ? p.parent_path().string() : std::string(".");
  n.stem = p.stem().string();
  n.ext = p.extension().string();
  return n;
}

constexpr size_t kStampLen = 23;  // 2006-01-02T15-04-05.000

// Parses the timestamp of a rotated file's name; false when the name is not one of ours.
bool parseRotated(const NameParts& n, const std::string& file, std::chrono::system_clock::time_point& t,
                  bool& compressed) {
  std::string name = file;
  compressed = name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0;
  if (compressed) name.resize(name.size() - 3);
  std::string prefix = n.stem;
  prefix += '-';
  // The exact length check comes first so that the offsets below stay in range. With "app.log", a
  // match has 4 + 23 + 4 = 31 characters once ".gz" is removed.
  if (name.size() != prefix.size() + kStampLen + n.ext.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - n.ext.size(), n.ext.size(), n.ext) != 0) return false;
  std::string stamp = name.substr(prefix.size(), kStampLen);
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms) != 7)
    return false;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC, mirroring gmtime_r in RotatedName; local time would shift
  // every age.
  t = std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
  return true;
}

bool gzipFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY);
  if (in < 0) return false;
  // Compressing into a temporary name means dst appears only when complete. The ".tmp" name fails
  // parseRotated, so a leftover is never taken for a rotated file.
  std::string tmp = dst + ".tmp";
  gzFile out = gzopen(tmp.c_str(), "wb");
  if (!out) {
    ::close(in);
    return false;
  }
  char buf[64 * 1024];
  bool ok = true;
  ssize_t n;
  while ((n = ::read(in, buf, sizeof buf)) > 0)
    if (gzwrite(out, buf, static_cast<unsigned>(n)) != n) {
      ok = false;
      break;
    }
  // n is 0 at end of file and negative after a read error.
  ok = ok && n == 0;
  ::close(in);
  // gzclose flushes the remaining data, so its result counts too; it stands first so that it runs
  // even when ok is already false.
  ok = gzclose(out) == Z_OK && ok;
  std::error_code ec;
  if (ok) fs::rename(tmp, dst, ec);
  if (!ok || ec) {
    fs::remove(tmp, ec);
    return false;
  }
  fs::remove(src, ec);
  return true;
}

}  // namespace

std::string RotatedName(const std::string& path, std::chrono::system_clock::time_point t) {
  NameParts n = splitName(path);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  std::string name = n.stem;
  name.append("-").append(stamp).append(n.ext);
  return (fs::path(n.dir) / name).string();
}

RotatingWriter::RotatingWriter(RotateOptions opts) : opts_(std::move(opts)) {
  // Started in the body, once all members are constructed, because the thread uses them at once.
  cleaner_ = std::thread([this] { cleanupLoop(); });
}

RotatingWriter::~RotatingWriter() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  cleaner_.join();
  if (fd_ >= 0) ::close(fd_);
}

bool RotatingWriter::openFile() {
  std::error_code ec;
  fs::path p(opts_.path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  fd_ = ::open(opts_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return false;
  struct stat st {};
  // Existing content counts towards the limit because the file is opened for appending.
  size_ = fstat(fd_, &st) == 0 ? st.st_size : 0;
  requestCleanup();
  return true;
}

bool RotatingWriter::rotate() {
  struct stat st {};
  mode_t mode = 0600;
  if (fstat(fd_, &st) == 0) mode = st.st_mode & 07777;
  std::string rotated = RotatedName(opts_.path, opts_.now());
  // The open descriptor follows the renamed file, so a failed rename leaves it usable for further
  // writes.
  if (::rename(opts_.path.c_str(), rotated.c_str()) != 0) return false;
  ::close(fd_);
  fd_ = ::open(opts_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  size_ = 0;
  // open applies the umask to mode; fchmod restores the old file's exact permissions.
  if (fd_ >= 0) fchmod(fd_, mode);
  requestCleanup();
  return fd_ >= 0;
}

bool RotatingWriter::Write(std::string_view line) {
  if (static_cast<int64_t>(line.size()) > opts_.maxBytes) return false;  // would never fit
  if (fd_ < 0 && !openFile()) return false;
  // With a limit of 100 and size 90, a 10-byte line fits and an 11-byte one rotates. If only the
  // rename failed, the line still goes to the current file, past the limit.
  if (size_ + static_cast<int64_t>(line.size()) > opts_.maxBytes && !rotate()) {
    if (fd_ < 0) return false;
  }
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_ += n;
    line.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RotatingWriter::requestCleanup() {
  {
    std::lock_guard lk(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

void RotatingWriter::WaitIdle() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return (!pending_ && !busy_) || stop_; });
}

void RotatingWriter::cleanupLoop() {
  std::unique_lock lk(mu_);
  while (true) {
    cv_.wait(lk, [this] { return pending_ || stop_; });
    if (stop_) return;
    // Cleared before the pass, so a request arriving meanwhile causes another one. Setting busy_
    // under the same lock keeps WaitIdle from returning in between.
    pending_ = false;
    busy_ = true;
    lk.unlock();
    cleanupOnce();
    lk.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

void RotatingWriter::cleanupOnce() {
  NameParts n = splitName(opts_.path);
  struct Rotated {
    std::string path;
    std::chrono::system_clock::time_point t;
    bool compressed;
  };
  std::vector<Rotated> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(n.dir, ec)) {
    Rotated r;
    if (!e.is_regular_file(ec)) continue;
    if (parseRotated(n, e.path().filename().string(), r.t, r.compressed)) {
      r.path = e.path().string();
      files.push_back(std::move(r));
    }
  }
  // Newest first, so the index equals the number of newer files: keepCount 3 keeps indexes 0 to 2.
  std::sort(files.begin(), files.end(), [](const Rotated& a, const Rotated& b) { return a.t > b.t; });
  auto now = opts_.now();
  std::vector<Rotated> keep;
  for (size_t i = 0; i < files.size(); ++i) {
    bool tooMany = opts_.keepCount > 0 && i >= opts_.keepCount;
    bool tooOld = opts_.maxAgeDays > 0 && files[i].t < now - std::chrono::hours(24 * opts_.maxAgeDays);
    if (tooMany || tooOld)
      fs::remove(files[i].path, ec);
    else
      keep.push_back(files[i]);
  }
  // Compression follows deletion, so no work goes into files about to be removed. A file that
  // fails to compress stays and is retried on the next pass.
  for (const auto& r : keep)
    if (!r.compressed) gzipFile(r.path, r.path + ".gz");
}

}  // namespace logger
