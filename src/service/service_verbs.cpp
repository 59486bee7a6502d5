#include "service/service_control.h"

namespace mra::service {

bool is_service_verb(const std::string& verb) {
  for (const char* v : {"install", "remove", "start", "stop", "restart", "status"}) {
    if (verb == v) return true;
  }
  return false;
}

}  // namespace mra::service
