#include "mq/spool/spool.h"

#include <algorithm>

#include "core/format.h"
#include "core/json.h"
#include "core/thread_name.h"
#include "logger/logger.h"

namespace mq {

namespace {

constexpr auto kReplayTick = std::chrono::milliseconds(10);
constexpr auto kGather = std::chrono::milliseconds(1);  // between two rounds of disk work
constexpr auto kCompletionLimit = std::chrono::seconds(60);

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A record on disk: the number of topic parts, each part and then the payload, each with
// its length before it (u32, little-endian).
void putLength(std::string& out, size_t n) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
}
bool getLength(std::string_view& in, size_t& n) {
  if (in.size() < 4) return false;
  n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<size_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return true;
}
// The length of encode's result.
size_t encodedBytes(const Topic& topic, std::string_view payload) {
  size_t n = 4 * (topic.size() + 2) + payload.size();
  for (const auto& p : topic) n += p.size();
  return n;
}
std::string encode(const Topic& topic, std::string_view payload) {
  std::string out;
  putLength(out, topic.size());
  for (const auto& p : topic) {
    putLength(out, p.size());
    out += p;
  }
  putLength(out, payload.size());
  out += payload;
  return out;
}
bool decode(std::string_view in, Topic& topic, std::string& payload) {
  size_t parts = 0, n = 0;
  if (!getLength(in, parts) || parts > in.size()) return false;
  for (size_t i = 0; i < parts; ++i) {
    if (!getLength(in, n) || n > in.size()) return false;
    topic.emplace_back(in.substr(0, n));
    in.remove_prefix(n);
  }
  if (!getLength(in, n) || n != in.size()) return false;
  payload = std::string(in);
  return true;
}

}  // namespace

const core::Error& Spooled() {
  static const core::Error spooled = core::Error::New("spooled: waiting for the message queue");
  return spooled;
}

bool IsSpooled(const core::Error& err) { return err && err.Message() == Spooled().Message(); }

size_t Spool::recordBytes(const Message& m) { return encodedBytes(m.topic, m.payload); }

Spool::Entry::Entry(std::shared_ptr<const Message> m, Done d, Clock::time_point t)
    : msg(std::move(m)), done(std::move(d)), at(t), bytes(msg->payload.size()) {
  for (const auto& p : msg->topic) bytes += p.size();
}

// Hears the adapter's connection events; the spool may be gone by then.
class Spool::Watch final : public mq::Callback {
 public:
  explicit Watch(std::weak_ptr<Spool> s) : s_(std::move(s)) {}
  core::Error Connect(MQ&) override {
    if (auto s = s_.lock()) s->onConnect();
    return {};
  }
  core::Error Lost(MQ&) override {
    if (auto s = s_.lock()) s->onLost("connection lost");
    return {};
  }

 private:
  std::weak_ptr<Spool> s_;
};

core::Result<std::shared_ptr<Spool>> Spool::New(std::shared_ptr<MQ> inner, SpoolOptions opts) {
  std::shared_ptr<Spool> s(new Spool(std::move(inner), std::move(opts)));
  if (core::Error err = s->start()) return err;
  return s;
}

Spool::Spool(std::shared_ptr<MQ> inner, SpoolOptions opts) : inner_(std::move(inner)), opts_(std::move(opts)) {}

core::Error Spool::start() {
  if (!opts_.dir.empty())
    if (core::Error err = recover()) return err;
  inner_->Callback(std::make_shared<Watch>(weak_from_this()));
  refilled_ = Clock::now();
  worker_ = std::thread([this] {
    core::NameThisThread("wsd-spool");
    work();
  });
  return {};
}

