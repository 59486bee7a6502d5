#pragma once

#include <cstdint>
#include <optional>

#include "common/json_text.h"
#include "common/time_text.h"

namespace mra::movra {

// The values a heartbeat reports; the sender thread fills them in when it takes the task.
struct HeartbeatValues {
  std::int64_t interval = 0;
  common::UtcTime latest_at{};
  common::UtcTime started_at{};
  bool datasource_connected = false;
  std::optional<common::UtcTime> connection_changed_at;
  common::UtcTime datasource_latest_at{};
};

// The heartbeat body, members in wire order; uptime is latest_at minus started_at.
common::Json heartbeat_body(const HeartbeatValues& values);

}  // namespace mra::movra
