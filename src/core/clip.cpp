/*
 * Shortens log text and byte lists to roughly kClipBytes and ends what was cut with the full
 * length. ClippedBytes::Format and ClipText each bound their own text first, then leave the final
 * trim and the marker to FinishClip.
 */
#include "core/clip.h"

#include <charconv>

namespace core {

namespace detail {

void FinishClip(std::string& out, size_t start, size_t total, bool cut) {
  if (!cut) return;
  size_t end = std::min(out.size(), start + kClipBytes);
  // A character the cut fell into goes whole.
  size_t lead = end;
  while (lead > start && end - lead < 3 && (static_cast<unsigned char>(out[lead - 1]) & 0xC0) == 0x80) --lead;
  // With start 0, end 4096 and a three-byte character starting at 4094, lead stops at 4095; 4094 +
  // 3 passes 4096, so end falls back to 4094.
  if (lead > start) {
    const auto c = static_cast<unsigned char>(out[lead - 1]);
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (lead - 1 + len > end) end = lead - 1;
  }
  out.resize(end);
  out += Sprintf("… %d bytes in all", total);
}

}  // namespace detail

void ClippedBytes::Format(std::string& out, const FmtSpec&) const {
  const size_t start = out.size();
  out += '[';
  char buf[4];
  size_t i = 0;
  for (; i < b_.size() && out.size() - start < kClipBytes; ++i) {
    if (i) out += ' ';
    auto r = std::to_chars(buf, buf + sizeof buf, b_[i]);
    out.append(buf, r.ptr);
  }
  if (i < b_.size()) return detail::FinishClip(out, start, b_.size(), true);
  out += ']';
}

std::string ClipText(std::string_view text) {
  if (text.size() <= kClipBytes) return std::string(text);
  std::string out(text.substr(0, kClipBytes));
  detail::FinishClip(out, 0, text.size(), true);
  return out;
}

}  // namespace core