// Takes up what an earlier run left unconfirmed in the directory: the disk tail, read
// back and sent first.
core::Error Spool::recover() {
  spool::DiskLogOptions o;
  o.dir = opts_.dir;
  o.maxBytes = std::max(opts_.maxDiskBytes, opts_.segmentBytes);
  o.segmentBytes = opts_.segmentBytes;
  // Always: one sync for each batch the spool's thread writes, not one per record.
  o.sync = opts_.sync == spool::SyncPolicy::Always ? spool::SyncPolicy::None : opts_.sync;
  spool::Recovery found;
  auto disk = spool::DiskLog::Open(o, &found);
  if (!disk) return core::Errorf("spool.dir %s: %s", opts_.dir, disk.Err().Message());
  disk_ = std::move(*disk);
  // The log's own limit: a segment's and a record's header besides the record.
  maxRecord_ = std::min<uint64_t>(spool::DiskLog::kMaxRecord, o.maxBytes - 32);
  if (found.corruptRecords || found.corruptSegments || found.corruptCheckpoint)
    logger::Default().Warnf("缓存目录 %s 有损坏: 跳过损坏记录 %d 条 (%d 字节), 损坏段 %d 个%s", opts_.dir,
                            found.corruptRecords, found.cutBytes, found.corruptSegments,
                            found.corruptCheckpoint ? ", 检查点损坏 (全部重发)" : "");
  std::lock_guard lk(mu_);
  diskNext_ = disk_->NextSeq();
  diskFirst_ = releasedDisk_ = disk_->FirstSeq();
  diskBytes_ = disk_->Bytes();
  if (const uint64_t n = disk_->Records()) {
    overflow_ = true;
    tailRead_ = diskFirst_;
    tailEnd_ = diskNext_;
    tailPoints_ = n;
    outage_.active = true;
    outage_.since = Clock::now();
    outage_.spooled = n;
    totals_.spooled += n;
    logger::Default().Warnf("缓存目录 %s 中有 %d 条上次未确认的数据, 将按顺序重发", opts_.dir, n);
  }
  return {};
}

Spool::~Spool() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) {
    if (worker_.get_id() == std::this_thread::get_id())
      worker_.detach();
    else
      worker_.join();
  }
}

core::Error Spool::Publish(const core::Context& ctx, const Topic& parts, std::string_view payload) {
  core::Error err = AwaitPublish(*this, ctx, parts, payload, kCompletionLimit);
  return IsSpooled(err) ? core::Error{} : err;
}

void Spool::PublishAsync(const core::Context&, const Topic& parts, std::string_view payload, Done done) {
  std::vector<Done> spooled, full;
  {
    std::lock_guard lk(mu_);
    if (closed_) return done(core::Error::New("spool closed"));
    enqueueLocked(parts, payload, std::move(done), spooled, full);
  }
  for (auto& d : spooled) d(Spooled());
  for (auto& d : full) d(core::Error::New("spool full: dropped"));
  pump();
}

void Spool::enqueueLocked(const Topic& parts, std::string_view payload, Done done, std::vector<Done>& spooled,
                          std::vector<Done>& full) {
  Entry e{std::make_shared<const Message>(Message{parts, std::string(payload)}), std::move(done), Clock::now()};
  const bool later = overflow_ || !healthy_ || nextSeq_ - sendSeq_ >= opts_.window;
  // Past half the memory bound, a point that will not be sent soon goes to the disk tail;
  // while there is a tail, every point goes behind it.
  if (overflow_ || (disk_ && !diskFailing_ && later && bytes_ - pendingBytes_ + e.bytes > opts_.maxBytes / 2)) {
    if (recordBytes(*e.msg) > maxRecord_) {  // fits neither the tail nor its order elsewhere
      if (e.done) full.push_back(std::move(e.done));
      countDroppedLocked(1, "spool.maxDiskBytes", opts_.maxDiskBytes);
      return;
    }
    if (!overflow_) {
      overflow_ = true;
      persistTo_ = nextSeq_;  // the backlog before it goes to disk first
    }
    bytes_ += e.bytes;
    pendingBytes_ += e.bytes;
    if (diskFailing_ && e.done) spooled.push_back(std::move(e.done));  // waits in memory
    tailPending_.push_back({std::move(e.msg), diskFailing_ ? nullptr : std::move(e.done), e.bytes});
    ++totals_.spooled;
    if (outage_.active) ++outage_.spooled;
    wakeLocked();
    dropOverflowLocked(full);
    return;
  }
  const uint64_t seq = e.seq = nextSeq_++;
  if (backlog_.empty()) frontSeq_ = seq;
  bytes_ += e.bytes;
  backlog_.push_back(std::move(e));
  // A point that will not be sent soon is in our care now: its caller goes on.
  if (later) spoolLocked(backlog_.back(), spooled);
  dropOverflowLocked(full);
}

void Spool::spoolLocked(Entry& e, std::vector<Done>& spooled) {
  e.spooled = true;
  ++waitingSpooled_;
  ++totals_.spooled;
  if (outage_.active) ++outage_.spooled;
  if (disk_) persistTo_ = std::max(persistTo_, e.seq + 1);  // live points before it included
  // With a working directory the caller hears once the point is written there.
  if ((!disk_ || diskFailing_) && e.done) {
    spooled.push_back(std::move(e.done));
    e.done = nullptr;
  }
  wakeLocked();
}

