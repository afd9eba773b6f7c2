// The spool under faults, against a real mosquitto: a process killed at any moment of an
// outage, of a replay or of the steady flow after one; the backlog and its gauges once an
// outage is over; the repeats a loss in the middle of a replay causes; the pace of a
// replay; and a backlog larger than memory. A subscriber with a kept session and QoS 1
// misses nothing the broker took, so what it receives is what the driver delivered.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "mq/mq.h"
#include "mq/spool/spool.h"
#include "recorder.h"
#include "recording_mq.h"
#include "spool_support.h"

namespace {

using namespace std::chrono_literals;
using namespace spooltest;
using Clock = std::chrono::steady_clock;

// Payloads are "device number" and padding, about 100 bytes with the topic.
std::string payloadFor(const std::string& device, int64_t n) {
  return device + " " + std::to_string(n) + " " + std::string(80, 'x');
}

// Where the backlog is kept: in memory only, in a directory, or in a directory with
// memory far below the backlog, so that most of it waits on disk only.
enum class Keep { Memory, Dir, DirBeyondMemory };

std::string nameOf(Keep k) {
  switch (k) {
    case Keep::Memory: return "memory";
    case Keep::Dir: return "dir";
    case Keep::DirBeyondMemory: return "beyond-memory";
  }
  return "";
}

mq::SpoolOptions optionsFor(Keep k, const std::string& dir) {
  mq::SpoolOptions o;
  if (k == Keep::Memory) return o;
  o.dir = dir;
  o.segmentBytes = 16 << 10;  // segments roll and are deleted as they are confirmed
  if (k == Keep::DirBeyondMemory) o.maxBytes = 32 << 10;
  return o;
}

// A spool on the MQTT adapter (QoS 1). events hears the adapter's connection events after
// the spool does: once it has heard of a loss, so has the spool.
struct Driver {
  mq::Queue q;
  std::shared_ptr<mq::Spool> spool;
  std::shared_ptr<mqtest::EventLog> events = std::make_shared<mqtest::EventLog>();

