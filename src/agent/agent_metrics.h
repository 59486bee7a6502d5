#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/sender_task.h"
#include "common/time_text.h"
#include "movra/post_result.h"

namespace prometheus {
class Counter;
class Gauge;
class Registry;
}  // namespace prometheus

namespace mra::agent {

// A UTC time that one thread writes and others read, or none.
class AtomicTime {
 public:
  void store(std::optional<common::UtcTime> t);
  std::optional<common::UtcTime> load() const;

 private:
  static constexpr std::int64_t NONE = INT64_MIN;
  std::atomic<std::int64_t> us_{NONE};
};

// One sender thread's figures, kept under its name across restarts of the thread. Written by
// the sender thread, read by the status endpoint.
class SenderMetrics {
 public:
  SenderMetrics(prometheus::Registry& registry, const std::string& name);

  // A POST ended; one answered below 400 is a delivery.
  void posted(movra::PostKind kind, movra::PostResult result, common::UtcTime now);
  // A take from the queue brought a task or came back empty. Work is waiting from the first
  // take that brings a task until a take finds the queue empty.
  void took(bool got_task, common::UtcTime now);
  void radios(std::size_t held);

  const std::string& name() const { return name_; }
  std::optional<common::UtcTime> busy_since() const { return busy_since_.load(); }
  std::optional<common::UtcTime> last_delivery() const { return last_delivery_.load(); }

 private:
  const std::string name_;
  prometheus::Counter* posts_[2][4] = {};
  prometheus::Gauge* last_delivery_gauge_ = nullptr;
  prometheus::Gauge* radios_ = nullptr;
  AtomicTime busy_since_;
  AtomicTime last_delivery_;
};

// The agent's metrics, in the Prometheus text exposition format, and the state the health
// answer needs that no other component keeps. Made only when the status endpoint is on;
// without it nothing in the agent counts anything.
class AgentMetrics {
 public:
  explicit AgentMetrics(common::UtcTime started_at);
  ~AgentMetrics();
  AgentMetrics(const AgentMetrics&) = delete;
  AgentMetrics& operator=(const AgentMetrics&) = delete;

  // The figures of the sender of that name, made on first call and kept for the process.
  SenderMetrics& sender(const std::string& name);
  // The counter of one SDK event ("DeviceLocationChanged"), made on first call.
  prometheus::Counter& event_counter(const std::string& sdk_event);

  // What the application found of the dispatch link. Connects after the first count as
  // reconnects; the link counts as down from start until the first connect.
  void dispatch_link(bool up, common::UtcTime now);
  bool dispatch_connected() const { return dispatch_connected_.load(); }
  std::optional<common::UtcTime> dispatch_down_since() const { return dispatch_down_since_.load(); }

  // Queues whose length and refused puts are read at each scrape, labelled `name`.
  void watch_queue(const std::string& name, std::shared_ptr<const SenderQueue> queue);
  // Registers movra_radio_agent_outbox_length, read from `length` at each scrape. Only the
  // outbox calls it, and only when it is on.
  void watch_outbox(std::function<std::size_t()> length);

  // The exposition text (version 0.0.4) of every metric as it stands now.
  std::string text();

 private:
  struct WatchedQueue {
    std::shared_ptr<const SenderQueue> queue;
    prometheus::Gauge* length;
    prometheus::Counter* rejected;
    std::uint64_t rejected_seen = 0;
  };

  std::unique_ptr<prometheus::Registry> registry_;
  prometheus::Gauge* connected_ = nullptr;
  prometheus::Counter* reconnects_ = nullptr;
  std::atomic<bool> dispatch_connected_{false};
  std::atomic<bool> ever_connected_{false};
  AtomicTime dispatch_down_since_;

  std::mutex mutex_;  // the maps below, the watched values and the serialisation
  std::map<std::string, std::unique_ptr<SenderMetrics>> senders_;
  std::map<std::string, prometheus::Counter*> events_;
  std::vector<WatchedQueue> queues_;
  std::function<std::size_t()> outbox_length_;
  prometheus::Gauge* outbox_gauge_ = nullptr;
};

}  // namespace mra::agent
