#pragma once

#include <string>

#include "common/json_text.h"
#include "common/time_text.h"

namespace mra::common {

// The per-event message for the Movra service, built by a radio actor.
struct Observation {
  std::string message_key = "observation";
  std::string manufacturer_id;
  std::string subject_name;
  std::string source_type = "gps-radio";
  UtcTime recorded_at{};
  double lon = 0.0;
  double lat = 0.0;
  Json additional = Json::object();

  // The JSON object of the observation body, members in wire order.
  Json to_json() const;
};

}  // namespace mra::common
