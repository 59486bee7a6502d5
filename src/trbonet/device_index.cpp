#include "trbonet/device_index.h"

#include <cmath>
#include <limits>

#include "trbonet/readers.h"

namespace mra::trbonet {

DeviceIndex::Keys DeviceIndex::keys_of(const sdk::Value& device) {
  Keys keys;
  if (device.has("ID")) {
    // The SDK compares numbers by value, so a real ID of 7.0 is found by 7; no other kind
    // equals an integer.
    const sdk::Value id = device.get("ID");
    if (id.kind() == sdk::Value::Kind::Integer) {
      keys.id = id.as_int();
    } else if (id.kind() == sdk::Value::Kind::Real) {
      const double d = id.as_real();
      constexpr double LIMIT = 9223372036854775808.0;  // 2^63
      if (std::isfinite(d) && d == std::trunc(d) && d >= -LIMIT && d < LIMIT) keys.id = static_cast<std::int64_t>(d);
    }
  }
  if (device.has("Name")) keys.name = text_of(device.get("Name"));
  return keys;
}

bool DeviceIndex::IndexedKeys::operator==(const Keys& keys) const {
  if (id != keys.id || (name != nullptr) != keys.name.has_value()) return false;
  return name == nullptr || *name == *keys.name;
}

void DeviceIndex::refresh(const sdk::ListPtr& devices) {
  if (!devices) {
    list_.reset();
    stale_ = true;
    return;
  }
  const std::uint64_t generation = devices->generation();
  if (!stale_ && devices == list_ && generation == generation_) return;
  by_id_.clear();
  by_name_.clear();
  keys_.clear();
  devices->for_each([&](const sdk::Value& device) {
    if (device.kind() != sdk::Value::Kind::Object) return;
    const sdk::ObjectPtr& object = device.as_object();
    Keys keys = keys_of(device);
    IndexedKeys indexed{keys.id, nullptr};
    // emplace keeps the first device of a key.
    if (keys.id) by_id_.emplace(*keys.id, object);
    if (keys.name) indexed.name = &by_name_.emplace(std::move(*keys.name), object).first->first;
    keys_.emplace(object.get(), indexed);
  });
  list_ = devices;
  generation_ = generation;
  stale_ = false;
}

std::optional<sdk::Value> DeviceIndex::by_id(const sdk::ListPtr& devices, std::int64_t id) {
  refresh(devices);
  if (!devices) return std::nullopt;
  const auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return sdk::Value(it->second);
}

std::optional<sdk::Value> DeviceIndex::by_name(const sdk::ListPtr& devices, const std::string& name) {
  refresh(devices);
  if (!devices) return std::nullopt;
  const auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  return sdk::Value(it->second);
}

void DeviceIndex::device_changed(const sdk::Value& device) {
  if (stale_ || device.kind() != sdk::Value::Kind::Object) return;
  const auto it = keys_.find(device.as_object().get());
  // An unlisted object changes nothing; a listed one whose keys moved changes which device
  // comes first for them, which only a rebuild in list order gets right.
  if (it != keys_.end() && !(it->second == keys_of(device))) stale_ = true;
}

}  // namespace mra::trbonet
