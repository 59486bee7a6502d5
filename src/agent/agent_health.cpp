#include "agent/agent_health.h"

#include <fmt/format.h>

#include <algorithm>

#include "agent/sender_timing.h"

namespace mra::agent {

namespace {

long long whole_seconds(std::chrono::microseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

HealthReport assess_health(const HealthInputs& in) {
  std::vector<std::string> problems;
  if (!in.dispatch_connected && in.dispatch_down_since && in.now - *in.dispatch_down_since > DISPATCH_DOWN_LIMIT) {
    problems.push_back(
        fmt::format("dispatch link down for {} s", whole_seconds(in.now - *in.dispatch_down_since)));
  }

  common::Json senders = common::Json::object();
  for (const auto& s : in.senders) {
    senders[s.name] = {{"queued", s.queued},
                       {"last_delivery", s.last_delivery ? common::Json(common::time_text(*s.last_delivery))
                                                         : common::Json(nullptr)}};
    if (s.ended) problems.push_back(s.name + ": thread ended and not yet restarted");
    // What the service manager's watchdog sees too: a thread (or one of its lanes) held longer
    // than a request's deadline and a pause.
    if (!s.ended && s.moved_at && in.now - *s.moved_at > STUCK_AFTER) {
      problems.push_back(fmt::format("{}: not moving for {} s", s.name, whole_seconds(in.now - *s.moved_at)));
    }
    if (s.busy_since) {
      // Nothing delivered since work began waiting, or since the last delivery in that time.
      const common::UtcTime since = s.last_delivery ? std::max(*s.busy_since, *s.last_delivery) : *s.busy_since;
      if (in.now - since >= DELIVERY_STALL) {
        problems.push_back(
            fmt::format("{}: nothing delivered for {} s, {} queued", s.name, whole_seconds(in.now - since), s.queued));
      }
    }
  }

  HealthReport report;
  report.healthy = problems.empty();
  report.body = {{"status", report.healthy ? "ok" : "failing"},
                 {"dispatch_connected", in.dispatch_connected},
                 {"senders", senders},
                 {"problems", problems}};
  return report;
}

}  // namespace mra::agent
