/*
 * Forwards the worker interface to the thread it owns, and attaches metrics and reachability to
 * each of that thread's clients.
 */
#include "agent/sender_worker.h"

#include <stdexcept>

namespace mra::agent {

MovraSenderWorker::MovraSenderWorker(std::unique_ptr<MovraSenderThread> thread) : thread_(std::move(thread)) {
  // Refusing null here lets the other methods use the pointer unchecked.
  if (!thread_) throw std::invalid_argument("a sender worker needs a thread");
}

void MovraSenderWorker::start() { thread_->start(); }
bool MovraSenderWorker::is_alive() const { return thread_->is_alive(); }
void MovraSenderWorker::request_stop() { thread_->request_stop(); }
bool MovraSenderWorker::join_for(std::chrono::milliseconds limit) { return thread_->join_for(limit); }

void MovraSenderWorker::use_metrics(SenderMetrics& metrics) {
  thread_->metrics = &metrics;
  for (movra::MovraClient* client : thread_->clients()) {
    // The observer captures the metrics by reference, so they must outlive its last call. Each
    // result is stamped with the program's clock, not real time.
    client->set_post_observer([&metrics](movra::PostKind kind, movra::PostResult result) {
      metrics.posted(kind, result, common::clock().now());
    });
  }
}

void MovraSenderWorker::use_reachability(movra::ReachabilityListener& listener) {
  for (movra::MovraClient* client : thread_->clients()) client->set_reachability_listener(&listener);
}

}  // namespace mra::agent