  // The adapter goes first: the completions it holds hold the spool. The directory is free
  // once this returns.
  void Close() {
    if (q.closer) q.closer();
    q = {};
    spool.reset();
  }
  ~Driver() { Close(); }
};

void openDriver(Driver& d, int port, const mq::SpoolOptions& opts) {
  auto q = mq::NewMQTTClient(configFor(port, 1));
  ASSERT_TRUE(q.Ok()) << q.Err().Message();
  d.q = *q;
  auto s = mq::Spool::New(d.q.mq, opts);
  ASSERT_TRUE(s.Ok()) << s.Err().Message();
  d.spool = *s;
  d.q.mq->Callback(d.events);
}

// Publishes numbers from..from+count-1 for one device as a table does, with at most
// kTableWindow points whose outcome is not known yet (the spool paces its callers by
// answering once a point is in its care: with a directory, once it is written); failed
// counts the callers told of anything but success or Spooled().
constexpr int kTableWindow = 64;
void publishPadded(mq::Spool& spool, const std::string& kind, const std::string& device, int64_t from, int64_t count,
                   std::atomic<int>& failed) {
  auto slots = std::make_shared<std::counting_semaphore<>>(kTableWindow);
  for (int64_t n = from; n < from + count; ++n) {
    if (!slots->try_acquire_for(30s)) {
      ADD_FAILURE() << "the spool answered none of " << kTableWindow << " points in 30 s";
      return;
    }
    spool.PublishAsync({}, {kind, device}, payloadFor(device, n), [&failed, slots](core::Error err) {
      if (err && !mq::IsSpooled(err)) failed++;
      slots->release();
    });
  }
}

// What mosquitto keeps in flight to a subscriber (max_inflight_messages, 20 unless set):
// at a broker's restart these may come again.
constexpr int64_t kBrokerInflight = 20;

class SpoolFaultsTest : public BrokerTest {
 protected:
  void killRepeatedly(uint64_t maxBytes);
};

// --- Killed at any moment -----------------------------------------------------------------

// What a child tells its parent, one write each: the kernel keeps what was written before
// a kill, and a write this small is never torn.
struct Note {
  enum Kind : uint32_t { Ready = 1, Acked, Spooled, Failed, Status };
  uint32_t kind = 0, device = 0;
  // Acked, Spooled, Failed: a is the number. Status: the spool's points, spooled, replayed
  // and dropped.
  uint64_t a = 0, b = 0, c = 0, d = 0;
};
static_assert(sizeof(Note) <= PIPE_BUF);

const char* const kDevices[] = {"d1", "d2"};
constexpr int64_t kBlock = 1'000'000;  // the numbers of run r start at r * kBlock
constexpr int kPerDevice = 500;        // points a second per device
constexpr size_t kCrashWindow = 128;

// The child's life: a spool on the directory that publishes numbered points for two
// devices at a steady pace and tells each outcome, until it is killed.
[[noreturn]] void feedUntilKilled(int port, const mq::SpoolOptions& opts, int64_t base, int fd) {
  auto note = [fd](Note n) {
    if (::write(fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) _exit(7);
  };
  auto q = mq::NewMQTTClient(configFor(port, 1));
  if (!q.Ok()) _exit(3);
  auto made = mq::Spool::New(q->mq, opts);
  if (!made.Ok()) _exit(4);
  std::shared_ptr<mq::Spool> spool = *made;
  note({Note::Ready});
  std::thread status([&] {
    for (;;) {
      const mq::SpoolStats s = spool->Stats();
      note({Note::Status, 0, s.points, s.spooled, s.replayed, s.dropped});
      std::this_thread::sleep_for(5ms);
    }
  });
  auto next = Clock::now();
  for (int64_t i = 0; i < 60 * kPerDevice; ++i) {
    for (uint32_t d = 0; d < 2; ++d) {
      const auto n = static_cast<uint64_t>(base + i);
      spool->PublishAsync({}, {"crash", kDevices[d]}, payloadFor(kDevices[d], base + i), [note, d, n](core::Error err) {
        note({!err ? Note::Acked : mq::IsSpooled(err) ? Note::Spooled : Note::Failed, d, n});
      });
    }
    next += std::chrono::microseconds(1'000'000 / kPerDevice);
    std::this_thread::sleep_until(next);
  }
  _exit(6);  // bound: killed long before
}

// A forked child and what it said; killed (SIGKILL) and reaped on destruction.
class Child {
 public:
  struct View {
    bool ready = false, ended = false;
    uint64_t acked = 0, spooled = 0, failed = 0;
    Note status;  // the last one
  };

  // The child runs body with the pipe's writing end and never returns.
  bool Start(const std::function<void(int)>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::close(fds[0]);
      body(fds[1]);
      _exit(8);
    }
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] { listen(fd); });
    return true;
  }
  ~Child() { Kill(); }
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
  }
  // Waits until what the child said satisfies done, or it ended, or the bound passed.
  bool WaitFor(const std::function<bool(const View&)>& done, std::chrono::seconds bound) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, bound, [&] { return view_.ended || done(view_); });
    return done(view_);
  }
  View Now() {
    std::lock_guard lk(mu_);
    return view_;
  }
  // The numbers per device whose caller heard success or Spooled(): those the spool took
  // into its care.
  std::vector<std::vector<int64_t>> Confirmed() {
    std::lock_guard lk(mu_);
    return confirmed_;
  }
  // How the child ended, when it has.
  std::string Exit() {
    if (pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) != pid_) return "still running";
    pid_ = -1;
    return WIFSIGNALED(status_) ? "signal " + std::to_string(WTERMSIG(status_))
                                : "exit " + std::to_string(WEXITSTATUS(status_));
  }

 private:
  void listen(int fd) {
    std::string buf;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      buf.append(chunk, static_cast<size_t>(n));
      size_t used = 0;
      std::lock_guard lk(mu_);
      for (; buf.size() - used >= sizeof(Note); used += sizeof(Note)) {
        Note m;
        std::memcpy(&m, buf.data() + used, sizeof m);
        switch (m.kind) {
          case Note::Ready: view_.ready = true; break;
          case Note::Status: view_.status = m; break;
          case Note::Failed: ++view_.failed; break;
          case Note::Acked:
          case Note::Spooled:
            ++(m.kind == Note::Acked ? view_.acked : view_.spooled);
            confirmed_[m.device].push_back(static_cast<int64_t>(m.a));
            break;
        }
      }
      buf.erase(0, used);
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard lk(mu_);
    view_.ended = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int status_ = 0;
  std::thread reader_;
  std::mutex mu_;  // guards view_ and confirmed_
  std::condition_variable cv_;
  View view_;
  std::vector<std::vector<int64_t>> confirmed_{2};
};

