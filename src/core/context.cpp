/*
 * Builds contexts as nodes linked to their parents, with cancellation held in separate shared
 * states. A value node shares its parent's state, while WithCancel makes a new state and registers
 * it weakly with the parent's. Cancelling runs down these registrations, and value lookup runs up
 * the parent links. Deadlines are copied down on derivation and compared with the clock when
 * asked, so no timer runs.
 */
#include "core/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace core {

const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

struct Context::CancelState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                                 // guarded by mu
  Error err;                                         // guarded by mu
  std::vector<std::weak_ptr<CancelState>> children;  // guarded by mu

  // The first call wins and later ones keep its reason. The children are moved out under the lock
  // and cancelled after its release, so no two states are locked at once here.
  void cancel(const Error& why) {
    std::vector<std::weak_ptr<CancelState>> kids;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      err = why;
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : kids)
      if (auto c = w.lock()) c->cancel(why);
  }
};

struct Context::Node {
  std::shared_ptr<const Node> parent;
  const void* key = nullptr;  // set for value nodes
  std::any value;
  std::shared_ptr<CancelState> cancel;        // nearest cancellation scope
  std::optional<Clock::time_point> deadline;  // effective deadline
};

bool Context::Done() const { return static_cast<bool>(Err()); }

Error Context::Err() const {
  if (!node_) return {};
  if (node_->cancel) {
    // Cancellation is checked before the deadline, so a cancelled context keeps its own reason
    // after its deadline passes.
    std::lock_guard lk(node_->cancel->mu);
    if (node_->cancel->done) return node_->cancel->err;
  }
  if (node_->deadline && Clock::now() >= *node_->deadline) return ErrDeadlineExceeded();
  return {};
}

std::optional<Clock::time_point> Context::Deadline() const { return node_ ? node_->deadline : std::nullopt; }

bool Context::WaitFor(Duration d) const {
  auto until = Clock::now() + d;
  if (node_ && node_->deadline && *node_->deadline < until) until = *node_->deadline;
  if (!node_ || !node_->cancel) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    // Nothing notifies this local variable; the false predicate sends spurious wakeups back to
    // waiting until the time is up.
    cv.wait_until(lk, until, [] { return false; });
    return Done();
  }
  auto& cs = *node_->cancel;
  std::unique_lock lk(cs.mu);
  cs.cv.wait_until(lk, until, [&] { return cs.done; });
  // Done() locks the same non-recursive mutex through Err(), so it must be released first.
  lk.unlock();
  return Done();
}

void Context::Wait() const {
  while (!WaitFor(std::chrono::hours(24))) {
  }
}

const std::any* Context::find(const void* key) const {
  // The search starts at the innermost node, so a nearer value hides an outer one with the same
  // key.
  for (const Node* n = node_.get(); n; n = n->parent.get())
    if (n->key == key) return &n->value;
  return nullptr;
}

Context Context::withValue(const void* key, std::any value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->key = key;
  n->value = std::move(value);
  if (node_) {
    n->cancel = node_->cancel;
    n->deadline = node_->deadline;
  }
  Context c;
  c.node_ = std::move(n);
  return c;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto n = std::make_shared<Context::Node>();
  n->parent = parent.node_;
  n->cancel = std::make_shared<Context::CancelState>();
  if (parent.node_) {
    n->deadline = parent.node_->deadline;
    if (auto& pc = parent.node_->cancel) {
      // The check and the registration share one lock: a concurrent cancel is either seen here as
      // done or finds the child in the list.
      std::unique_lock lk(pc->mu);
      if (pc->done) {
        Error why = pc->err;
        lk.unlock();
        n->cancel->cancel(why);
      } else {
        // Drop registrations of children that are gone, so a long-lived parent stays small.
        std::erase_if(pc->children, [](auto& w) { return w.expired(); });
        pc->children.push_back(n->cancel);
      }
    }
  }
  // The cancel function holds only a weak reference, so it does nothing once the state is gone.
  std::weak_ptr<Context::CancelState> weak = n->cancel;
  Context c;
  c.node_ = std::move(n);
  return {c, [weak] {
            if (auto s = weak.lock()) s->cancel(ErrCanceled());
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [c, cancel] = WithCancel(parent);
  auto n = std::const_pointer_cast<Context::Node>(c.node_);
  if (!n->deadline || deadline < *n->deadline) n->deadline = deadline;
  return {c, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace core
