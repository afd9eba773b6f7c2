#pragma once
// The instance configuration that a start request carries: the device tables served by
// this driver instance, each with its WebSocket settings, handler scripts and devices.
// Decoded with core::json; an absent key or null leaves a field empty, a value of the
// wrong type fails the whole document.
#include <cstdint>
#include <string>
#include <vector>

#include "contract/entity.h"
#include "core/any.h"
#include "core/record.h"

namespace driver::model {

struct RequestParam {
  std::string Key;
  std::string Value;
};

struct RequestHeader {
  std::string Key;
  std::string Value;
};

// One periodic timer script of a table.
struct TimerConfig {
  bool Enabled = false;  // only enabled timers get a runtime and run
  int64_t DelayMs = 0;   // wait before the first tick; 0 or less: none
  int64_t Interval = 0;  // seconds between ticks
  int64_t Times = 0;     // number of runs
  std::string Script;
};

// The connection and handler settings of a table; one connection serves the whole table.
struct Settings {
  std::string Address;  // ws:// or wss:// URL, used as written
  std::vector<RequestParam> Params;
  std::vector<RequestHeader> Headers;
  int64_t ReconnectInterval = 0;  // seconds
  std::string ConnectionScript;
  std::string ParseScript;
  std::string CommandScript;
  std::vector<TimerConfig> Timers;
};

// The table-level part of a table.
struct Config {
  std::vector<entity::Tag> Tags;  // 数据点列表
  // 指令列表: kept as plain JSON values. The driver never reads them, and the device form
  // lets an op's messageType be a string, so typed records would refuse valid documents.
  std::vector<core::Any> Commands;
  model::Settings Settings;  // 驱动配置
};

struct DeviceSettings {
  std::string CustomId;  // the name under which handler scripts know the device
};

struct DeviceConfig {
  std::vector<entity::Tag> Tags;
  std::vector<core::Any> Commands;
  DeviceSettings Settings;
};

struct Device {
  std::string Id;  // platform device identifier
  std::string ProjectId;
  std::string ModelId;  // table identifier
  DeviceConfig Config;
};

// One device table.
struct Model {
  std::string Id;
  std::string ProjectId;
  model::Config Config;
  std::vector<Device> Devices;
};

struct DriverInstance {
  std::string ID;
  std::string Name;
  std::string DriverType;
  std::vector<Model> Models;
};

}  // namespace driver::model

CORE_RECORD(driver::model::RequestParam, CORE_FIELD(Key, "key"), CORE_FIELD(Value, "value"));
CORE_RECORD(driver::model::RequestHeader, CORE_FIELD(Key, "key"), CORE_FIELD(Value, "value"));
CORE_RECORD(driver::model::TimerConfig, CORE_FIELD(Enabled, "enabled"), CORE_FIELD(DelayMs, "delay"),
            CORE_FIELD(Interval, "interval"), CORE_FIELD(Times, "times"), CORE_FIELD(Script, "script"));
CORE_RECORD(driver::model::Settings, CORE_FIELD(Address, "address"), CORE_FIELD(Params, "params"),
            CORE_FIELD(Headers, "headers"), CORE_FIELD(ReconnectInterval, "reconnectInterval"),
            CORE_FIELD(ConnectionScript, "connectionHandler"), CORE_FIELD(ParseScript, "parseHandler"),
            CORE_FIELD(CommandScript, "commandHandler"), CORE_FIELD(Timers, "timers"));
CORE_RECORD(driver::model::Config, CORE_FIELD(Tags, "tags"), CORE_FIELD(Commands, "commands"),
            CORE_FIELD(Settings, "settings"));
CORE_RECORD(driver::model::DeviceSettings, CORE_FIELD(CustomId, "customID"));
CORE_RECORD(driver::model::DeviceConfig, CORE_FIELD(Tags, "tags"), CORE_FIELD(Commands, "commands"),
            CORE_FIELD(Settings, "settings"));
CORE_RECORD(driver::model::Device, CORE_FIELD(Id, "id"), CORE_FIELD(ProjectId, "project"),
            CORE_FIELD(ModelId, "modelId"), CORE_FIELD(Config, "device"));
CORE_RECORD(driver::model::Model, CORE_FIELD(Id, "id"), CORE_FIELD(ProjectId, "project"), CORE_FIELD(Config, "device"),
            CORE_FIELD(Devices, "devices"));
CORE_RECORD(driver::model::DriverInstance, CORE_FIELD(ID, "id"), CORE_FIELD(Name, "name"),
            CORE_FIELD(DriverType, "driverType"), CORE_FIELD(Models, "tables"));
