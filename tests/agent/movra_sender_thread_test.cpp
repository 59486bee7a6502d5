/*
 * Drives the sender against a scripted transport and a fake clock and checks what it posts, logs,
 * records and how long it waits. In the first part an event is queued, the sender's own thread is
 * started, the test waits for a number of posts, then stops and joins the thread before it reads
 * the recorded calls and pauses. With auto-advance on, virtual time runs by itself; with it off,
 * the test decides when a wait may end. The second part calls the sender's handlers directly on
 * the test's thread, so results and exceptions are there when the call returns.
 */
#include "agent/movra_sender_thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

#include "common/thread_name.h"
#include "sender_fixture.h"

namespace mra::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::ScriptedTransport;
using testing::SenderThreadTest;
using testing::device;
using testing::online_event;
using testing::stop_and_join;

// The search is pinned to position 0, so a line that merely contains the prefix further on is left
// out. Log order is kept, which lets callers compare the result as a sequence of pauses.
std::vector<std::string> with_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

// The hundredths are fixed text, so this matches pauses of whole seconds: 3 gives "Pausing sender
// for 3.00 seconds."
std::string pause_line(int seconds) { return "Pausing sender for " + std::to_string(seconds) + ".00 seconds."; }

// A heartbeat body has no top-level "manufacturer_id", so the default stands in and one list can
// show the order of events and heartbeats alike.
std::string manufacturer_of(const movra::HttpRequest& r) {
  return common::Json::parse(r.body).value("manufacturer_id", std::string("heartbeat"));
}

// --- the consumer loop, on its own thread in virtual time ------------------------------

TEST_F(SenderThreadTest, WhileTheServiceIsDownPausesGrowBySecondsUpToTwenty) {
  fake_.set_auto_advance(true);
  std::string thread_name;
  // The handler runs inside the post, on the sender's thread, so the name it reads is that
  // thread's. The test reads the variable after the join, when the handler can no longer write it.
  auto transport = std::make_shared<ScriptedTransport>([&](const movra::HttpRequest&, size_t n) {
    if (n == 1) thread_name = common::current_thread_name();
    return ScriptedTransport::unreachable();
  });
  auto sender = make_sender(transport);
  queue_->put_nowait(SenderTask::device_event(device(1, "Unit 1"), online_event(fake_.now())));
  sender->start();
  // Between 24 posts lie 23 pauses, enough for the 22 pause lines and the 22 gaps compared below.
  ASSERT_TRUE(transport->wait_for_calls(24));
  stop_and_join(*sender, fake_);
  EXPECT_FALSE(sender->is_alive());
  EXPECT_EQ(thread_name, "movra_sender");

  std::vector<std::string> expected;
  // The pause is the count of failures in a row, held at 20: failures 1 to 20 give 1 to 20 s, and
  // failures 21 and 22 give 20 s again.
  for (int s = 1; s <= 20; ++s) expected.push_back(pause_line(s));
  expected.push_back(pause_line(20));
  expected.push_back(pause_line(20));
  const auto pauses = with_prefix(log_.messages(log::Level::info), "Pausing");
  // Time advances by itself until the stop, so more pauses than expected may be logged. The size
  // check must be fatal, because taking begin() + 22 of a shorter vector would be undefined.
  ASSERT_GE(pauses.size(), expected.size());
  EXPECT_THAT(std::vector<std::string>(pauses.begin(), pauses.begin() + 22), ElementsAreArray(expected));

  // The pauses are waits on the program's clock: the posts lie exactly that far apart.
  const auto calls = transport->calls();
  // The gap before calls[k] follows the k-th failure: k = 1 gives 1 s, k = 20, 21 and 22 give 20
  // s. The loop ends below 23 and so stays within the 24 calls waited for.
  for (size_t k = 1; k < 23; ++k) {
    EXPECT_EQ(calls[k].at - calls[k - 1].at, std::chrono::seconds(std::min<size_t>(k, 20))) << k;
  }
  const auto warnings = log_.messages(log::Level::warning);
  ASSERT_FALSE(warnings.empty());
  EXPECT_THAT(warnings[0], HasSubstr("MovraRetryLaterException sending device-event to MOVRA API. "
                                     "ex=Failed to post to MOVRA., key=device-event, task=('device-event', "));
  EXPECT_THAT(log_.messages(log::Level::info)[0], "Starting MOVRA Sender Thread (movra_sender).");
}