// Sequence numbers ascend through the backlog, with gaps where emptied points were taken
// out: where none were, the index is the distance from the front.
Spool::Entry* Spool::at(uint64_t seq) {
  if (backlog_.empty() || seq < frontSeq_ || seq > backlog_.back().seq) return nullptr;
  if (const uint64_t i = seq - frontSeq_; i < backlog_.size() && backlog_[i].seq == seq) return &backlog_[i];
  auto it =
      std::lower_bound(backlog_.begin(), backlog_.end(), seq, [](const Entry& e, uint64_t s) { return e.seq < s; });
  return it != backlog_.end() && it->seq == seq ? &*it : nullptr;
}

void Spool::expireInflightLocked(Clock::time_point now, std::vector<Done>& spooled) {
  if (opts_.inflightLimit.count() <= 0 || inflight_ == 0 || backlog_.empty()) return;
  // Points go out in order, so the oldest in flight is at the front (after a rewind too).
  const Entry* oldest = nullptr;
  for (const Entry& e : backlog_) {
    if (e.inflight) {
      oldest = &e;
      break;
    }
    if (!e.confirmed) break;  // waiting to be sent again: nothing older is in flight
  }
  if (!oldest || now - oldest->sentAt < opts_.inflightLimit) return;
  rewindLocked(core::Sprintf("%v 内未得到消息队列的发布结果", opts_.inflightLimit), spooled);
}

void Spool::popFrontLocked() {
  if (!backlog_.front().msg && emptied_ > 0) --emptied_;
  bytes_ -= backlog_.front().bytes;
  backlog_.pop_front();
  frontSeq_ = backlog_.empty() ? nextSeq_ : backlog_.front().seq;
}

void Spool::pump() {
  struct Send {
    uint64_t seq;
    std::shared_ptr<const Message> msg;
  };
  std::unique_lock lk(mu_);
  if (sending_) {
    again_ = true;
    return;
  }
  sending_ = true;
  std::vector<Send> batch;
  do {
    again_ = false;
    batch.clear();
    while (healthy_ && !closed_ && inflight_ < opts_.window && sendSeq_ < nextSeq_) {
      Entry* found = at(sendSeq_);
      if (!found || found->confirmed) {
        ++sendSeq_;
        continue;
      }
      Entry& e = *found;
      // At most half the bound in flight: the rest can always be dropped to keep it.
      if (inflightBytes_ > 0 && inflightBytes_ + e.bytes > opts_.maxBytes / 2) break;
      if (e.spooled) {  // from the backlog: paced
        if (tokens_ < 1) break;
        tokens_ -= 1;
      }
      e.inflight = true;
      e.sentAt = Clock::now();
      ++inflight_;
      inflightBytes_ += e.bytes;
      batch.push_back({sendSeq_++, e.msg});
    }
    const uint64_t gen = gen_;
    lk.unlock();
    auto self = shared_from_this();
    for (const auto& s : batch)
      inner_->PublishAsync(core::Background(), s.msg->topic, s.msg->payload,
                           [self, seq = s.seq, gen](core::Error err) { self->completed(seq, gen, err); });
    lk.lock();
  } while (again_ || (!batch.empty() && healthy_ && inflight_ < opts_.window && sendSeq_ < nextSeq_ && tokens_ >= 1));
  sending_ = false;
}

