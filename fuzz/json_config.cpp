// The instance configuration of a start request, as the platform client (entity::Instance)
// and the driver (model::DriverInstance) decode the same bytes, followed by the driver's
// preparation of each table: checks, merge, device registry, connection target.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "common.h"
#include "contract/entity.h"
#include "driver/client/url.h"
#include "driver/model/merge.h"
#include "driver/model/model.h"
#include "driver/registry/device_mgr.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogger();
  return 0;
}

// The driver's decode decides what happens next. If it fails the input ends there, and otherwise
// every table goes through the steps in the loop.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  entity::Instance inst;
  // The result is ignored, so text this decode refuses still reaches the driver's.
  fuzz::RoundTrip(text, inst);

  driver::model::DriverInstance instance;
  if (!fuzz::RoundTrip(text, instance)) return 0;
  for (const auto& table : instance.Models) {
    (void)driver::checkModelConfig(table.Config.Settings);
    // The result of the settings check above is dropped, so a table it objects to is merged too.
    // The later steps use the merged copy.
    driver::model::Model merged = driver::mergeConfig(table);
    FUZZ_CHECK(merged.Devices.size() == table.Devices.size(), "merge changed the device count");
    if (!table.Config.Tags.empty()) {
      // Only inclusion is checked, by ID, since a device may hold tags of its own beside the
      // table's.
      for (const auto& device : merged.Devices) {
        std::unordered_set<std::string> ids;
        for (const auto& t : device.Config.Tags) ids.insert(t.ID);
        for (const auto& t : table.Config.Tags)
          FUZZ_CHECK(ids.count(t.ID), "device %s lacks the table's tag %s after merge", device.Id, t.ID);
      }
    }
    // Devices may share a custom identifier, so the lookup must find some device, not this very
    // one.
    driver::DeviceMgr devices(merged.Devices);
    for (const auto& device : merged.Devices)
      FUZZ_CHECK(devices.GetDevice(device.Config.Settings.CustomId) != nullptr, "custom id %q not registered",
                 device.Config.Settings.CustomId);
    const auto& s = merged.Config.Settings;
    std::string url = driver::BuildURL(s.Address, s.Params);
    FUZZ_CHECK(url.compare(0, s.Address.size(), s.Address) == 0, "url %q does not start with the address", url);
    (void)driver::BuildHeaders(s.Headers);
  }
  return 0;
}
