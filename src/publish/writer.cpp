/*
 * Turns device points and alarms into JSON messages and hands them to the queue under a topic made
 * of a kind, the project, the table and the device. A point passes through check, encode and
 * addField, with addNumber for numeric values, before publish sends it; writePoints enters at
 * encode. One bad field is logged and dropped while the rest of the point goes on. The value cache
 * is the only state that changes between calls, and it is updated during encoding, so a publish
 * that then fails leaves the new value remembered. Alarms skip conversion and the cache.
 */
#include "publish/writer.h"

#include <cmath>

#include "contract/time.h"
#include "core/clip.h"
#include "core/json.h"
#include "logger/logger.h"
#include "publish/convert.h"
#include "publish/decimal.h"
#include "publish/numberx.h"

namespace publish {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// True for an empty string as well, since the loop then finds nothing to reject. Only ASCII
// whitespace counts, so a tag holding a full-width space is not blank.
bool blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  return true;
}

// Two lowercase digits per byte, high half first: the bytes 0x0A 0xFF give "hex__0aff", and an
// empty array gives just "hex__".
std::string hexText(const core::Bytes& b) {
  std::string out = "hex__";
  out.reserve(5 + b.size() * 2);
  for (uint8_t c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

// Returns a copy taken under the shard's lock, so the caller holds no reference into a map that
// another thread may change.
std::optional<double> PointWriter::ValueCache::Get(const std::string& key) const {
  Shard& s = shard(key);
  std::lock_guard lk(s.mu);
  auto it = s.values.find(key);
  if (it == s.values.end()) return std::nullopt;
  return it->second;
}

void PointWriter::ValueCache::Set(const std::string& key, double v) {
  Shard& s = shard(key);
  std::lock_guard lk(s.mu);
  s.values[key] = v;
}

// Get and Set must both pick the shard here: a key always hashes to the same shard, so that
// shard's mutex guards every access to its value.
PointWriter::ValueCache::Shard& PointWriter::ValueCache::shard(const std::string& key) const {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

PointWriter::PointWriter(std::shared_ptr<mq::MQ> q, std::shared_ptr<const TableCache> tables, Options opts)
    : mq_(std::move(q)), tables_(std::move(tables)), opts_(std::move(opts)) {}

std::chrono::system_clock::time_point PointWriter::now() const {
  return opts_.now ? opts_.now() : std::chrono::system_clock::now();
}

// Succeeds only when exactly one table can be meant: a device listed under two or more is refused
// rather than given the last one. A null tables_ ends at the first error, so the count lookup
// never dereferences it.
core::Result<std::string> PointWriter::resolveTable(const std::string& device) const {
  std::optional<std::string> table = tables_ ? tables_->TableOf(device) : std::nullopt;
  if (!table) return core::Error::New("传入表id为空且未在配置中找到");
  if (tables_->TableCount(device) >= 2) return core::Error::New("传入表id为空且在配置中找到多个表id");
  return std::move(*table);
}

core::Error PointWriter::publish(const mq::Topic& topic, std::string_view payload) const {
  if (!mq_) return core::Error::New("消息队列未初始化");
  // A fresh context: the caller's deadline and cancellation play no part in the publish.
  auto [ctx, cancel] = core::WithTimeout(core::Background(), opts_.timeout);
  core::Error err = mq_->Publish(ctx, topic, payload);
  cancel();
  return err;
}

// The table is resolved before the device id is checked, so a point lacking both reports the
// lookup's error when that lookup fails.
core::Result<PointWriter::Encoded> PointWriter::check(const core::Context& ctx, const entity::Point& point) {
  std::string table = point.Table;
  if (table.empty()) {
    auto resolved = resolveTable(point.ID);
    if (!resolved) return resolved.Err();
    table = std::move(*resolved);
  }
  if (point.ID.empty()) return core::Error::New("设备id为空");
  if (point.Fields.empty()) return core::Error::New("采集数据有空值");
  return encode(ctx, table, point, true);
}

core::Error PointWriter::WritePoints(const core::Context& ctx, const entity::Point& point) {
  auto e = check(ctx, point);
  if (!e.Ok()) return e.Err();
  return publish(e->topic, e->payload);
}

// When the checks fail or there is no queue, done runs on the calling thread before this function
// returns. The publish gets a background context, so opts_.timeout is not applied on this path.
void PointWriter::WritePointsAsync(const core::Context& ctx, const entity::Point& point, mq::Done done) {
  auto e = check(ctx, point);
  if (!e.Ok()) return done(e.Err());
  if (!mq_) return done(core::Error::New("消息队列未初始化"));
  mq_->PublishAsync(core::Background(), e->topic, e->payload, std::move(done));
}

// Takes the table as given: no lookup and no check for an empty device id. A point without fields
// still fails, through encode's test for an empty result.
core::Error PointWriter::writePoints(const core::Context& ctx, const std::string& table, const entity::Point& point) {
  auto e = encode(ctx, table, point, false);
  if (!e.Ok()) return e.Err();
  return publish(e->topic, e->payload);
}

// The log context of one point (table and group bound when asked) and its logger. Both
// are built only when something is logged: most points log nothing.
class PointWriter::PointLog {
 public:
  PointLog(const core::Context& ctx, const std::string& table, bool bindTable,
           const std::function<std::string()>& groupId)
      : callerCtx_(ctx), table_(table), bindTable_(bindTable), groupId_(groupId) {}

  // Built on the first call and then reused, so the group callback runs at most once per point,
  // and not at all when bindTable_ is false.
  const core::Context& Ctx() {
    if (!ctx_) {
      ctx_ = callerCtx_;
      if (bindTable_) {
        ctx_ = logger::NewTableContext(*ctx_, table_);
        std::string group = groupId_ ? groupId_() : std::string();
        if (!group.empty()) ctx_ = logger::NewGroupContext(*ctx_, std::move(group));
      }
    }
    return *ctx_;
  }
  const logger::Logger& Log() {
    if (!log_) log_ = logger::WithContext(Ctx());
    return *log_;
  }

 private:
  // The references are not copies: the context, table and callback must outlive this object, which
  // encode keeps as a local.
  const core::Context& callerCtx_;
  const std::string& table_;
  bool bindTable_;
  const std::function<std::string()>& groupId_;
  std::optional<core::Context> ctx_;
  std::optional<logger::Logger> log_;
};

core::Result<PointWriter::Encoded> PointWriter::encode(const core::Context& callerCtx, const std::string& table,
                                                       const entity::Point& point, bool bindTable) {
  const std::string& device = point.ID;
  PointLog log(callerCtx, table, bindTable, opts_.groupId);
  WritePoint wp;
  // For table "t1", device "d1" and tag "temp" the cache key becomes "t1__d1__temp", the form
  // Remembered expects.
  std::string keyPrefix = table + "__" + device + "__";
  for (const auto& f : point.Fields) addField(log, table, device, keyPrefix, f, wp.Fields);
  // Reached with an empty map when every field was dropped; a single surviving field is enough to
  // publish the point.
  if (wp.Fields.empty()) return core::Error::New("数据点为空值");

  wp.ID = device;
  wp.CID = point.CID;
  wp.Source = "device";
  // A time of 0 means not set and is replaced by the current time in milliseconds since the epoch.
  wp.UnixTime = point.UnixTime != 0
                    ? point.UnixTime
                    : std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
  wp.FieldTypes = point.FieldTypes;
  auto payload = core::json::Marshal(wp);
  if (!payload) return payload.Err();
  if (logger::IsLevelEnabled(logger::DebugLevel))
    log.Log().Debugf("存数据点: 设备表=%s,设备=%s,数据=%s. 保存数据成功", table, device, core::Clip(*payload));
  return Encoded{{"data", opts_.project, table, device}, std::move(*payload)};
}

void PointWriter::addField(PointLog& log, const std::string& table, const std::string& device,
                           const std::string& keyPrefix, const entity::Field& f,
                           std::map<std::string, core::Any>& fields) {
  using K = core::Any::Kind;
  const std::string& tag = f.Tag.ID;
  const core::Any& v = f.Value;
  if (v.IsNull()) {
    log.Log().Warnf("存数据点: 设备表=%s,设备=%s. 设备数据点值为空", table, device);
    return;
  }
  if (blank(tag)) {
    log.Log().Errorf("存数据点: 设备表=%s,设备=%s. 设备数据点标识为空", table, device);
    return;
  }
  switch (v.kind()) {
    case K::Int8:
    case K::Int16:
    case K::Int32:
    case K::Int64: return addNumber(f.Tag, Decimal::FromInt(v.AsInt64()), keyPrefix, fields);
    // Unsigned kinds need their own path: a Uint64 of 9223372036854775808 does not fit in int64_t.
    case K::Uint8:
    case K::Uint16:
    case K::Uint32:
    case K::Uint64: return addNumber(f.Tag, Decimal::FromUint(v.AsUint64()), keyPrefix, fields);
    case K::Float32:
    case K::Float64: {
      double d = v.AsDouble();
      // Must come before the conversion, because FromDouble and FromFloat turn NaN and infinities
      // into zero, which would be published as a real reading.
      if (!std::isfinite(d)) {
        log.Log().Errorf("存数据点: 设备表=%s,设备=%s,数据点=%s,值=%f. 设备数据点值不合法", table, device, tag, d);
        return;
      }
      // A 32-bit 0.1 widened to double reads 0.10000000149011612; converting from the float itself
      // keeps it at 0.1.
      Decimal dv = v.kind() == K::Float32 ? Decimal::FromFloat(v.get<float>()) : Decimal::FromDouble(d);
      return addNumber(f.Tag, dv, keyPrefix, fields);
    }
    case K::Bytes: fields[tag] = core::Any(hexText(v.get<core::Bytes>())); return;
    // Text and booleans end up here, so a boolean is published as a double without scaling or a
    // range rule.
    default: {
      auto c = numberx::GetValueByType("", v);
      if (!c) {
        logger::WithContext(logger::NewErrorContext(log.Ctx(), c.Err()))
            .Errorf("存数据点: 设备表=%s,设备=%s,数据点=%s. 设备数据点转类型失败", table, device, tag);
        return;
      }
      fields[tag] = std::move(*c);
      return;
    }
  }
}

// Numbers: scale, round and factor, then the range rule against the remembered value. Only
// a range rule reads or keeps that value.
void PointWriter::addNumber(const entity::Tag& t, Decimal dv, const std::string& keyPrefix,
                            std::map<std::string, core::Any>& fields) {
  const std::string& tag = t.ID;
  // Scaling comes first, so the range rule and the remembered value both work on the converted
  // number, not the device's raw one.
  dv = convert::Value(t, dv);
  std::optional<Decimal> pre;
  std::string key;
  // Without a range rule key stays empty, which also blocks the store further down.
  if (t.Range) {
    key = keyPrefix + tag;
    if (auto prev = cacheValue_.Get(key)) pre = Decimal::FromDouble(*prev);
  }
  convert::RangeResult r = convert::Range(t.Range, pre, dv);
  if (r.newValue) {
    fields[tag] = core::Any(*r.newValue);
    // A value beyond the double range fails the encoding; it must not become the tag's
    // memory either.
    if (r.isSave && !key.empty() && std::isfinite(*r.newValue)) cacheValue_.Set(key, *r.newValue);
  }
  // Written independently of newValue: for tag "temp" the map may hold "temp__invalid" with or
  // without "temp" itself.
  if (r.rawValue) fields[tag + "__invalid"] = core::Any(*r.rawValue);
  if (!r.invalidType.empty()) fields[tag + "__invalid__type"] = core::Any(std::move(r.invalidType));
}

// The caller's context is unused; publish makes its own with the configured timeout.
core::Error PointWriter::WriteWarning(const core::Context&, const entity::Warn& w) {
  std::string table = w.TableId;
  if (table.empty()) {
    auto resolved = resolveTable(w.TableDataId);
    if (!resolved) return resolved.Err();
    table = std::move(*resolved);
  }
  if (w.TableDataId.empty()) return core::Error::New("设备id为空");
  if (table.empty()) return core::Error::New("表id为空");
  // An alarm without a time is stamped with the current one, in local time.
  entity::Time t = w.Time ? *w.Time : entity::Time::Local(now());

  WarnSend s;
  s.ID = w.ID;
  s.Table.ID = table;
  s.TableData.ID = w.TableDataId;
  s.Level = w.Level;
  s.Ruleid = w.Ruleid;
  s.Fields = w.Fields;
  s.WarningType = w.WarningType;
  s.Processed = w.Processed;
  s.Time = t.RFC3339();
  s.Alert = w.Alert;
  s.Status = w.Status;
  s.Handle = w.Handle;
  s.Desc = w.Desc;
  auto payload = core::json::Marshal(s);
  if (!payload) return payload.Err();
  return publish({"warningStorage", opts_.project, table, w.TableDataId}, *payload);
}

core::Error PointWriter::WriteWarningRecovery(const core::Context&, const std::string& table, const std::string& device,
                                              const entity::WarnRecovery& r) {
  if (table.empty()) return core::Error::New("表id为空");
  if (device.empty()) return core::Error::New("设备id为空");
  if (r.ID.empty()) return core::Error::New("报警id为空");
  entity::Time t = r.Data.Time ? *r.Data.Time : entity::Time::Local(now());

  WarnRecoverySend s;
  s.ID = r.ID;
  s.Data.Time = t.RFC3339();
  s.Data.Fields = r.Data.Fields;
  auto payload = core::json::Marshal(s);
  if (!payload) return payload.Err();
  return publish({"warningUpdate", opts_.project, table, device}, *payload);
}

}  // namespace publish
