#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "sdk/runtime/object.h"
#include "sdk/runtime/value.h"

namespace mra::trbonet {

// The device list looked up by ID and by name in constant time. Each key gives the first
// device in list order that has it, as a scan of the list would. The index is rebuilt on the
// first lookup after the list was replaced, added to, removed from or cleared; a device
// changed in place is reported with device_changed(). Not thread-safe: the owner guards it
// with the lock that guards the list.
class DeviceIndex {
 public:
  // The first device whose ID equals `id` (by the SDK's value equality).
  std::optional<sdk::Value> by_id(const sdk::ListPtr& devices, std::int64_t id);
  // The first device whose Name, in text form, is `name`.
  std::optional<sdk::Value> by_name(const sdk::ListPtr& devices, const std::string& name);
  // A listed device was changed in place; the index is rebuilt when its ID or name changed.
  void device_changed(const sdk::Value& device);

 private:
  struct Keys {
    std::optional<std::int64_t> id;
    std::optional<std::string> name;
  };
  // The keys a listed object was indexed under; the name is the index's own copy of it.
  struct IndexedKeys {
    std::optional<std::int64_t> id;
    const std::string* name = nullptr;
    bool operator==(const Keys& keys) const;
  };
  static Keys keys_of(const sdk::Value& device);
  void refresh(const sdk::ListPtr& devices);

  sdk::ListPtr list_;  // the list the index was built from
  std::uint64_t generation_ = 0;
  bool stale_ = true;
  // Only objects have an ID or a name; their pointers take less room than values.
  std::unordered_map<std::int64_t, sdk::ObjectPtr> by_id_;
  std::unordered_map<std::string, sdk::ObjectPtr> by_name_;
  std::unordered_map<const sdk::Object*, IndexedKeys> keys_;  // each listed object's keys
};

}  // namespace mra::trbonet
