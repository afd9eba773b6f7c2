#pragma once
// The recording of a table's received frames (websocket.record) in the dry run's frame
// form, each line with the time the frame came.
//
// The table's thread only. Lines gather in a bounded buffer that a job posted to the
// table's loop writes out, so that a burst of frames costs one write. At its size bound the
// file becomes <table>.frames.1 (the older ones move up, the oldest beyond `keep` goes).
// A file that cannot be opened, written or rotated gives one log line and ends the
// recording of the table; the table reads on.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/context.h"
#include "driver/client/client_options.h"
#include "driver/model/message_type.h"

namespace driver {

class FrameRecorder : public std::enable_shared_from_this<FrameRecorder> {
 public:
  // Null when the options do not name the table.
  static std::shared_ptr<FrameRecorder> ForTable(const RecordOptions& options, const std::string& table,
                                                 const boost::asio::any_io_executor& io, core::Context log);
  FrameRecorder(const RecordOptions& options, std::string table, const boost::asio::any_io_executor& io,
                core::Context log);
  ~FrameRecorder();  // writes what is still buffered
  FrameRecorder(const FrameRecorder&) = delete;
  FrameRecorder& operator=(const FrameRecorder&) = delete;

  void Record(MessageType type, std::span<const uint8_t> data, std::chrono::system_clock::time_point at);
  // Writes the buffer now.
  void Flush();
  bool Stopped() const { return stopped_; }

  // The file of a table's recording. Its name is the id with every byte but letters,
  // digits, '-', '_' and '.' written as %XX (so the id can be read back from it, and two
  // tables never share a file), then ".frames". An id whose name would pass 200 bytes
  // keeps its first 180 and '~' with a hash of the whole id.
  static std::string FileNameOf(const std::string& table);
  static std::string PathOf(const std::string& dir, const std::string& table);

 private:
  bool open();
  bool rotate();
  bool write();
  void postFlush();
  void stop(const std::string& what);

  const std::string table_;
  const std::string path_;
  const int64_t maxBytes_;
  const int keep_;
  const boost::asio::any_io_executor io_;
  const core::Context log_;
  int fd_ = -1;
  int64_t size_ = 0;    // of the file, without the buffer
  std::string buffer_;  // whole lines not yet written
  bool flushPosted_ = false;
  bool stopped_ = false;
  bool tooLargeLogged_ = false;
};

}  // namespace driver
