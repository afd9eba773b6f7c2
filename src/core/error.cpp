/*
 * Creates error values as shared records chained by cause, and walks that chain to compare errors
 * or find a stack.
 */
#include "core/error.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>

namespace core {

namespace {
// Message() returns a reference, so an empty error needs a string that outlives the call.
const std::string kEmpty;

std::shared_ptr<ErrorData> makeData(std::string message) {
  auto d = std::make_shared<ErrorData>();
  d->message = std::move(message);
  return d;
}
}  // namespace

Error Error::New(std::string message) { return Error(makeData(std::move(message))); }

Error Error::WithStack(std::string message) {
  auto d = makeData(std::move(message));
  // Skips two frames, CaptureStack and WithStack itself, so that the trace starts at the caller.
  d->stack = CaptureStack(2);
  return Error(std::move(d));
}

Error Error::Wrap(std::string message, Error cause) {
  auto d = makeData(std::move(message));
  // The message is stored as given; a caller who wants the cause's text in it must put it there.
  d->cause = cause.data_;
  return Error(std::move(d));
}

const std::string& Error::Message() const { return data_ ? data_->message : kEmpty; }

std::string Error::Detailed() const {
  if (!data_) return {};
  std::string out = data_->message;
  // Only the outermost recorded stack is printed, even when several causes carry one.
  for (const ErrorData* d = data_.get(); d; d = d->cause.get()) {
    if (!d->stack.empty()) {
      out += '\n';
      out += d->stack;
      break;
    }
  }
  return out;
}

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error.
  if (!target.data_) return !data_;
  for (const ErrorData* d = data_.get(); d; d = d->cause.get())
    if (d == target.data_.get()) return true;
  return false;
}

std::string CaptureStack(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string out;
  for (int i = skip; i < n; ++i) {
    Dl_info info{};
    std::string name = "?";
    if (dladdr(frames[i], &info) && info.dli_sname) {
      int status = 0;
      // The demangled name is allocated with malloc and must be freed; names that fail to demangle
      // are printed raw.
      char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      name = status == 0 && demangled ? demangled : info.dli_sname;
      std::free(demangled);
    } else if (info.dli_fname) {
      name = info.dli_fname;
    }
    if (!out.empty()) out += '\n';
    out += "\t";
    out += name;
  }
  return out;
}

}  // namespace core