// Where a run is killed: while the broker is away and points are spooled; while the
// backlog an earlier run left is sent again, once a random share of it is; in the steady
// flow right after an outage, as the end of its replay is recorded in the directory and
// segments are deleted.
enum class Phase { Spooling, Replay, Steady };

uint32_t faultSeed() {
  if (const char* s = std::getenv("SPOOL_FAULTS_SEED")) return static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
  return std::random_device{}();
}

// Waits until the subscriber has everything the broker holds for it: after a broker's
// restart it comes back only after a while and then gets what was queued meanwhile at
// once. A marker published now arrives behind all of it.
void awaitCaughtUp(Subscriber& sub, int port, const std::string& kind, int64_t mark) {
  auto q = mq::NewMQTTClient(configFor(port, 1));
  ASSERT_TRUE(q.Ok()) << q.Err().Message();
  const core::Error err = q->mq->Publish({}, {kind, "marker"}, "marker " + std::to_string(mark));
  q->closer();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(sub.WaitForLast({{"marker", mark}}, 30s));
}

// Runs on the directory are killed one after another at the moments of the table, each at
// a seeded random point once its phase is under way; the parent then goes on from the
// directory and drains it. Every number a caller heard confirmed (published or spooled)
// arrives; first arrivals are in order per device; repeats are bounded per run.
void SpoolFaultsTest::killRepeatedly(uint64_t maxBytes) {
  const uint32_t seed = faultSeed();
  SCOPED_TRACE("SPOOL_FAULTS_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  auto delay = [&](int most) { return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, most)(rng)); };

  mq::SpoolOptions opts;
  opts.dir = dir_.path() + "/spool";
  opts.maxBytes = maxBytes;
  opts.window = kCrashWindow;
  opts.replayRate = 2500;              // a backlog of thousands takes seconds, against 1,000 new points a second
  opts.segmentBytes = 16 << 10;        // about 120 points a segment
  constexpr uint64_t kSpooled = 2000;  // points spooled in an outage before its kill may come

  Subscriber sub(broker_.port(), "crash/#", "crash-subscriber");
  ASSERT_TRUE(sub.WaitSubscribed());

  const Phase plan[] = {Phase::Spooling, Phase::Replay, Phase::Replay, Phase::Steady,
                        Phase::Spooling, Phase::Replay, Phase::Steady, Phase::Spooling};
  std::vector<Clock::time_point> starts;  // of each spool on the directory, the parent's last
  std::vector<std::vector<int64_t>> confirmed(2);
  uint64_t failed = 0;
  for (size_t run = 0; run < std::size(plan); ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const Phase phase = plan[run];
    Child child;
    starts.push_back(Clock::now());
    const int port = broker_.port();
    ASSERT_TRUE(child.Start([&](int fd) { feedUntilKilled(port, opts, static_cast<int64_t>(run) * kBlock, fd); }));
    ASSERT_TRUE(child.WaitFor([](const Child::View& v) { return v.ready; }, 30s)) << child.Exit();
    bool brokerStopped = false, brokerRestarted = false;
    std::chrono::milliseconds wait{0};
    switch (phase) {
      case Phase::Spooling:
        ASSERT_TRUE(child.WaitFor([](const Child::View& v) { return v.acked >= 100; }, 30s));
        broker_.Stop();
        brokerStopped = true;
        ASSERT_TRUE(child.WaitFor([&](const Child::View& v) { return v.spooled >= kSpooled; }, 30s));
        wait = delay(1000);
        break;
      case Phase::Replay: {
        // A random share of what it found is sent again before the kill may come.
        ASSERT_TRUE(child.WaitFor([](const Child::View& v) { return v.status.kind == Note::Status; }, 30s));
        const uint64_t found = child.Now().status.b;
        if (found == 0) {
          ADD_FAILURE() << "the directory held no backlog to send again";
          break;
        }
        const auto share = static_cast<uint64_t>(std::uniform_real_distribution<double>(0.05, 0.5)(rng) * found);
        ASSERT_TRUE(child.WaitFor(
            [&](const Child::View& v) { return v.status.c + v.status.d >= std::max<uint64_t>(share, 1); }, 30s));
        wait = delay(50);
        break;
      }
      case Phase::Steady: {
        // The backlog it found is sent first; then a short outage, and its replay ends.
        ASSERT_TRUE(child.WaitFor(
            [](const Child::View& v) { return v.status.kind == Note::Status && v.status.c + v.status.d >= v.status.b; },
            30s));
        broker_.Stop();
        const uint64_t before = child.Now().status.b;
        ASSERT_TRUE(child.WaitFor([&](const Child::View& v) { return v.status.b >= before + 300; }, 30s));
        ASSERT_TRUE(broker_.Start());
        brokerRestarted = true;
        ASSERT_TRUE(child.WaitFor(
            [&](const Child::View& v) {
              return v.status.b >= before + 300 && v.status.c + v.status.d + 50 >= v.status.b;
            },
            30s));
        wait = delay(300);
        break;
      }
    }
    std::this_thread::sleep_for(wait);  // the random moment is the point here
    const Note last = child.Now().status;
    child.Kill();
    if (phase == Phase::Replay) {
      EXPECT_LT(last.c + last.d, last.b) << "killed after the replay had ended";
    }
    auto heard = child.Confirmed();
    for (size_t d = 0; d < 2; ++d) confirmed[d].insert(confirmed[d].end(), heard[d].begin(), heard[d].end());
    failed += child.Now().failed;
    if (brokerStopped) {
      ASSERT_TRUE(broker_.Start());
    }
    // What this run sent arrives within its span, repeats included.
    if (brokerStopped || brokerRestarted) {
      ASSERT_NO_FATAL_FAILURE(awaitCaughtUp(sub, broker_.port(), "crash", static_cast<int64_t>(run)));
    }
  }

  starts.push_back(Clock::now());
  Driver d;
  ASSERT_NO_FATAL_FAILURE(openDriver(d, broker_.port(), opts));
  EXPECT_GT(d.spool->Stats().spooled, 0u) << "the last run left nothing to send";
  EXPECT_EQ(d.spool->Drain(60s), 0u);
  EXPECT_EQ(failed, 0u) << "a caller heard of an error";
  std::map<std::string, int64_t> last;
  for (size_t i = 0; i < 2; ++i)
    if (!confirmed[i].empty()) last[kDevices[i]] = *std::max_element(confirmed[i].begin(), confirmed[i].end());
  ASSERT_EQ(last.size(), 2u);
  EXPECT_TRUE(sub.WaitForLast(last, 30s)) << "the newest confirmed numbers did not arrive";

  // Repeats are counted in the span of the run they arrive in, from its start to the next
  // one's (the marker after a broker's restart keeps a run's arrivals within its span). A
  // restart sends again what its directory had not been told was confirmed: the points in
  // flight at the kill, or at the loss before it (the window), and those confirmed since
  // the spool last recorded its progress there, which it does at least every kReleaseLag
  // points (each record costs a sync). A broker's restart within the span adds the window
  // in flight at its loss and what the broker had in flight to the subscriber.
  constexpr int64_t kReleaseLag = 1024;
  constexpr int64_t kRunRepeats = kReleaseLag + 2 * static_cast<int64_t>(kCrashWindow) + kBrokerInflight;
  const int64_t count = static_cast<int64_t>(std::size(plan)) * kBlock;
  std::vector<int64_t> repeats(starts.size(), 0);
  const auto arrivals = sub.Arrivals();
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(kDevices[i]);
    const auto found = arrivals.find(kDevices[i]);
    ASSERT_NE(found, arrivals.end());
    std::vector<bool> seen(count, false);
    std::vector<int64_t> seqs;
    for (const auto& a : found->second) {
      seqs.push_back(a.seq);
      if (a.seq < 0 || a.seq >= count) continue;
      if (seen[a.seq]) {
        const auto span = std::upper_bound(starts.begin(), starts.end(), a.at) - starts.begin() - 1;
        ++repeats[std::max<ptrdiff_t>(span, 0)];
      }
      seen[a.seq] = true;
    }
    int64_t missing = 0, firstMissing = -1;
    for (int64_t n : confirmed[i])
      if (n < 0 || n >= count || !seen[n]) {
        if (missing++ == 0) firstMissing = n;
      }
    EXPECT_EQ(missing, 0) << "of " << confirmed[i].size() << " confirmed, the first missing " << firstMissing;
    EXPECT_EQ(check(seqs, count).outOfOrder, 0);
  }
  for (size_t r = 0; r < repeats.size(); ++r) EXPECT_LE(repeats[r], kRunRepeats) << "repeats in the span of run " << r;
}