// The header value is passed as raw text, so a test can give an empty one or one too long for an
// integer and leave the parsing to the code under test.
movra::HttpResult not_now(long status, std::string retry_after) {
  movra::HttpResult r = ScriptedTransport::answer(status, R"({"error": "later"})");
  r.retry_after = std::move(retry_after);
  return r;
}

// "Not now" answers are retried like a timeout; a Retry-After longer than the back-off sets
// the pause, a shorter one or none leaves the back-off's. The lanes share one pause, which
// keeps the wait the service asked for just as the single loop does.
struct NotNowCase {
  const char* name;
  int lanes;
};

// SenderThreadTest is already a fixture, so the parameter comes in through WithParamInterface.
// TestWithParam would bring in a second ::testing::Test base.
class NotNowTest : public SenderThreadTest, public ::testing::WithParamInterface<NotNowCase> {};

TEST_P(NotNowTest, IsRetriedAfterTheLongerOfItsRetryAfterAndTheBackOff) {
  fake_.set_auto_advance(true);
  auto transport = std::make_shared<ScriptedTransport>([](const movra::HttpRequest&, size_t n) {
    // The back-off goes on counting beneath the pauses asked for. Answer 1 asks 120 s against 1 s
    // and gets 120; answer 2 asks 1 s against 2 s and gets 2; answer 3 asks nothing and gets 3;
    // answer 4 asks for more than 64 bits can hold and gets 300, neither failing nor falling back
    // to 4 s.
    switch (n) {
      case 1: return not_now(503, "120");
      case 2: return not_now(429, "1");
      case 3: return not_now(502, "");
      case 4: return not_now(504, "999999999999999999999");
      default: return ScriptedTransport::answer(200);
    }
  });
  const int lanes = GetParam().lanes;
  auto sender = make_lanes(transport, lanes);
  queue_->put_nowait(SenderTask::device_event(device(1), online_event(fake_.now())));
  sender->start();
  ASSERT_TRUE(transport->wait_for_calls(5));
  stop_and_join(*sender, fake_);

  EXPECT_THAT(with_prefix(log_.messages(log::Level::info), "Pausing"),
              ElementsAre(pause_line(120), pause_line(2), pause_line(3), pause_line(300)));
  const auto calls = transport->calls();
  // Exactly five: the 200 ends the retries, so no sixth post follows. The check is fatal because
  // the loop below indexes the four waits by call number.
  ASSERT_EQ(calls.size(), 5u);
  const std::array<std::chrono::seconds, 4> waits{120s, 2s, 3s, 300s};
  for (size_t k = 1; k < calls.size(); ++k) {
    const auto gap = calls[k].at - calls[k - 1].at;
    // Idle lanes move auto-advanced time on with their empty takes, so with lanes only the
    // least wait is exact; what counts is that no retry comes before it.
    if (lanes == 1) {
      EXPECT_EQ(gap, waits[k - 1]) << "retry " << k;
    } else {
      EXPECT_GE(gap, waits[k - 1]) << "retry " << k << " came before the pause it followed was over";
    }
  }
  // Delivered in the end: nothing was lost to the maintenance window.
  EXPECT_TRUE(db_->get_radio_ts(std::int64_t{1}).has_value());
}

INSTANTIATE_TEST_SUITE_P(Senders, NotNowTest,
                         ::testing::Values(NotNowCase{"OneLoop", 1}, NotNowCase{"ThreeLanes", 3}),
                         [](const ::testing::TestParamInfo<NotNowCase>& info) { return std::string(info.param.name); });

