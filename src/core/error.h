#pragma once
// Error values: a message, an optional wrapped cause and an optional call stack.
// An empty Error means success, so operations without a result return Error.
// Errors are immutable and cheap to copy; they may be shared between threads.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace core {

class Error;

// The shared, immutable payload of an error. Special kinds of error derive from it
// so that callers can inspect them with Error::As.
struct ErrorData {
  virtual ~ErrorData() = default;
  std::string message;  // full text, including the cause's text when wrapped
  std::shared_ptr<const ErrorData> cause;
  std::string stack;  // empty unless captured
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorData> data) : data_(std::move(data)) {}

  // A plain error with the given text.
  static Error New(std::string message);
  // The same, with the caller's stack recorded (shown only by Detailed()).
  static Error WithStack(std::string message);
  // An error with its own text that keeps `cause` inspectable.
  static Error Wrap(std::string message, Error cause);

  explicit operator bool() const { return data_ != nullptr; }
  bool Ok() const { return data_ == nullptr; }

  const std::string& Message() const;
  // The message followed by the recorded call stack, if any (the "%+v" form).
  std::string Detailed() const;
  Error Cause() const { return Error(data_ ? data_->cause : nullptr); }

  // True when `target` is this error or one of its causes (identity, not text).
  bool Is(const Error& target) const;
  // The first error in the chain of the given kind, or null.
  template <class T>
  const T* As() const {
    for (const ErrorData* d = data_.get(); d; d = d->cause.get())
      if (auto* t = dynamic_cast<const T*>(d)) return t;
    return nullptr;
  }
  const std::shared_ptr<const ErrorData>& Data() const { return data_; }

 private:
  std::shared_ptr<const ErrorData> data_;
};

// The current call stack as text, one frame per line, skipping `skip` frames.
std::string CaptureStack(int skip = 1);

// A value or an error.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {}  // NOLINT
  bool Ok() const { return v_.index() == 0; }
  explicit operator bool() const { return Ok(); }
  T& Value() & { return std::get<0>(v_); }
  const T& Value() const& { return std::get<0>(v_); }
  T&& Value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  Error Err() const { return Ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace core
