#pragma once
// A queue in front of the broker's adapter that keeps what the broker could not take and
// sends it again, in order, once the broker is back.
//
// Every publish enters one ordered backlog. A point leaves it only when the adapter
// reports it published (QoS 0: written on a connected socket; QoS 1, publisher confirms,
// delivery reports: acknowledged). When a publish fails, or the adapter reports a loss,
// sending goes back to the oldest unconfirmed point and waits for the broker: points in
// flight at that moment may arrive twice, none is lost while the backlog has room. When
// the backlog is over its byte bound the oldest points are dropped and counted.
//
// With a directory, the spooled points (and the live ones before them) are written there,
// and once the backlog in memory passes half its bound, newer points go to the disk only
// (a tail), read back lazily, in order, as the backlog drains: the disk can hold more
// than memory. Every disk write, sync, checkpoint and read runs on the spool's own thread,
// never under mu_ and never on a caller's thread; a write that fails is tried again after
// a backoff while the points wait in memory.
//
// A point refused for itself (see Refused) is a dead letter: it leaves the backlog at
// once and is never sent again, so it holds up nothing behind it. It is counted by reason,
// logged at most once a minute per reason and table, and, with a dead-letter topic, a
// letter with the reason and its own topic goes there through the spool, as a point.
//
// The caller hears of each point once: published, or Spooled() when the point waits in
// the backlog (with a directory: once it is written there, or once a write failed), or an
// error when the spool is closed or full.
//
// Thread-safety: every operation may be called from any thread at once; mu_ guards the
// backlog and its counters; disk_ is used by the spool's thread alone (and by New before
// it starts). The adapter is never called with mu_ held.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mq/mq.h"
#include "mq/spool/disk_log.h"

namespace mq {

struct SpoolOptions {
  uint64_t maxBytes = 64ull << 20;  // payload and topic bytes kept at most
  double replayRate = 20000;        // points per second sent from the backlog after a loss
  // Publishes in flight at once; a point that would wait behind more is reported spooled.
  size_t window = 4096;
  std::chrono::milliseconds firstRetry{250};  // after a failure without a loss event
  std::chrono::milliseconds maxRetry{5000};
  // With a directory, spooled points are also written there, up to maxDiskBytes, and a
  // start sends what an earlier run left unconfirmed.
  std::string dir;
  uint64_t maxDiskBytes = 1ull << 30;
  spool::SyncPolicy sync = spool::SyncPolicy::Batch;
  std::string deadLetterTopic;  // "a/b/c"; empty: dead letters are only counted and logged
  uint64_t segmentBytes = 8ull << 20;
  // A point in flight this long without an outcome is sent again, with those behind it, as
  // after a failure: a queue client that never answers one publish would otherwise hold the
  // oldest point, and every confirmation behind it, for ever. 0: no limit.
  std::chrono::milliseconds inflightLimit{60000};
};

struct SpoolStats {
  uint64_t points = 0;                     // waiting now, in flight and on disk only included
  uint64_t bytes = 0;                      // of the points held in memory
  uint64_t diskBytes = 0;                  // of the directory's segment files
  uint64_t spooled = 0;                    // reported spooled, in all
  uint64_t replayed = 0, dropped = 0;      // in all
  std::map<std::string, uint64_t> dead;    // dead letters in all, by reason
  uint64_t diskErrors = 0;                 // failed writes to the directory
  uint64_t saved = 0;                      // after Drain: points left that the directory holds
  bool diskFailing = false;                // the last write to the directory failed
  std::chrono::milliseconds oldestAge{0};  // of the oldest point in the backlog
};

// The outcome given to a point that waits in the backlog.
const core::Error& Spooled();
bool IsSpooled(const core::Error& err);

class Spool final : public MQ, public std::enable_shared_from_this<Spool> {
 public:
  // Fails only when opts.dir cannot be opened.
  static core::Result<std::shared_ptr<Spool>> New(std::shared_ptr<MQ> inner, SpoolOptions opts);
  ~Spool() override;