// A long pause the service asked for is progress to the watchdog: the sender marks it at
// least every 20 s of it.
TEST_F(SenderThreadTest, ALongAskedForPauseKeepsMarkingProgress) {
  // Auto-advance stays off here, so virtual time moves solely through advance_to_next_deadline()
  // and each slice of the pause can be looked at while the sender is parked in it.
  auto transport = std::make_shared<ScriptedTransport>([](const movra::HttpRequest&, size_t n) {
    return n == 1 ? not_now(503, "100") : ScriptedTransport::answer(200);
  });
  auto sender = make_sender(transport);
  queue_->put_nowait(SenderTask::device_event(device(1), online_event(fake_.now())));
  sender->start();
  ASSERT_TRUE(transport->wait_for_calls(1));
  // Reading the clock after the post is still exact, since nothing has moved it since the sender
  // started.
  const auto asked_at = fake_.now();
  int slices = 0;
  while (transport->calls().size() < 2) {
    // Parked on a deadline still ahead: the previous wait has ended.
    ASSERT_TRUE(testing::eventually([&] {
      // The deadline may be absent, so it is tested before it is read. One that is not ahead of
      // now belongs to a wait just released, whose thread has yet to run on; counting it would
      // count a slice twice.
      const auto next = fake_.next_deadline();
      return transport->calls().size() >= 2 || (next && *next > fake_.now());
    }));
    // The wait above also ends on the second post. A deadline seen after that would be the empty
    // take's and not part of the pause, so it must not be counted.
    if (transport->calls().size() >= 2) break;
    ++slices;
    EXPECT_LE(*fake_.next_deadline() - fake_.now(), 20s);
    // Equality with the current virtual time means that progress was marked as this slice began,
    // not left over from the slice before.
    EXPECT_EQ(sender->last_progress(), fake_.now()) << "slice " << slices;
    fake_.advance_to_next_deadline();
  }
  stop_and_join(*sender, fake_);
  // 100 s in slices of at most 20 s makes five, and the retry comes exactly at the end of the
  // fifth.
  EXPECT_EQ(slices, 5);
  EXPECT_EQ(transport->calls()[1].at - asked_at, 100s);
}

TEST_F(SenderThreadTest, AHeartbeatThatFailsStillResetsTheGauge) {
  fake_.set_auto_advance(true);
  std::shared_ptr<SenderQueue> queue;
  auto transport = std::make_shared<ScriptedTransport>([&](const movra::HttpRequest&, size_t n) {
    // While the fifth attempt is under way the monitor queues a heartbeat.
    if (n == 5) queue->put_nowait(SenderTask::heartbeat({15, false, std::nullopt}));
    return ScriptedTransport::unreachable();
  });
  auto sender = make_sender(transport);
  // The handler holds this local by reference, so it must be filled before start() lets the first
  // post happen.
  queue = queue_;
  queue_->put_nowait(SenderTask::device_event(device(1), online_event(fake_.now())));
  sender->start();
  ASSERT_TRUE(transport->wait_for_calls(10));
  stop_and_join(*sender, fake_);

  const auto pauses = with_prefix(log_.messages(log::Level::info), "Pausing");
  // Posts 1 to 5 are the event's and give pauses of 1 to 5 s. The heartbeat is already queued when
  // the fifth fails, so it goes out as post 6, ahead of the requeued event. The pauses then begin
  // again at 1 instead of going on to 6.
  ASSERT_GE(pauses.size(), 8u);
  EXPECT_THAT(std::vector<std::string>(pauses.begin(), pauses.begin() + 8),
              ElementsAre(pause_line(1), pause_line(2), pause_line(3), pause_line(4), pause_line(5), pause_line(1),
                          pause_line(2), pause_line(3)));
  EXPECT_THAT(log_.messages(log::Level::warning),
              ::testing::Contains("Failed to send heartbeat to MOVRA API. ex=Failed to post to MOVRA."));
  // The heartbeat was not put back: it was posted once.
  const auto calls = transport->calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const auto& c) { return manufacturer_of(c.request) == "heartbeat"; }),
            1);
}