// A backlog within memory: its directory has all of it, and a killed run's successor sends
// it on.
TEST_F(SpoolFaultsTest, KilledAtAnyMomentLosesNothingConfirmed) { killRepeatedly(64ull << 20); }

// The same with memory for a few hundred points: most of the backlog waits on disk only.
TEST_F(SpoolFaultsTest, KilledAtAnyMomentWithTheBacklogMostlyOnDisk) { killRepeatedly(32 << 10); }

// --- After an outage ----------------------------------------------------------------------

// Points spooled in an outage and sent once the broker is back: when the recovery line is
// logged, nothing is left in the backlog nor counted in its gauges, the directory keeps at
// most the segment being written, and a new start on it finds nothing to send again.
TEST_F(SpoolFaultsTest, AfterRecoveryTheSpoolIsEmptyAndSendsNothingAgain) {
  constexpr int64_t kPoints = 3000;
  for (Keep keep : {Keep::Memory, Keep::Dir, Keep::DirBeyondMemory}) {
    SCOPED_TRACE(nameOf(keep));
    const std::string kind = "empty-" + nameOf(keep);
    const mq::SpoolOptions opts = optionsFor(keep, dir_.path() + "/" + kind);
    Driver d;
    ASSERT_NO_FATAL_FAILURE(openDriver(d, broker_.port(), opts));
    broker_.Stop();
    ASSERT_TRUE(d.events->WaitFor(1));
    std::atomic<int> failed{0};
    publishPadded(*d.spool, kind, "d1", 0, kPoints, failed);
    const mq::SpoolStats during = d.spool->Stats();
    EXPECT_EQ(during.points, uint64_t{kPoints}) << "every point waits, those on disk only too";
    EXPECT_GT(during.bytes, 0u);
    EXPECT_LE(during.bytes, opts.maxBytes);
    if (keep != Keep::Memory) {
      EXPECT_TRUE(testsupport::WaitUntil([&] { return d.spool->Stats().diskBytes > 0; }, 10s));
    }

    const int recoveries = linesWith(logFile(), "消息队列已恢复");
    ASSERT_TRUE(broker_.Start());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return linesWith(logFile(), "消息队列已恢复") > recoveries; }, 30s));
    const mq::SpoolStats after = d.spool->Stats();
    EXPECT_EQ(after.points, 0u);
    EXPECT_EQ(after.bytes, 0u);
    EXPECT_EQ(after.oldestAge.count(), 0);
    EXPECT_EQ(after.replayed, uint64_t{kPoints});
    EXPECT_EQ(failed.load(), 0);
    if (keep == Keep::Memory) continue;
    // The spool's thread tells the directory soon after the last confirmation.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return d.spool->Stats().diskBytes <= opts.segmentBytes; }, 10s))
        << "confirmed segments are deleted";

    d.Close();
    Driver again;
    ASSERT_NO_FATAL_FAILURE(openDriver(again, broker_.port(), opts));
    const mq::SpoolStats restarted = again.spool->Stats();
    EXPECT_EQ(restarted.spooled, 0u) << "confirmed points would be sent again";
    EXPECT_EQ(restarted.points, 0u);
  }
}

