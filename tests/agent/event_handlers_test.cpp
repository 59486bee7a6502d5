/*
 * Drives events through the fake radio system into the application and checks what lands in its
 * live and history queues, its log and its metrics. A raised event goes to whichever sink is
 * attached, so the handlers must be registered before the first raise. The fake announces the
 * event's name first and then hands over the device and the event. Warnings depend on the virtual
 * clock, which the tests advance by hand.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/movra_radio_agent_app.h"
#include "app_fixture.h"
#include "metrics_text.h"

namespace mra::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::AppTest;
using testing::device_record;
using workers::RadioEvent;

// Throws std::bad_variant_access if the task holds another payload. The reference points into the
// task, so the task must outlive it.
const DeviceEvent& device_event(const SenderTask& task) { return std::get<DeviceEvent>(task.payload); }

RadioEvent location_event(common::UtcTime now) {
  RadioEvent event;
  event.action = workers::RADIO_ACTION_DEVICE_LOCATION_CHANGED;
  event.event_time = now;
  event.radio_online = true;
  return event;
}

class SinkTest : public AppTest {
 protected:
  // The application attached to the fake radio system, as after a connection.
  MovraRadioAgentApp& attached_app(const common::SectionMap& config = {}) {
    auto& app = make_app(config);
    app.register_trbonet_handlers();
    return app;
  }
  // Returns void because ASSERT_TRUE needs it; a failure leaves this helper only, and the calling
  // test runs on.
  void raise_location() {
    ASSERT_TRUE(client_.raise_live("DeviceLocationChanged", device_record(7, "Unit 7"), location_event(fake_.now())));
  }
};

TEST_F(SinkTest, LiveAndHistoryEventsGoToTheirQueuesAsGiven) {
  auto& app = attached_app();
  RadioEvent history;
  history.action = workers::RADIO_ACTION_HISTORY_DATA_RECEIVED;
  // An hour in the past, so the last check shows that the event keeps its own time instead of the
  // time of queueing.
  history.event_time = t0_ - 1h;
  ASSERT_TRUE(client_.raise_live("DeviceLocationChanged", device_record(7, "Unit 7"), location_event(t0_)));
  ASSERT_TRUE(client_.raise_history(device_record(8, "Unit 8"), history));

  const auto live = drain(*app.event_queue);
  const auto past = drain(*app.history_event_queue);
  ASSERT_EQ(live.size(), 1u);
  ASSERT_EQ(past.size(), 1u);
  EXPECT_EQ(live[0].kind, "device-event");
  EXPECT_EQ(device_event(live[0]).device, std::optional(device_record(7, "Unit 7")));
  EXPECT_EQ(device_event(live[0]).event.action, workers::RADIO_ACTION_DEVICE_LOCATION_CHANGED);
  EXPECT_EQ(past[0].kind, "device-event");
  EXPECT_EQ(device_event(past[0]).device->get<std::int64_t>("id"), 8);
  EXPECT_EQ(device_event(past[0]).event.event_time, common::DateValue(t0_ - 1h));
}

TEST_F(SinkTest, AFullLiveQueueDropsTheEventButHistoryStillFlows) {
  auto& app = attached_app();
  // Fills the live queue to its capacity of 10000, so the next live event finds no room.
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(app.event_queue->put_nowait(SenderTask::heartbeat({})));
  raise_location();
  EXPECT_THAT(log_.messages(log::Level::warning), ElementsAre("Event queue is full (handle_update)."));
  EXPECT_EQ(app.event_queue->size(), 10000u);

  RadioEvent history;
  history.action = workers::RADIO_ACTION_HISTORY_DATA_RECEIVED;
  history.event_time = t0_;
  ASSERT_TRUE(client_.raise_history(device_record(7, "Unit 7"), history));
  EXPECT_EQ(app.history_event_queue->size(), 1u);
}

TEST_F(SinkTest, AFullQueueWarnsAtOnceThenAtMostOnceInTenSeconds) {
  auto& app = attached_app();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(app.event_queue->put_nowait(SenderTask::heartbeat({})));
  const std::string first = "Event queue is full (handle_update).";
  const auto counted = [](int n) {
    return "Event queue is full (handle_update). " + std::to_string(n) + " more tasks were not queued in the last 10 s.";
  };
  const auto warnings = [&] { return log_.messages(log::Level::warning); };

  // The first rejection writes the line at once; the other two are only counted.
  for (int i = 0; i < 3; ++i) raise_location();
  EXPECT_THAT(warnings(), ElementsAre(first));
  fake_.advance(10s - 1us);
  raise_location();
  EXPECT_THAT(warnings(), ElementsAre(first));
  // Ten seconds after the first line: the next rejection writes the count, itself included.
  fake_.advance(1us);
  // The count is 4: two from the opening burst, one a microsecond before the ten seconds were up,
  // and this one.
  raise_location();
  EXPECT_THAT(warnings(), ElementsAre(first, counted(4)));

  // A rejection shortly after is counted; once there is room again, the count comes with the
  // first task queued ten seconds after the last line.
  fake_.advance(2s);
  raise_location();
  // Two slots are freed for the next two raises. The second of them fills the queue again, so the
  // raise an hour later is rejected without a refill.
  ASSERT_TRUE(app.event_queue->get_nowait().has_value());
  ASSERT_TRUE(app.event_queue->get_nowait().has_value());
  fake_.advance(2s);
  // Queued, but only four seconds after the last line, so the pending count of 1 stays unreported.
  raise_location();
  EXPECT_THAT(warnings(), ElementsAre(first, counted(4)));
  fake_.advance(6s);
  raise_location();
  EXPECT_THAT(warnings(), ElementsAre(first, counted(4), counted(1)));

  // A later outage starts with a line of its own again.
  fake_.advance(1h);
  raise_location();
  EXPECT_THAT(warnings(), ElementsAre(first, counted(4), counted(1), first));
  EXPECT_EQ(app.event_queue->size(), 10000u);
}

TEST_F(SinkTest, RegisteringAttachesTheApplicationOnceWithItsSwitch) {
  for (const char* manual_green : {"on", "off"}) {
    SCOPED_TRACE(manual_green);
    // The old application goes first, so that a detach made by its destruction is wiped from the
    // log by the client's reset and can't upset the four entries expected below.
    app_.reset();
    client_.reset();
    auto& app = make_app({{"manual_location_is_green", manual_green}});
    app.register_trbonet_handlers();
    app.register_trbonet_handlers();
    EXPECT_EQ(client_.attached(), &app);
    EXPECT_THAT(client_.subscription_log(), ElementsAre("detach", "attach", "detach", "attach"));
    ASSERT_TRUE(client_.settings());
    // The loop variable is a char pointer, so it is wrapped in std::string to compare text and not
    // addresses.
    EXPECT_EQ(client_.settings()->manual_location_is_green, std::string(manual_green) == "on");

    // Events reach the application once.
    raise_location();
    EXPECT_EQ(app.event_queue->size(), 1u);

    app.unregister_trbonet_handlers();
    EXPECT_EQ(client_.attached(), nullptr);
  }
}

TEST_F(SinkTest, DestroyingTheApplicationDetachesIt) {
  attached_app();
  app_.reset();
  // The fake clears its sink only if the detaching one is the one attached, so null shows that
  // this application detached itself.
  EXPECT_EQ(client_.attached(), nullptr);
  EXPECT_EQ(client_.subscription_log().back(), "detach");
}

TEST_F(SinkTest, EachSourceEventIsCountedByItsName) {
  AgentMetrics metrics(t0_);
  auto& app = make_app();
  app.use_metrics(metrics);
  app.register_trbonet_handlers();
  raise_location();
  raise_location();
  // Counted even when nothing is queued for it.
  app.on_source_event("WorkflowCommandFinished");
  const std::string text = metrics.text();
  // A missing series gives an empty optional, which is unequal to 2, so the check fails without
  // throwing.
  EXPECT_EQ(testing::sample(text, "movra_radio_agent_dispatch_events_total", {{"event", "DeviceLocationChanged"}}), 2);
  EXPECT_EQ(testing::sample(text, "movra_radio_agent_dispatch_events_total", {{"event", "WorkflowCommandFinished"}}), 1);
}

}  // namespace
}  // namespace mra::agent
