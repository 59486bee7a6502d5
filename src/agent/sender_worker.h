#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "agent/movra_sender_thread.h"
#include "movra/reachability_listener.h"

namespace mra::agent {

// What the application needs of a sender thread: start it, ask whether it still runs, tell it
// to stop and wait for its end. Production senders are MovraSenderThreads; tests of the
// connection monitor give stand-ins that run nothing, so that only the monitor moves time.
class SenderWorker {
 public:
  virtual ~SenderWorker() = default;
  virtual void start() = 0;
  virtual bool is_alive() const = 0;
  // Sets the thread's stop flag; does not wait.
  virtual void request_stop() = 0;
  // Waits in real time up to `limit` for the thread to end; false when it did not.
  virtual bool join_for(std::chrono::milliseconds limit) = 0;
  // When the thread last moved on (the watchdog's measure of a stuck thread); nothing when
  // the worker cannot tell.
  virtual std::optional<common::UtcTime> last_progress() const { return std::nullopt; }
  // Reports to the status endpoint's figures of this sender from now on. Before start().
  virtual void use_metrics(SenderMetrics&) {}
  // Tells `listener` how each of the thread's posts ended. Before start().
  virtual void use_reachability(movra::ReachabilityListener&) {}
};

// A MovraSenderThread as a SenderWorker.
class MovraSenderWorker final : public SenderWorker {
 public:
  explicit MovraSenderWorker(std::unique_ptr<MovraSenderThread> thread);

  void start() override;
  bool is_alive() const override;
  void request_stop() override;
  bool join_for(std::chrono::milliseconds limit) override;
  std::optional<common::UtcTime> last_progress() const override { return thread_->last_progress(); }
  void use_metrics(SenderMetrics& metrics) override;
  void use_reachability(movra::ReachabilityListener& listener) override;

  MovraSenderThread& thread() { return *thread_; }

 private:
  std::unique_ptr<MovraSenderThread> thread_;
};

}  // namespace mra::agent