void Spool::completed(uint64_t seq, uint64_t gen, const core::Error& err) {
  std::vector<Done> ok, spooled, dead, full;
  std::vector<std::string> letters;
  bool empty = false;
  {
    std::lock_guard lk(mu_);
    Entry* e = at(seq);
    if (gen == gen_ && e && e->inflight) {
      e->inflight = false;
      --inflight_;
      inflightBytes_ -= e->bytes;
    }
    if (err && err.As<RefusedError>()) {
      // Sending it again cannot help: it leaves the backlog as if confirmed, unlike an outage.
      if (e && !e->confirmed) {
        e->confirmed = true;
        if (e->spooled) --waitingSpooled_;
        deadLetterLocked(*e->msg, err, !e->done, letters);
        if (e->done) {
          dead.push_back(std::move(e->done));
          e->done = nullptr;
        }
      }
      // A letter for the dead-letter topic goes in like any point, before a drain can end.
      if (!letters.empty() && !closed_) {
        const Topic topic = SplitN(opts_.deadLetterTopic, "/", -1);
        for (const auto& letter : letters)
          enqueueLocked(
              topic, letter, [](core::Error) {}, spooled, full);
      }
      popConfirmedLocked();
      if (healthy_) endOutageIfDoneLocked();
    } else if (!err) {
      if (e && !e->confirmed) {
        e->confirmed = true;
        if (e->spooled) {
          --waitingSpooled_;
          ++totals_.replayed;
          if (outage_.active) ++outage_.replayed;
        }
        if (e->done) {  // a spooled point confirmed before its write: still told spooled, as counted
          (e->spooled ? spooled : ok).push_back(std::move(e->done));
          e->done = nullptr;
        }
      }
      popConfirmedLocked();
      endOutageIfDoneLocked();
    } else if (gen == gen_) {
      rewindLocked(err.Message(), spooled);
    }
    empty = draining_ && backlog_.empty() && tailEmptyLocked();
  }
  for (auto& d : ok) d({});
  for (auto& d : spooled) d(Spooled());
  for (auto& d : dead) d(err);
  for (auto& d : full) d(core::Error::New("spool full: dropped"));
  if (empty) drained_.notify_all();
  pump();
}

void Spool::deadLetterLocked(const Message& m, const core::Error& err, bool say, std::vector<std::string>& letters) {
  const std::string reason = RefusalReason(err);
  ++totals_.dead[reason];
  const std::string topic = Join(m.topic, "/");
  // Topics are kind/project/table/device: one line a minute per reason and table.
  const std::string key =
      reason + '\n' + Join(Topic(m.topic.begin(), m.topic.begin() + std::min<size_t>(3, m.topic.size())), "/");
  const auto now = Clock::now();
  if (say) {
    auto [said, fresh] = deadSaid_.try_emplace(key, now);
    if (fresh || now - said->second >= std::chrono::minutes(1)) {
      said->second = now;
      logger::Default().Errorf("消息队列拒收数据, 不再重发: 主题 %s, 原因 %s, %s", topic, reason, err.Message());
    }
  }
  if (opts_.deadLetterTopic.empty() || topic == opts_.deadLetterTopic) return;  // never a letter of a letter
  std::string letter = "{\"reason\":";
  core::json::AppendString(letter, reason);
  letter += ",\"error\":";
  core::json::AppendString(letter, err.Message());
  letter += ",\"topic\":";
  core::json::AppendString(letter, topic);
  letter += ",\"payload\":";
  core::json::AppendString(letter, m.payload);
  letter += '}';
  letters.push_back(std::move(letter));
}

void Spool::rewindLocked(const std::string& why, std::vector<Done>& spooled) {
  ++gen_;
  inflight_ = 0;
  inflightBytes_ = 0;
  healthy_ = false;
  retryWait_ = retryWait_.count() == 0 ? opts_.firstRetry : std::min(retryWait_ * 2, opts_.maxRetry);
  retryAt_ = Clock::now() + retryWait_;
  sendSeq_ = frontSeq_;
  dropScan_ = frontSeq_;
  if (!outage_.active) {
    outage_ = {};
    outage_.active = true;
    outage_.since = Clock::now();
    logger::Default().Warnf("消息队列发布失败,数据暂存在缓存中,恢复后按顺序重发: %s", why);
  }
  for (auto& e : backlog_) {
    e.inflight = false;
    if (!e.confirmed && !e.spooled) spoolLocked(e, spooled);
  }
  wakeLocked();  // retries and replay from now on
}

void Spool::emptyLocked(Entry& e, std::vector<Done>& full) {
  if (e.spooled) --waitingSpooled_;
  if (e.done) full.push_back(std::move(e.done));
  e.done = nullptr;
  e.confirmed = true;  // done with: skipped by the sender, taken out below or at the front
  e.msg.reset();
  bytes_ = bytes_ - e.bytes + kSlotBytes;
  e.bytes = kSlotBytes;
  ++emptied_;
}

