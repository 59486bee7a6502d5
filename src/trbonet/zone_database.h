#pragma once

namespace mra::trbonet {

// Makes the time zone database known to the date library before its first zone lookup. POSIX
// systems have it in /usr/share/zoneinfo; on Windows the program brings it along, in "tzdata"
// beside the executable, where windowsZones.xml also maps the system's zone names. Idempotent
// and thread-safe.
void prepare_zone_database();

}  // namespace mra::trbonet
