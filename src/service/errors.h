#pragma once

#include <stdexcept>

namespace mra::service {

// The service host's failure family: the process cannot be prepared, or a service command
// cannot be carried out.
class ServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace mra::service
