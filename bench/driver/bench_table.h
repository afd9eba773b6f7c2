#pragma once
// The table every driver bench runs: one device ("m1") with four tags, a parse handler that
// reads JSON text, and the device messages it is sent.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/model/merge.h"
#include "driver/model/schema.h"

namespace benchtable {

using driver::model::Model;

inline constexpr const char* kParseScript = R"(function handler(client, data) {
  var m = JSON.parse(data.toString());
  return [{"id": m.id, "time": m.ts,
           "values": {"voltage": m.voltage, "current": m.current, "power": m.power, "energy": m.energy}}];
})";

inline std::vector<entity::Tag> tags() {
  entity::Tag voltage{"voltage", "电压"};
  voltage.TagValue = entity::TagValue{0, 500, 0, 1000};  // MinValue, MaxValue, MinRaw, MaxRaw
  voltage.Fixed = 1;
  entity::Tag current{"current", "电流"};
  current.TagValue = entity::TagValue{0, 100, 0, 10};
  current.Fixed = 2;
  return {voltage, current, entity::Tag{"power", "功率"}, entity::Tag{"energy", "电能"}};
}

// One table with one device ("m1") and four handler runtimes: connection, parse, command
// and one enabled timer that does not tick during a run.
inline Model table(const std::string& id, const std::string& url) {
  Model m;
  m.Id = id;
  m.ProjectId = "p1";
  auto& s = m.Config.Settings;
  s.Address = url;
  s.ParseScript = kParseScript;
  s.ConnectionScript = std::string(driver::model::DefaultConnectionScript());
  s.CommandScript = std::string(driver::model::DefaultCommandScript());
  s.Timers = {{true, 3'600'000, 3600, 0, std::string(driver::model::DefaultTimerScript())}};
  m.Config.Tags = tags();
  driver::model::Device d;
  d.Id = "dev-1";
  d.Config.Settings.CustomId = "m1";
  m.Devices = {d};
  return driver::mergeConfig(m);
}

// A device message, ~125 bytes of JSON text.
inline std::string message(uint64_t i, int64_t ts) {
  double voltage = 220 + static_cast<double>(i % 2000) * 0.01;
  double current = 4 + static_cast<double>(i % 997) * 0.001;
  char buf[256];
  int n = std::snprintf(buf, sizeof buf,
                        R"({"id":"m1","seq":%llu,"ts":%lld,"voltage":%.2f,"current":%.3f,"power":%.1f,)"
                        R"("energy":%.2f,"status":"normal"})",
                        static_cast<unsigned long long>(i), static_cast<long long>(ts), voltage, current,
                        voltage * current, 12345.67 + static_cast<double>(i) * 0.01);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace benchtable