void Spool::dropOverflowLocked(std::vector<Done>& full) {
  uint64_t dropped = 0;
  auto drop = [&](Entry& e) {
    if (e.confirmed) return;
    ++dropped;
    if (e.spooled) --waitingSpooled_;
    if (e.done) full.push_back(std::move(e.done));
    e.done = nullptr;
  };
  while (bytes_ > opts_.maxBytes && !backlog_.empty() && !backlog_.front().inflight) {
    drop(backlog_.front());
    popFrontLocked();
  }
  // Behind a point in flight (a broker that stopped reading): empty the oldest in place.
  for (uint64_t seq = std::max(dropScan_, frontSeq_); bytes_ > opts_.maxBytes && seq < nextSeq_; ++seq) {
    dropScan_ = seq;
    Entry* e = at(seq);
    if (!e || e->inflight || e->confirmed) continue;
    ++dropped;
    emptyLocked(*e, full);
  }
  // The emptied slots go once they are half the backlog: each is moved once on average.
  if (emptied_ > 64 && emptied_ * 2 > backlog_.size()) {
    std::deque<Entry> kept;
    for (auto& e : backlog_) {
      if (&e != &backlog_.front() && e.confirmed && !e.inflight)
        bytes_ -= e.bytes;
      else
        kept.push_back(std::move(e));
    }
    backlog_.swap(kept);
    emptied_ = 0;
  }
  // A disk that fails while the tail grows: its oldest points not being written go last.
  while (bytes_ > opts_.maxBytes && tailPending_.size() > tailWriting_) {
    auto it = tailPending_.begin() + static_cast<std::ptrdiff_t>(tailWriting_);
    ++dropped;
    if (it->done) full.push_back(std::move(it->done));
    bytes_ -= it->bytes;
    pendingBytes_ -= it->bytes;
    tailPending_.erase(it);
  }
  sendSeq_ = std::max(sendSeq_, frontSeq_);
  countDroppedLocked(dropped, "spool.maxBytes", opts_.maxBytes);
}

void Spool::countDroppedLocked(uint64_t n, const char* bound, uint64_t value) {
  if (n == 0) return;
  totals_.dropped += n;
  outage_.dropped += n;
  // One line per burst: the next one after the backlog has had room again.
  if (!outage_.dropping) {
    outage_.dropping = true;
    logger::Default().Warnf("缓存已满 (%s=%d),丢弃最早的数据", bound, value);
  }
}

void Spool::popConfirmedLocked() {
  while (!backlog_.empty() && backlog_.front().confirmed) popFrontLocked();
  sendSeq_ = std::max(sendSeq_, frontSeq_);
  if (bytes_ < opts_.maxBytes / 2) outage_.dropping = false;
  // The spool's thread tells the directory; woken only when a release is due.
  if (disk_ && releaseDueLocked()) wakeLocked();
}

void Spool::endOutageIfDoneLocked() {
  retryWait_ = {};
  if (!outage_.active || waitingLocked() > 0) return;
  outage_.active = false;
  logger::Default().Infof("消息队列已恢复: 缓存 %d 条, 已重发 %d 条, 丢弃 %d 条, 中断 %.1fs", outage_.spooled,
                          outage_.replayed, outage_.dropped, seconds(Clock::now() - outage_.since));
}

void Spool::onConnect() {
  {
    std::lock_guard lk(mu_);
    healthy_ = true;
    retryAt_ = Clock::now();
  }
  pump();
}

void Spool::onLost(const std::string& why) {
  std::vector<Done> spooled;
  {
    std::lock_guard lk(mu_);
    rewindLocked(why, spooled);
  }
  for (auto& d : spooled) d(Spooled());
}

// ---- the spool's thread ----

uint64_t Spool::releaseMarkLocked() const {
  // The front is unconfirmed; only a point kept off the disk (too large) has no record.
  for (const Entry& e : backlog_) {
    if (e.seq >= persistedEnd_) break;
    if (!e.confirmed && e.diskSeq != kNotOnDisk) return e.diskSeq;
  }
  // Nothing in memory is on disk (none is written yet, or there is no backlog).
  return tailPoints_ > 0 ? tailRead_ : diskNext_;
}

// Each release syncs a checkpoint: batch them, but always at the end of a backlog, and at
// least once a second (a process killed again and again still moves on).
bool Spool::releaseDueLocked() const {
  if (diskNext_ <= releasedDisk_) return false;
  const uint64_t mark = releaseMarkLocked();
  return mark > releasedDisk_ &&
         (mark - releasedDisk_ >= kReleaseEvery || mark == diskNext_ || Clock::now() - releasedAt_ >= kReleaseAfter);
}

bool Spool::diskWorkLocked(Clock::time_point now) const {
  if (!disk_) return false;
  const bool writable = !diskFailing_ || now >= diskRetryAt_;
  const bool toWrite = std::min(persistTo_, nextSeq_) > std::max(persistedEnd_, frontSeq_) ||
                       (overflow_ && tailPending_.size() > tailWriting_);
  const bool toLoad = overflow_ && bytes_ - pendingBytes_ < opts_.maxBytes / 2 && now >= readRetryAt_;
  return (writable && toWrite) || toLoad || releaseDueLocked();
}

