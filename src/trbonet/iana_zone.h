#pragma once

#include <date/tz.h>

#include "trbonet/local_zone.h"

namespace mra::trbonet {

// A zone of the IANA time zone database, through the date library.
class IanaZone final : public LocalZone {
 public:
  explicit IanaZone(const date::time_zone& zone) : zone_(&zone) {}

  common::UtcTime to_utc(LocalMicros wall) const override;

 private:
  const date::time_zone* zone_;  // the database's zones live as long as the process
};

}  // namespace mra::trbonet
