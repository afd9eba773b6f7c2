#pragma once
// Point and alarm writing: converts a driver's values (numbers through the tag's scaling
// and range rule, everything else through numberx), encodes the payload and publishes it
// on the queue. The host owns one PointWriter and delegates App::WritePoints,
// WriteWarning and WriteWarningRecovery to it.
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "contract/entity.h"
#include "core/context.h"
#include "core/error.h"
#include "core/record.h"
#include "mq/mq.h"

namespace publish {

class Decimal;

// The platform client's device-to-table caches, filled from each start request; read here.
// Thread-safety: called from many threads at once; implementations must allow that.
class TableCache {
 public:
  virtual ~TableCache() = default;
  // The table the device was last listed under (cacheConfig); nullopt when not listed.
  virtual std::optional<std::string> TableOf(std::string_view device) const = 0;
  // How many tables list the device (the size of its cacheConfigNum set).
  virtual size_t TableCount(std::string_view device) const = 0;
};

struct Options {
  std::string project;                                         // first topic part after the kind
  core::Duration timeout = std::chrono::seconds(60);           // deadline of each publish (mq.timeout)
  std::function<std::string()> groupId;                        // the current group id; may be unset or empty
  std::function<std::chrono::system_clock::time_point()> now;  // the clock; system clock when unset
};

// The published forms.
struct WritePoint {
  std::string ID;
  std::string CID;
  std::string Source;
  std::map<std::string, core::Any> Fields;
  int64_t UnixTime = 0;
  std::optional<std::map<std::string, std::string>> FieldTypes;
};

struct TableRef {
  std::string ID;
};

struct WarnSend {
  std::string ID;
  TableRef Table;
  entity::TableData TableData;
  std::string Level;
  std::string Ruleid;
  std::optional<std::vector<entity::WarnTag>> Fields;
  std::optional<std::vector<std::string>> WarningType;
  entity::WarnProcessed Processed;
  std::string Time;
  bool Alert = false;
  entity::WarnStatus Status;
  bool Handle = false;
  std::string Desc;
};

struct WarnRecoveryDataSend {
  std::string Time;
  std::optional<std::vector<entity::WarnTag>> Fields;
};

struct WarnRecoverySend {
  std::vector<std::string> ID;
  WarnRecoveryDataSend Data;
};

// Thread-safety: every operation may be called from any thread at once. The remembered
// values (cacheValue) are a sharded, mutex-guarded map; reading a previous value and storing
// the new one are separate steps, so concurrent writes of one device tag race benignly
// (the later store wins).
class PointWriter {
 public:
  // q and tables are shared with the host; tables may be null (every lookup then misses).
  PointWriter(std::shared_ptr<mq::MQ> q, std::shared_ptr<const TableCache> tables, Options opts);

  // Checks the point, resolves a missing table from the caches, then writePoints.
  core::Error WritePoints(const core::Context& ctx, const entity::Point& point);
  // WritePoints without waiting for the broker; done gets the outcome (see mq::Done).
  void WritePointsAsync(const core::Context& ctx, const entity::Point& point, mq::Done done);
  // Converts every field and publishes on ("data", project, table, device).
  core::Error writePoints(const core::Context& ctx, const std::string& table, const entity::Point& point);
  // Publishes an alarm on ("warningStorage", project, table, device).
  core::Error WriteWarning(const core::Context& ctx, const entity::Warn& warn);
  // Publishes the recovery of alarms on ("warningUpdate", project, table, device).
  core::Error WriteWarningRecovery(const core::Context& ctx, const std::string& table, const std::string& device,
                                   const entity::WarnRecovery& recovery);

  // The remembered value under a "%s__%s__%s" key (table, device, tag).
  std::optional<double> Remembered(const std::string& key) const { return cacheValue_.Get(key); }

 private:
  // A concurrent map from text to double, in shards to keep writers of different tags apart.
  class ValueCache {
   public:
    std::optional<double> Get(const std::string& key) const;
    void Set(const std::string& key, double v);

   private:
    struct Shard {
      mutable std::mutex mu;
      std::unordered_map<std::string, double> values;  // guarded by mu
    };
    static constexpr size_t kShards = 16;
    Shard& shard(const std::string& key) const;
    mutable std::array<Shard, kShards> shards_;
  };

  // A point ready to publish.
  struct Encoded {
    mq::Topic topic;
    std::string payload;
  };
  // WritePoints' checks, then encode.
  core::Result<Encoded> check(const core::Context& ctx, const entity::Point& point);
  // Converts the fields and encodes the payload; bindTable adds the table and group to the
  // log context of WritePoints.
  core::Result<Encoded> encode(const core::Context& ctx, const std::string& table, const entity::Point& point,
                               bool bindTable);
  class PointLog;
  // Converts one field into fields, logging why when it is left out.
  void addField(PointLog& log, const std::string& table, const std::string& device, const std::string& keyPrefix,
                const entity::Field& f, std::map<std::string, core::Any>& fields);
  void addNumber(const entity::Tag& tag, Decimal value, const std::string& keyPrefix,
                 std::map<std::string, core::Any>& fields);
  core::Result<std::string> resolveTable(const std::string& device) const;
  core::Error publish(const mq::Topic& topic, std::string_view payload) const;
  std::chrono::system_clock::time_point now() const;

  std::shared_ptr<mq::MQ> mq_;
  std::shared_ptr<const TableCache> tables_;
  Options opts_;
  ValueCache cacheValue_;
};

}  // namespace publish

CORE_RECORD(publish::WritePoint, CORE_FIELD(ID, "id"), CORE_FIELD(CID, "cid"), CORE_FIELD(Source, "source"),
            CORE_FIELD(Fields, "fields"), CORE_FIELD(UnixTime, "time"), CORE_FIELD(FieldTypes, "fieldTypes"));
CORE_RECORD(publish::TableRef, CORE_FIELD(ID, "id"));
CORE_RECORD(publish::WarnSend, CORE_FIELD(ID, "id"), CORE_FIELD(Table, "table"), CORE_FIELD(TableData, "tableData"),
            CORE_FIELD(Level, "level"), CORE_FIELD(Ruleid, "ruleid"), CORE_FIELD(Fields, "fields"),
            CORE_FIELD(WarningType, "type"), CORE_FIELD(Processed, "processed"), CORE_FIELD(Time, "time"),
            CORE_FIELD(Alert, "alert"), CORE_FIELD(Status, "status"), CORE_FIELD(Handle, "handle"),
            CORE_FIELD(Desc, "desc"));
CORE_RECORD(publish::WarnRecoveryDataSend, CORE_FIELD(Time, "recoveryTime"), CORE_FIELD(Fields, "recoveryFields"));
CORE_RECORD(publish::WarnRecoverySend, CORE_FIELD(ID, "id"), CORE_FIELD(Data, "data"));
