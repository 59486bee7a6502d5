/*
 * Thins out the warnings of a full queue. rejected() writes a line or adds to a count, and
 * whichever of rejected() and accepted() first finds a line due writes that count and resets it.
 * The `_locked` helpers expect mutex_ to be held.
 */
#include "agent/full_queue_warning.h"

#include <utility>

#include "common/clock.h"

namespace mra::agent {

FullQueueWarning::FullQueueWarning(log::Logger& logger, std::string queue)
    : logger_(logger), queue_(std::move(queue)) {}

bool FullQueueWarning::line_due_locked(common::UtcTime now) const {
  if (!last_line_) return true;
  const auto since = now - *last_line_;
  // A wall clock set back must not silence the queue for the length of the step.
  return since < since.zero() || since >= INTERVAL;
}

void FullQueueWarning::write_count_locked(common::UtcTime now) {
  logger_.warning("{} is full ({}). {} more tasks were not queued in the last 10 s.", queue_, last_where_,
                  unreported_);
  unreported_ = 0;
  any_unreported_.store(false, std::memory_order_relaxed);
  last_line_ = now;
}

void FullQueueWarning::rejected(std::string_view where) {
  std::lock_guard lock(mutex_);
  const common::UtcTime now = common::clock().now();
  last_where_.assign(where);
  if (!line_due_locked(now)) {
    ++unreported_;
    any_unreported_.store(true, std::memory_order_relaxed);
    return;
  }
  if (unreported_ == 0) {
    logger_.warning("{} is full ({}).", queue_, where);
    last_line_ = now;
    return;
  }
  // This rejection joins the count it reports: after a line at 0 s and rejections at 3 s and 6 s,
  // one at 12 s writes "3 more".
  ++unreported_;
  write_count_locked(now);
}

void FullQueueWarning::accepted() {
  // A stale read here only delays the line to a later call; the count itself is checked again
  // under the lock.
  if (!any_unreported_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mutex_);
  const common::UtcTime now = common::clock().now();
  if (unreported_ > 0 && line_due_locked(now)) write_count_locked(now);
}

}  // namespace mra::agent