// Refills the replay budget and retries after a failure that no connect event follows;
// does the disk's work. Asleep while nothing waits to be sent again or written: a live
// point costs it no wake-up.
void Spool::work() {
  std::unique_lock lk(mu_);
  std::vector<Done> spooled, full;
  for (;;) {
    const bool closing = closed_;
    auto now = Clock::now();
    if (!closing) {
      const bool disk = diskWorkLocked(now);
      expireInflightLocked(now, spooled);
      if (healthy_ && waitingLocked() == 0 && !disk && spooled.empty()) {
        waiting_ = true;
        // With a limit on points in flight, a look now and then: a wake-up per point would
        // cost more than the check.
        if (opts_.inflightLimit.count() > 0)
          wake_.wait_for(lk, std::max<Clock::duration>(opts_.inflightLimit / 4, kReplayTick));
        else
          wake_.wait(lk);
        waiting_ = false;
        continue;
      }
      if (!disk) {
        waiting_ = true;
        wake_.wait_for(lk, kReplayTick);
        waiting_ = false;
      } else if (now - lastPass_ < kGather) {
        // A burst's points gather for a moment: one write and one sync for many.
        lk.unlock();
        std::this_thread::sleep_until(lastPass_ + kGather);
        lk.lock();
      }
      if (closed_) continue;
      now = Clock::now();
      const double burst = std::max(1.0, opts_.replayRate / 20);
      tokens_ = std::min(burst, tokens_ + opts_.replayRate * seconds(now - refilled_));
      refilled_ = now;
      if (!healthy_ && now >= retryAt_) healthy_ = true;
    }
    if (disk_) {
      diskPassLocked(lk, closing, spooled, full);
      lastPass_ = Clock::now();
    }
    if (!spooled.empty() || !full.empty()) {
      lk.unlock();
      for (auto& d : spooled) d(Spooled());
      for (auto& d : full) d(core::Error::New("spool full: dropped"));
      spooled.clear();
      full.clear();
      lk.lock();
    }
    if (closing) break;
    if (healthy_ && !backlog_.empty()) {
      lk.unlock();
      pump();
      lk.lock();
    }
  }
}

void Spool::diskPassLocked(std::unique_lock<std::mutex>& lk, bool closing, std::vector<Done>& spooled,
                           std::vector<Done>& full) {
  const auto now = Clock::now();
  if (closing || !diskFailing_ || now >= diskRetryAt_)
    while (writeLocked(lk, closing, spooled, full) && closing) {
    }
  if (!closing) loadLocked(lk);
  if (closing ? releaseMarkLocked() > releasedDisk_ : releaseDueLocked()) {
    const uint64_t mark = releaseMarkLocked();
    lk.unlock();
    core::Error err = disk_->Release(mark);
    lk.lock();
    if (err) logger::Default().Warnf("缓存目录 %s: 记录发送进度失败: %s", opts_.dir, err.Message());
    releasedDisk_ = mark;  // confirmed points are not sent again, so never asked again
    releasedAt_ = Clock::now();
  }
  if (closing) {
    lk.unlock();
    core::Error err = disk_->Flush();
    lk.lock();
    if (err) logger::Default().Warnf("缓存目录 %s: %s", opts_.dir, err.Message());
    // What the next start gets back: the unconfirmed points the disk holds, no more.
    diskFirst_ = disk_->FirstSeq();
    totals_.saved = tailPoints_;
    for (const auto& e : backlog_)
      totals_.saved += !e.confirmed && e.diskSeq != kNotOnDisk && e.diskSeq >= diskFirst_ ? 1 : 0;
  }
  diskNext_ = disk_->NextSeq();
  diskFirst_ = disk_->FirstSeq();
  diskBytes_ = disk_->Bytes();
}

void Spool::diskFailedLocked(const core::Error& err, Clock::time_point now) {
  diskBackoff_ = diskFailing_ ? std::min(diskBackoff_ * 2, kMaxDiskBackoff) : kFirstDiskBackoff;
  diskRetryAt_ = now + diskBackoff_;
  ++totals_.diskErrors;
  if (!diskFailing_)
    logger::Default().Errorf("缓存目录 %s 写入失败, 数据暂存在内存中, 稍后重试: %s", opts_.dir, err.Message());
  diskFailing_ = true;
}

