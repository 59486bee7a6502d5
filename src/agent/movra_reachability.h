#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "agent/service_events.h"
#include "common/clock.h"
#include "movra/reachability_listener.h"

namespace mra::agent {

// Whether Movra answers, as the agent as a whole sees it from the posts of every sender and
// lane: one event when a spell of unanswered posts begins, one when Movra answers again, however
// many posts failed and on however many connections. A post sent before that answer and failing
// after it belongs to the spell the answer ended, and starts no new one.
class MovraReachability final : public movra::ReachabilityListener {
 public:
  explicit MovraReachability(ServiceEvents& events) : events_(events) {}

  void not_answered(common::SteadyTime sent, const std::string& reason) override;
  void answered() override;

 private:
  ServiceEvents& events_;
  // The events go out under the lock, so that they arrive in the order of the spells.
  std::mutex mutex_;
  bool unreachable_ = false;                       // guarded by mutex_
  std::size_t failed_posts_ = 0;                   // guarded by mutex_: the posts of the spell under way
  std::optional<common::SteadyTime> answered_at_;  // guarded by mutex_: when the last spell ended
};

}  // namespace mra::agent
