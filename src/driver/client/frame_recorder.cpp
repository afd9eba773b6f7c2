/*
 * Turns received frames into text lines and appends them to one size-bounded file per table.
 * Record opens the file on the first frame, makes room by writing and rotating where needed, then
 * buffers the line and posts a job whose Flush does the system call. size_ plus the buffered bytes
 * is what the file will reach, and the bound is checked against that sum. An open, write or
 * rotation that fails ends in stop, after which Record and Flush do nothing.
 */
#include "driver/client/frame_recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "driver/dryrun/frames.h"
#include "logger/logger.h"

namespace driver {

namespace {

// Lines wait here until the posted write; a larger frame is written by itself.
constexpr size_t kBufferBytes = 256 << 10;

std::string errnoText() { return std::strerror(errno); }

}  // namespace

std::shared_ptr<FrameRecorder> FrameRecorder::ForTable(const RecordOptions& options, const std::string& table,
                                                       const boost::asio::any_io_executor& io, core::Context log) {
  if (std::find(options.tables.begin(), options.tables.end(), table) == options.tables.end()) return nullptr;
  return std::make_shared<FrameRecorder>(options, table, io, std::move(log));
}

// The id "a/b" gives "a%2Fb.frames": '/' is 0x2F, so its high half picks '2' and its low half 'F'.
// Reading the bytes as unsigned char keeps both indexes within 0 to 15.
std::string FrameRecorder::FileNameOf(const std::string& table) {
  static const char* hex = "0123456789ABCDEF";
  std::string name;
  for (unsigned char c : table) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += hex[c >> 4];
      name += hex[c & 15];
    }
  }
  // A file name holds 255 bytes, with room kept for ".frames.1000". A longer id keeps the
  // start of its name and a hash of the whole id; '~' never occurs in an encoded name.
  constexpr size_t kMaxName = 200, kKept = 180;
  if (name.size() > kMaxName) {
    // Steps back so that no %XX is cut apart: with "%2" as the last two kept bytes, 180 becomes
    // 178.
    size_t cut = kKept;
    while (cut > 0 && (name[cut - 1] == '%' || (cut > 1 && name[cut - 2] == '%'))) --cut;
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : table) h = (h ^ c) * 1099511628211ull;
    char tail[18];
    std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(h));
    name = name.substr(0, cut) + tail;
  }
  return name + ".frames";
}

std::string FrameRecorder::PathOf(const std::string& dir, const std::string& table) {
  return (std::filesystem::path(dir) / FileNameOf(table)).string();
}

FrameRecorder::FrameRecorder(const RecordOptions& options, std::string table, const boost::asio::any_io_executor& io,
                             core::Context log)
    : table_(std::move(table)),
      path_(PathOf(options.dir, table_)),
      maxBytes_(options.maxBytes),
      keep_(std::max(options.keep, 0)),
      io_(io),
      log_(std::move(log)) {}

// The posted job holds only a weak pointer, so lines it has not written by now are written here.
FrameRecorder::~FrameRecorder() {
  Flush();
  if (fd_ >= 0) ::close(fd_);
}

void FrameRecorder::Record(MessageType type, std::span<const uint8_t> data, std::chrono::system_clock::time_point at) {
  if (stopped_) return;
  if (fd_ < 0 && !open()) return;
  std::string line = FrameLine(Frame{static_cast<int>(Number(type)), {data.begin(), data.end()}, at});
  auto length = static_cast<int64_t>(line.size());
  // Tested before any rotation, as such a line would not fit even in an empty file; only this
  // frame is skipped and the recording goes on.
  if (length > maxBytes_) {
    if (!tooLargeLogged_)
      logger::WithContext(log_).Warnf("接收数据: 设备表=%s. 数据帧的记录 (%d 字节) 超过录制文件的大小上限 %d, 未录制",
                                      table_, length, maxBytes_);
    tooLargeLogged_ = true;
    return;
  }
  // With a bound of 1000, 600 in the file, 300 buffered and a line of 200, the 300 first go to the
  // old file, which they were counted against, and the line starts the new one.
  if (size_ + static_cast<int64_t>(buffer_.size()) + length > maxBytes_ && !(write() && rotate())) return;
  if (!buffer_.empty() && buffer_.size() + line.size() > kBufferBytes && !write()) return;
  buffer_ += line;
  postFlush();
}

void FrameRecorder::Flush() {
  if (!stopped_ && !buffer_.empty()) write();
}

void FrameRecorder::postFlush() {
  if (flushPosted_) return;
  flushPosted_ = true;
  boost::asio::post(io_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->flushPosted_ = false;
      self->Flush();
    }
  });
}

bool FrameRecorder::open() {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    stop("open " + path_ + ": " + errnoText());
    return false;
  }
  struct stat st {};
  // An existing file is appended to, so the bytes it already holds count towards the bound.
  size_ = fstat(fd_, &st) == 0 ? st.st_size : 0;
  logger::WithContext(log_).Infof("接收数据: 设备表=%s. 录制接收到的数据帧到 %s", table_, path_);
  return true;
}

// <table>.frames.i becomes .i+1 from the oldest down; the oldest beyond keep_ goes.
bool FrameRecorder::rotate() {
  ::close(fd_);
  fd_ = -1;
  auto numbered = [&](int i) { return i == 0 ? path_ : path_ + "." + std::to_string(i); };
  // With keep_ 2, .1 replaces .2 and then the current file becomes .1; the other order would
  // overwrite .1 before it moved. ENOENT only means that this number does not exist yet. With
  // keep_ 0 nothing is renamed and O_TRUNC below empties the file.
  for (int i = keep_; i >= 1; --i) {
    if (::rename(numbered(i - 1).c_str(), numbered(i).c_str()) != 0 && errno != ENOENT) {
      stop("rename " + numbered(i - 1) + ": " + errnoText());
      return false;
    }
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    stop("open " + path_ + ": " + errnoText());
    return false;
  }
  size_ = 0;
  return true;
}

bool FrameRecorder::write() {
  std::string_view rest = buffer_;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      stop("write " + path_ + ": " + (n < 0 ? errnoText() : std::string("nothing written")));
      return false;
    }
    // One call may take only part of the bytes, so size_ grows by what was really written and the
    // loop sends the rest.
    size_ += n;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  buffer_.clear();
  return true;
}

void FrameRecorder::stop(const std::string& what) {
  stopped_ = true;
  buffer_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  logger::WithContext(log_).Errorf("接收数据: 设备表=%s. 录制数据帧失败, 停止录制, %s", table_, what);
}

}  // namespace driver
