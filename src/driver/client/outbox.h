#pragma once
// The messages waiting to be written on one connection (script sends and commands): one
// write in flight, the rest queued, bounded by count and by bytes.
//
// Threads: the table's thread only.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "core/error.h"
#include "driver/client/ws_stream.h"

namespace driver {

class Outbox {
 public:
  // The outcome of a write, with the message (for its log line).
  using Done = std::function<void(core::Error, const std::vector<uint8_t>& data)>;

  Outbox(std::shared_ptr<WsStream> stream, size_t maxCount, size_t maxBytes)
      : stream_(std::move(stream)), maxCount_(maxCount), maxBytes_(maxBytes) {}
  ~Outbox();

  // Queues a message; done runs once with the outcome of its write. Returns its id, or the
  // error "发送队列已满" when the queue is at its bound (a message alone may exceed the
  // byte bound, so that one large command still goes out).
  core::Result<uint64_t> Push(MessageType type, std::vector<uint8_t> data, Done done);
  // Takes a message back before its write starts: true when it will never be written.
  bool Cancel(uint64_t id);
  // Fails every queued message; the one being written ends with its write.
  void FailAll(const core::Error& err);

 private:
  struct Item {
    uint64_t id;
    MessageType type;
    std::vector<uint8_t> data;
    Done done;
  };
  void writeNext();

  std::shared_ptr<WsStream> stream_;
  const size_t maxCount_, maxBytes_;
  std::deque<Item> queued_;
  std::shared_ptr<Item> current_;  // being written; its completion keeps it alive
  size_t bytes_ = 0;               // of queued_ and current_
  bool broken_ = false;            // a write failed: the stream takes no more
  uint64_t nextId_ = 1;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace driver
