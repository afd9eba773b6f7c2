#pragma once
// The registry of one device table: platform device identifier <-> custom identifier, the
// name under which handler scripts know a device.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "driver/model/model.h"

namespace driver {

// Built once from the table's merged devices and never changed afterwards, so it may be
// read from any number of threads without a lock.
class DeviceMgr {
 public:
  // When several devices share a custom identifier the first one is registered; the later
  // ones are reachable neither way and are reported in one error line.
  explicit DeviceMgr(const std::vector<model::Device>& devices);
  static std::shared_ptr<const DeviceMgr> NewDeviceMgr(const std::vector<model::Device>& devices);

  // The custom identifier of a platform device identifier.
  std::optional<std::string> GetCustomId(std::string_view deviceId) const;
  // The merged record of the device with this custom identifier, or nullptr. The record
  // lives as long as the registry.
  const model::Device* GetDevice(std::string_view customId) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using Map = std::unordered_map<std::string, V, Hash, std::equal_to<>>;

  Map<std::string> customMappings_;  // platform identifier -> custom identifier
  Map<model::Device> devices_;       // custom identifier -> device
};

}  // namespace driver
