#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/time_text.h"

namespace mra::agent {

// The warnings of one queue that turns tasks away because it is full. In a long outage that
// happens for every event, so only the first rejection gets a line of its own; the ones after
// it are counted, and at most one line per INTERVAL says how many there were. Times come
// from the program's clock. Safe to call from any thread.
class FullQueueWarning {
 public:
  static constexpr std::chrono::seconds INTERVAL{10};

  // `queue`: how the lines name the queue, e.g. "Event queue".
  FullQueueWarning(log::Logger& logger, std::string queue);
  FullQueueWarning(const FullQueueWarning&) = delete;
  FullQueueWarning& operator=(const FullQueueWarning&) = delete;

  // A task was not queued; `where` names the code that tried.
  void rejected(std::string_view where);
  // A task was queued: rejections still uncounted in a line get theirs once INTERVAL has
  // passed since the last line. Costs an atomic load when there are none.
  void accepted();

 private:
  bool line_due_locked(common::UtcTime now) const;
  void write_count_locked(common::UtcTime now);

  log::Logger& logger_;
  const std::string queue_;
  std::mutex mutex_;
  std::optional<common::UtcTime> last_line_;
  std::string last_where_;
  std::int64_t unreported_ = 0;
  std::atomic<bool> any_unreported_{false};
};

}  // namespace mra::agent
