#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/observation.h"
#include "common/records.h"
#include "workers/radio_event.h"
#include "workers/state_machine.h"

namespace mra::workers {

// A step's result: the observation (or nothing) and whether to post it; the verdict is true
// exactly when an observation is returned.
using ActorResult = std::pair<std::optional<common::Observation>, bool>;

// The actor refused an event whose action is not one of the nine.
class InvalidActionError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A send to an actor that has finished after an invalid action.
class ActorFinishedError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// What the agent remembers about one radio between its events, and the step that turns the
// next event into an observation. Not thread-safe on its own: ThreadSafeCoroutine serialises it.
class RadioActor {
 public:
  RadioActor(std::int64_t radio_id, std::string radio_name, std::chrono::minutes time_threshold,
             double default_radius_threshold);

  ActorResult step(const RadioEvent& event);

  const std::int64_t radio_id;
  std::string radio_name;
  const std::chrono::minutes time_threshold;
  const double default_radius_threshold;
  const std::string manufacturer_id;
  RadioState state;
  bool gps_fix = false;
  std::optional<common::GpsInfoRecord> _latest_gps_info;
  std::optional<common::UtcTime> last_post_time;
  std::optional<common::UtcTime> requested_location_at;
  std::optional<common::UtcTime> last_voice_call_start_at;
  bool finished = false;

 private:
  std::optional<common::Observation> guarded_steps(const RadioEvent& event);
};

// What callers hold for an actor: the actor and a lock held for a whole step.
class ThreadSafeCoroutine {
 public:
  explicit ThreadSafeCoroutine(std::unique_ptr<RadioActor> actor) : coroutine(std::move(actor)) {}

  // Runs one step with the event. Throws InvalidActionError for an action outside
  // VALID_ACTIONS (the actor is finished from then on) and ActorFinishedError afterwards.
  ActorResult send(const RadioEvent& event);

  const std::unique_ptr<RadioActor> coroutine;
  std::mutex lock;
};

// Creates a radio's actor and writes its creation line.
std::shared_ptr<ThreadSafeCoroutine> radio_actor(std::int64_t radio_id, const std::string& radio_name,
                                                 int time_threshold = 15,
                                                 double default_radius_threshold = 0.0);

// A fix that exists, is not empty and has non-zero "longitude" and "latitude".
bool is_valid(const std::optional<common::GpsInfoRecord>& location);
// A blank fix dated `info_date` (1970-01-01 UTC when not given).
common::GpsInfoRecord blank_gps_info(std::optional<common::UtcTime> info_date = std::nullopt);
// True when the current fix is older than the latest; throws when either has no date.
bool is_out_of_order(const common::GpsInfoRecord& current_gps_info,
                     const std::optional<common::GpsInfoRecord>& latest_gps_info);
// The WGS-84 geodesic distance in metres; nothing when a fix lacks a coordinate. Throws for
// coordinates out of range.
std::optional<double> distance(const common::GpsInfoRecord& loc1, const common::GpsInfoRecord& loc2);

}  // namespace mra::workers