// --- A loss in the middle of a replay -----------------------------------------------------

// A backlog sent again as fast as the window allows, and the broker goes away in the middle:
// the spool goes back to its oldest unconfirmed point, so what comes twice is at most what
// was in flight (the window, and what the broker had in flight to the subscriber), never
// the points of the backlog already confirmed; and each point counts once as replayed.
TEST_F(SpoolFaultsTest, ALossMidReplayNeverRepeatsTheConfirmedBacklog) {
  constexpr int64_t kPoints = 60000;  // the replay outlasts a broker's stop on a loaded machine
  constexpr size_t kWindow = 256;
  for (Keep keep : {Keep::Memory, Keep::Dir, Keep::DirBeyondMemory}) {
    SCOPED_TRACE(nameOf(keep));
    const std::string kind = "rewind-" + nameOf(keep);
    Subscriber sub(broker_.port(), kind + "/#", "sub-" + kind);
    ASSERT_TRUE(sub.WaitSubscribed());
    mq::SpoolOptions opts = optionsFor(keep, dir_.path() + "/" + kind);
    opts.window = kWindow;
    opts.replayRate = 1e6;
    Driver d;
    ASSERT_NO_FATAL_FAILURE(openDriver(d, broker_.port(), opts));
    broker_.Stop();
    ASSERT_TRUE(d.events->WaitFor(1));
    std::atomic<int> failed{0};
    publishPadded(*d.spool, kind, "d1", 0, kPoints, failed);
    EXPECT_EQ(d.spool->Stats().dropped, 0u);
    if (d.spool->Stats().dropped > 0) continue;

    ASSERT_TRUE(broker_.Start());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return d.spool->Stats().replayed >= kPoints / 10; }, 30s));
    broker_.Stop();
    ASSERT_TRUE(d.events->WaitFor(3));  // lost, connect, lost
    ASSERT_LT(d.spool->Stats().replayed, uint64_t{kPoints}) << "the replay ended before the loss";
    ASSERT_TRUE(broker_.Start());

    EXPECT_EQ(d.spool->Drain(60s), 0u);
    ASSERT_TRUE(sub.WaitForLast({{"d1", kPoints - 1}}, 30s));
    const Delivery got = check(sub.Seqs()["d1"], kPoints);
    EXPECT_EQ(got.missing, 0);
    EXPECT_EQ(got.outOfOrder, 0);
    // What was in flight at the loss may come twice: the spool's window, and on a loaded
    // machine what the broker and its subscriber had in flight when it stopped (up to about
    // a thousand seen). Never the backlog confirmed before the loss: a tenth of the points.
    EXPECT_LE(got.duplicates, kPoints / 20) << nameOf(keep);
    const mq::SpoolStats stats = d.spool->Stats();
    EXPECT_EQ(stats.replayed, uint64_t{kPoints}) << "a point sent twice counts once";
    EXPECT_EQ(stats.dropped, 0u);
    EXPECT_EQ(failed.load(), 0);
  }
}

