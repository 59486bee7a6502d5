#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "agent/movra_sender_thread.h"
#include "sender_fixture.h"

namespace mra::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::ScriptedTransport;
using testing::SenderThreadTest;
using testing::device;
using testing::online_event;
using testing::stop_and_join;

// Several lanes on one scripted transport.
class SenderLanesTest : public SenderThreadTest {
 protected:
  // A fix at `at`, a step further north than the last: each one is posted.
  static workers::RadioEvent location_event(common::UtcTime at) {
    workers::RadioEvent e = online_event(at);
    e.action = workers::RADIO_ACTION_DEVICE_LOCATION_CHANGED;
    e.gps_info = common::GpsInfoRecord{
        {"info_date", at}, {"longitude", 10.0}, {"latitude", 20.0 + static_cast<double>(at.time_since_epoch().count() % 1000000000) * 1e-12}};
    return e;
  }

  // Radio `r`'s event number `k` (from 0): its event time tells the posts apart.
  common::UtcTime event_time(int r, int k) const { return t0_ + std::chrono::hours(r) + std::chrono::seconds(k); }

  void queue_round_robin(int radios, int per_radio) {
    for (int k = 0; k < per_radio; ++k) {
      for (int r = 1; r <= radios; ++r) {
        ASSERT_TRUE(queue_->put_nowait(
            SenderTask::device_event(device(r, "Unit " + std::to_string(r)), location_event(event_time(r, k)))));
      }
    }
  }

  // The event times each radio's posts carried, in the order they were sent.
  static std::map<std::string, std::vector<std::string>> posts_by_radio(const ScriptedTransport& transport) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& call : transport.calls()) {
      const auto body = common::Json::parse(call.request.body);
      if (!body.contains("manufacturer_id")) continue;
      out[body["manufacturer_id"].get<std::string>().substr(std::string("trbonet-").size())].push_back(body["recorded_at"].get<std::string>());
    }
    return out;
  }

  static std::string radio_of(const movra::HttpRequest& request) {
    return common::Json::parse(request.body).value("manufacturer_id", std::string()).substr(std::string("trbonet-").size());
  }

  const common::UtcTime t0_ = fake_.now();
};

TEST_F(SenderLanesTest, EachRadioKeepsItsOrderWithOnePostInFlightWhileOtherRadiosGoPast) {
  fake_.set_auto_advance(true);
  constexpr int RADIOS = 6;
  constexpr int PER_RADIO = 5;
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, int> in_flight;
  int most_in_flight_of_a_radio = 0;
  int others_done = 0;
  bool first_held = false;
  std::vector<std::string> finished;
  auto transport = std::make_shared<ScriptedTransport>([&](const movra::HttpRequest& request, size_t) {
    const std::string radio = radio_of(request);
    std::unique_lock lock(mutex);
    most_in_flight_of_a_radio = std::max(most_in_flight_of_a_radio, ++in_flight[radio]);
    // Radio 1's first post is held until the other radios' posts are all through: a lane
    // that waited behind it would never let this go on.
    if (radio == "1" && !first_held) {
      first_held = true;
      changed.wait_for(lock, 20s, [&] { return others_done == (RADIOS - 1) * PER_RADIO; });
    } else if (radio != "1") {
      ++others_done;
    }
    --in_flight[radio];
    finished.push_back(radio);
    changed.notify_all();
    return ScriptedTransport::answer(200);
  });
  auto sender = make_lanes(transport, 3);
  queue_round_robin(RADIOS, PER_RADIO);
  sender->start();
  ASSERT_TRUE(transport->wait_for_calls(RADIOS * PER_RADIO));
  stop_and_join(*sender, fake_);

  EXPECT_EQ(most_in_flight_of_a_radio, 1);
  const auto posts = posts_by_radio(*transport);
  ASSERT_EQ(posts.size(), static_cast<size_t>(RADIOS));
  for (int r = 1; r <= RADIOS; ++r) {
    std::vector<std::string> expected;
    for (int k = 0; k < PER_RADIO; ++k) expected.push_back(common::time_text(event_time(r, k)));
    EXPECT_EQ(posts.at(std::to_string(r)), expected) << "radio " << r;
  }
  // Radio 1's first post ended after all the other radios' posts, its others after it.
  std::lock_guard lock(mutex);
  const auto first_of_radio_1 = std::find(finished.begin(), finished.end(), "1") - finished.begin();
  EXPECT_EQ(first_of_radio_1, (RADIOS - 1) * PER_RADIO);
  EXPECT_EQ(queue_->size(), 0U);
}

// Between a radio's post ending and a lane taking that radio's next task from its line, the
// line holds tasks but none in a lane. A pause holds that moment open: it keeps the lanes off
// the lines, while a lane already waiting on the queue still takes what comes. A task of that
// radio taken then goes to the end of its line, whether the post that ended failed (and is
// first in line to be tried again) or went through while another radio's failed.
struct LineBetweenPostsCase {
  const char* name;
  int lanes;
  bool other_radio_fails;  // else radio 1's own first post fails
};

