/*
 * Checks a table's settings and fills its devices with what they inherit from the table. Both
 * steps rest on trimSpace, since a setting or custom identifier made only of white space counts as
 * blank. Trimming returns a view into the caller's text, so that text must outlive the result,
 * while merging works on a copy and leaves its input unchanged.
 */
#include "driver/model/merge.h"

#include <cstdint>
#include <string>
#include <unordered_set>

#include "driver/client/url.h"

namespace driver {

namespace {

// Length of the white-space character that starts s, or 0.
size_t spaceAt(std::string_view s) {
  // s must not be empty, because the first byte is read unchecked; both callers see to that.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (b(0)) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r': return 1;
  }
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (s.size() < 3 || (b(0) & 0xF0) != 0xE0 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80) return 0;
  // Joins 4, 6 and 6 payload bits: E3 80 80 gives 0x3000, the ideographic space, so the result is
  // 3.
  uint32_t cp = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
  bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
               cp == 0x205F || cp == 0x3000;
  return space ? 3 : 0;
}

// Length of the white-space character that ends s, or 0.
size_t spaceBefore(std::string_view s) {
  if (s.empty()) return 0;
  if (spaceAt(s.substr(s.size() - 1)) == 1) return 1;
  // The length must equal n, because a tail may merely begin with a shorter space: for " x" the
  // two-byte tail yields 1, and the x must stay.
  for (size_t n : {size_t{2}, size_t{3}})
    if (s.size() >= n && spaceAt(s.substr(s.size() - n)) == n) return n;
  return 0;
}

bool blank(std::string_view s) { return trimSpace(s).empty(); }

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty())
    if (size_t n = spaceAt(s))
      s.remove_prefix(n);
    else
      break;
  while (size_t n = spaceBefore(s)) s.remove_suffix(n);
  return s;
}

core::Error checkModelConfig(const model::Settings& settings) {
  if (blank(settings.Address)) return core::Error::New("未定义服务器地址");
  if (blank(settings.ParseScript)) return core::Error::New("未定义接收数据处理脚本");
  if (blank(settings.ConnectionScript)) return core::Error::New("未定义连接处理处理脚本");
  if (blank(settings.CommandScript)) return core::Error::New("未定义指令处理脚本");
  // A URL the dial cannot read is retried with its line; a port or header that cannot be
  // right is refused here.
  auto target = ParseTarget(BuildURL(settings.Address, settings.Params));
  if (!target.Ok() && !IsMalformedURL(target.Err())) return target.Err();
  return CheckHeaders(BuildHeaders(settings.Headers));
}

model::Model mergeConfig(const model::Model& config) {
  model::Model merged = config;
  const auto& tableTags = config.Config.Tags;
  if (merged.Devices.empty() || tableTags.empty()) return merged;
  for (auto& device : merged.Devices) {
    auto& tags = device.Config.Tags;
    if (tags.empty()) {
      tags = tableTags;
    } else {
      std::unordered_set<std::string> present;
      for (const auto& t : tags) present.insert(t.ID);
      // Inserting while copying also drops repeats within the table's list. A device with a and a
      // table with a and b end as a, b, and the device keeps its own a.
      for (const auto& t : tableTags)
        if (present.insert(t.ID).second) tags.push_back(t);
    }
    auto& customId = device.Config.Settings.CustomId;
    if (blank(customId)) customId = device.Id;
    device.ProjectId = config.ProjectId;
    device.ModelId = config.Id;
  }
  return merged;
}

}  // namespace driver
