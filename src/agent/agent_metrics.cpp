/*
 * Keeps the agent's Prometheus figures and the small state the health answer reads beside them.
 * Event-driven figures (posts, link changes, event counts) are written as they happen, while queue
 * and outbox lengths are pulled in by text() just before it serialises. The registry owns the
 * counters and gauges, so the classes hold plain pointers into it, and times that cross threads go
 * through AtomicTime. One mutex covers the maps, the watched queues and the scrape; the link state
 * and a sender's times are atomics read without it.
 */
#include "agent/agent_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <chrono>
#include <sstream>

#include "movra/version.h"

namespace mra::agent {

namespace {

// The floating-point duration keeps the fraction of a second: 1.5 s after the epoch gives 1.5, not
// 1.
double unix_seconds(common::UtcTime t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The constructor fills posts_ from these two lists, and posted() follows the pointer without a
// check. A new kind or result must be added here and fit the array's 2 by 4 bounds, or its slot
// stays null.
constexpr movra::PostKind KINDS[] = {movra::PostKind::observation, movra::PostKind::heartbeat};
constexpr movra::PostResult RESULTS[] = {movra::PostResult::ok, movra::PostResult::retry,
                                         movra::PostResult::rejected, movra::PostResult::failed};

}  // namespace

void AtomicTime::store(std::optional<common::UtcTime> t) {
  // Time and absence share one 64-bit word, so a reader never sees one without the other. Relaxed
  // order is enough because no other data is published through it.
  us_.store(t ? t->time_since_epoch().count() : NONE, std::memory_order_relaxed);
}

std::optional<common::UtcTime> AtomicTime::load() const {
  const std::int64_t us = us_.load(std::memory_order_relaxed);
  if (us == NONE) return std::nullopt;
  return common::UtcTime(std::chrono::microseconds(us));
}

SenderMetrics::SenderMetrics(prometheus::Registry& registry, const std::string& name) : name_(name) {
  // Registering the same name again in this registry gives back the existing family, so a second
  // sender adds its own labelled series rather than a clashing metric.
  auto& posts = prometheus::BuildCounter()
                    .Name("movra_radio_agent_posts_total")
                    .Help("POSTs to the Movra service by outcome: ok below 400, retry later (no answer, or "
                          "429, 502, 503, 504), rejected any other 400 and above, failed before sending")
                    .Register(registry);
  for (const auto kind : KINDS) {
    for (const auto result : RESULTS) {
      // Creating all the series up front makes them appear at 0 before the first POST.
      posts_[static_cast<int>(kind)][static_cast<int>(result)] = &posts.Add(
          {{"sender", name}, {"kind", movra::post_kind_name(kind)}, {"result", movra::post_result_name(result)}});
    }
  }
  last_delivery_gauge_ = &prometheus::BuildGauge()
                              .Name("movra_radio_agent_last_delivery_timestamp_seconds")
                              .Help("Unix time of the last POST answered below 400")
                              .Register(registry)
                              .Add({{"sender", name}});
  radios_ = &prometheus::BuildGauge()
                 .Name("movra_radio_agent_radios")
                 .Help("Radio actors held by the sender thread")
                 .Register(registry)
                 .Add({{"sender", name}});
}

void SenderMetrics::posted(movra::PostKind kind, movra::PostResult result, common::UtcTime now) {
  posts_[static_cast<int>(kind)][static_cast<int>(result)]->Increment();
  // Other results only count: the last delivery time stays put, so the health answer's stall keeps
  // growing through retries.
  if (result == movra::PostResult::ok) {
    last_delivery_.store(now);
    last_delivery_gauge_->Set(unix_seconds(now));
  }
}

// With tasks taken at 10:00:00 and 10:00:05, busy_since stays 10:00:00; an empty take at 10:00:07
// clears it, and the next task starts a new period. The load and the store are separate steps,
// which relies on a single writing thread.
void SenderMetrics::took(bool got_task, common::UtcTime now) {
  if (!got_task) {
    busy_since_.store(std::nullopt);
  } else if (!busy_since_.load()) {
    busy_since_.store(now);
  }
}

void SenderMetrics::radios(std::size_t held) { radios_->Set(static_cast<double>(held)); }

AgentMetrics::AgentMetrics(common::UtcTime started_at) : registry_(std::make_unique<prometheus::Registry>()) {
  prometheus::BuildGauge()
      .Name("movra_radio_agent_info")
      .Help("The agent's version; always 1")
      .Register(*registry_)
      .Add({{"version", movra::version_string}})
      .Set(1);
  connected_ = &prometheus::BuildGauge()
                    .Name("movra_radio_agent_dispatch_connected")
                    .Help("1 while the dispatch link is up")
                    .Register(*registry_)
                    .Add({});
  reconnects_ = &prometheus::BuildCounter()
                     .Name("movra_radio_agent_dispatch_reconnects_total")
                     .Help("Successful connects to the dispatch server after the first")
                     .Register(*registry_)
                     .Add({});
  // A link that never comes up thus has a start to measure from: 16 s after started_at it is past
  // the 15 s limit of the health answer.
  dispatch_down_since_.store(started_at);
}

// Defined here because the header only forward-declares Registry, and unique_ptr needs the
// complete type to delete it.
AgentMetrics::~AgentMetrics() = default;

// The reference outlives the lock: entries are never erased, and each object sits behind its own
// pointer.
SenderMetrics& AgentMetrics::sender(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto& slot = senders_[name];
  if (!slot) slot = std::make_unique<SenderMetrics>(*registry_, name);
  return *slot;
}

prometheus::Counter& AgentMetrics::event_counter(const std::string& sdk_event) {
  std::lock_guard lock(mutex_);
  auto& slot = events_[sdk_event];
  if (slot == nullptr) {
    slot = &prometheus::BuildCounter()
                .Name("movra_radio_agent_dispatch_events_total")
                .Help("Dispatch events handled, by SDK event")
                .Register(*registry_)
                .Add({{"event", sdk_event}});
  }
  return *slot;
}

void AgentMetrics::dispatch_link(bool up, common::UtcTime now) {
  // Taking the old value while setting the new one tells a change from a repeated report.
  const bool was_up = dispatch_connected_.exchange(up);
  connected_->Set(up ? 1 : 0);
  if (up) {
    dispatch_down_since_.store(std::nullopt);
    // The exchange runs only on a change to up. The first connect finds false and sets the flag
    // uncounted; up, down, up therefore counts one reconnect.
    if (!was_up && ever_connected_.exchange(true)) reconnects_->Increment();
  } else if (was_up || !dispatch_down_since_.load()) {
    // Only a change to down, or a missing start time, sets the time. Repeated reports at 12:00:15
    // and 12:00:30 leave an outage that began at 12:00:00 dated from there.
    dispatch_down_since_.store(now);
  }
}

void AgentMetrics::watch_queue(const std::string& name, std::shared_ptr<const SenderQueue> queue) {
  std::lock_guard lock(mutex_);
  WatchedQueue watched;
  watched.queue = std::move(queue);
  watched.length = &prometheus::BuildGauge()
                        .Name("movra_radio_agent_queue_length")
                        .Help("Tasks waiting on the queue")
                        .Register(*registry_)
                        .Add({{"queue", name}});
  watched.rejected = &prometheus::BuildCounter()
                          .Name("movra_radio_agent_queue_rejected_total")
                          .Help("Tasks not queued because the queue was full")
                          .Register(*registry_)
                          .Add({{"queue", name}});
  queues_.push_back(std::move(watched));
}

// A later call replaces the function but keeps the gauge already registered.
void AgentMetrics::watch_outbox(std::function<std::size_t()> length) {
  std::lock_guard lock(mutex_);
  outbox_length_ = std::move(length);
  if (outbox_gauge_ == nullptr) {
    outbox_gauge_ = &prometheus::BuildGauge()
                         .Name("movra_radio_agent_outbox_length")
                         .Help("Tasks in the outbox")
                         .Register(*registry_)
                         .Add({});
  }
}

// The outbox function runs with mutex_ held, so it must not call back into a method here that
// takes the lock.
std::string AgentMetrics::text() {
  std::lock_guard lock(mutex_);
  for (auto& q : queues_) {
    q.length->Set(static_cast<double>(q.queue->size()));
    // Counters only go up: the queue's own count is the truth, the counter catches up.
    const std::uint64_t rejected = q.queue->rejected();
    // With 4 seen and the queue now at 7, the counter rises by 3; remembering 7 keeps the next
    // scrape from adding them again.
    if (rejected > q.rejected_seen) q.rejected->Increment(static_cast<double>(rejected - q.rejected_seen));
    q.rejected_seen = rejected;
  }
  if (outbox_gauge_ != nullptr && outbox_length_) outbox_gauge_->Set(static_cast<double>(outbox_length_()));
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, registry_->Collect());
  return out.str();
}

}  // namespace mra::agent