class LineBetweenPostsTest : public SenderLanesTest, public ::testing::WithParamInterface<LineBetweenPostsCase> {};

TEST_P(LineBetweenPostsTest, ATaskTakenThenWaitsBehindItsRadiosLine) {
  const LineBetweenPostsCase& param = GetParam();
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, int> in_flight;
  std::map<std::string, int> most_in_flight;
  std::map<std::string, bool> first_seen;
  std::map<std::string, movra::HttpResult> answers;  // of the held posts, once let go
  auto transport = std::make_shared<ScriptedTransport>([&](const movra::HttpRequest& request, size_t) {
    const std::string radio = radio_of(request);
    std::unique_lock lock(mutex);
    most_in_flight[radio] = std::max(most_in_flight[radio], ++in_flight[radio]);
    movra::HttpResult result = ScriptedTransport::answer(200);
    // Each radio's first post is held until the test lets it go with its answer.
    if (!first_seen[radio]) {
      first_seen[radio] = true;
      changed.wait_for(lock, 20s, [&] { return answers.count(radio) > 0; });
      if (const auto it = answers.find(radio); it != answers.end()) result = it->second;
    }
    --in_flight[radio];
    return result;
  });
  const auto let_go = [&](const std::string& radio, movra::HttpResult answer) {
    {
      std::lock_guard lock(mutex);
      answers.emplace(radio, std::move(answer));
    }
    changed.notify_all();
  };
  const auto task = [this](int r, int k) {
    return SenderTask::device_event(device(r, "Unit " + std::to_string(r)), location_event(event_time(r, k)));
  };

  auto sender = make_lanes(transport, param.lanes);
  ASSERT_TRUE(queue_->put_nowait(task(1, 0)));
  if (param.other_radio_fails) {
    ASSERT_TRUE(queue_->put_nowait(task(2, 0)));
  }
  ASSERT_TRUE(queue_->put_nowait(task(1, 1)));
  sender->start();
  // The first posts are held, radio 1's second task is in its line, and the lane left over
  // waits on the empty queue (a lane holds the take until the task it took has its place).
  const size_t held = param.other_radio_fails ? 2 : 1;
  // (The transport tells of a call once it returns; these are held.)
  ASSERT_TRUE(testing::eventually([&] { return transport->calls().size() >= held && queue_->empty(); }));
  ASSERT_TRUE(fake_.wait_for_waiters(1));
  if (param.other_radio_fails) {
    let_go("2", ScriptedTransport::unreachable());
    ASSERT_TRUE(fake_.wait_for_waiters(2));  // its lane pauses
    let_go("1", ScriptedTransport::answer(200));
  } else {
    let_go("1", ScriptedTransport::unreachable());
  }
  // Every lane is parked: the one on the queue, the others in the pause, radio 1 not in a lane.
  ASSERT_TRUE(fake_.wait_for_waiters(param.lanes));

  ASSERT_TRUE(queue_->put_nowait(task(1, 2)));
  // Taken (the queue is empty only once the take is over), and its lane parked again.
  ASSERT_TRUE(testing::eventually([&] { return queue_->empty(); }));
  ASSERT_TRUE(fake_.wait_for_waiters(param.lanes));
  EXPECT_EQ(transport->calls().size(), held) << "radio 1 posted while the pause held its line";

  fake_.set_auto_advance(true);
  fake_.advance(1s);  // the pause is over
  ASSERT_TRUE(transport->wait_for_calls(held + 3));
  stop_and_join(*sender, fake_);

  const auto posts = posts_by_radio(*transport);
  std::vector<std::string> expected;
  if (!param.other_radio_fails) expected.push_back(common::time_text(event_time(1, 0)));  // tried again first
  for (int k = 0; k < 3; ++k) expected.push_back(common::time_text(event_time(1, k)));
  ASSERT_EQ(posts.count("1"), 1U);
  EXPECT_EQ(posts.at("1"), expected) << "radio 1's posts, in the order they were sent";
  if (param.other_radio_fails) {
    const std::string failed = common::time_text(event_time(2, 0));
    EXPECT_THAT(posts.at("2"), ElementsAre(failed, failed));
  }
  std::lock_guard lock(mutex);
  for (const auto& [radio, most] : most_in_flight) {
    EXPECT_EQ(most, 1) << "posts of radio " << radio << " in flight at once";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lanes, LineBetweenPostsTest,
    ::testing::Values(LineBetweenPostsCase{"ItsPostFailed", 2, false},
                      LineBetweenPostsCase{"ItsPostWentThroughAnothersFailed", 3, true}),
    [](const ::testing::TestParamInfo<LineBetweenPostsCase>& info) { return std::string(info.param.name); });

TEST_F(SenderLanesTest, FailuresInFlightTogetherAreOneStepOfTheBackOffAndEachRetryKeepsItsRadiosOrder) {
  fake_.set_auto_advance(true);
  constexpr int LANES = 4;
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  auto transport = std::make_shared<ScriptedTransport>([&](const movra::HttpRequest&, size_t n) {
    if (n > LANES) return ScriptedTransport::answer(200);
    // The first posts of all the lanes fail together, as in an outage.
    std::unique_lock lock(mutex);
    ++arrived;
    changed.notify_all();
    changed.wait_for(lock, 20s, [&] { return arrived == LANES; });
    return ScriptedTransport::unreachable();
  });
  auto sender = make_lanes(transport, LANES);
  queue_round_robin(LANES, 2);
  sender->start();
  ASSERT_TRUE(transport->wait_for_calls(LANES * 3));
  stop_and_join(*sender, fake_);

  std::vector<std::string> pauses;
  for (const auto& line : log_.messages(log::Level::info)) {
    if (line.rfind("Pausing", 0) == 0) pauses.push_back(line);
  }
  EXPECT_THAT(pauses, ElementsAre("Pausing sender for 1.00 seconds."));
  const auto posts = posts_by_radio(*transport);
  for (int r = 1; r <= LANES; ++r) {
    const std::string first = common::time_text(event_time(r, 0));
    const std::string second = common::time_text(event_time(r, 1));
    EXPECT_THAT(posts.at(std::to_string(r)), ElementsAre(first, first, second)) << "radio " << r;
  }
  EXPECT_THAT(log_.messages(log::Level::info).front(), "Starting MOVRA Sender Thread (movra_sender) with 4 connections.");
}

// One lane held in a post is what the watchdog and /health must see, although the other lane
// goes on taking and delivering (each take is progress of the thread as a whole).
TEST_F(SenderLanesTest, ALaneHangingInAPostShowsAsNotMovingWhileTheOtherDelivers) {
  fake_.set_auto_advance(true);
  std::mutex mutex;
  std::condition_variable changed;
  bool hung = false;
  bool release = false;
  auto transport = std::make_shared<ScriptedTransport>([&](const movra::HttpRequest& request, size_t) {
    if (radio_of(request) != "1") return ScriptedTransport::answer(200);
    std::unique_lock lock(mutex);
    hung = true;
    changed.notify_all();
    changed.wait_for(lock, 20s, [&] { return release; });
    return ScriptedTransport::answer(200);
  });
  auto sender = make_lanes(transport, 2);
  queue_round_robin(1, 1);
  sender->start();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return hung; }));
  }
  const common::UtcTime hung_by = fake_.now();
  fake_.advance(STUCK_AFTER + 1s);
  ASSERT_TRUE(queue_->put_nowait(SenderTask::device_event(device(2, "Unit 2"), location_event(event_time(2, 0)))));
  ASSERT_TRUE(testing::eventually([&] { return transport->calls().size() == 2; }));
  EXPECT_LE(sender->last_progress(), hung_by) << "the other lane's takes hide the hanging one";

  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  EXPECT_TRUE(testing::eventually([&] { return sender->last_progress() > hung_by; }));
  stop_and_join(*sender, fake_);
}