// The queue starts as 1, 2, 3. The failed first event goes to the tail, leaving 2, 3, 1, so a
// retry may deliver events out of the order in which they were queued.
TEST_F(SenderThreadTest, ARetriedEventGoesBehindEverythingQueued) {
  fake_.set_auto_advance(true);
  auto transport = std::make_shared<ScriptedTransport>([](const movra::HttpRequest&, size_t n) {
    return n == 1 ? ScriptedTransport::unreachable() : ScriptedTransport::answer(200);
  });
  auto sender = make_sender(transport);
  for (std::int64_t id : {1, 2, 3}) {
    queue_->put_nowait(SenderTask::device_event(device(id), online_event(fake_.now())));
  }
  sender->start();
  ASSERT_TRUE(transport->wait_for_calls(4));
  stop_and_join(*sender, fake_);
  std::vector<std::string> order;
  for (const auto& c : transport->calls()) order.push_back(manufacturer_of(c.request));
  EXPECT_THAT(order, ElementsAre("trbonet-1", "trbonet-2", "trbonet-3", "trbonet-1"));
  EXPECT_THAT(with_prefix(log_.messages(log::Level::info), "Pausing"), ElementsAre(pause_line(1)));
  // Delivered in the end, so its time is recorded.
  EXPECT_TRUE(db_->get_radio_ts(std::int64_t{1}).has_value());
}

// A post that failed on this side (a service URL libcurl will not use, say) is no word of the
// service on the event: the event is put back as when the service is down, and goes out once
// a post gets an answer.
TEST_F(SenderThreadTest, AnEventWhosePostFailedOnThisSideIsKeptUntilItIsAnswered) {
  fake_.set_auto_advance(true);
  // Two failures in a row show that this kind counts in the back-off like an unreachable service:
  // pauses of 1 and 2 s, one warning for each, then the answer that ends the retries.
  auto transport = std::make_shared<ScriptedTransport>([](const movra::HttpRequest&, size_t n) {
    return n <= 2 ? ScriptedTransport::failed_here() : ScriptedTransport::answer(200);
  });
  auto sender = make_sender(transport);
  queue_->put_nowait(SenderTask::device_event(device(1), online_event(fake_.now())));
  sender->start();
  ASSERT_TRUE(transport->wait_for_calls(3));
  stop_and_join(*sender, fake_);
  std::vector<std::string> order;
  for (const auto& c : transport->calls()) order.push_back(manufacturer_of(c.request));
  EXPECT_THAT(order, ElementsAre("trbonet-1", "trbonet-1", "trbonet-1"));
  EXPECT_THAT(with_prefix(log_.messages(log::Level::info), "Pausing"), ElementsAre(pause_line(1), pause_line(2)));
  EXPECT_THAT(with_prefix(log_.messages(log::Level::warning), "MovraRetryLaterException sending device-event"),
              ::testing::SizeIs(2));
  EXPECT_TRUE(db_->get_radio_ts(std::int64_t{1}).has_value());
}

TEST_F(SenderThreadTest, AnEventThatFindsTheQueueFullOnRequeueIsLost) {
  fake_.set_auto_advance(true);
  std::shared_ptr<SenderQueue> queue;
  auto transport = std::make_shared<ScriptedTransport>([&](const movra::HttpRequest&, size_t n) {
    if (n == 1) {
      // A producer fills the only slot while the post is under way.
      queue->put_nowait(SenderTask::device_event(device(2), online_event(common::clock().now())));
      return ScriptedTransport::unreachable();
    }
    return ScriptedTransport::answer(200);
  });
  // A queue of one slot: taking event 1 frees it, the handler puts event 2 there during the post,
  // and event 1 then finds no room. The sender drops it with a warning rather than waiting for
  // space.
  auto sender = make_sender(transport, {}, 1);
  queue = queue_;
  queue_->put_nowait(SenderTask::device_event(device(1), online_event(fake_.now())));
  sender->start();
  ASSERT_TRUE(transport->wait_for_calls(2));
  stop_and_join(*sender, fake_);
  EXPECT_THAT(log_.messages(log::Level::warning),
              ::testing::Contains("In movra_sender, Unable to requeue event. Event queue is full."));
  std::vector<std::string> order;
  for (const auto& c : transport->calls()) order.push_back(manufacturer_of(c.request));
  EXPECT_THAT(order, ElementsAre("trbonet-1", "trbonet-2"));
  // A lost event leaves no time behind, so the record does not claim that radio 1 was reported.
  EXPECT_FALSE(db_->get_radio_ts(std::int64_t{1}).has_value());
}

