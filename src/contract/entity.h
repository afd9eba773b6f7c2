#pragma once
// The records that cross the Driver/App interfaces, with their JSON keys. Every field is
// written, in declaration order; optional fields are written as null when absent.
// Lists and maps that must be told apart from "none" (null in JSON) are optional too.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/time.h"
#include "core/any.h"
#include "core/record.h"

namespace entity {

// Linear scaling of a raw reading into the engineering range.
struct TagValue {
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::optional<double> MinRaw;
  std::optional<double> MaxRaw;
};

// Enumerations of the range rule; plain text compared exactly.
using RangeMethod = std::string;
using Active = std::string;
using InvalidAction = std::string;
using ConditionMode = std::string;
using Condition = std::string;

inline constexpr std::string_view RangeMethodValid = "valid";
inline constexpr std::string_view RangeMethodInvalid = "invalid";
inline constexpr std::string_view ActiveFixed = "fixed";
inline constexpr std::string_view ActiveLatest = "latest";
inline constexpr std::string_view ActiveDiscard = "discard";
inline constexpr std::string_view ActiveBoundary = "boundary";
inline constexpr std::string_view InvalidActionSave = "save";
inline constexpr std::string_view ConditionModeNumber = "number";
inline constexpr std::string_view ConditionModeDelta = "delta";
inline constexpr std::string_view ConditionModeRate = "rate";
inline constexpr std::string_view ConditionRange = "range";
inline constexpr std::string_view ConditionGreater = "greater";
inline constexpr std::string_view ConditionLess = "less";

struct RangeCondition {
  ConditionMode Mode;
  entity::Condition Condition;
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::optional<double> Value;
  bool DefaultCondition = false;
  std::string InvalidType;
};

// The valid-range rule of a tag.
struct Range {
  RangeMethod Method;
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::vector<RangeCondition> Conditions;
  entity::Active Active;
  std::optional<double> FixedValue;
  entity::InvalidAction InvalidAction;
};

// A data point definition.
struct Tag {
  std::string ID;
  std::string Name;
  std::optional<entity::TagValue> TagValue;
  std::optional<int32_t> Fixed;
  std::optional<double> Mod;
  std::optional<entity::Range> Range;
};

struct Field {
  entity::Tag Tag;
  core::Any Value;
};

// The values of one device handed to WritePoints.
struct Point {
  std::string Table;  // may be empty: resolved from the start request's configuration
  std::string ID;
  std::string CID;
  std::vector<Field> Fields;
  int64_t UnixTime = 0;  // milliseconds; 0 means now
  std::optional<std::map<std::string, std::string>> FieldTypes;
};

// One command to one device; Command holds the platform's JSON text unchanged.
struct Command {
  std::string Table;
  std::string Id;
  std::string SerialNo;
  core::Bytes Command;
};

struct BatchCommand {
  std::string Table;
  std::vector<std::string> Ids;
  std::string SerialNo;
  core::Bytes Command;
};

struct Event {
  std::string Table;
  std::string ID;
  std::string EventID;
  int64_t UnixTime = 0;
  core::Any Data;
};

// The outcome of one command execution.
struct Log {
  std::string SerialNo;
  std::string Status;
  int64_t UnixTime = 0;
  std::string Desc;
};

struct TableData {
  std::string TableID;
  std::string ID;
  std::optional<std::map<std::string, core::Any>> Data;
};

// A tag whose keys sit at the top level of the object, followed by the value.
struct WarnTag {
  entity::Tag Tag;
  core::Any Value;
};

using WarnProcessed = std::string;
using WarnStatus = std::string;

struct Warn {
  std::string ID;
  std::string TableId;      // may be empty: resolved like Point::Table
  std::string TableDataId;  // device id
  std::string Level;
  std::string Ruleid;
  std::optional<std::vector<WarnTag>> Fields;
  std::optional<std::vector<std::string>> WarningType;
  WarnProcessed Processed;
  std::optional<entity::Time> Time;
  bool Alert = false;
  WarnStatus Status;
  bool Handle = false;
  std::string Desc;
};

struct WarnRecoveryData {
  std::optional<entity::Time> Time;
  std::optional<std::vector<WarnTag>> Fields;
};

struct WarnRecovery {
  std::vector<std::string> ID;
  WarnRecoveryData Data;
};

// The envelope of every reply on a platform stream.
struct GrpcResult {
  int64_t Code = 0;
  std::string Error;
  core::Any Result;

  static constexpr int64_t CodeOK = 200;
  static constexpr int64_t CodeFailed = 400;
};

struct InstanceDevice {
  std::string Id;
};

struct InstanceTable {
  std::string Id;
  std::vector<InstanceDevice> Devices;
};

// The part of a start request's configuration that the host reads itself.
struct Instance {
  std::string ID;
  std::optional<bool> Debug;  // absent leaves the log level alone
  std::string GroupId;
  std::vector<InstanceTable> Tables;
};

}  // namespace entity