// The points on disk are always in the backlog's order: the backlog's part first, then the
// tail's; a failed write is tried again, from that point on, after a backoff, and the
// callers waiting on it hear Spooled() at once: their points wait in memory.
bool Spool::writeLocked(std::unique_lock<std::mutex>& lk, bool closing, std::vector<Done>& spooled,
                        std::vector<Done>& full) {
  constexpr size_t kBatchRecords = 4096, kBatchBytes = 4 << 20;
  const uint64_t end = closing ? nextSeq_ : std::min(persistTo_, nextSeq_);
  std::vector<uint64_t> entrySeqs;
  std::vector<std::string> records;
  size_t batchBytes = 0;
  uint64_t scanned = std::max(persistedEnd_, frontSeq_);
  for (; scanned < end && records.size() < kBatchRecords && batchBytes < kBatchBytes; ++scanned) {
    Entry* e = at(scanned);
    if (!e || e->confirmed || !e->msg) continue;
    if (recordBytes(*e->msg) > maxRecord_) {  // would never fit: kept in memory alone
      logger::Default().Warnf("缓存目录 %s: %d 字节的数据过大, 只缓存在内存中", opts_.dir, e->bytes);
      if (e->spooled && e->done) {
        spooled.push_back(std::move(e->done));
        e->done = nullptr;
      }
      continue;
    }
    records.push_back(encode(e->msg->topic, e->msg->payload));
    batchBytes += records.back().size();
    entrySeqs.push_back(scanned);
  }
  const bool backlogDone = scanned >= end;
  size_t tailN = 0;
  if (backlogDone && overflow_)
    for (; tailN < tailPending_.size() && records.size() < kBatchRecords && batchBytes < kBatchBytes; ++tailN) {
      const Pending& p = tailPending_[tailN];
      records.push_back(encode(p.msg->topic, p.msg->payload));
      batchBytes += records.back().size();
    }
  if (records.empty()) {
    persistedEnd_ = std::max(persistedEnd_, scanned);
    return false;
  }
  tailWriting_ = tailN;
  lk.unlock();
  std::vector<uint64_t> seqs;
  uint64_t droppedOnDisk = 0;
  core::Error err = disk_->AppendBatch(records, seqs, droppedOnDisk);
  if (!err && closing) err = disk_->Flush();
  if (!err && opts_.sync == spool::SyncPolicy::Always) err = disk_->Flush();
  const uint64_t first = disk_->FirstSeq();
  lk.lock();
  tailWriting_ = 0;
  const auto now = Clock::now();
  const size_t written = seqs.size();
  // The backlog's part: entries confirmed or dropped meanwhile need nothing more.
  for (size_t i = 0; i < std::min(written, entrySeqs.size()); ++i)
    if (Entry* e = at(entrySeqs[i])) {
      e->diskSeq = seqs[i];
      if (e->spooled && e->done) {
        spooled.push_back(std::move(e->done));
        e->done = nullptr;
      }
    }
  persistedEnd_ = written >= entrySeqs.size() ? std::max(persistedEnd_, scanned) : entrySeqs[written];
  // The tail's part: written points wait on disk alone.
  for (size_t i = entrySeqs.size(); i < written; ++i) {
    Pending& p = tailPending_.front();
    if (p.done) spooled.push_back(std::move(p.done));
    bytes_ -= p.bytes;
    pendingBytes_ -= p.bytes;
    tailPending_.pop_front();
    if (tailPoints_ == 0) tailRead_ = seqs[i];
    tailEnd_ = seqs[i] + 1;
    ++tailPoints_;
  }
  // The disk's own bound deletes its oldest segments. Their points in memory go too (but
  // those in flight), so that the oldest are the ones dropped and what the directory holds
  // is what the spool says it saved; the tail's points among them are lost.
  uint64_t gone = 0;
  for (Entry& e : backlog_) {
    if (e.seq >= persistedEnd_ || (e.diskSeq != kNotOnDisk && e.diskSeq >= first)) break;
    if (e.confirmed || e.inflight || e.diskSeq == kNotOnDisk) continue;
    ++gone;
    emptyLocked(e, full);
  }
  if (gone) {
    popConfirmedLocked();
    countDroppedLocked(gone, "spool.maxDiskBytes", opts_.maxDiskBytes);
  }
  if (tailPoints_ > 0 && first > tailRead_) {
    const uint64_t lost = std::min(std::min(first, tailEnd_) - tailRead_, tailPoints_);
    tailPoints_ -= lost;
    tailRead_ = std::min(first, tailEnd_);
    countDroppedLocked(lost, "spool.maxDiskBytes", opts_.maxDiskBytes);
  }
  (void)droppedOnDisk;  // the backlog's points among them are still in memory
  if (err) {
    diskFailedLocked(err, now);
    // Whoever still waits on a write hears now: the point waits in memory.
    for (auto& e : backlog_)
      if (e.spooled && e.done) {
        spooled.push_back(std::move(e.done));
        e.done = nullptr;
      }
    for (auto& p : tailPending_)
      if (p.done) spooled.push_back(std::move(p.done));
    for (auto& p : tailPending_) p.done = nullptr;
  } else if (diskFailing_) {
    diskFailing_ = false;
    logger::Default().Infof("缓存目录 %s 已恢复写入", opts_.dir);
  }
  diskNext_ = disk_->NextSeq();
  if (draining_ && backlog_.empty() && tailEmptyLocked()) drained_.notify_all();
  return !err;
}

