#include "trbonet/zone_database.h"

#include <date/tz.h>

#include <exception>
#include <mutex>

#include "common/platform.h"

namespace mra::trbonet {

void prepare_zone_database() {
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      date::set_install((common::platform::executable_path().parent_path() / "tzdata").string());
    } catch (const std::exception&) {
      // Without the program's path the library looks in its own default place, and a lookup
      // that finds nothing there falls back to UTC.
    }
  });
}

}  // namespace mra::trbonet