CORE_RECORD(entity::TagValue, CORE_FIELD(MinValue, "minValue"), CORE_FIELD(MaxValue, "maxValue"),
            CORE_FIELD(MinRaw, "minRaw"), CORE_FIELD(MaxRaw, "maxRaw"));
CORE_RECORD(entity::RangeCondition, CORE_FIELD(Mode, "mode"), CORE_FIELD(Condition, "condition"),
            CORE_FIELD(MinValue, "minValue"), CORE_FIELD(MaxValue, "maxValue"), CORE_FIELD(Value, "value"),
            CORE_FIELD(DefaultCondition, "defaultCondition"), CORE_FIELD(InvalidType, "invalidType"));
CORE_RECORD(entity::Range, CORE_FIELD(Method, "method"), CORE_FIELD(MinValue, "minValue"),
            CORE_FIELD(MaxValue, "maxValue"), CORE_FIELD(Conditions, "conditions"), CORE_FIELD(Active, "active"),
            CORE_FIELD(FixedValue, "fixedValue"), CORE_FIELD(InvalidAction, "invalidAction"));
CORE_RECORD(entity::Tag, CORE_FIELD(ID, "id"), CORE_FIELD(Name, "name"), CORE_FIELD(TagValue, "tagValue"),
            CORE_FIELD(Fixed, "fixed"), CORE_FIELD(Mod, "mod"), CORE_FIELD(Range, "range"));
CORE_RECORD(entity::Field, CORE_FIELD(Tag, "tag"), CORE_FIELD(Value, "value"));
CORE_RECORD(entity::Point, CORE_FIELD(Table, "table"), CORE_FIELD(ID, "id"), CORE_FIELD(CID, "cid"),
            CORE_FIELD(Fields, "fields"), CORE_FIELD(UnixTime, "time"), CORE_FIELD(FieldTypes, "fieldTypes"));
CORE_RECORD(entity::Command, CORE_FIELD(Table, "table"), CORE_FIELD(Id, "id"), CORE_FIELD(SerialNo, "serialNo"),
            CORE_FIELD(Command, "command"));
CORE_RECORD(entity::BatchCommand, CORE_FIELD(Table, "table"), CORE_FIELD(Ids, "ids"), CORE_FIELD(SerialNo, "serialNo"),
            CORE_FIELD(Command, "command"));
CORE_RECORD(entity::Event, CORE_FIELD(Table, "table"), CORE_FIELD(ID, "id"), CORE_FIELD(EventID, "eventId"),
            CORE_FIELD(UnixTime, "time"), CORE_FIELD(Data, "data"));
CORE_RECORD(entity::Log, CORE_FIELD(SerialNo, "serialNo"), CORE_FIELD(Status, "status"), CORE_FIELD(UnixTime, "time"),
            CORE_FIELD(Desc, "desc"));
CORE_RECORD(entity::TableData, CORE_FIELD(TableID, "table"), CORE_FIELD(ID, "id"), CORE_FIELD(Data, "data"));
CORE_RECORD(entity::WarnTag, CORE_EMBED(Tag), CORE_FIELD(Value, "value"));
CORE_RECORD(entity::Warn, CORE_FIELD(ID, "id"), CORE_FIELD(TableId, "tableId"), CORE_FIELD(TableDataId, "tableDataId"),
            CORE_FIELD(Level, "level"), CORE_FIELD(Ruleid, "ruleid"), CORE_FIELD(Fields, "fields"),
            CORE_FIELD(WarningType, "type"), CORE_FIELD(Processed, "processed"), CORE_FIELD(Time, "time"),
            CORE_FIELD(Alert, "alert"), CORE_FIELD(Status, "status"), CORE_FIELD(Handle, "handle"),
            CORE_FIELD(Desc, "desc"));
CORE_RECORD(entity::WarnRecoveryData, CORE_FIELD(Time, "recoveryTime"), CORE_FIELD(Fields, "recoveryFields"));
CORE_RECORD(entity::WarnRecovery, CORE_FIELD(ID, "id"), CORE_FIELD(Data, "data"));
CORE_RECORD(entity::GrpcResult, CORE_FIELD(Code, "code"), CORE_FIELD(Error, "error"), CORE_FIELD(Result, "result"));
CORE_RECORD(entity::InstanceDevice, CORE_FIELD(Id, "id"));
CORE_RECORD(entity::InstanceTable, CORE_FIELD(Id, "id"), CORE_FIELD(Devices, "devices"));
CORE_RECORD(entity::Instance, CORE_FIELD(ID, "id"), CORE_FIELD(Debug, "debug"), CORE_FIELD(GroupId, "groupId"),
            CORE_FIELD(Tables, "tables"));
