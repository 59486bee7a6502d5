#pragma once

#include <stdexcept>

namespace mra::movra {

// The upstream client's failure class.
class MovraClientException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The service could not be reached in time; the same message may be sent again later.
class MovraRetryLaterException : public MovraClientException {
 public:
  using MovraClientException::MovraClientException;
};

}  // namespace mra::movra