  void Callback(std::shared_ptr<mq::Callback> cb) override { inner_->Callback(std::move(cb)); }
  core::Error Consume(const core::Context& ctx, const Topic& parts, int splitN, Handler handler) override {
    return inner_->Consume(ctx, parts, splitN, std::move(handler));
  }
  core::Error UnSubscription(const core::Context& ctx, const Topic& parts) override {
    return inner_->UnSubscription(ctx, parts);
  }
  // Waits for the broker's answer, or returns at once once the point is spooled (in care).
  core::Error Publish(const core::Context& ctx, const Topic& parts, std::string_view payload) override;
  void PublishAsync(const core::Context& ctx, const Topic& parts, std::string_view payload, Done done) override;

  // Waits up to limit for the backlog to empty, then stops sending; returns the points left.
  // With a directory they are kept there for the next start.
  uint64_t Drain(std::chrono::milliseconds limit);
  bool Durable() const { return disk_ != nullptr; }
  SpoolStats Stats() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Message {
    Topic topic;
    std::string payload;
  };
  struct Entry {
    Entry(std::shared_ptr<const Message> m, Done d, Clock::time_point t);
    std::shared_ptr<const Message> msg;  // shared with the send in flight
    Done done;                           // empty once the caller has heard of the point
    Clock::time_point at;
    Clock::time_point sentAt{};  // of the send in flight
    bool inflight = false, confirmed = false;
    bool spooled = false;  // in the backlog's care: counted in waitingSpooled_ until confirmed
    uint64_t seq = 0;      // in the backlog, ascending
    uint64_t diskSeq = kNotOnDisk;
    size_t bytes = 0;  // of the topic and payload, counted against maxBytes
  };
  // A point of the disk tail not written yet.
  struct Pending {
    std::shared_ptr<const Message> msg;
    Done done;
    size_t bytes = 0;
  };
  class Watch;
  static size_t recordBytes(const Message& m);  // of its record in the directory
  static constexpr uint64_t kNotOnDisk = UINT64_MAX;

  Spool(std::shared_ptr<MQ> inner, SpoolOptions opts);
  core::Error start();
  core::Error recover();
  // Sends what the window and the replay rate allow, one sender at a time, in order.
  void pump();
  void enqueueLocked(const Topic& parts, std::string_view payload, Done done, std::vector<Done>& spooled,
                     std::vector<Done>& full);
  // A point that waits in the backlog from now on; its caller hears Spooled() at once, or,
  // with a working directory, once the point is written there.
  void spoolLocked(Entry& e, std::vector<Done>& spooled);
  void completed(uint64_t seq, uint64_t gen, const core::Error& err);
  // Counts a refused point and, when no caller hears of it, says so (rate-limited); the
  // dead-letter topic's copy is added to letters, to be sent once the lock is released.
  void deadLetterLocked(const Message& m, const core::Error& err, bool say, std::vector<std::string>& letters);
  void onConnect();
  void onLost(const std::string& why);
  // Goes back to the oldest unconfirmed point; those whose callers wait hear Spooled().
  void rewindLocked(const std::string& why, std::vector<Done>& spooled);
  // Drops the oldest points not in flight until the memory is within its bound. Those at
  // the front leave the backlog; further in (behind a point in flight) a point is emptied
  // in place, its slot counted as kSlotBytes, and the emptied slots are taken out once they
  // are half the backlog: the bound holds whatever is in flight. Last, the oldest of the
  // tail's points not written yet.
  void dropOverflowLocked(std::vector<Done>& full);
  // Empties a point in place (dropped, its caller told), to be taken out later.
  void emptyLocked(Entry& e, std::vector<Done>& full);
  static constexpr size_t kSlotBytes = sizeof(Entry);
  void popConfirmedLocked();
  void popFrontLocked();
  void endOutageIfDoneLocked();
  // The oldest point has been in flight past inflightLimit: everything goes again.
  void expireInflightLocked(Clock::time_point now, std::vector<Done>& spooled);
  void countDroppedLocked(uint64_t n, const char* bound, uint64_t value);
  Entry* at(uint64_t seq);
  // Wakes the spool's thread when it waits: points handed over while it works cost nothing.
  void wakeLocked() {
    if (waiting_) wake_.notify_one();
  }
  uint64_t waitingLocked() const { return waitingSpooled_ + tailPoints_ + tailPending_.size(); }
  bool tailEmptyLocked() const { return tailPoints_ == 0 && tailPending_.empty(); }