// --- The pace of a replay -----------------------------------------------------------------

// A backlog of N points sent again at R points a second arrives over at least about N/R
// seconds, wherever the backlog waits, and whether or not new points keep coming (and are
// spooled behind it) while it is sent. The broker stops reading (stopped by a signal)
// rather than going away, so that the subscriber stays connected and sees the points as
// they are sent, not as a queue the broker kept for it.
TEST_F(SpoolFaultsTest, AReplayKeepsToItsRate) {
  constexpr int64_t kPoints = 1500;
  constexpr double kRate = 1000;
  constexpr size_t kWindow = 16;  // the points behind it are spooled, and paced
  for (Keep keep : {Keep::Memory, Keep::Dir, Keep::DirBeyondMemory}) {
    for (bool fed : {false, true}) {
      const std::string kind = "paced-" + nameOf(keep) + (fed ? "-fed" : "");
      SCOPED_TRACE(kind);
      Subscriber sub(broker_.port(), kind + "/#", "sub-" + kind);
      ASSERT_TRUE(sub.WaitSubscribed());
      mq::SpoolOptions opts = optionsFor(keep, dir_.path() + "/" + kind);
      opts.replayRate = kRate;
      opts.window = kWindow;
      Driver d;
      ASSERT_NO_FATAL_FAILURE(openDriver(d, broker_.port(), opts));
      ASSERT_EQ(kill(broker_.pid(), SIGSTOP), 0);
      std::atomic<int> failed{0};
      publishPadded(*d.spool, kind, "d1", 0, kPoints, failed);
      EXPECT_GE(d.spool->Stats().spooled, uint64_t{kPoints - 2 * kWindow});
      ASSERT_EQ(kill(broker_.pid(), SIGCONT), 0);

      // Another device goes on at 500 points a second, behind the backlog.
      std::atomic<bool> done{false};
      std::thread feeder([&] {
        auto next = Clock::now();
        for (int64_t n = 0; fed && !done && n < 15000; ++n) {
          publishPadded(*d.spool, kind, "d2", n, 1, failed);
          next += 2ms;
          std::this_thread::sleep_until(next);
        }
      });
      const bool arrived = sub.WaitForLast({{"d1", kPoints - 1}}, 30s);
      done = true;
      feeder.join();
      ASSERT_TRUE(arrived);
      EXPECT_EQ(d.spool->Drain(30s), 0u);
      const auto arrivals = sub.Arrivals()["d1"];
      std::vector<int64_t> seqs;
      for (const auto& a : arrivals) seqs.push_back(a.seq);
      EXPECT_EQ(check(seqs, kPoints).missing, 0);
      const auto [first, last] = std::minmax_element(arrivals.begin(), arrivals.end(),
                                                     [](const auto& x, const auto& y) { return x.at < y.at; });
      const double span = std::chrono::duration<double>(last->at - first->at).count();
      EXPECT_GE(span, 0.8 * kPoints / kRate) << arrivals.size() << " arrivals";
      EXPECT_EQ(failed.load(), 0);
    }
  }
}

