#include "trbonet/local_zone.h"

#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "trbonet/iana_zone.h"
#include "trbonet/zone_database.h"

namespace mra::trbonet {

namespace {

std::shared_ptr<const LocalZone> find_machine_zone() {
  prepare_zone_database();
  // date's current_zone() ignores TZ, so TZ is looked up by name first.
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string_view name = tz;
    if (name.front() == ':') name.remove_prefix(1);
    try {
      return std::make_shared<IanaZone>(*date::locate_zone(name));
    } catch (const std::exception&) {
      // A POSIX rule text or an unknown name: fall back to the system's zone.
    }
  }
  return system_zone();
}

}  // namespace

// Every local date of every event needs the zone, and finding it by name is a search of the
// database; the answer is kept for as long as TZ stays the same.
std::shared_ptr<const LocalZone> machine_zone() {
  static std::mutex mutex;
  static std::optional<std::string> cached_tz;
  static std::shared_ptr<const LocalZone> cached_zone;
  const char* tz = std::getenv("TZ");
  std::string current = tz != nullptr ? std::string("=") + tz : std::string();
  std::lock_guard lock(mutex);
  if (cached_tz != current) {
    cached_zone = find_machine_zone();
    cached_tz = std::move(current);
  }
  return cached_zone;
}

}  // namespace mra::trbonet
