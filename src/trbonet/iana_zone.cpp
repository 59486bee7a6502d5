#include "trbonet/iana_zone.h"

namespace mra::trbonet {

using namespace std::chrono;

common::UtcTime IanaZone::to_utc(LocalMicros wall) const {
  // The offset in force before any transition at that wall time: a gap or an overlap reads
  // with the earlier offset, as a naive local time usually does.
  const auto info = zone_->get_info(floor<seconds>(wall));
  return common::UtcTime{wall.time_since_epoch()} - info.first.offset;
}

}  // namespace mra::trbonet
