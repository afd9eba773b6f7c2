#pragma once
// An immutable context: cancellation, an optional deadline and typed values.
// Deriving a context never changes its parent; cancelling a parent cancels every
// context derived from it. Contexts are cheap to copy and safe to share between threads.
#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/error.h"

namespace core {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// A typed key. Its identity is its address, so declare keys as static objects.
template <class T>
struct ContextKey {
  const char* name;
};

// The errors a done context reports. Compare with Error::Is.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  // The background context: never done, no deadline, no values.
  Context() = default;

  bool Done() const;
  // Why the context is done; empty while it is not.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Blocks until the context is done or `d` has passed; returns Done().
  bool WaitFor(Duration d) const;
  // Blocks until the context is done (forever for the background context).
  void Wait() const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    const std::any* v = find(&key);
    return v ? std::any_cast<T>(v) : nullptr;
  }
  template <class T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    return withValue(&key, std::any(std::move(value)));
  }
  // Looks a value up by the address of its key, whatever its type.
  const std::any* Find(const void* key) const { return find(key); }
  Context WithAny(const void* key, std::any value) const { return withValue(key, std::move(value)); }

  struct Node;
  struct CancelState;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  const std::any* find(const void* key) const;
  Context withValue(const void* key, std::any value) const;

  std::shared_ptr<const Node> node_;
};

using CancelFunc = std::function<void()>;

inline Context Background() { return Context(); }
// A child that is done when `cancel` is called or the parent is done.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that is also done at `deadline` (never later than the parent's).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

}  // namespace core