TEST_F(SenderLanesTest, AStopLeavesTheTasksWaitingForTheirRadioUnfinished) {
  fake_.set_auto_advance(true);
  // Counts what the queue's consumer finished: a finished task leaves the outbox.
  struct CountingJournal final : QueueJournal<SenderTask> {
    JournalPlace record(SenderTask&) noexcept override { return JournalPlace::queue; }
    void forget(const SenderTask&) noexcept override { ++forgotten; }
    std::atomic<int> forgotten{0};
  };
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool release = false;
  auto transport = std::make_shared<ScriptedTransport>([&](const movra::HttpRequest&, size_t) {
    std::unique_lock lock(mutex);
    started = true;
    changed.notify_all();
    changed.wait_for(lock, 20s, [&] { return release; });
    return ScriptedTransport::answer(200);
  });
  auto sender = make_lanes(transport, 2);
  auto journal = std::make_shared<CountingJournal>();
  queue_->set_journal(journal);
  queue_round_robin(1, 3);
  sender->start();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return started; }));
  }
  // The radio's other two tasks wait for its first; the second lane holds them.
  ASSERT_TRUE(testing::eventually([&] { return queue_->empty(); }));
  sender->request_stop();
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  stop_and_join(*sender, fake_);
  EXPECT_EQ(transport->calls().size(), 1U);
  EXPECT_EQ(journal->forgotten.load(), 1);
}

}  // namespace
}  // namespace mra::agent
