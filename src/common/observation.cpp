/*
 * Builds the JSON body of an observation from its fields, with recorded_at turned into text by
 * time_text and the coordinates nested under "location".
 */
#include "common/observation.h"

namespace mra::common {

Json Observation::to_json() const {
  Json j = Json::object();
  j["message_key"] = message_key;
  j["manufacturer_id"] = manufacturer_id;
  j["subject_name"] = subject_name;
  j["source_type"] = source_type;
  j["recorded_at"] = time_text(recorded_at);
  Json location = Json::object();
  location["lon"] = lon;
  location["lat"] = lat;
  j["location"] = std::move(location);
  j["additional"] = additional;
  return j;
}

}  // namespace mra::common