// Reads the tail back while the backlog in memory is under half its bound. Once it is all
// read, the tail's points not yet written join the backlog directly and the overflow ends.
void Spool::loadLocked(std::unique_lock<std::mutex>& lk) {
  while (overflow_ && bytes_ - pendingBytes_ < opts_.maxBytes / 2) {
    if (tailPoints_ == 0 || tailRead_ >= tailEnd_) {
      tailPoints_ = 0;
      while (!tailPending_.empty()) {
        Pending p = std::move(tailPending_.front());
        tailPending_.pop_front();
        pendingBytes_ -= p.bytes;
        Entry e{std::move(p.msg), std::move(p.done), Clock::now()};
        e.seq = nextSeq_++;
        if (backlog_.empty()) frontSeq_ = e.seq;
        e.spooled = true;
        ++waitingSpooled_;
        backlog_.push_back(std::move(e));
      }
      persistTo_ = nextSeq_;
      overflow_ = false;
      return;
    }
    const uint64_t from = tailRead_;
    const size_t room = std::max<size_t>(opts_.maxBytes / 4, 1);
    lk.unlock();
    auto batch = disk_->Read(from, 4096, room);
    lk.lock();
    if (!batch) {
      logger::Default().Errorf("缓存目录 %s 读取失败, 稍后重试: %s", opts_.dir, batch.Err().Message());
      readRetryAt_ = Clock::now() + kFirstDiskBackoff;
      return;
    }
    if (batch->empty()) {  // cut off (damaged) or deleted meanwhile
      tailRead_ = tailEnd_;
      continue;
    }
    uint64_t undecodable = 0;
    for (auto& [seq, record] : *batch) {
      if (seq >= tailEnd_) break;
      tailRead_ = seq + 1;
      if (tailPoints_ > 0) --tailPoints_;
      Message m;
      if (!decode(record, m.topic, m.payload)) {
        ++undecodable;
        continue;
      }
      Entry e{std::make_shared<const Message>(std::move(m)), nullptr, Clock::now()};
      e.diskSeq = seq;
      e.seq = nextSeq_++;
      if (backlog_.empty()) frontSeq_ = e.seq;
      e.spooled = true;
      ++waitingSpooled_;
      bytes_ += e.bytes;
      backlog_.push_back(std::move(e));
    }
    persistedEnd_ = persistTo_ = nextSeq_;
    if (undecodable) logger::Default().Warnf("缓存目录 %s: %d 条记录无法读取, 已跳过", opts_.dir, undecodable);
  }
}

uint64_t Spool::Drain(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  draining_ = true;
  drained_.wait_for(lk, limit, [&] { return backlog_.empty() && tailEmptyLocked(); });
  closed_ = true;
  lk.unlock();
  wake_.notify_all();
  // The spool's thread writes what is left and says what the directory holds.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  lk.lock();
  uint64_t left = tailPoints_ + tailPending_.size();
  for (const auto& e : backlog_) left += e.confirmed ? 0 : 1;
  return left;
}

SpoolStats Spool::Stats() const {
  std::lock_guard lk(mu_);
  SpoolStats s = totals_;
  s.bytes = bytes_;
  s.points = tailPoints_ + tailPending_.size();
  for (const auto& e : backlog_) s.points += e.confirmed ? 0 : 1;
  s.diskBytes = diskBytes_;
  s.diskFailing = diskFailing_;
  if (!backlog_.empty())
    s.oldestAge = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - backlog_.front().at);
  return s;
}

}  // namespace mq
