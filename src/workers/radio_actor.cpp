/*
 * Turns each event of a radio into an observation, using what the actor remembers from earlier
 * events. send() takes the lock and calls step(), which checks the action and hands the event to
 * guarded_steps(). There a fix is chosen, the remembered name, dates and state are updated, and
 * movement is measured against the remembered fix. The chosen fix replaces the remembered one only
 * after the observation is filled, so the next event is compared with the last one that produced
 * an observation.
 */
#include "workers/radio_actor.h"

#include <cmath>
#include <cstdio>
#include <exception>

#include <GeographicLib/Geodesic.hpp>
#include <fmt/format.h>

#include "common/clock.h"
#include "common/log.h"

namespace mra::workers {

using common::GpsInfoRecord;
using common::Json;
using common::Observation;
using common::Record;
using common::RecordValue;
using common::UtcTime;

namespace {

log::Logger& logger() {
  static log::Logger& l = log::get("workers.radio_proxy");
  return l;
}

// Ends a step that lacks a needed value: step() catches it and returns no observation. Through
// is_out_of_order() it can also reach other callers.
class StepError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::optional<double> coordinate(const Record& fix, const char* key) { return fix.get<double>(key); }

// A non-empty record: an empty one, or a member without a value, counts as absent.
const Record* non_empty(const std::optional<Record>& r) { return r && !r->empty() ? &*r : nullptr; }

// The pointer refers into the device record, so it must not outlive the event that holds it.
const Record* device_fix(const std::optional<common::DeviceRecord>& device) {
  if (!device) return nullptr;
  const auto* fix = common::value_if<Record>(device->find("gps_info"));
  return fix != nullptr && !fix->empty() ? fix : nullptr;
}

// A radius that counts: present, with a value, and not zero.
std::optional<double> usable_radius(const Record& fix) {
  const auto r = fix.get<double>("radius");
  if (!r || *r == 0.0) return std::nullopt;
  return r;
}

UtcTime required_date(const Record& fix, const char* key) {
  // Two layers: the outer one is empty when the member is absent, the inner one when it is present
  // without a date.
  const auto d = fix.get_date(key);
  if (!d) throw StepError(fmt::format("the fix has no '{}' member", key));
  if (!d->has_value()) throw StepError(fmt::format("the fix's '{}' holds no date", key));
  return **d;
}

double required_number(const Record& fix, const char* key) {
  if (!fix.has(key)) throw StepError(fmt::format("the fix has no '{}' member", key));
  const auto v = fix.get<double>(key);
  if (!v) throw StepError(fmt::format("the fix's '{}' is not a number", key));
  return *v;
}

// Both coordinates must be present, as they are dereferenced unchecked; distance() tests them
// before it calls this.
std::string position_text(const Record& fix) {
  return fmt::format("({}, {})", common::real_text(*coordinate(fix, "longitude")),
                     common::real_text(*coordinate(fix, "latitude")));
}

}  // namespace

RadioActor::RadioActor(std::int64_t id, std::string name, std::chrono::minutes threshold,
                       double default_radius)
    : radio_id(id),
      radio_name(std::move(name)),
      time_threshold(threshold),
      default_radius_threshold(default_radius),
      manufacturer_id("trbonet-" + std::to_string(id)) {}

ActorResult RadioActor::step(const RadioEvent& event) {
  logger().debug("Radio ({}), state: {}, event: {}", radio_id, state.text(), event.to_string());
  if (VALID_ACTIONS().count(event.action) == 0) {
    logger().warning("Bad action, {}", event.action);
    // Set before the throw, so that the next send() is refused with ActorFinishedError.
    finished = true;
    throw InvalidActionError(fmt::format("{} is not a valid event action.", event.action));
  }
  try {
    auto observation = guarded_steps(event);
    return {std::move(observation), true};
  } catch (const std::exception& e) {
    // The actor is not finished by such a failure and takes further events. Changes made to its
    // name, state or dates before the throw remain.
    std::printf("Exception in radio_actor: %s\n", e.what());
    std::fflush(stdout);
    logger().exception(std::current_exception(), "Error in radio_actor, for event: {}", event.to_string());
    return {std::nullopt, false};
  }
}

std::optional<Observation> RadioActor::guarded_steps(const RadioEvent& event) {
  // Resolve the fix this event is about.
  GpsInfoRecord fix;
  // The first non-empty source wins: the event's own fix, the device's, the remembered one, then a
  // blank.
  if (const Record* f = non_empty(event.gps_info)) {
    fix = *f;
  } else if (const Record* df = device_fix(event.device)) {
    fix = *df;
  } else if (_latest_gps_info) {
    fix = *_latest_gps_info;
  } else {
    fix = blank_gps_info();
  }

  // The check only logs: a late fix is still used and remembered. It throws when either fix has no
  // date, which ends the step. A true result implies a remembered fix, so the dereference below
  // holds.
  if (event.action == RADIO_ACTION_REGISTER_REFRESH && is_out_of_order(fix, _latest_gps_info)) {
    logger().warning("Gps Fix is out of order: fix is: {}, where latest is: {}", fix.to_string(),
                     _latest_gps_info->to_string());
  }

  // A member that is present but holds no date clears the remembered request; an absent one clears
  // it only on a location change.
  if (event.requested_location_at) {
    requested_location_at = *event.requested_location_at;
  } else if (event.action == RADIO_ACTION_DEVICE_LOCATION_CHANGED) {
    requested_location_at.reset();
  }

  if (event.voice_call_start_at) last_voice_call_start_at = *event.voice_call_start_at;

  if (event.device) {
    const std::string new_name = event.device->get<std::string>("name").value_or(radio_name);
    if (new_name != radio_name) {
      logger().info("Detecting radio name change from {} to {}.", radio_name, new_name);
      radio_name = new_name;
    }
  }

  double change_distance = 0.0;
  // Blank fixes have zero coordinates and fail this test, so they never count as movement.
  if (is_valid(_latest_gps_info) && is_valid(fix)) {
    try {
      change_distance = distance(*_latest_gps_info, fix).value_or(0.0);
    } catch (const std::exception&) {
      change_distance = 0.0;  // a position the geodesic cannot take counts as no movement
    }
  }

  // The fix's own radius comes first, then the remembered fix's, then the default. With radius 0
  // in the fix and 50 in the remembered one, the threshold is 50.
  double radius_threshold = default_radius_threshold;
  if (const auto r = usable_radius(fix)) {
    radius_threshold = *r;
  } else if (_latest_gps_info) {
    if (const auto lr = usable_radius(*_latest_gps_info)) radius_threshold = *lr;
  }

  // Equality counts as a move: at a threshold of 50, 50 metres is a move and 49 is not. At a
  // threshold of 0 even a distance of 0 runs the move, which brings an offline radio online.
  if (change_distance >= radius_threshold) state.run(Action::move);

  // The inputs run in this order and later ones build on earlier ones. For an offline radio, a
  // device alarm of false leads to online, and radio_online false then returns it to offline. Run
  // the other way round, it would end online.
  if (event.device) {
    if (const auto device_alarm = event.device->get<bool>("is_alarm")) {
      state.run(*device_alarm ? Action::alarmOn : Action::alarmOff);
    }
  }
  if (event.is_alarm) state.run(*event.is_alarm ? Action::alarmOn : Action::alarmOff);
  if (event.radio_online) state.run(*event.radio_online ? Action::online : Action::offline);
  if (event.gps_active && *event.gps_active != gps_fix) gps_fix = *event.gps_active;

  const UtcTime now = common::clock().now();
  // A step builds its observation only below, so at this point none has been built yet and
  // the line is due on every step, whatever the time since the last post.
  if (logger().is_enabled_for(log::Level::debug)) {
    logger().debug("Time threshold ({}) passed, so posting.", common::duration_text(time_threshold));
  }

  if (!event.event_time) throw StepError("the event's 'event_time' holds no date");
  const std::string event_time = common::time_text(*event.event_time);

  // Starts from the event's own members; anything but a JSON object is replaced by an empty one.
  // Keys set below overwrite members of the same name.
  Json additional = event.additional && event.additional->is_object() ? *event.additional : Json::object();
  const std::string state_text = state.currentState->text();
  // History data gets "na" whatever the current state is. "online-gps" needs both the online state
  // and an active GPS, so an alarm stays "alarm".
  if (event.action == RADIO_ACTION_HISTORY_DATA_RECEIVED) {
    additional["radio_state"] = "na";
  } else if (state_text == "online" && gps_fix) {
    additional["radio_state"] = "online-gps";
  } else {
    additional["radio_state"] = state_text;
  }
  additional["radio_state_at"] = event_time;
  if (requested_location_at) additional["location_requested_at"] = common::time_text(*requested_location_at);
  if (last_voice_call_start_at) {
    additional["last_voice_call_start_at"] = common::time_text(*last_voice_call_start_at);
  }
  additional["event_action"] = event.action;
  additional["event_time"] = event_time;
  for (const char* key : {"speed", "altitude", "direction", "radius", "rssi", "name", "locked", "map_events"}) {
    // A key the fix lacks leaves the event's own value in place.
    if (const RecordValue* v = fix.find(key)) additional[key] = common::to_json(*v);
  }

  Observation observation;
  observation.manufacturer_id = manufacturer_id;
  observation.subject_name = radio_name;
  const auto info_date = fix.get_date("info_date");
  if (!info_date) throw StepError("the fix has no 'info_date' member");
  // A present "info_date" without a date becomes 1970-01-01 UTC, while an absent member ends the
  // step above.
  observation.recorded_at = info_date->value_or(common::epoch_time());
  observation.lon = required_number(fix, "longitude");
  observation.lat = required_number(fix, "latitude");
  observation.additional = std::move(additional);

  // Stored after the checks that can throw, so an event without usable coordinates leaves the
  // remembered fix as it was.
  _latest_gps_info = fix;
  last_post_time = now;
  logger().debug("Should Post: radio_name: {}, distance is {} meters (threshold: {})", radio_name,
                 common::real_text(change_distance), common::real_text(radius_threshold));
  return observation;
}

ActorResult ThreadSafeCoroutine::send(const RadioEvent& event) {
  // The lock covers both the finished test and the step, so no other send() can finish the actor
  // in between.
  std::lock_guard guard(lock);
  if (coroutine->finished) throw ActorFinishedError("the radio actor has finished");
  return coroutine->step(event);
}

std::shared_ptr<ThreadSafeCoroutine> radio_actor(std::int64_t radio_id, const std::string& radio_name,
                                                 int time_threshold, double default_radius_threshold) {
  auto actor = std::make_unique<RadioActor>(radio_id, radio_name, std::chrono::minutes(time_threshold),
                                            default_radius_threshold);
  logger().info("New radio proxy for {}, {} using thresholds time: {} minutes, meters:{}", radio_id, radio_name,
                time_threshold, common::real_text(default_radius_threshold));
  return std::make_shared<ThreadSafeCoroutine>(std::move(actor));
}

bool is_valid(const std::optional<GpsInfoRecord>& location) {
  if (!location || location->empty()) return false;
  const auto lon = location->get<double>("longitude");
  const auto lat = location->get<double>("latitude");
  return lon && lat && *lon != 0.0 && *lat != 0.0;
}

// The zero coordinates make is_valid() false and the zero radius is passed over when a threshold
// is chosen.
GpsInfoRecord blank_gps_info(std::optional<UtcTime> info_date) {
  return GpsInfoRecord{{"info_date", info_date.value_or(common::epoch_time())},
                       {"is_valid", false},
                       {"radius", 0.0},
                       {"longitude", 0.0},
                       {"latitude", 0.0},
                       {"gps_source", std::int64_t{-1}}};
}

bool is_out_of_order(const GpsInfoRecord& current, const std::optional<GpsInfoRecord>& latest) {
  if (!latest) return false;
  // Equal dates are in order, as only a strictly older fix counts.
  return required_date(current, "info_date") < required_date(*latest, "info_date");
}

std::optional<double> distance(const GpsInfoRecord& loc1, const GpsInfoRecord& loc2) {
  const auto lon1 = coordinate(loc1, "longitude");
  const auto lat1 = coordinate(loc1, "latitude");
  const auto lon2 = coordinate(loc2, "longitude");
  const auto lat2 = coordinate(loc2, "latitude");
  if (!lon1 || !lat1 || !lon2 || !lat2) return std::nullopt;
  logger().debug("comparing distance between locations: ({}, {})", position_text(loc1), position_text(loc2));
  // The latitude test is written as a negation so that NaN, which fails every comparison, is
  // rejected too.
  if (!(std::fabs(*lat1) <= 90.0 && std::fabs(*lat2) <= 90.0) || !std::isfinite(*lon1) || !std::isfinite(*lon2)) {
    throw std::domain_error("coordinates out of range for a geodesic");
  }
  double s12 = 0.0;
  // Inverse() takes latitude before longitude, in degrees, and writes metres to s12.
  GeographicLib::Geodesic::WGS84().Inverse(*lat1, *lon1, *lat2, *lon2, s12);
  if (!std::isfinite(s12)) throw std::domain_error("the geodesic gave no distance");
  return s12;
}

}  // namespace mra::workers
