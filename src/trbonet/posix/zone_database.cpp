#include "trbonet/zone_database.h"

namespace mra::trbonet {

// The date library reads the system's zoneinfo tree itself.
void prepare_zone_database() {}

}  // namespace mra::trbonet
