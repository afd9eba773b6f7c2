#include "driver/client/table_loop.h"

#include <boost/asio/post.hpp>
#include <vector>

#include "core/memory.h"
#include "core/thread_name.h"
#include "logger/logger.h"

namespace driver {

// ---- LoopThread ----

void FaultSink::Fault(const std::exception& e) const {
  if (TableLoop* t = loop.load()) return t->fault(e);
  logger::Default().Errorf("panic: 读取数据异常, %+v", std::string(e.what()));
}

LoopThread::LoopThread(std::chrono::nanoseconds callLimit, std::chrono::nanoseconds hardLimit, FaultFn onFault)
    : callLimit_(callLimit),
      hardLimit_(hardLimit),
      onFault_(std::move(onFault)),
      guard_(boost::asio::make_work_guard(io_)) {}

// The thread holds the loop too, so that it outlives every handler it runs even when its
// last holder lets go on the thread.
std::shared_ptr<LoopThread> LoopThread::Start(std::chrono::nanoseconds callLimit, std::chrono::nanoseconds hardLimit,
                                              FaultFn onFault) {
  std::shared_ptr<LoopThread> loop(new LoopThread(callLimit, hardLimit, std::move(onFault)));
  loop->thread_ = std::thread([loop] {
    core::NameThisThread("wsd-loop");
    loop->run();
  });
  loop->id_ = loop->thread_.get_id();
  return std::shared_ptr<LoopThread>(loop.get(), [loop](LoopThread*) mutable {
    loop->release();
    loop.reset();
  });
}

LoopThread::~LoopThread() {
  if (thread_.joinable()) thread_.detach();  // only when released on its own thread
}

void LoopThread::release() {
  // A compaction still waiting would hold the loop up: the thread is ending anyway.
  boost::asio::post(io_, [this] {
    if (compactTimer_) compactTimer_->cancel();
  });
  guard_.reset();
  if (OnThread()) {
    detached_ = true;
    thread_.detach();
  } else {
    thread_.join();
  }
}

void LoopThread::run() {
  auto ex = script::Executor::Attach([this](std::function<void()> job) { return post(std::move(job)); },
                                     {callLimit_, hardLimit_, callLimit_.count() == 0});
  if (ex.Ok())
    executor_ = std::move(*ex);
  else
    attachErr_ = ex.Err();
  for (;;) {
    try {
      io_.run();
      break;
    } catch (const std::exception& e) {
      onFault_(e);
    }
  }
  {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  // Jobs posted just before the loop stopped taking them still run.
  io_.restart();
  try {
    io_.poll();
  } catch (const std::exception& e) {
    onFault_(e);
  }
  compactTimer_.reset();
  executor_.reset();
  // The engine context held the heaps of the thread's tables. A thread that its last holder
  // let go of on the thread itself ends after that holder has moved on (a stop that handed
  // the rest back already), so it hands its memory back itself.
  if (detached_) core::ReleaseFreeMemory();
}

// Tables made one after the other leave the heap's arenas partly filled, about a tenth of
// what their runtimes hold; one compacting collection once the builds have stopped packs
// them (it pauses the thread ~30 ms for 67 tables, ~160 ms for 667). So that a long burst
// does not peak that much higher, the thread also compacts each time its builds have
// doubled since the last time (at 32, 64, 128, ... tables): twice the final cost at most.
constexpr auto kCompactAfter = std::chrono::seconds(1);
constexpr uint64_t kCompactFirst = 32;

void LoopThread::CompactSoon() {
  if (++built_ - builtAtCompaction_ >= std::max(kCompactFirst, builtAtCompaction_)) compact();
  if (!compactTimer_) compactTimer_ = std::make_unique<boost::asio::steady_timer>(io_);
  compactTimer_->expires_after(kCompactAfter);  // a wait still pending ends aborted
  compactTimer_->async_wait([this](boost::system::error_code ec) {
    if (!ec) compact();
  });
}

void LoopThread::compact() {
  builtAtCompaction_ = built_;
  script::CollectHere();
}

bool LoopThread::post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (!running_) return false;
  boost::asio::post(io_, std::move(job));
  return true;
}

core::Result<script::Executor*> LoopThread::Executor() {
  if (!executor_) return attachErr_ ? attachErr_ : core::Error::New("脚本执行器已停止");
  return executor_.get();
}

std::shared_ptr<LoopThread> SharedLoop(int count, std::chrono::nanoseconds callLimit,
                                       std::chrono::nanoseconds hardLimit) {
  static std::mutex mu;  // guards loops
  static std::vector<std::weak_ptr<LoopThread>> loops;
  std::lock_guard lock(mu);
  if (loops.size() < static_cast<size_t>(count)) loops.resize(static_cast<size_t>(count));
  // The least held loop; a free place first makes a new one.
  std::shared_ptr<LoopThread> best;
  for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
    auto loop = loops[i].lock();
    if (!loop) {
      // A fault that no table's job caught: the loop goes on for the other tables.
      loop = LoopThread::Start(callLimit, hardLimit, [](const std::exception& e) {
        logger::Default().Errorf("panic: 读取数据异常, %+v", std::string(e.what()));
      });
      loops[i] = loop;
      return loop;
    }
    if (!best || loop.use_count() < best.use_count()) best = std::move(loop);
  }
  return best;
}

