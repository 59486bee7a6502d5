#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace mra::movra {

// The upstream client's failure class.
class MovraClientException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The service could not be reached in time, or answered "not now"; the same message may be
// sent again later, not before `retry_after` when the service named a time.
class MovraRetryLaterException : public MovraClientException {
 public:
  explicit MovraRetryLaterException(const std::string& message,
                                    std::optional<std::chrono::seconds> retry_after = std::nullopt)
      : MovraClientException(message), retry_after_(retry_after) {}
  std::optional<std::chrono::seconds> retry_after() const { return retry_after_; }

 private:
  std::optional<std::chrono::seconds> retry_after_;
};

}  // namespace mra::movra
