#pragma once
// A log file that is rotated by size. Rotated files get a UTC timestamp in their names,
// are compressed with gzip, and are pruned by count and age on a background thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "logger/sink.h"

namespace logger {

struct RotateOptions {
  std::string path;
  int64_t maxBytes = 100LL << 20;
  uint64_t keepCount = 0;  // rotated files kept; 0 keeps all
  int64_t maxAgeDays = 0;  // 0 keeps them regardless of age
  // Injected in tests.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// Thread-safety: Write is called under the sink's lock; clean-up runs on its own thread
// and touches only rotated files.
class RotatingWriter : public Writer {
 public:
  explicit RotatingWriter(RotateOptions opts);
  ~RotatingWriter() override;
  bool Write(std::string_view line) override;
  // Blocks until pending clean-up work is done (tests).
  void WaitIdle();

 private:
  bool openFile();
  bool rotate();
  void requestCleanup();
  void cleanupLoop();
  void cleanupOnce();

  RotateOptions opts_;
  int fd_ = -1;
  int64_t size_ = 0;

  std::mutex mu_;  // guards pending_, busy_, stop_
  std::condition_variable cv_;
  bool pending_ = false, busy_ = false, stop_ = false;
  std::thread cleaner_;
};

// The name a rotated file gets: "<dir>/<base>-<YYYY-MM-DDTHH-MM-SS.mmm><ext>".
std::string RotatedName(const std::string& path, std::chrono::system_clock::time_point t);

}  // namespace logger
