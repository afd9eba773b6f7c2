#pragma once
// The device table of the parse targets, and what every point built for it must satisfy.
#include <memory>
#include <optional>
#include <vector>

#include "common.h"
#include "driver/model/merge.h"
#include "driver/model/model.h"
#include "driver/registry/device_mgr.h"

namespace fuzz {

// Devices d1 (custom identifier d1) and dev-2 (custom identifier d2) share the table's data
// points t1 and t2; d2 adds x. Device dev-3 (custom identifier empty) has none of its own.
inline const driver::model::Model& ParseTable() {
  static const driver::model::Model table = [] {
    auto tag = [](std::string id) {
      entity::Tag t;
      t.ID = std::move(id);
      return t;
    };
    driver::model::Model m;
    m.Id = "t-parse";
    m.Config.Tags = {tag("t1"), tag("t2")};
    driver::model::Device d1, d2, d3;
    d1.Id = "d1";
    d2.Id = "dev-2";
    d2.Config.Settings.CustomId = "d2";
    d2.Config.Tags = {tag("x")};
    d3.Id = "dev-3";
    d3.Config.Settings.CustomId = " ";
    m.Devices = {d1, d2, d3};
    return driver::mergeConfig(m);
  }();
  return table;
}

// Points built without error; none only from an empty result list (results, when known).
inline void CheckPoints(const std::vector<std::shared_ptr<entity::Point>>& points, const driver::DeviceMgr& devices,
                        std::optional<size_t> results) {
  FUZZ_CHECK(!points.empty() || !results || *results == 0, "%d results gave neither points nor an error", *results);
  for (const auto& p : points) {
    FUZZ_CHECK(p->Table == ParseTable().Id, "point of table %q", p->Table);
    auto custom = devices.GetCustomId(p->ID);
    FUZZ_CHECK(custom.has_value(), "point of unknown device %q", p->ID);
    const driver::model::Device* device = devices.GetDevice(*custom);
    FUZZ_CHECK(device && device->Id == p->ID, "device %q not found by its custom id", p->ID);
    FUZZ_CHECK(!p->Fields.empty(), "point of %q without fields", p->ID);
    for (const auto& f : p->Fields) {
      bool known = false;
      for (const auto& t : device->Config.Tags) known = known || t.ID == f.Tag.ID;
      FUZZ_CHECK(known, "field %q is no data point of %q", f.Tag.ID, p->ID);
    }
    FUZZ_CHECK(p->FieldTypes && p->FieldTypes->empty(), "device point without an empty fieldTypes");
  }
}

}  // namespace fuzz
