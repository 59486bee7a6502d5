#pragma once

#include <cstddef>
#include <string>

namespace mra::agent {

// The moments an administrator watches for in the system's own log, beyond the agent's log
// files: each told once when it happens, never once per attempt or per post. The Windows
// service writes them to the event log, each with an event ID of its own; elsewhere nobody
// listens and the log files say it all.
class ServiceEvents {
 public:
  virtual ~ServiceEvents() = default;
  // The link to the dispatch server is down (lost, or not made at the start).
  virtual void dispatch_link_down() = 0;
  // ... and is back.
  virtual void dispatch_link_back() = 0;
  // A spell of posts Movra did not answer began, for `reason` (the first failure's).
  virtual void movra_unreachable(const std::string& reason) = 0;
  // Movra answered again, after `failed_posts` posts of the spell failed.
  virtual void movra_back(std::size_t failed_posts) = 0;
};

}  // namespace mra::agent