// --- A backlog larger than memory ---------------------------------------------------------

// Feeds count points while the broker is away, as fast as the spool takes them, sampling
// the gauges; returns the largest bytes and diskBytes seen.
std::pair<uint64_t, uint64_t> feedOutage(mq::Spool& spool, const std::string& kind, int64_t count,
                                         std::atomic<int>& failed) {
  uint64_t bytes = 0, disk = 0;
  for (int64_t n = 0; n < count; n += 250) {
    publishPadded(spool, kind, "d1", n, std::min<int64_t>(250, count - n), failed);
    const mq::SpoolStats s = spool.Stats();
    bytes = std::max(bytes, s.bytes);
    disk = std::max(disk, s.diskBytes);
  }
  return {bytes, disk};
}

// With a directory, memory holds at most maxBytes while the disk takes the rest: 100,000
// points of about 100 bytes, forty times memory, wait without a loss and arrive in order.
TEST_F(SpoolFaultsTest, ABacklogBeyondMemoryWaitsOnDiskAndArrivesInOrder) {
  constexpr int64_t kPoints = 100000;
  Subscriber sub(broker_.port(), "overflow/#", "sub-overflow");
  ASSERT_TRUE(sub.WaitSubscribed());
  mq::SpoolOptions opts;
  opts.dir = dir_.path() + "/spool";
  opts.maxBytes = 256 << 10;
  opts.maxDiskBytes = 64 << 20;
  opts.segmentBytes = 1 << 20;
  Driver d;
  ASSERT_NO_FATAL_FAILURE(openDriver(d, broker_.port(), opts));
  broker_.Stop();
  ASSERT_TRUE(d.events->WaitFor(1));

  std::atomic<int> failed{0};
  const auto [mostBytes, mostDisk] = feedOutage(*d.spool, "overflow", kPoints, failed);
  const mq::SpoolStats fed = d.spool->Stats();
  EXPECT_LE(std::max(mostBytes, fed.bytes), opts.maxBytes);
  EXPECT_LE(std::max(mostDisk, fed.diskBytes), opts.maxDiskBytes);
  EXPECT_GT(fed.diskBytes, opts.maxBytes) << "the backlog beyond memory is on disk";
  EXPECT_EQ(fed.points, uint64_t{kPoints});
  EXPECT_EQ(fed.dropped, 0u);
  EXPECT_EQ(failed.load(), 0);

  ASSERT_TRUE(broker_.Start());
  EXPECT_EQ(d.spool->Drain(60s), 0u);
  ASSERT_TRUE(sub.WaitForLast({{"d1", kPoints - 1}}, 60s));
  const Delivery got = check(sub.Seqs()["d1"], kPoints);
  EXPECT_EQ(got.missing, 0);
  EXPECT_EQ(got.outOfOrder, 0);
  const mq::SpoolStats stats = d.spool->Stats();
  EXPECT_EQ(stats.dropped, 0u);
  EXPECT_EQ(stats.replayed, uint64_t{kPoints});
}