TEST_F(SenderThreadTest, AStopRequestCutsAPauseShort) {
  auto transport = std::make_shared<ScriptedTransport>(
      [](const movra::HttpRequest&, size_t) { return ScriptedTransport::unreachable(); });
  auto sender = make_sender(transport);
  queue_->put_nowait(SenderTask::device_event(device(1), online_event(fake_.now())));
  sender->start();
  ASSERT_TRUE(transport->wait_for_calls(1));
  // A recorded post does not yet mean a parked sender. Without this wait the stop could arrive
  // before the pause began, and the test would not show that a running pause is cut short.
  ASSERT_TRUE(fake_.wait_for_waiters(1));  // parked in the one-second pause
  const auto parked_at = fake_.now();
  sender->request_stop();
  // Without moving virtual time on: the pause ends, the take finds the requeued event at once.
  EXPECT_TRUE(sender->join_for(10s));
  // A failed EXPECT does not end the test, so a thread that is still alive is brought down here
  // before the objects it uses go out of scope.
  if (sender->is_alive()) stop_and_join(*sender, fake_);
  // The clock has not moved, so the one-second pause cannot have run out by itself.
  EXPECT_EQ(fake_.now(), parked_at);
}

// The program's stop reaches a sender wherever it waits: its pause, or a take from an empty
// queue. Virtual time does not move, so only the stop can end the wait.
struct ProgramStopCase {
  const char* name;
  bool service_down;  // the sender pauses; else it waits on an empty queue
};

class ProgramStopTest : public SenderThreadTest, public ::testing::WithParamInterface<ProgramStopCase> {};

TEST_P(ProgramStopTest, EndsTheSenderAtOnce) {
  const bool down = GetParam().service_down;
  auto transport = std::make_shared<ScriptedTransport>([down](const movra::HttpRequest&, size_t) {
    return down ? ScriptedTransport::unreachable() : ScriptedTransport::answer(200);
  });
  // Declared before the sender, which gets its address, so that it is destroyed after the local
  // sender pointer.
  common::StopSource program;
  auto sender = make_sender(transport, {}, std::nullopt, &program);
  if (down) queue_->put_nowait(SenderTask::device_event(device(1), online_event(fake_.now())));
  sender->start();
  // With the service up nothing is queued and no post is ever made, so waiting for a call would
  // fail in the EmptyTake case.
  if (down) {
    ASSERT_TRUE(transport->wait_for_calls(1));
  }
  ASSERT_TRUE(fake_.wait_for_waiters(1));
  const auto parked_at = fake_.now();
  program.request_stop();
  EXPECT_TRUE(sender->join_for(10s));
  if (sender->is_alive()) stop_and_join(*sender, fake_);
  EXPECT_EQ(fake_.now(), parked_at);
  // The stop was asked of the program's source alone, yet the sender reports it as its own: its
  // answer covers both sources.
  EXPECT_TRUE(sender->stop_requested());
}

INSTANTIATE_TEST_SUITE_P(Waits, ProgramStopTest,
                         ::testing::Values(ProgramStopCase{"Pause", true}, ProgramStopCase{"EmptyTake", false}),
                         [](const ::testing::TestParamInfo<ProgramStopCase>& info) { return std::string(info.param.name); });

// A sender stopped alone (its owner replaces it) leaves the program running.
TEST_F(SenderThreadTest, StoppingOneSenderLeavesTheProgramsStopAlone) {
  auto transport = std::make_shared<ScriptedTransport>(
      [](const movra::HttpRequest&, size_t) { return ScriptedTransport::answer(200); });
  common::StopSource program;
  auto sender = make_sender(transport, {}, std::nullopt, &program);
  sender->start();
  ASSERT_TRUE(fake_.wait_for_waiters(1));
  sender->request_stop();
  EXPECT_TRUE(sender->join_for(10s));
  if (sender->is_alive()) stop_and_join(*sender, fake_);
  // The link runs one way: the program's stop reaches the sender, but the sender's own stop must
  // not reach the program.
  EXPECT_FALSE(program.stop_requested());
}

