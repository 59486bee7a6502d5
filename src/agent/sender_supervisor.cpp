/*
 * Keeps a live and a history worker running, each on its own queue. ensure_running() can be called
 * again and again: it fills a slot that is empty or whose worker has ended with one from the
 * factory, connects it to metrics and reachability, and starts it. One mutex guards both slots,
 * while the waiting is done on copies of the pointers, outside the lock.
 */
#include "agent/sender_supervisor.h"

#include <algorithm>
#include <utility>

namespace mra::agent {

SenderSupervisor::SenderSupervisor(log::Logger& logger, Factory make_sender, common::MovraServiceSettings config,
                                   common::StopSource& stop, std::shared_ptr<SenderQueue> live_queue,
                                   std::shared_ptr<SenderQueue> history_queue)
    : logger_(logger),
      make_sender_(std::move(make_sender)),
      config_(std::move(config)),
      stop_(stop),
      live_queue_(std::move(live_queue)),
      history_queue_(std::move(history_queue)) {}

SenderSupervisor::~SenderSupervisor() {
  // Declared outside the locked block, so the workers are released only after the mutex is free.
  // Both are told to stop before either is released, so they wind down side by side instead of one
  // after the other.
  std::shared_ptr<SenderWorker> senders[2];
  {
    std::lock_guard lock(mutex_);
    senders[0] = std::move(live_);
    senders[1] = std::move(history_);
  }
  for (auto& sender : senders) {
    if (sender) sender->request_stop();
  }
}

std::shared_ptr<SenderWorker> SenderSupervisor::sender(SenderKind kind) const {
  std::lock_guard lock(mutex_);
  return kind == SenderKind::live ? live_ : history_;
}

void SenderSupervisor::ensure_running() {
  std::lock_guard lock(mutex_);
  if (stop_.stop_requested()) return;
  for (const SenderKind kind : SENDER_KINDS) ensure_one_locked(kind);
}

void SenderSupervisor::ensure_one_locked(SenderKind kind) {
  std::shared_ptr<SenderWorker>& slot = slot_locked(kind);
  const std::string_view name = sender_name(kind);
  if (slot && slot->is_alive()) {
    logger_.debug("MovraSenderThread ({}) is alive.", name);
    return;
  }
  logger_.info("Starting MovraSenderThread ({}).", name);
  // The ended thread, if any, is joined when its object goes; its queue keeps its tasks.
  slot = make_sender_(kind == SenderKind::live ? live_queue_ : history_queue_, config_, kind);
  // Both hooks must be in place before start(); one that was never set stays null and is skipped.
  if (metrics_ != nullptr) slot->use_metrics(metrics_->sender(std::string(name)));
  if (reachability_ != nullptr) slot->use_reachability(*reachability_);
  slot->start();
}

void SenderSupervisor::tell_stop() {
  std::lock_guard lock(mutex_);
  if (live_) live_->request_stop();
  if (history_) history_->request_stop();
}

bool SenderSupervisor::join(std::chrono::milliseconds limit) {
  const std::shared_ptr<SenderWorker> senders[] = {live(), history()};
  // Threads end in real time, whatever clock the program runs on.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool all_ended = true;
  for (const auto& sender : senders) {
    if (!sender) continue;
    // The limit is shared: with 5000 ms, if the first thread takes 3000, the second gets at most
    // 2000. Once the time is used up the wait is zero, yet the thread is still asked, so one that
    // has already ended counts as ended.
    const auto left = std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now());
    if (!sender->join_for(std::chrono::duration_cast<std::chrono::milliseconds>(left))) all_ended = false;
  }
  return all_ended;
}

}  // namespace mra::agent