// ---- TableLoop ----

TableLoop::TableLoop(std::shared_ptr<LoopThread> shared)
    : shared_(shared != nullptr), faultSink_(new FaultSink{{this}}) {
  if (shared_) {
    thread_ = std::move(shared);
  } else {
    // What escapes a handler on the table's own thread is the table's fault, for as long as
    // the table is there.
    thread_ = LoopThread::Start(std::chrono::nanoseconds(0), std::chrono::nanoseconds(0),
                                [sink = faultSink_](const std::exception& e) { sink->Fault(e); });
  }
  io_ = FaultRouting(thread_->Io().get_executor(), std::shared_ptr<const FaultSink>(faultSink_));
}

TableLoop::~TableLoop() {
  faultSink_->loop.store(nullptr);
  thread_.reset();  // a thread of its own ends first, unless this runs on it
}

void TableLoop::fault(const std::exception& e) {
  if (hooks_.onFault) hooks_.onFault(e);
}

void TableLoop::Start(Hooks hooks, std::shared_ptr<void> keepAlive) {
  hooks_ = std::move(hooks);
  boost::asio::post(thread_->Io(), [this, keepAlive = std::move(keepAlive)]() mutable {
    keepAlive_ = std::move(keepAlive);
    reapTimer_ = std::make_unique<boost::asio::steady_timer>(thread_->Io());
    bool ok = false;
    try {
      ok = hooks_.setup();
      thread_->CompactSoon();
    } catch (const std::exception& e) {
      fault(e);
    }
    if (!ok) finish();
  });
}

bool TableLoop::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (!accepting_) return false;
    ++queued_;
  }
  boost::asio::post(thread_->Io(), [this, job = std::move(job)]() mutable {
    try {
      auto run = std::move(job);  // its captures go before the count does
      run();
    } catch (const std::exception& e) {
      fault(e);
    }
    std::lock_guard lock(mu_);
    --queued_;
  });
  return true;
}

void TableLoop::Stop() {
  Post([this] { finish(); });
}

// Takes no more jobs; tears down once the queued ones have run and the table is quiet.
void TableLoop::finish() {
  {
    std::lock_guard lock(mu_);
    if (!accepting_) return;
    accepting_ = false;
  }
  boost::asio::post(thread_->Io(), [this] { reap(); });  // after the job that called this
}

void TableLoop::reap() {
  bool idle;
  {
    std::lock_guard lock(mu_);
    idle = queued_ == 0;
  }
  if (!idle || !hooks_.quiet()) {
    // What was cancelled ends within a few turns of the loop, a closing handshake within
    // the close time limit; a table still busy after 15 s has a handler that never
    // returns, which is worth a line. Checked often at first, then every 20 ms.
    ++reapTries_;
    if (reapTries_ == 800) logger::Default().Errorf("客户端: 关闭设备表的连接时, 仍有任务未结束, 继续等待");
    reapTimer_->expires_after(std::chrono::milliseconds(reapTries_ < 50 ? 1 : 20));
    reapTimer_->async_wait([this](boost::system::error_code) { reap(); });
    return;
  }
  reapTimer_.reset();
  hooks_.teardown();
  hooks_ = {};
  auto keep = std::move(keepAlive_);  // this may go with it, after the owner is told
  done_.set_value();
}

void TableLoop::Join() {
  if (OnThread()) return;
  doneFuture_.wait();
}

}  // namespace driver
