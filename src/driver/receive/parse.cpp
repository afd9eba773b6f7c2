#include "driver/receive/parse.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "core/clip.h"
#include "core/format.h"
#include "core/json.h"
#include "driver/model/merge.h"
#include "driver/model/message_type.h"
#include "driver/model/model.h"
#include "driver/registry/device_mgr.h"
#include "driver/vm/script_vm.h"
#include "logger/logger.h"

namespace driver {

namespace {

using K = core::Any::Kind;

// Bounds of what one message logs about its rejected results.
constexpr size_t kLoggedRejections = 10;

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// False when JSON cannot hold the value (NaN or an infinity anywhere inside).
bool encodable(const core::Any& v) {
  switch (v.kind()) {
    case K::Float32:
    case K::Float64: return std::isfinite(v.AsDouble());
    case K::List:
      for (const auto& x : v.get<core::Any::List>())
        if (!encodable(x)) return false;
      return true;
    case K::Map:
      for (const auto& [k, x] : v.get<core::Any::Map>())
        if (!encodable(x)) return false;
      return true;
    default: return true;
  }
}

bool exactDouble(const core::Any& v) {
  constexpr uint64_t kExact = uint64_t(1) << 53;
  if (v.IsSigned()) return v.AsInt64() >= -int64_t(kExact) && v.AsInt64() <= int64_t(kExact);
  return v.AsUint64() <= kExact;
}

// A value inside "values" as decoding JSON into an untyped value gives it back.
core::Any plain(const core::Any& v) {
  switch (v.kind()) {
    case K::Null:
    case K::Bool:
    case K::String: return v;
    case K::Bytes: {
      std::string out;
      const auto& b = v.get<core::Bytes>();
      core::json::AppendBase64(out, b.data(), b.size());  // a JSON string: quotes included
      return core::Any(out.substr(1, out.size() - 2));
    }
    case K::List: {
      core::Any::List out;
      out.reserve(v.get<core::Any::List>().size());
      for (const auto& x : v.get<core::Any::List>()) out.push_back(plain(x));
      return core::Any(std::move(out));
    }
    case K::Map: {
      core::Any::Map out;
      for (const auto& [k, x] : v.get<core::Any::Map>()) out.emplace(k, plain(x));
      return core::Any(std::move(out));
    }
    default:
      // Script numbers fit a double; a BigInt beyond 2^53 stays the exact integer it is.
      if (v.IsInteger() && !exactDouble(v)) return v;
      return core::Any(v.AsDouble());
  }
}

// A whole number that a JSON integer field takes: integers, and floats written without
// fraction or exponent that fit in 64 bits.
bool wholeNumber(const core::Any& v, int64_t& out) {
  if (v.IsSigned()) {
    out = v.AsInt64();
    return true;
  }
  if (v.IsInteger()) {
    uint64_t u = v.AsUint64();
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  double d = v.AsDouble();
  if (std::trunc(d) != d || std::fabs(d) >= 1e21 || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
    return false;
  if (std::fabs(d) <= 9007199254740992.0) {
    out = static_cast<int64_t>(d);
    return true;
  }
  // Beyond 2^53 the JSON text is the shortest decimal form, not the double's exact value:
  // take the same digits, so that both conversions agree.
  auto text = core::json::Marshal(core::Any(d));
  if (!text.Ok()) return false;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), out);
  return ec == std::errc() && end == text->data() + text->size();
}

// The fast path; false when the result is rejected.
bool convert(const core::Any& result, std::vector<ParseResult>& out) {
  if (result.IsNull()) return true;
  if (result.kind() != K::List || !encodable(result)) return false;
  const auto& list = result.get<core::Any::List>();
  out.reserve(list.size());
  for (const auto& el : list) {
    ParseResult r;
    if (el.kind() == K::Map) {
      for (const auto& [key, v] : el.get<core::Any::Map>()) {
        // An exact key wins; otherwise any letter case matches.
        if (key == "id" || (key != "time" && key != "values" && equalFold(key, "id"))) {
          if (v.IsNull()) continue;
          if (v.kind() == K::String)
            r.ID = v.get<std::string>();
          else if (v.kind() == K::Bytes)  // written as base64 text, which the text field takes
            r.ID = plain(v).get<std::string>();
          else
            return false;
        } else if (key == "time" || (key != "values" && equalFold(key, "time"))) {
          if (v.IsNull()) continue;
          if (!v.IsNumber() || !wholeNumber(v, r.Time)) return false;
        } else if (equalFold(key, "values")) {
          if (v.IsNull()) continue;
          if (v.kind() != K::Map) return false;
          for (const auto& [vk, vv] : v.get<core::Any::Map>()) r.Values.insert_or_assign(vk, plain(vv));
        }
      }
    } else if (!el.IsNull()) {
      return false;
    }
    out.push_back(std::move(r));
  }
  return true;
}

}  // namespace

core::Result<std::vector<ParseResult>> ToParseResults(const core::Any& result) {
  std::vector<ParseResult> out;
  if (convert(result, out)) return out;
  // Rejected: the JSON round trip names the reason in the codec's own words.
  auto text = core::json::Marshal(result);
  if (!text.Ok()) return core::Error::New(core::Sprintf("unable to marshal src: %s", text.Err().Message()));
  std::vector<ParseResult> decoded;
  if (core::Error err = core::json::Unmarshal(*text, decoded))
    return core::Error::New(core::Sprintf("unable to unmarshal into dst: %s", err.Message()));
  return core::Error::New(core::Sprintf("unable to unmarshal into dst: %s", "unsupported value"));
}

core::Result<std::vector<std::shared_ptr<entity::Point>>> BuildPoints(const ParseLog& log, const DeviceMgr& devices,
                                                                      const core::Any& result,
                                                                      std::vector<ParseResult> results) {
  std::vector<std::shared_ptr<entity::Point>> points;
  auto lg = [&] { return logger::WithContext(log.ctx); };
  bool debug = logger::IsLevelEnabled(logger::DebugLevel);
  if (debug) lg().Debugf("数据处理: 设备表=%s,地址=%s. 解析结果: %+v", log.table, log.addr, core::Clip(results));
  if (results.empty()) {
    lg().Warnf("数据处理: 设备表=%s,地址=%s. 数据处理脚本返回结果为空, %+v", log.table, log.addr, core::Clip(result));
    return points;
  }
  // A result of many bad elements must not flood the log or hold up the table: the first
  // few are logged, the rest counted.
  size_t rejected = 0;
  auto reject = [&] { return ++rejected <= kLoggedRejections; };
  for (auto& r : results) {
    // Trimmed as the table trims custom identifiers, Unicode blanks included.
    std::string_view id = trimSpace(r.ID);
    if (id.empty()) {
      if (reject())
        lg().Warnf("数据处理: 设备表=%s,地址=%s. 返回结果中的 id 字段为空, %v", log.table, log.addr, core::Clip(r));
      continue;
    }
    const model::Device* device = devices.GetDevice(id);
    if (!device) {
      if (reject())
        lg().Warnf("数据处理: 设备表=%s,地址=%s. 未在表中找到自定义标识为 '%s' 的设备, %+v", log.table, log.addr,
                   core::Clip(id), core::Clip(r));
      continue;
    }
    if (r.Values.empty()) {
      if (reject())
        lg().Warnf("数据处理: 设备表=%s,设备=%s. 返回结果中的 values 为空, %+v", log.table, device->Id, core::Clip(r));
      continue;
    }
    const auto& tags = device->Config.Tags;
    if (tags.empty()) {
      if (reject()) lg().Warnf("数据处理: 设备表=%s,设备=%s. 设备未定义数据点", log.table, device->Id);
      continue;
    }
    auto point = std::make_shared<entity::Point>();
    point->Fields.reserve(std::min(tags.size(), r.Values.size()));
    for (const auto& tag : tags) {
      auto it = r.Values.find(tag.ID);
      if (it == r.Values.end()) {
        if (debug)
          lg().Debugf("数据处理: 设备表=%s,设备=%s. 未在设备中找到数据点 %s, 值为 %+v", log.table, device->Id, tag.ID,
                      core::Any());
        continue;
      }
      point->Fields.push_back(entity::Field{tag, it->second});
    }
    if (point->Fields.empty()) {
      if (reject())
        lg().Warnf("数据处理: 设备表=%s,设备=%s. 未从 values 字段中解析出有效的数据点, %+v", log.table, device->Id,
                   core::Clip(r));
      continue;
    }
    if (debug)
      lg().Debugf("数据处理: 设备表=%s,设备=%s. 解析出有效的数据点, %+v", log.table, device->Id,
                  core::Clip(point->Fields));
    point->Table = log.table;
    point->ID = device->Id;
    point->UnixTime = r.Time;
    point->FieldTypes.emplace();  // published as {}: the platform tells device points by it
    points.push_back(std::move(point));
  }
  if (rejected > kLoggedRejections)
    lg().Warnf("数据处理: 设备表=%s,地址=%s. 另有 %d 个返回结果未能解析, 不再逐条记录", log.table, log.addr,
               rejected - kLoggedRejections);
  if (points.empty())
    return core::Error::New(
        core::Sprintf("返回结果全部解析失败, tableId = %s, results = %+v", log.table, core::Clip(results)));
  return points;
}

core::Result<std::vector<std::shared_ptr<entity::Point>>> Parse(ScriptVM& vm, const DeviceMgr& devices,
                                                                const ParseLog& where, int type,
                                                                std::span<const uint8_t> bytes) {
  auto log = [&] { return logger::WithContext(where.ctx); };
  bool debug = logger::IsLevelEnabled(logger::DebugLevel);
  if (debug) {
    if (type == Number(MessageType::Text))
      log().Debugf("数据处理: 设备表=%s,地址=%s. 接收到数据, %s", where.table, where.addr,
                   core::Clip(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    else
      log().Debugf("数据处理: 设备表=%s,地址=%s. 接收到数据, %+v", where.table, where.addr, core::ClipBytes(bytes));
  }
  core::Any result;
  bool valid = false;
  core::Error unreadable;  // the result is there but cannot be read (a cycle, too deep)
  core::Error err = vm.CallWithClient(
      [&](script::Scope& s, std::vector<script::Value>& args) {
        args.push_back(s.FromAny(core::Any(core::Bytes(bytes.begin(), bytes.end()))));
      },
      [&](script::Scope& s, script::Value v) -> core::Error {
        valid = s.IsValid(v);
        if (!valid) return {};
        auto a = s.ToAny(v);
        if (!a.Ok()) {
          unreadable = a.Err();
          return {};
        }
        result = std::move(*a);
        return {};
      });
  if (!err && unreadable) {
    // The handler ran; what it returned fails the result check.
    log().Warnf("数据处理: 设备表=%s,地址=%s. 数据处理脚本返回结果不是个有效的对象, 结果为 %s, %+v", where.table,
                where.addr, "<无法读取的值>", unreadable);
    return core::Error::Wrap(core::Sprintf("数据处理脚本返回结果不是个有效的对象, %+v", unreadable), unreadable);
  }
  if (IsMovedCall(err)) return err;  // parsed again on the table's own thread
  if (err) {
    log().Warnf("数据处理: 设备表=%s,地址=%s. 执行数据处理脚本失败, %+v", where.table, where.addr, core::Clip(err));
    return core::Error::Wrap(core::Sprintf("执行数据处理脚本失败, %+v", err), err);
  }
  if (debug)
    log().Debugf("数据处理: 设备表=%s,地址=%s. 脚本执行结果: %+v", where.table, where.addr, core::Clip(result));
  if (!valid) {
    log().Warnf("数据处理: 设备表=%s,地址=%s. 数据处理脚本返回结果不是有效的值, %+v", where.table, where.addr,
                core::Clip(result));
    return core::Error::New("数据处理脚本返回结果不是有效的值");
  }
  auto results = ToParseResults(result);
  if (!results.Ok()) {
    log().Warnf("数据处理: 设备表=%s,地址=%s. 数据处理脚本返回结果不是个有效的对象, 结果为 %+v, %+v", where.table,
                where.addr, core::Clip(result), core::Clip(results.Err()));
    return core::Error::Wrap(core::Sprintf("数据处理脚本返回结果不是个有效的对象, %+v", results.Err()), results.Err());
  }
  return BuildPoints(where, devices, result, std::move(*results));
}

}  // namespace driver
