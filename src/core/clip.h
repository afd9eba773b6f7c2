#pragma once
// Log operands built from device or script data: a frame, a script's value or message, a
// command's payload. One such operand shows at most kClipBytes of its text, then
// "… N bytes in all", so that no device or script can make a line of megabytes, or keep a
// thread formatting one. What is cut off is never formatted: byte data and text count
// their bytes as they are; any other value (a script's result, a record, an error) is walked
// once more for its length, without keeping its text.
//
//   log.Errorf("... data = %+v, %+v", core::ClipBytes(frame), core::Clip(err));
//
// The operands refer to their values: use them inside the call that formats them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/format.h"

namespace core {

inline constexpr size_t kClipBytes = 4096;

namespace detail {
// Cuts out back to start + kClipBytes at a whole UTF-8 character and appends the marker
// when anything was left out; total is the length of the whole text (or data).
void FinishClip(std::string& out, size_t start, size_t total, bool cut);
}  // namespace detail

template <class T>
class Clipped {
 public:
  explicit Clipped(const T& v) : v_(v) {}
  void Format(std::string& out, const FmtSpec& spec) const {
    const size_t start = out.size();
    FmtBudget budget{start + kClipBytes, 0};
    FmtSpec s = spec;
    s.budget = &budget;
    FormatValue(out, v_, s);
    Spill(out, s);
    detail::FinishClip(out, start, out.size() - start + budget.over, budget.over > 0);
  }

 private:
  const T& v_;
};

// Any value, shown by the verb it is formatted with (%v, %+v, %s...).
template <class T>
Clipped<T> Clip(const T& v) {
  return Clipped<T>(v);
}

// Bytes shown as decimal numbers, "[1 2 3]", as %v shows a byte list; N counts the bytes.
class ClippedBytes {
 public:
  explicit ClippedBytes(std::span<const uint8_t> b) : b_(b) {}
  void Format(std::string& out, const FmtSpec& spec) const;

 private:
  std::span<const uint8_t> b_;
};

inline ClippedBytes ClipBytes(std::span<const uint8_t> b) { return ClippedBytes(b); }

// A text cut as Clip cuts it, for a message that is not formatted (a script's log record).
std::string ClipText(std::string_view text);

}  // namespace core
