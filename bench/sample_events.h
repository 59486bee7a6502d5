#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/records.h"
#include "common/time_text.h"
#include "workers/radio_event.h"

namespace mra::bench {

// The i-th position report of a radio moving north-east by about a metre a step, as the
// handlers would queue it; `fix_name` adds the fix's own name.
inline workers::RadioEvent sample_position_event(int i, std::optional<std::string> fix_name = std::nullopt) {
  const common::UtcTime at = common::make_utc(2024, 3, 5, 7, 8, 9) + std::chrono::seconds(i);
  workers::RadioEvent e;
  e.action = workers::RADIO_ACTION_DEVICE_LOCATION_CHANGED;
  e.event_time = at;
  e.gps_info = common::GpsInfoRecord{{"info_date", at},
                                     {"longitude", 24.9 + i * 1e-5},
                                     {"latitude", 60.1 + i * 1e-5},
                                     {"speed", 12.5},
                                     {"altitude", 20.0},
                                     {"direction", 90.0},
                                     {"rssi", -70.0}};
  if (fix_name) e.gps_info->set("name", *fix_name);
  return e;
}

}  // namespace mra::bench
