#include <exception>

#include "trbonet/iana_zone.h"
#include "trbonet/local_zone.h"

namespace mra::trbonet {

// The zone /etc/localtime (or its kin) names, with the rules of the system's zoneinfo tree,
// which the system's tzdata package keeps up to date.
std::shared_ptr<const LocalZone> system_zone() {
  try {
    return std::make_shared<IanaZone>(*date::current_zone());
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace mra::trbonet
