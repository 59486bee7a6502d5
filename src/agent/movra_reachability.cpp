/*
 * Folds the post results of all senders into spells: the first unanswered post opens one, later
 * ones raise its count, and the next answer reports it, so three failures give movra_back(3).
 */
#include "agent/movra_reachability.h"

namespace mra::agent {

void MovraReachability::not_answered(common::SteadyTime sent, const std::string& reason) {
  std::lock_guard lock(mutex_);
  if (unreachable_) {
    ++failed_posts_;
    return;
  }
  if (answered_at_ && sent < *answered_at_) return;
  unreachable_ = true;
  failed_posts_ = 1;
  events_.movra_unreachable(reason);
}

void MovraReachability::answered() {
  std::lock_guard lock(mutex_);
  if (!unreachable_) return;
  unreachable_ = false;
  answered_at_ = common::clock().steady_now();
  events_.movra_back(failed_posts_);
  failed_posts_ = 0;
}

}  // namespace mra::agent
