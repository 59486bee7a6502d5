#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/agent_metrics.h"
#include "agent/sender_kind.h"
#include "agent/sender_worker.h"
#include "common/log.h"
#include "common/settings_schema.h"
#include "common/stop_source.h"
#include "movra/reachability_listener.h"

namespace mra::agent {

// The two sender threads, live and history: starts each one that is missing or has ended,
// tells them to stop, waits for their end. Its lock is held from the stop check to the start
// of a thread, and around telling the threads: a thread started by a check that came before
// the stop is told, and no check after the stop starts one.
class SenderSupervisor {
 public:
  // Makes a sender thread (not yet started) of that kind on `queue`.
  using Factory = std::function<std::unique_ptr<SenderWorker>(
      std::shared_ptr<SenderQueue> queue, const common::MovraServiceSettings& config, SenderKind kind)>;

  SenderSupervisor(log::Logger& logger, Factory make_sender, common::MovraServiceSettings config,
                   common::StopSource& stop, std::shared_ptr<SenderQueue> live_queue,
                   std::shared_ptr<SenderQueue> history_queue);
  // Tells the threads to stop; their own destructors join them.
  ~SenderSupervisor();
  SenderSupervisor(const SenderSupervisor&) = delete;
  SenderSupervisor& operator=(const SenderSupervisor&) = delete;

  // Threads started from now on report to these figures. Before the first ensure_running().
  void use_metrics(AgentMetrics* metrics) { metrics_ = metrics; }
  // Threads started from now on tell `listener` how their posts ended. Before the first
  // ensure_running().
  void use_reachability(movra::ReachabilityListener* listener) { reachability_ = listener; }
  // Starts "movra_sender" and "movra_history_sender" where none runs; nothing after a stop.
  void ensure_running();
  // Tells every thread that exists to stop; does not wait.
  void tell_stop();
  // Waits in real time, up to `limit` in all, for the threads that exist to end. True when
  // every one ended.
  bool join(std::chrono::milliseconds limit);

  // The thread of that kind, or null before its first start.
  std::shared_ptr<SenderWorker> sender(SenderKind kind) const;
  std::shared_ptr<SenderWorker> live() const { return sender(SenderKind::live); }
  std::shared_ptr<SenderWorker> history() const { return sender(SenderKind::history); }

 private:
  std::shared_ptr<SenderWorker>& slot_locked(SenderKind kind) {
    return kind == SenderKind::live ? live_ : history_;
  }
  void ensure_one_locked(SenderKind kind);

  log::Logger& logger_;
  const Factory make_sender_;
  const common::MovraServiceSettings config_;
  common::StopSource& stop_;
  const std::shared_ptr<SenderQueue> live_queue_;
  const std::shared_ptr<SenderQueue> history_queue_;
  AgentMetrics* metrics_ = nullptr;
  movra::ReachabilityListener* reachability_ = nullptr;

  mutable std::mutex mutex_;
  std::shared_ptr<SenderWorker> live_;
  std::shared_ptr<SenderWorker> history_;
};

}  // namespace mra::agent
