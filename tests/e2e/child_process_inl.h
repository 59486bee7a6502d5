/*
 * Tests a condition at once and again after each 50 ms sleep, so even a zero timeout tests it one
 * time.
 */
#pragma once

#include "common/clock.h"

namespace mra::e2e {

template <typename Done>
bool poll_until(std::chrono::milliseconds timeout, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    common::clock().sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace mra::e2e
