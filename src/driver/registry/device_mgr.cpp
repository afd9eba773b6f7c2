/*
 * Fills two hash maps in one pass over the devices and answers lookups from them afterwards. A
 * device enters both maps or neither, so what GetCustomId returns is a key that GetDevice can
 * find.
 */
#include "driver/registry/device_mgr.h"

#include <map>

#include "logger/logger.h"

namespace driver {

DeviceMgr::DeviceMgr(const std::vector<model::Device>& devices) {
  std::map<std::string, std::vector<std::string>> duplicates;
  for (const auto& device : devices) {
    const std::string& customId = device.Config.Settings.CustomId;  // used as stored, blanks included
    if (devices_.contains(customId)) {
      duplicates[customId].push_back(device.Id);
      continue;
    }
    devices_.emplace(customId, device);
    // An Id listed twice under different custom identifiers ends up mapped to the later one, while
    // devices_ keeps a record under each of them.
    customMappings_.insert_or_assign(device.Id, customId);
  }
  if (!duplicates.empty()) logger::Errorf("存在多个资产标识对应自定义标识, %+v", duplicates);
}

std::shared_ptr<const DeviceMgr> DeviceMgr::NewDeviceMgr(const std::vector<model::Device>& devices) {
  return std::make_shared<const DeviceMgr>(devices);
}

std::optional<std::string> DeviceMgr::GetCustomId(std::string_view deviceId) const {
  auto it = customMappings_.find(deviceId);
  if (it == customMappings_.end()) return std::nullopt;
  return it->second;
}

const model::Device* DeviceMgr::GetDevice(std::string_view customId) const {
  auto it = devices_.find(customId);
  return it == devices_.end() ? nullptr : &it->second;
}

}  // namespace driver
