#pragma once

#include <chrono>
#include <memory>

#include <date/tz.h>

#include "common/time_text.h"

namespace mra::trbonet {

using LocalMicros = date::local_time<std::chrono::microseconds>;

// A zone's rules for reading a wall-clock time as an instant. Implementations are safe to use
// from several threads at once.
class LocalZone {
 public:
  virtual ~LocalZone() = default;

  // Wall-clock time to UTC. A wall time that falls in a gap or an overlap takes the offset in
  // force before the transition (the first occurrence), never an error.
  virtual common::UtcTime to_utc(LocalMicros wall) const = 0;
};

// The zone the machine's "Local" dates are read in: $TZ when it names a zone of the database
// (":" prefix allowed), else the system's zone (system_zone()). Null means UTC. The answer is
// kept for as long as TZ stays the same, so TZ set by a test before it reads dates is honoured.
std::shared_ptr<const LocalZone> machine_zone();

// The system's own zone, for when TZ names none; null when the system has none (UTC). POSIX
// systems: /etc/localtime and its kin, read through the zone database. Windows: the rules
// Windows keeps for its current zone, followed as they change.
std::shared_ptr<const LocalZone> system_zone();

}  // namespace mra::trbonet