TEST_F(SenderThreadTest, AnIdleSenderPulsesOnceMoreThanAMinuteHasPassed) {
  fake_.set_auto_advance(true);
  auto transport = std::make_shared<ScriptedTransport>(
      [](const movra::HttpRequest&, size_t) { return ScriptedTransport::answer(200); });
  auto sender = make_sender(transport);
  sender->start();
  // An empty take lasts a virtual second; wait in real time for the sixty-first.
  ASSERT_TRUE(testing::eventually([&] { return log_.contains("Pulse ("); }));
  stop_and_join(*sender, fake_);
  // The limit is more than sixty seconds, and the idle loop looks once per one-second take. At 60
  // s it is not yet passed, so the first pulse reports 0:01:01.
  EXPECT_THAT(with_prefix(log_.messages(log::Level::info), "Pulse")[0],
              "Pulse (movra_sender). Started at: 2024-03-05 07:08:09+00:00, Alive: 0:01:01");
  EXPECT_TRUE(transport->calls().empty());
}

// --- one task at a time, on the test's thread ------------------------------------------

TEST_F(SenderThreadTest, ADeliveredEventIsPostedAndItsTimeRecordedEvenWhenTheServiceRefusesIt) {
  // Both statuses are answers from the service, so a 500 counts as delivered here, while the "not
  // now" statuses above are retried.
  for (long status : {200L, 500L}) {
    auto transport = std::make_shared<ScriptedTransport>(
        [status](const movra::HttpRequest&, size_t) { return ScriptedTransport::answer(status); });
    auto sender = make_sender(transport);
    // The two rounds share the database and the radio, so the times differ by a second. With equal
    // times the check after the 500 would pass on the record left by the 200.
    const auto at = common::make_utc(2024, 3, 5, 7, 0, status == 200 ? 0 : 1);
    sender->handle_update(device(7, "Unit 7"), online_event(at));
    ASSERT_EQ(transport->calls().size(), 1u);
    EXPECT_THAT(transport->calls()[0].request.body, HasSubstr(R"("manufacturer_id": "trbonet-7")"));
    ASSERT_TRUE(db_->get_radio_ts(std::int64_t{7}).has_value());
    EXPECT_EQ(db_->get_radio_ts(std::int64_t{7})->latest_time, at);
  }
  EXPECT_THAT(log_.messages(log::Level::debug), ::testing::Contains(HasSubstr("Sending observation to MOVRA service. result=")));
}

TEST_F(SenderThreadTest, TheFirstEventOfANamelessRadioCreatesANoNameActor) {
  testing::LogCapture actor_log("workers.radio_proxy");
  auto transport = std::make_shared<ScriptedTransport>(
      [](const movra::HttpRequest&, size_t) { return ScriptedTransport::answer(200); });
  auto sender = make_sender(transport, {{"time_threshold", "5"}, {"radius_threshold", "25.5"}});
  sender->handle_update(device(9), online_event(fake_.now()));
  // The second event finds the actor made by the first, so there is one log line and one map
  // entry. The thresholds are taken from the settings when the actor is made.
  sender->handle_update(device(9), online_event(fake_.now()));
  EXPECT_THAT(actor_log.messages(log::Level::info),
              ElementsAre("New radio proxy for 9, no-name using thresholds time: 5 minutes, meters:25.5"));
  EXPECT_EQ(sender->radio_actors_map.size(), 1u);
  EXPECT_THAT(transport->calls()[0].request.body, HasSubstr(R"("subject_name": "no-name")"));
}

TEST_F(SenderThreadTest, AThresholdThatIsNotANumberIsRefusedBeforeTheSenderExists) {
  // Once, when the settings are read, rather than at each new radio's first event.
  auto transport = std::make_shared<ScriptedTransport>(
      [](const movra::HttpRequest&, size_t) { return ScriptedTransport::answer(200); });
  for (const common::SectionMap& bad : {common::SectionMap{{"time_threshold", "soon"}},
                                        common::SectionMap{{"time_threshold", "99999999999"}},
                                        common::SectionMap{{"radius_threshold", "far"}}}) {
    EXPECT_THROW(make_sender(transport, bad), common::SettingsError) << bad.begin()->second;
  }
  EXPECT_TRUE(transport->calls().empty());
}