// When the disk's bound is the smaller one, the oldest points are dropped and counted
// exactly: what arrives is the newest ones, all of what the disk could hold, and with the
// dropped ones it makes up what was fed. So too across a restart before the broker is
// back: what the first process says it saved is what the next one finds and sends.
TEST_F(SpoolFaultsTest, ADiskBoundBelowTheBacklogDropsTheOldestCountedExactly) {
  constexpr int64_t kPoints = 50000;  // about 5 MB: more than twice the disk's bound
  for (bool restart : {false, true}) {
    const std::string kind = restart ? "diskfull-restarted" : "diskfull";
    SCOPED_TRACE(kind);
    Subscriber sub(broker_.port(), kind + "/#", "sub-" + kind);
    ASSERT_TRUE(sub.WaitSubscribed());
    mq::SpoolOptions opts;
    opts.dir = dir_.path() + "/" + kind;
    opts.maxBytes = 256 << 10;
    opts.maxDiskBytes = 2 << 20;
    opts.segmentBytes = 256 << 10;
    Driver d;
    ASSERT_NO_FATAL_FAILURE(openDriver(d, broker_.port(), opts));
    broker_.Stop();
    ASSERT_TRUE(d.events->WaitFor(1));

    std::atomic<int> failed{0};
    const auto [mostBytes, mostDisk] = feedOutage(*d.spool, kind, kPoints, failed);
    const mq::SpoolStats fed = d.spool->Stats();
    EXPECT_LE(std::max(mostBytes, fed.bytes), opts.maxBytes);
    EXPECT_LE(std::max(mostDisk, fed.diskBytes), opts.maxDiskBytes);
    EXPECT_GT(fed.dropped, 0u);
    EXPECT_EQ(fed.points + fed.dropped, uint64_t{kPoints}) << "every point waits or is counted dropped";

    uint64_t dropped = 0;
    if (restart) {
      EXPECT_EQ(d.spool->Drain(0ms), fed.points);
      const mq::SpoolStats closing = d.spool->Stats();
      EXPECT_EQ(closing.saved, fed.points) << "a healthy disk keeps every point left";
      dropped = closing.dropped;
      d.Close();
      ASSERT_TRUE(broker_.Start());
      ASSERT_NO_FATAL_FAILURE(openDriver(d, broker_.port(), opts));
      EXPECT_EQ(d.spool->Stats().spooled, closing.saved) << "the next start sends what was said saved";
    } else {
      ASSERT_TRUE(broker_.Start());
    }
    EXPECT_EQ(d.spool->Drain(60s), 0u);
    dropped += d.spool->Stats().dropped;
    ASSERT_TRUE(sub.WaitForLast({{"d1", kPoints - 1}}, 60s));
    const std::vector<int64_t> seqs = sub.Seqs()["d1"];
    const Delivery got = check(seqs, kPoints);
    const int64_t delivered = kPoints - got.missing;
    EXPECT_EQ(static_cast<int64_t>(dropped) + delivered, kPoints);
    EXPECT_EQ(got.missingRuns, 1) << "the dropped ones are the oldest";
    EXPECT_EQ(seqs.front(), got.missing) << "the dropped ones are the oldest";
    EXPECT_EQ(got.outOfOrder, 0);
    const int64_t pointBytes = static_cast<int64_t>(payloadFor("d1", 0).size() + kind.size() + 2);
    EXPECT_GT(delivered, 2 * static_cast<int64_t>(opts.maxBytes) / pointBytes) << "the disk held more than memory";
  }
}

// A queue client that never answers one publish (its own fault, not the broker's): the
// point goes again once its limit in flight has passed, and what was confirmed behind it
// is not held for ever; the late answer, should it come, changes nothing.
TEST(SpoolInflightLimit, APublishNeverAnsweredIsSentAgain) {
  class LosesOne : public testsupport::DiscardMQ {
   public:
    void PublishAsync(const core::Context&, const mq::Topic&, std::string_view payload, mq::Done done) override {
      {
        std::lock_guard lk(mu);
        sent.emplace_back(payload);
        if (payload == "3" && !lost) {
          lost = std::move(done);
          return;
        }
      }
      done({});
    }
    std::mutex mu;
    std::vector<std::string> sent;
    mq::Done lost;
  };
  auto inner = std::make_shared<LosesOne>();
  mq::SpoolOptions o;
  o.inflightLimit = 200ms;
  o.firstRetry = 10ms;
  auto spool = mq::Spool::New(inner, o);
  ASSERT_TRUE(spool) << spool.Err().Message();
  std::atomic<int> ok{0}, failed{0};
  for (int i = 0; i < 10; ++i)
    (*spool)->PublishAsync({}, {"data", "d1"}, std::to_string(i), [&](core::Error err) {
      if (!err) ++ok;
      else if (!mq::IsSpooled(err)) ++failed;
    });
  EXPECT_EQ((*spool)->Drain(10s), 0u) << "a point whose publish was never answered still waits";
  mq::Done late;
  {
    std::lock_guard lk(inner->mu);
    EXPECT_EQ(std::count(inner->sent.begin(), inner->sent.end(), "3"), 2);
    EXPECT_EQ(inner->sent.size(), 11u) << "only the unanswered point goes again";
    late = std::move(inner->lost);
  }
  ASSERT_TRUE(late);
  late({});
  EXPECT_EQ((*spool)->Stats().points, 0u);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(ok.load(), 9);  // "3" heard Spooled() when it went back to the backlog
}

}  // namespace
