#include "agent/movra_reachability.h"

#include <gtest/gtest.h>

#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fake_clock.h"

namespace mra::agent {
namespace {

using namespace std::chrono_literals;

class RecordingEvents final : public ServiceEvents {
 public:
  void dispatch_link_down() override { add("link down"); }
  void dispatch_link_back() override { add("link back"); }
  void movra_unreachable(const std::string& reason) override { add("unreachable: " + reason); }
  void movra_back(std::size_t failed_posts) override { add("back after " + std::to_string(failed_posts)); }

  std::vector<std::string> told() {
    std::lock_guard lock(mutex_);
    return told_;
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    told_.push_back(std::move(line));
  }
  std::mutex mutex_;
  std::vector<std::string> told_;
};

// One post's end, `at` seconds after the start: answered, or not for `reason`, the post having
// been sent `sent` seconds after the start.
struct PostEnd {
  int at;
  bool answered;
  int sent = 0;
  const char* reason = "";
};

struct SpellCase {
  const char* name;
  std::vector<PostEnd> posts;
  std::vector<std::string> told;
};
void PrintTo(const SpellCase& c, std::ostream* os) { *os << c.name; }

class MovraReachabilityTest : public ::testing::TestWithParam<SpellCase> {
 protected:
  testing::FakeClock fake_;
  common::ClockOverride clock_guard_{fake_};
  RecordingEvents events_;
  MovraReachability reachability_{events_};
};

TEST_P(MovraReachabilityTest, TellsEachSpellOnceWhateverThePostsInIt) {
  const common::SteadyTime t0 = fake_.steady_now();
  for (const PostEnd& post : GetParam().posts) {
    fake_.advance(t0 + std::chrono::seconds(post.at) - fake_.steady_now());
    if (post.answered) {
      reachability_.answered();
    } else {
      reachability_.not_answered(t0 + std::chrono::seconds(post.sent), post.reason);
    }
  }
  EXPECT_EQ(events_.told(), GetParam().told);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MovraReachabilityTest,
    ::testing::Values(
        SpellCase{"AnswersOnly", {{1, true}, {2, true}}, {}},
        // The first failure's reason; the others only count.
        SpellCase{"OneSpell",
                  {{1, false, 0, "refused"},
                   {2, false, 1, "timed out"},
                   {3, false, 2, "refused"},
                   {4, true},
                   {5, true}},
                  {"unreachable: refused", "back after 3"}},
        SpellCase{"TwoSpells",
                  {{1, false, 0, "refused"}, {2, true}, {3, false, 3, "it answered 503"}, {4, true}},
                  {"unreachable: refused", "back after 1", "unreachable: it answered 503", "back after 1"}},
        // A post sent at 1, during the spell, fails at 6 after the answer of 5: the spell is
        // over; the post sent at 7 that fails begins a new one.
        SpellCase{"ALateFailureOfTheLastSpell",
                  {{1, false, 0, "refused"}, {5, true}, {6, false, 1, "timed out"}, {8, false, 7, "reset"}},
                  {"unreachable: refused", "back after 1", "unreachable: reset"}}),
    [](const ::testing::TestParamInfo<SpellCase>& info) { return std::string(info.param.name); });

// The lanes of a sender fail together in an outage: one spell for all of them.
TEST(MovraReachabilityLanes, ManyLanesFailingAtOnceMakeOneSpell) {
  testing::FakeClock fake;
  const common::ClockOverride clock_guard{fake};
  RecordingEvents events;
  MovraReachability reachability{events};
  constexpr int LANES = 8;
  constexpr int POSTS = 50;
  std::vector<std::thread> lanes;
  for (int i = 0; i < LANES; ++i) {
    lanes.emplace_back([&reachability, &fake] {
      for (int p = 0; p < POSTS; ++p) reachability.not_answered(fake.steady_now(), "refused");
    });
  }
  for (auto& lane : lanes) lane.join();
  reachability.answered();
  EXPECT_EQ(events.told(), (std::vector<std::string>{"unreachable: refused", "back after 400"}));
}

}  // namespace
}  // namespace mra::agent