TEST_F(SenderThreadTest, AnEventWithoutDeviceRecordOrWithoutDateIsDroppedWithALogLine) {
  auto transport = std::make_shared<ScriptedTransport>(
      [](const movra::HttpRequest&, size_t) { return ScriptedTransport::answer(200); });
  auto sender = make_sender(transport);
  sender->handle_update(std::nullopt, online_event(fake_.now()));
  EXPECT_THAT(log_.messages(log::Level::warning),
              ElementsAre("Failed to send to MOVRA. ex=the device event has no device record"));

  workers::RadioEvent no_date = online_event(fake_.now());
  // The device is known this time, so the missing date alone stops the event. It is logged at
  // debug level, where a missing device record gives a warning; neither is posted or thrown back
  // for a retry.
  no_date.event_time = std::nullopt;
  sender->handle_update(device(3), no_date);
  EXPECT_THAT(log_.messages(log::Level::debug), ::testing::Contains(HasSubstr("Not sending observation. Device=")));
  EXPECT_TRUE(transport->calls().empty());
  EXPECT_FALSE(db_->get_radio_ts(std::int64_t{3}).has_value());
}

TEST_F(SenderThreadTest, ARetryLaterFromThePostReachesTheLoopAndRecordsNothing) {
  auto transport = std::make_shared<ScriptedTransport>(
      [](const movra::HttpRequest&, size_t) { return ScriptedTransport::unreachable(); });
  auto sender = make_sender(transport);
  // The exception has to leave handle_update, because the loop requeues and pauses on it. It comes
  // before the time is recorded, so an undelivered event leaves no trace in the database.
  EXPECT_THROW(sender->handle_update(device(4), online_event(fake_.now())), movra::MovraRetryLaterException);
  EXPECT_FALSE(db_->get_radio_ts(std::int64_t{4}).has_value());
}

TEST_F(SenderThreadTest, TheHeartbeatCarriesTimesFromTheProgramsClock) {
  auto transport = std::make_shared<ScriptedTransport>(
      [](const movra::HttpRequest&, size_t) { return ScriptedTransport::answer(200); });
  auto sender = make_sender(transport);  // started_at 2024-03-05T07:08:09
  db_->set_radio_ts(std::int64_t{5}, common::make_utc(2024, 3, 5, 7, 0, 0, 500000));
  // From 07:08:09 on the 5th, 30 hours lead to 13:08:09 on the 6th, which gives both the
  // heartbeat's "latest_at" and the uptime "1 day, 6:00:00".
  fake_.advance(30h);
  sender->handle_heartbeat({15, true, common::make_utc(2024, 3, 6, 1, 2, 3)});
  ASSERT_EQ(transport->calls().size(), 1u);
  // The body is compared as text, so key order, spacing and time format are checked too: half a
  // second is written as ".500000", while whole seconds carry no fraction.
  EXPECT_EQ(transport->calls()[0].request.body,
            R"({"message_key": "heartbeat", "heartbeat": {"title": "System Activity", "interval": 15, )"
            R"("latest_at": "2024-03-06T13:08:09+00:00", "started_at": "2024-03-05T07:08:09+00:00", )"
            R"("uptime": "1 day, 6:00:00"}, "datasource": {"title": "Radio Activity", "connected": true, )"
            R"("connection_changed_at": "2024-03-06T01:02:03+00:00", "latest_at": "2024-03-05T07:00:00.500000+00:00"}})");
  // Called without a heartbeat, the builder still fills each of these fields: interval 0, not
  // connected, and the text "n/a" in place of a time.
  const auto defaults = sender->build_heartbeat();
  EXPECT_EQ(defaults["heartbeat"]["interval"], 0);
  EXPECT_EQ(defaults["datasource"]["connected"], false);
  EXPECT_EQ(defaults["datasource"]["connection_changed_at"], "n/a");
}

}  // namespace
}  // namespace mra::agent
