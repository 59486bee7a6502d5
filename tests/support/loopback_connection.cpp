/*
 * Drains the connection through the platform's receive() until that gives 0 or less; what came
 * before a failure is still returned.
 */
#include "loopback_connection.h"

#include <gtest/gtest.h>

namespace mra::testing {

std::string LoopbackConnection::read_until_closed() {
  std::string out;
  char buffer[4096];
  std::string failure;
  for (;;) {
    const long n = receive(buffer, sizeof buffer, failure);
    if (n <= 0) {
      if (n < 0) ADD_FAILURE() << "not closed: " << failure;
      return out;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace mra::testing