  // The spool's thread: replay pacing, retries, and all the disk's work.
  void work();
  bool diskWorkLocked(Clock::time_point now) const;
  // One round of the disk's work: writes what waits to be written (the backlog's part,
  // then the tail's), reads the tail back while memory has room, and releases what is
  // confirmed. Unlocks around every disk call.
  void diskPassLocked(std::unique_lock<std::mutex>& lk, bool closing, std::vector<Done>& spooled,
                      std::vector<Done>& full);
  // Writes one batch; true when it wrote without a fault.
  bool writeLocked(std::unique_lock<std::mutex>& lk, bool closing, std::vector<Done>& spooled, std::vector<Done>& full);
  void loadLocked(std::unique_lock<std::mutex>& lk);
  void diskFailedLocked(const core::Error& err, Clock::time_point now);
  // The first record still needed: before it, every record is confirmed or dropped.
  uint64_t releaseMarkLocked() const;
  bool releaseDueLocked() const;

  const std::shared_ptr<MQ> inner_;
  const SpoolOptions opts_;

  mutable std::mutex mu_;            // guards everything below but disk_
  std::condition_variable wake_;     // the spool's thread: work to do, or closing
  bool waiting_ = false;             // the spool's thread waits on wake_
  Clock::time_point lastPass_{};     // of the disk's work
  std::condition_variable drained_;  // Drain: the backlog is empty
  bool draining_ = false;
  std::deque<Entry> backlog_;
  uint64_t frontSeq_ = 0;       // sequence number of backlog_.front(); nextSeq_ when empty
  uint64_t nextSeq_ = 0;        // of the next point
  uint64_t sendSeq_ = 0;        // next to send
  uint64_t gen_ = 0;            // bumped at every rewind; older completions only confirm
  size_t inflight_ = 0;         // of the current generation
  uint64_t inflightBytes_ = 0;  // their bytes
  uint64_t bytes_ = 0;          // in memory: the backlog's and the tail's points not written yet
  bool healthy_ = true;         // false from a failure until a retry or a connect
  bool sending_ = false, again_ = false;
  bool closed_ = false;
  double tokens_ = 0;  // replay budget
  Clock::time_point refilled_{};
  uint64_t waitingSpooled_ = 0;  // entries in the backlog marked spooled, not confirmed
  std::chrono::milliseconds retryWait_{0};
  Clock::time_point retryAt_{};
  struct {
    bool active = false, dropping = false;
    Clock::time_point since;
    uint64_t spooled = 0, replayed = 0, dropped = 0;
  } outage_;
  SpoolStats totals_;
  std::map<std::string, Clock::time_point> deadSaid_;  // reason and table: when last logged
  uint64_t dropScan_ = 0;                              // entries below this sequence hold nothing to drop
  size_t emptied_ = 0;                                 // points emptied in place, still in the backlog

  // The directory (null without one) and what the spool knows of it.
  std::unique_ptr<spool::DiskLog> disk_;
  uint64_t persistedEnd_ = 0;  // backlog entries below this sequence are written (or needed no write)
  uint64_t persistTo_ = 0;     // backlog entries below this sequence are to be written
  uint64_t releasedDisk_ = 0;  // the directory's release mark
  Clock::time_point releasedAt_{};
  static constexpr uint64_t kReleaseEvery = 1024;  // records between two releases, at most
  static constexpr std::chrono::seconds kReleaseAfter{1};
  uint64_t diskNext_ = 0, diskFirst_ = 0, diskBytes_ = 0;  // the log's, as of its last use
  uint64_t maxRecord_ = 0;                                 // the longest record the log takes
  // The disk tail: once the backlog in memory passes half its bound, newer points join
  // the tail; they are written (tailPending_ until then), then read back as room allows.
  bool overflow_ = false;
  std::deque<Pending> tailPending_;
  size_t tailWriting_ = 0;               // the tail's points at the front being written now: not dropped
  uint64_t pendingBytes_ = 0;            // of tailPending_, part of bytes_
  uint64_t tailRead_ = 0, tailEnd_ = 0;  // the tail's records on disk: [tailRead_, tailEnd_)
  uint64_t tailPoints_ = 0;              // how many
  bool diskFailing_ = false;             // the last write failed: said once per episode, tried again after a backoff
  Clock::time_point diskRetryAt_{}, readRetryAt_{};
  std::chrono::milliseconds diskBackoff_{0};
  static constexpr std::chrono::milliseconds kFirstDiskBackoff{1000}, kMaxDiskBackoff{30000};
  std::thread worker_;
};

}  // namespace mq
