#pragma once

#include <string>

#include "common/clock.h"

namespace mra::movra {

// Hears how each post of a client ended: answered by Movra, or not (no way to it, a failure
// before any answer, or a "not now"). Several clients on several threads may share one, which
// then sees the service as a whole rather than one connection.
class ReachabilityListener {
 public:
  virtual ~ReachabilityListener() = default;
  // A post sent at `sent` (the clock's steady time) got no answer, for `reason`.
  virtual void not_answered(common::SteadyTime sent, const std::string& reason) = 0;
  // A post got an answer, whatever its status.
  virtual void answered() = 0;
};

}  // namespace mra::movra
