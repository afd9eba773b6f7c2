/*
 * Sends the messages of one connection in the order they were pushed. Push starts a write when
 * none is in flight, and each successful completion starts the next; a failed one sets broken_,
 * which fails the queue and refuses later pushes.
 */
#include "driver/client/outbox.h"

namespace driver {

Outbox::~Outbox() {
  *alive_ = false;
  FailAll(core::Error::New("未连接或连接已断开"));
}

core::Result<uint64_t> Outbox::Push(MessageType type, std::vector<uint8_t> data, Done done) {
  if (broken_) return core::Error::New("未连接或连接已断开");
  bool empty = queued_.empty() && !current_;
  if (queued_.size() >= maxCount_ || (!empty && bytes_ + data.size() > maxBytes_))
    return core::Error::New("发送队列已满");
  uint64_t id = nextId_++;
  bytes_ += data.size();
  queued_.push_back(Item{id, type, std::move(data), std::move(done)});
  if (!current_) writeNext();
  return id;
}

bool Outbox::Cancel(uint64_t id) {
  if (current_ && current_->id == id) return false;
  for (auto it = queued_.begin(); it != queued_.end(); ++it) {
    if (it->id != id) continue;
    bytes_ -= it->data.size();
    queued_.erase(it);
    return true;
  }
  return true;  // already written or failed
}

void Outbox::FailAll(const core::Error& err) {
  std::deque<Item> failed;
  // The queue is emptied first, so a done that calls back into the outbox does not change the list
  // being walked.
  failed.swap(queued_);
  for (auto& it : failed) {
    bytes_ -= it.data.size();
    if (it.done) it.done(err, it.data);
  }
}

void Outbox::writeNext() {
  if (queued_.empty()) return;
  current_ = std::make_shared<Item>(std::move(queued_.front()));
  queued_.pop_front();
  stream_->Write(current_->type, current_->data, [this, alive = alive_, item = current_](core::Error err) {
    if (item->done) item->done(err, item->data);
    // The outbox may be gone by now, destroyed earlier or by done itself; the shared flag is
    // checked before members are touched.
    if (!*alive) return;
    current_.reset();
    bytes_ -= item->data.size();
    if (err) {
      broken_ = true;
      return FailAll(err);
    }
    writeNext();
  });
}

}  // namespace driver
