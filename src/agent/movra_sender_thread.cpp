/*
 * Takes tasks from one queue and posts them to Movra, in a single loop or, when use_clients() gave
 * more clients before start(), in parallel lanes. Both ways lead to dispatch(), which runs a
 * device event through its radio's actor and posts the resulting observation, or posts a
 * heartbeat. A retry-later answer to an observation keeps the task and lengthens a shared
 * back-off; other failures are logged and the task is finished. With lanes, each numbered radio
 * has a line that lets one of its tasks out at a time, which keeps its events in order.
 */
#include "agent/movra_sender_thread.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "common/log_context.h"
#include "common/thread_name.h"

namespace mra::agent {

using namespace std::chrono_literals;

namespace {

// The replace handler writes a substitution character for invalid UTF-8. The default handler would
// throw, and as update() logs before it posts, a debug line could then cost the observation.
std::string observation_text(const common::Observation& o) {
  return o.to_json().dump(-1, ' ', false, common::Json::error_handler_t::replace);
}

std::string result_text(const workers::ActorResult& result) {
  return fmt::format("({}, {})", result.first ? observation_text(*result.first) : "None",
                     result.second ? "True" : "False");
}

// The radio id as the device record holds it, for the status store.
std::optional<radiodb::RadioId> store_radio_id(const common::DeviceRecord& device) {
  if (auto n = device.get<std::int64_t>("radio_id")) return *n;
  if (auto s = device.get<std::string>("radio_id")) return *s;
  return std::nullopt;
}

// Actors and lines are keyed by number, so an id held as text is converted to share the key of the
// same id held as a number. Failure throws invalid_argument: update() logs it, and next_job()
// treats the task as one without a line.
std::int64_t actor_radio_id(const common::DeviceRecord& device) {
  if (auto n = device.get<std::int64_t>("radio_id")) return *n;
  if (auto s = device.get<std::string>("radio_id")) {
    if (auto n = common::read_whole(*s)) return *n;
    throw std::invalid_argument("radio_id is not a number: " + *s);
  }
  throw std::invalid_argument("the device record has no radio_id");
}

// What the lines written while handling the task are about, for formatters that write it as
// fields of their own.
log::LogContext log_context_of(const SenderTask& task) {
  log::LogContext context;
  context.task_kind = task.kind.str();
  if (const auto* event = std::get_if<DeviceEvent>(&task.payload); event != nullptr && event->device) {
    if (const auto id = store_radio_id(*event->device)) context.radio_id = radiodb::radio_id_text(*id);
  }
  return context;
}

std::string started_at_text(common::UtcTime t) {
  std::string text = common::time_text(t);
  // Overwrites the eleventh character, so time_text() must return at least that many.
  text[10] = ' ';
  return text;
}

}  // namespace

MovraSenderThread::MovraSenderThread(std::shared_ptr<SenderQueue> event_queue_,
                                     std::unique_ptr<movra::MovraClient> client,
                                     common::MovraServiceSettings config_, std::string name_,
                                     radiodb::MovraRadioDB& radiodb_, common::StopSource* stop)
    : name(std::move(name_)),
      movra_client(std::move(client)),
      event_queue(std::move(event_queue_)),
      radiodb(radiodb_),
      config(std::move(config_)),
      started_at(common::clock().now()),
      logger(log::get("MovraSenderThread")),
      stop_(stop != nullptr ? std::make_unique<common::StopSource>(*stop) : std::make_unique<common::StopSource>()) {
  // Until the loop first marks progress, the watchdog measures from the construction.
  last_progress_.store(started_at);
  // Tests the members, as the parameters have already been moved from.
  if (!movra_client || !event_queue) throw std::invalid_argument("a sender thread needs a client and a queue");
}

// The stop must come before the join, or the join would wait on a loop with no reason to end.
// Destroying a std::thread that is still joinable would terminate the program.
MovraSenderThread::~MovraSenderThread() {
  request_stop();
  join();
}

// Call it before start(), which sizes the lanes' times by the number of clients; the lanes then
// read this list without a lock. A null client throws before the current list is changed.
void MovraSenderThread::use_clients(std::vector<std::unique_ptr<movra::MovraClient>> clients) {
  for (const auto& c : clients) {
    if (!c) throw std::invalid_argument("a sender lane needs a client");
  }
  more_clients_ = std::move(clients);
}

// The pointers are borrowed, with the thread's first client at the front; they are good only while
// this object keeps its clients.
std::vector<movra::MovraClient*> MovraSenderThread::clients() const {
  std::vector<movra::MovraClient*> all{movra_client.get()};
  for (const auto& c : more_clients_) all.push_back(c.get());
  return all;
}

void MovraSenderThread::start() {
  std::lock_guard lock(state_mutex_);
  if (started_) throw std::logic_error("sender thread " + name + " was started already");
  started_ = true;
  // Before the thread: the watchdog may read the lanes' times as soon as it runs.
  lane_busy_since_ = std::make_unique<AtomicTime[]>(lanes());
  thread_ = std::thread([this] {
    common::set_current_thread_name(name);
    run();
    {
      // Set under the mutex that join_for() waits with, so the notification cannot slip in between
      // its check and its wait.
      std::lock_guard guard(state_mutex_);
      finished_ = true;
    }
    finished_cv_.notify_all();
  });
}

bool MovraSenderThread::is_alive() const {
  std::lock_guard lock(state_mutex_);
  return started_ && !finished_;
}

void MovraSenderThread::request_stop() { stop_->request_stop(); }

// True at once for a thread never started, and false when the limit passes first, in which case
// the thread is left running and can be waited for again.
bool MovraSenderThread::join_for(std::chrono::milliseconds limit) {
  {
    std::unique_lock lock(state_mutex_);
    // Thread scheduling is real time, whatever clock the program runs on.
    if (!finished_cv_.wait_for(lock, limit, [this] { return !started_ || finished_; })) return false;
  }
  // The thread function has set finished_ and has only its last steps left, so this join adds
  // little to the limit.
  if (thread_.joinable()) thread_.join();
  return true;
}

void MovraSenderThread::join() {
  if (thread_.joinable()) thread_.join();
}

// An idle lane keeps marking progress and would hide one stuck in a request, so the oldest busy
// lane counts instead. With a last mark at 12:00:30 and lanes busy since 12:00:05 and 12:00:20,
// the result is 12:00:05.
common::UtcTime MovraSenderThread::last_progress() const {
  common::UtcTime moved = last_progress_.load().value_or(started_at);
  if (lane_busy_since_ && lanes() > 1) {
    for (std::size_t i = 0; i < lanes(); ++i) {
      if (const auto busy = lane_busy_since_[i].load(); busy && *busy < moved) moved = *busy;
    }
  }
  return moved;
}

void MovraSenderThread::mark_progress(common::UtcTime now) { last_progress_.store(now); }

// A normal return of run_consumer() means a stop. An exception that escapes it is logged and the
// loop is entered again, with the queue and the actors kept in the members.
void MovraSenderThread::run() {
  while (!stop_->stop_requested()) {
    try {
      run_consumer();
      return;
    } catch (...) {
      logger.exception(std::current_exception(), "Unexpected error in run_consumer.");
    }
  }
}

void MovraSenderThread::run_consumer() {
  if (lanes() > 1) {
    run_lanes();
    return;
  }
  logger.info("Starting MOVRA Sender Thread ({}).", name);
  common::UtcTime pulse_at = common::clock().now();
  int pause_gauge = 0;
  // The wait the service asked for with its last "not now", if it named one.
  std::optional<std::chrono::seconds> asked_wait;
  if (metrics != nullptr) metrics->radios(radio_actors_map.size());

  while (!stop_->stop_requested()) {
    // Marked on each round, also when the queue is empty, so that an idle sender does not look
    // hung.
    mark_progress(common::clock().now());
    try {
      // The pause comes before the next take, so new tasks stay in the queue during the back-off.
      // Three retry-later failures in a row with no wait asked for give 3 seconds, if the cap
      // allows it.
      if (pause_gauge > 0) pause(pause_length(pause_gauge, asked_wait));
      log_pulse(pulse_at);
    } catch (...) {
      logger.exception(std::current_exception(), "Exception when pausing MovraSenderThread");
    }

    std::optional<SenderTask> task;
    try {
      // The timeout brings the loop back regularly to mark progress, write the pulse and look for
      // a stop.
      task = event_queue->get(TAKE_TIMEOUT, stop_.get());
    } catch (...) {
      logger.exception(std::current_exception(), "Unexpected error when popping from event queue.");
      continue;
    }
    const common::UtcTime taken_at = common::clock().now();
    mark_progress(taken_at);
    if (metrics != nullptr) metrics->took(task.has_value(), taken_at);
    if (!task) continue;

    const log::LogContextScope context(log_context_of(*task));
    // Whether the queue took the task back, and with it the say over the task's outbox copy.
    bool handed_back = false;
    try {
      dispatch(*task, *movra_client);
      // dispatch() also returns normally after failures that update() or handle_heartbeat()
      // logged, so the back-off grows only over an unbroken run of exceptions that ask for a
      // retry.
      pause_gauge = 0;
    } catch (const movra::MovraRetryLaterException& e) {
      log_retry(*task, e);
      ++pause_gauge;
      asked_wait = e.retry_after();
      // Set even when the queue then refuses the task: task_done() is not called for it, and the
      // moved task is not used again.
      handed_back = true;
      if (!event_queue->put_nowait(std::move(*task))) {
        logger.warning("In {}, Unable to requeue event. Event queue is full.", name);
      }
    } catch (...) {
      logger.exception(std::current_exception(), "Unexpected exception sending message to MOVRA API.");
    }
    // Delivered, or dropped for a reason that a retry would not mend.
    if (!handed_back) event_queue->task_done(*task);
  }
}

// The longer of the back-off and the wait asked for wins: a gauge of 3 with 20 seconds asked gives
// 20, and without a request gives 3. MAX_PAUSE_SECONDS caps the gauge but not the request, which
// is cleared here so that it counts for one pause.
std::chrono::seconds MovraSenderThread::pause_length(int gauge, std::optional<std::chrono::seconds>& asked_wait) {
  std::chrono::seconds length(std::min(gauge, MAX_PAUSE_SECONDS));
  if (asked_wait && *asked_wait > length) length = *asked_wait;
  asked_wait.reset();
  logger.info("Pausing sender for {:.2f} seconds.", static_cast<double>(length.count()));
  return length;
}

// Moves the caller's `pulse_at` forward, so a round within PULSE_INTERVAL of the last line writes
// nothing. The lanes share one such time and call this under lanes_mutex_.
void MovraSenderThread::log_pulse(common::UtcTime& pulse_at) {
  const common::UtcTime now = common::clock().now();
  if (now - pulse_at <= PULSE_INTERVAL) return;
  pulse_at = now;
  logger.info("Pulse ({}). Started at: {}, Alive: {}", name, started_at_text(started_at),
              common::duration_text(pulse_at - started_at));
}

void MovraSenderThread::log_retry(const SenderTask& task, const movra::MovraRetryLaterException& e) {
  logger.warning("MovraRetryLaterException sending {} to MOVRA API. ex={}, key={}, task={}", task.kind, e.what(),
                 task.kind, task.to_string());
}

void MovraSenderThread::pause(std::chrono::seconds length) {
  // A long pause the service asked for is still progress: it is waited in slices no longer
  // than the back-off's longest, each marked, so that the watchdog does not take it for a hang.
  // Measured in steady time, as the wait itself is: a step of the wall clock neither ends nor
  // stretches it.
  const common::SteadyTime until = common::clock().steady_now() + length;
  for (common::SteadyTime now = common::clock().steady_now(); now < until && !stop_->stop_requested();
       now = common::clock().steady_now()) {
    mark_progress(common::clock().now());
    const common::Duration slice = std::min<common::Duration>(until - now, std::chrono::seconds(MAX_PAUSE_SECONDS));
    stop_->wait_for(slice);
  }
}

// `radio` is the id next_job() has already read, and is empty from the single loop. The kind and
// the payload must agree, as std::get throws on a mismatch; a kind that is neither of the two does
// nothing and counts as done.
void MovraSenderThread::dispatch(const SenderTask& task, movra::MovraClient& client,
                                 std::optional<std::int64_t> radio) {
  if (task.kind == TASK_KIND_DEVICE_EVENT) {
    const auto& payload = std::get<DeviceEvent>(task.payload);
    update(payload.device, payload.event, client, radio);
  } else if (task.kind == TASK_KIND_HEARTBEAT) {
    handle_heartbeat(std::get<HeartbeatTask>(task.payload), client);
  }
}

void MovraSenderThread::handle_update(const std::optional<common::DeviceRecord>& device,
                                      const workers::RadioEvent& event) {
  handle_update(device, event, *movra_client);
}

void MovraSenderThread::handle_update(const std::optional<common::DeviceRecord>& device,
                                      const workers::RadioEvent& event, movra::MovraClient& client) {
  update(device, event, client, std::nullopt);
}

// Lets only the retry-later exception out, because the caller needs it to keep the task. The rest
// ends here with a log line, so one bad event does not hold up those behind it.
void MovraSenderThread::update(const std::optional<common::DeviceRecord>& device, const workers::RadioEvent& event,
                               movra::MovraClient& client, std::optional<std::int64_t> radio) {
  try {
    if (!device) throw MissingDeviceError("the device event has no device record");
    const auto actor = radio ? actor_for(*radio, *device) : get_radio_proxy(*device);
    // The task holds the event and not this result, so a retried task goes through the actor
    // again.
    const workers::ActorResult result = actor->send(event);
    // Both halves are needed: an observation without the flag is logged at debug level and not
    // posted.
    if (result.first && result.second) {
      if (logger.is_enabled_for(log::Level::debug)) {
        logger.debug("Sending observation to MOVRA service. result={}", observation_text(*result.first));
      }
      client.post_observation(*result.first);
    } else if (logger.is_enabled_for(log::Level::debug)) {
      logger.debug("Not sending observation. Device={}, result={}", device->to_string(), result_text(result));
    }
    // Comes after the post, so an observation that failed to go out does not advance the radio's
    // time in the store. An event that needed no post does advance it.
    if (event.event_time) radiodb.set_radio_ts(store_radio_id(*device), *event.event_time);
  } catch (const movra::MovraRetryLaterException&) {
    throw;
  } catch (const MissingDeviceError& e) {
    logger.warning("Failed to send to MOVRA. ex={}", e.what());
  } catch (...) {
    logger.exception(std::current_exception(), "Unexpected error in handle_update");
  }
}

std::shared_ptr<workers::ThreadSafeCoroutine> MovraSenderThread::get_radio_proxy(const common::DeviceRecord& device) {
  return actor_for(actor_radio_id(device), device);
}

std::shared_ptr<workers::ThreadSafeCoroutine> MovraSenderThread::actor_for(std::int64_t radio_id,
                                                                           const common::DeviceRecord& device) {
  // Held from the lookup to the insertion, so that two lanes meeting a radio for the first time
  // cannot make two actors for it.
  std::lock_guard lock(actors_mutex_);
  if (const auto it = radio_actors_map.find(radio_id); it != radio_actors_map.end()) return it->second;

  // Read only when the actor is made: a name that changes in later device records does not reach
  // an existing actor.
  const std::string radio_name = device.get<std::string>("name").value_or("no-name");
  // The settings table keeps time_threshold within an int.
  auto actor = workers::radio_actor(radio_id, radio_name, static_cast<int>(config.time_threshold),
                                    config.radius_threshold);
  radio_actors_map.emplace(radio_id, actor);
  if (metrics != nullptr) metrics->radios(radio_actors_map.size());
  return actor;
}

void MovraSenderThread::handle_heartbeat(const HeartbeatTask& task) { handle_heartbeat(task, *movra_client); }

void MovraSenderThread::handle_heartbeat(const HeartbeatTask& task, movra::MovraClient& client) {
  // No exception leaves this block, so a failed heartbeat is neither queued again nor adds to the
  // back-off.
  try {
    const common::Json body =
        build_heartbeat(task.interval, task.datasource_connected, task.connected_status_changed_at);
    client.post_heartbeat(body);
  } catch (const movra::MovraClientException& e) {
    logger.warning("Failed to send heartbeat to MOVRA API. ex={}", e.what());
  } catch (...) {
    logger.exception(std::current_exception(), "Unexpected exception sending heartbeat to MOVRA API.");
  }
}

// `latest_at` and the store's newest timestamp are read when the heartbeat is sent, while the
// connection state is the one put in the task, so time spent in the queue shows as a gap between
// them.
common::Json MovraSenderThread::build_heartbeat(std::int64_t interval, bool datasource_connected,
                                                std::optional<common::UtcTime> connected_status_changed_at) {
  movra::HeartbeatValues v;
  v.interval = interval;
  v.latest_at = common::clock().now();
  v.started_at = started_at;
  v.datasource_connected = datasource_connected;
  v.connection_changed_at = connected_status_changed_at;
  v.datasource_latest_at = radiodb.get_latest_timestamp();
  return movra::heartbeat_body(v);
}

void MovraSenderThread::run_lanes() {
  logger.info("Starting MOVRA Sender Thread ({}) with {} connections.", name, lanes());
  {
    std::lock_guard lock(lanes_mutex_);
    pulse_at_ = common::clock().now();
  }
  if (metrics != nullptr) metrics->radios(radio_actors_map.size());
  // A lane waiting for its radio's turn wakes at a stop.
  const common::StopCallback wake(*stop_, [this] {
    { std::lock_guard guard(lanes_mutex_); }
    // The mutex taken and released just before means a lane either sees the stop in its check or
    // is already waiting, so this wake-up is not lost.
    lanes_cv_.notify_all();
  });
  std::vector<std::thread> more;
  more.reserve(more_clients_.size());
  for (std::size_t i = 0; i < more_clients_.size(); ++i) {
    try {
      more.emplace_back([this, i] {
        common::set_current_thread_name(name + "-" + std::to_string(i + 1));
        // Slot 0 belongs to the lane on the sender's own thread, so further client `i` uses slot i
        // + 1: three more clients fill slots 1 to 3.
        run_lane(*more_clients_[i], lane_busy_since_[i + 1]);
      });
    } catch (const std::system_error& e) {
      // Fewer lanes deliver more slowly; none at all would end the sender and the program.
      logger.error("Could not start lane {} of {} ({}); going on with {}.", i + 2, name, e.what(), i + 1);
      // If the second further thread fails, `i` is 1: lane 3 is reported missing and two lanes go
      // on.
      break;
    }
  }
  // The sender's own thread serves as the first lane until the stop. The others are joined before
  // this returns, as they use this object's locks and clients.
  run_lane(*movra_client, lane_busy_since_[0]);
  for (auto& t : more) t.join();
}

void MovraSenderThread::run_lane(movra::MovraClient& client, AtomicTime& busy_since) {
  while (!stop_->stop_requested()) {
    mark_progress(common::clock().now());
    try {
      std::optional<LaneJob> job = next_job();
      // No job can mean an empty queue, a finished pause or a task put in its radio's line; the
      // lane goes round again, marking progress.
      if (!job) continue;
      const log::LogContextScope context(log_context_of(job->task));
      // Set only around the delivery, so that last_progress() notices a request that hangs but not
      // a lane waiting for work.
      busy_since.store(common::clock().now());
      const bool retry = deliver(*job, client);
      busy_since.store(std::nullopt);
      finish_job(std::move(*job), retry);
    } catch (...) {
      // Without this, a lane whose delivery threw would go on looking busy since that moment.
      busy_since.store(std::nullopt);
      logger.exception(std::current_exception(), "Unexpected error in a lane of {}.", name);
    }
  }
}

// Looks in a fixed order: a stop, a due or running pause, radios ready for their next task, and
// only then the queue. Waiting tasks thus go ahead of newer ones. Empty means try again, not the
// end.
std::optional<MovraSenderThread::LaneJob> MovraSenderThread::next_job() {
  {
    std::unique_lock lock(lanes_mutex_);
    // A waiting task that became ready after the stop stays unfinished.
    if (stop_->stop_requested()) return std::nullopt;
    log_pulse(pulse_at_);
    if (pause_due_) {
      pause_due_ = false;
      paused_until_ = common::clock().steady_now() + pause_length(pause_gauge_, asked_wait_);
      // Requests already in flight fail with the same outage: they do not lengthen the back-off.
      ++pause_epoch_;
    }
    if (common::clock().steady_now() < paused_until_) {
      const common::SteadyTime until = paused_until_;
      // The lock is released for the sleep, so that lanes with requests in flight can still finish
      // their jobs.
      lock.unlock();
      const common::Duration left = until - common::clock().steady_now();
      // Rounded up to whole seconds so as not to wake before the end: 1.2 seconds left become 2.
      if (left > common::Duration::zero()) pause(std::chrono::ceil<std::chrono::seconds>(left));
      return std::nullopt;
    }
    while (!ready_.empty()) {
      const std::int64_t radio = ready_.front();
      ready_.pop_front();
      // A radio whose task is in a lane, or that has nothing waiting, is not ready whatever the
      // list says: its next turn comes when that task is done.
      const auto it = lines_.find(radio);
      if (it == lines_.end() || it->second.busy || it->second.waiting.empty()) continue;
      RadioLine& line = it->second;
      LaneJob job{std::move(line.waiting.front()), radio, pause_epoch_};
      line.waiting.pop_front();
      --waiting_;
      // Keeps other lanes off this radio until finish_job() clears it.
      line.busy = true;
      return job;
    }
    // Stops taking from the queue once the lines hold WAITING_PER_LANE tasks for each lane, or one
    // slow radio could draw the whole backlog into them. A retry is put back in its line without
    // this check.
    if (waiting_ >= WAITING_PER_LANE * lanes()) {
      common::clock().wait_for(lock, lanes_cv_, TAKE_TIMEOUT,
                               [this] { return !ready_.empty() || pause_due_ || stop_->stop_requested(); });
      return std::nullopt;
    }
  }

  // Held until the return, so that taking a task and placing it in its radio's line are one step;
  // otherwise two lanes could take events 1 and 2 of a radio and line them up as 2, 1.
  // lanes_mutex_ is not held during the take, which may block while other lanes need it.
  const std::unique_lock take(take_mutex_);
  std::optional<SenderTask> task = event_queue->get(TAKE_TIMEOUT, stop_.get());
  const common::UtcTime taken_at = common::clock().now();
  mark_progress(taken_at);
  if (metrics != nullptr) metrics->took(task.has_value(), taken_at);
  if (!task) return std::nullopt;
  std::optional<std::int64_t> radio;
  if (const auto* event = std::get_if<DeviceEvent>(&task->payload); event != nullptr && event->device) {
    try {
      radio = actor_radio_id(*event->device);
    } catch (const std::invalid_argument&) {
      // Without a radio id the task has no line; its lane reports it.
    }
  }
  std::lock_guard lock(lanes_mutex_);
  if (radio) {
    RadioLine& line = lines_[*radio];
    // If radio 7 has a task in a lane, its next one is parked here and this lane looks for other
    // work; finish_job() puts the radio on the ready list later.
    if (line.busy || !line.waiting.empty()) {
      line.waiting.push_back(std::move(*task));
      ++waiting_;
      return std::nullopt;
    }
    line.busy = true;
  }
  // A task without a radio, such as a heartbeat, has no line and may go out beside any other.
  return LaneJob{std::move(*task), radio, pause_epoch_};
}

// True means the task is to be tried again; a delivered task and one given up both return false.
bool MovraSenderThread::deliver(const LaneJob& job, movra::MovraClient& client) {
  try {
    dispatch(job.task, client, job.radio);
    return false;
  } catch (const movra::MovraRetryLaterException& e) {
    log_retry(job.task, e);
    std::lock_guard lock(lanes_mutex_);
    // Jobs carry the epoch they started in. If two start in epoch 5 and the first failure leads to
    // a pause, the epoch becomes 6, and the second failure, still bearing 5, is retried without
    // lengthening the back-off.
    if (job.pause_epoch == pause_epoch_) {
      // One step of the back-off for all the lanes that fail between two pauses.
      if (!pause_due_) ++pause_gauge_;
      pause_due_ = true;
      // Of several waits asked for before the pause, the longest is kept.
      if (const auto asked = e.retry_after(); asked && (!asked_wait_ || *asked > *asked_wait_)) asked_wait_ = asked;
    }
    return true;
  } catch (...) {
    logger.exception(std::current_exception(), "Unexpected exception sending message to MOVRA API.");
    return false;
  }
}

void MovraSenderThread::finish_job(LaneJob job, bool retry) {
  // Comes first, while the job still holds its task; the retry paths below move it away.
  if (!retry) event_queue->task_done(job.task);
  // A retried task without a line can only go back to the shared queue; one with a radio returns
  // to its own line below.
  if (!job.radio && retry && !event_queue->put_nowait(std::move(job.task))) {
    logger.warning("In {}, Unable to requeue event. Event queue is full.", name);
  }
  {
    std::lock_guard lock(lanes_mutex_);
    // One finished task resets the back-off for all lanes.
    if (!retry) pause_gauge_ = 0;
    if (!job.radio) return;
    // The line outlives its task in a lane; were it gone, an empty one stands in, so that a
    // retry still goes before what its radio sends next.
    const auto it = lines_.try_emplace(*job.radio).first;
    RadioLine& line = it->second;
    line.busy = false;
    if (retry) {
      // Tried again before anything of its radio that came after it.
      line.waiting.push_front(std::move(job.task));
      ++waiting_;
    }
    if (line.waiting.empty()) {
      // Lines are dropped when empty, so the map holds only radios with work in a lane or waiting.
      lines_.erase(it);
    } else {
      ready_.push_back(*job.radio);
    }
  }
  // Wakes the lanes held back by full lines, which can now take up this radio's next task.
  lanes_cv_.notify_all();
}

}  // namespace mra::agent
