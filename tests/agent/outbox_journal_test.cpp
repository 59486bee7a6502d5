/*
 * Checks that device events put on a sender queue are kept in an SQLite file until they are
 * finished, and come back unchanged and in order after a restart. A queue with an OutboxJournal
 * stores a row for an event it takes, and task_done removes that row, so the tests compare row
 * counts and queue contents after each step. A restart is played by opening a second RadioOutbox
 * on the same path and handing it to use_outbox, which fills the application's live and history
 * queues. The last tests run a real sender thread on a scripted transport and read which rows are
 * left once it has joined.
 */
#include "agent/outbox_journal.h"

#include <gmock/gmock.h>
#include <sqlite3.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <limits>
#include <numeric>
#include <random>

#include "app_fixture.h"
#include "common/record_codec.h"
#include "power_cut_vfs.h"
#include "radiodb/radio_outbox.h"
#include "sender_fixture.h"
#include "workers/radio_actor.h"
#include "workers/radio_event_codec.h"

namespace mra::agent {
namespace {

namespace fs = std::filesystem;
using common::DeviceRecord;
using common::make_utc;
using common::NoValue;
using common::Record;
using common::RecordList;
using radiodb::OutboxPart;
using radiodb::RadioOutbox;
using ::testing::ElementsAre;
using workers::RadioEvent;

// The random number gives each call its own directory. The directory is created here but the file
// is not, so an outbox opened on the path starts without rows.
fs::path temp_outbox_path() {
  const fs::path dir = fs::temp_directory_path() / ("mra-journal-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  return dir / RadioOutbox::OUTBOX_FILENAME;
}

// Owns the whole directory, so files SQLite puts beside the database go with it. Removal takes an
// error_code because an exception must not leave the destructor. A copy would remove the same
// directory, so hold one object per path.
struct TempOutboxFile {
  fs::path path = temp_outbox_path();
  ~TempOutboxFile() {
    std::error_code ec;
    fs::remove_all(path.parent_path(), ec);
  }
};

RadioEvent event(const char* action, common::DateValue at) {
  RadioEvent e;
  e.action = action;
  e.event_time = at;
  return e;
}

// The id follows from the radio number, so radio 1001 has id 1. The name carries a two-byte UTF-8
// letter, and is_alarm is present without a value, which has to stay different from a missing key.
DeviceRecord device_record(std::int64_t radio_id, const Record& fix) {
  return DeviceRecord{{"id", radio_id - 1000},
                      {"name", "Unit \xc3\x84 " + std::to_string(radio_id)},
                      {"radio_id", radio_id},
                      {"device_state", std::int64_t{3}},
                      {"state", std::int64_t{2}},
                      {"ui_state", std::int64_t{4}},
                      {"is_alarm", NoValue{}},
                      {"gps_info", fix}};
}

Record fix(common::UtcTime at, double lon, double lat) {
  return Record{{"info_date", at},
                {"longitude", lon},
                {"latitude", lat},
                {"radius", 0.1 + 0.2},
                {"speed", NoValue{}},
                {"altitude", -0.0},
                {"direction", std::numeric_limits<double>::denorm_min()},
                {"rssi", std::int64_t{-71}},
                {"name", std::string("\xe2\x82\xac fix \"quoted\"")},
                {"locked", true},
                {"map_events", RecordList{Record{{"name", std::string("zone A")}, {"id", std::int64_t{4}}}, Record{}}},
                {"device_id", std::int64_t{7}},
                {"is_valid", false}};
}

// The device is optional because an event can be queued without a device record; the name labels
// failures.
struct RoundTripCase {
  const char* name;
  std::optional<DeviceRecord> device;
  RadioEvent event;
};

// One case per producer of the agent, with the awkward values each can carry.
std::vector<RoundTripCase> round_trip_cases() {
  // The microseconds end in a non-zero digit, so a time cut to milliseconds would come back
  // different.
  const auto t = make_utc(2024, 3, 5, 7, 8, 9, 123457);
  std::vector<RoundTripCase> cases;

  RadioEvent located = event(workers::RADIO_ACTION_DEVICE_LOCATION_CHANGED, t);
  // More digits are written than a double holds. What has to survive is the nearest double, down
  // to its last bit.
  located.gps_info = fix(make_utc(2024, 3, 5, 7, 8, 8, 999999), 24.945831234567891, 60.192059876543211);
  located.radio_online = true;
  located.gps_active = false;
  cases.push_back({"location", device_record(1001, fix(t, 24.9, 60.1)), located});

  RadioEvent changed = event(workers::RADIO_ACTION_DEVICE_CHANGED, t + std::chrono::microseconds(1));
  // The device's gps_info is an empty record here, not an absent one, both in the event and in the
  // device beside it.
  changed.device = device_record(1002, Record{});
  changed.radio_online = false;
  changed.gps_active = true;
  changed.is_alarm = true;
  cases.push_back({"device_changed", device_record(1002, Record{}), changed});

  RadioEvent state = event(workers::RADIO_ACTION_DEVICE_STATE_CHANGED, t);
  state.device_state_change = Record{{"device_id", std::int64_t{3}},
                                     {"device_state", std::int64_t{1}},
                                     {"native_device_state", common::VendorValue{std::any(42), "Online"}}};
  state.radio_online = true;
  state.gps_active = false;
  cases.push_back({"device_state_changed", device_record(1003, fix(t, 25.0, 61.0)), state});

  RadioEvent status = event(workers::RADIO_ACTION_NOTIFY_CHANGE_STATUS_MESSAGE, t);
  // Both coordinates lie a few units in the last place inside -180 and -90, so printing them with
  // fewer digits would round them onto the limit.
  status.gps_info = fix(t, -179.99999999999997, -89.999999999999986);
  status.status_change = Record{{"action", std::int64_t{1}}, {"status_name", std::string("Alarm")}, {"date", NoValue{}}};
  status.is_alarm = true;
  cases.push_back({"alarm_status", device_record(1004, Record{}), status});

  RadioEvent history = event(workers::RADIO_ACTION_HISTORY_DATA_RECEIVED, common::earliest_time());
  // The exponents are far outside what fixed-point text could carry, and the time is the earliest
  // one the clock type's helper offers.
  history.gps_info = fix(common::earliest_time(), 1e-300, 1e300);
  history.radio_online = true;
  history.gps_active = true;
  cases.push_back({"history_at_year_one", device_record(1005, Record{}), history});

  // The notification's date member held no date: present, without value.
  RadioEvent voice = event(workers::RADIO_ACTION_VOICE_CALL_START, std::nullopt);
  voice.radio_online = true;
  voice.voice_call_start_at = common::DateValue{};
  cases.push_back({"voice_start_without_date", device_record(1006, fix(t, 24.0, 60.0)), voice});

  // The last microsecond of year 9999, the opposite end from the history case; rounding up would
  // run into year 10000.
  RadioEvent requested = event(workers::RADIO_ACTION_LOCATION_REQUESTED, make_utc(9999, 12, 31, 23, 59, 59, 999999));
  requested.radio_online = true;
  requested.voice_call_end_at = make_utc(2024, 3, 5, 7, 8, 9, 1);
  requested.requested_location_at = make_utc(2024, 3, 5, 7, 8, 9, 1);
  // 18446744073709551615 is 2^64 - 1: it does not fit a signed 64-bit integer, and as a double it
  // would round to 2^64. The array also mixes types, and "b" stands before "a" in the text.
  requested.additional = common::Json::parse(R"({"b": 1, "a": [true, null, -2, 1.5e-7, 18446744073709551615], "c": {"z": "\u00e9"}})");
  cases.push_back({"location_requested_with_additional", device_record(1007, Record{}), requested});

  cases.push_back({"no_device_record", std::nullopt, event(workers::RADIO_ACTION_DEVICE_CHANGED, t)});
  return cases;
}

std::string bytes_of(const DeviceEvent& payload) { return encode_device_event(payload); }

// The body a fresh actor posts for the event, or "" when it posts nothing.
std::string observation_body(const std::optional<DeviceRecord>& device, const RadioEvent& e) {
  // The record must hold radio_id and name, since both are dereferenced unchecked. A new actor is
  // made for each call, so the original and the restored event meet the same starting state and
  // differing bodies can come only from the data.
  if (!device) return "";
  const auto actor = workers::radio_actor(*device->get<std::int64_t>("radio_id"), *device->get<std::string>("name"));
  const workers::ActorResult result = actor->send(e);
  if (!result.first || !result.second) return "";
  return common::json_text(result.first->to_json());
}

class OutboxJournalTest : public testing::AppTest {
 protected:
  TempOutboxFile file_;
};

TEST_F(OutboxJournalTest, ATableOfEventsComesBackAsTheSameObservationBodiesByteForByte) {
  const auto cases = round_trip_cases();
  {
    auto outbox = std::make_shared<RadioOutbox>(file_.path.string());
    // Ten places are enough for the eight events and the heartbeat, so no put is refused for lack
    // of room. Nothing is taken from this queue, so every event's row is still there when the
    // block ends and the outbox closes.
    SenderQueue live(10);
    live.set_journal(std::make_shared<OutboxJournal>(outbox, OutboxPart::live));
    for (const auto& c : cases) ASSERT_TRUE(live.put_nowait(SenderTask::device_event(c.device, c.event))) << c.name;
    // Heartbeats speak of their moment and are never kept.
    ASSERT_TRUE(live.put_nowait(SenderTask::heartbeat(HeartbeatTask{15, true, std::nullopt})));
    // Nine tasks were put but eight rows exist: the heartbeat left none.
    EXPECT_EQ(outbox->size(), cases.size());
  }

  auto& app = make_app();
  EXPECT_EQ(use_outbox(app, std::make_shared<RadioOutbox>(file_.path.string())), cases.size());
  EXPECT_THAT(log_.messages(log::Level::info), ::testing::Contains("Restored 8 queued events from the outbox."));
  const auto restored = drain(*app.event_queue);
  ASSERT_EQ(restored.size(), cases.size());
  // The rows were written for the live part, so none may turn up in the history queue.
  EXPECT_TRUE(app.history_event_queue->empty());

  int bodies = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& back = std::get<DeviceEvent>(restored[i].payload);
    EXPECT_EQ(restored[i].kind, TASK_KIND_DEVICE_EVENT);
    EXPECT_EQ(back.device.has_value(), cases[i].device.has_value());
    if (back.device) {
      EXPECT_EQ(*back.device, *cases[i].device);
    }
    EXPECT_EQ(back.event.to_string(), cases[i].event.to_string());
    // Encoding the decoded event again shows what decoding lost. A loss made by the encoder would
    // give equal bytes on both sides, which is why the text and the device are compared as well.
    EXPECT_EQ(bytes_of(back), bytes_of(DeviceEvent{cases[i].device, cases[i].event}));
    const std::string body = observation_body(cases[i].device, cases[i].event);
    EXPECT_EQ(observation_body(back.device, back.event), body);
    if (!body.empty()) ++bodies;
  }
  // Most producers make an actor post; the comparison above must not be between empty bodies.
  EXPECT_GE(bodies, 5);
}

TEST(OutboxEncoding, KeepsRealsBitForBitAndRefusesDamagedBytes) {
  RadioEvent e = event(workers::RADIO_ACTION_DEVICE_LOCATION_CHANGED, make_utc(2024, 3, 5));
  // A NaN with a payload is unequal even to itself, and -0.0 equals 0.0, so the checks below look
  // at the bits and the sign instead of using ==.
  e.gps_info = Record{{"longitude", std::nan("0x5")}, {"latitude", -0.0}};
  const std::string bytes = encode_device_event(DeviceEvent{std::nullopt, e});
  const DeviceEvent back = decode_device_event(bytes);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(*back.event.gps_info->get<double>("longitude")),
            std::bit_cast<std::uint64_t>(std::nan("0x5")));
  EXPECT_TRUE(std::signbit(*back.event.gps_info->get<double>("latitude")));
  // Each proper prefix is tried, from the empty string to one byte short. A cut that falls between
  // two fields must be refused too, not read as a shorter event.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_THROW(decode_device_event(bytes.substr(0, cut)), common::CodecError) << cut;
  }
  // Leftover bytes after a complete event are an error, and so is a changed first byte with
  // everything after it intact.
  EXPECT_THROW(decode_device_event(bytes + "x"), common::CodecError);
  EXPECT_THROW(decode_device_event("\x02" + bytes.substr(1)), common::CodecError);
}

TEST_F(OutboxJournalTest, AQueuedEventIsOnDiskWhenThePutReturnsAndGoneWhenDoneOrRefused) {
  auto outbox = std::make_shared<RadioOutbox>(file_.path.string());
  SenderQueue queue(2);
  queue.set_journal(std::make_shared<OutboxJournal>(outbox, OutboxPart::live));
  // Opens a second outbox on the file while the first is still in use, so it counts what has been
  // committed and not what the first one holds in memory. take_found leaves the rows in place, so
  // it can be called after every step.
  const auto on_disk = [&] { return RadioOutbox(file_.path.string()).take_found().size(); };

  ASSERT_TRUE(queue.put_nowait(SenderTask::device_event(testing::device(1), testing::online_event(t0_))));
  EXPECT_EQ(on_disk(), 1u);
  ASSERT_TRUE(queue.put_nowait(SenderTask::device_event(testing::device(2), testing::online_event(t0_))));
  // The queue has two places, so the third event is refused, and no row of it may stay behind: a
  // restart would otherwise send an event whose caller was told it was not taken.
  EXPECT_FALSE(queue.put_nowait(SenderTask::device_event(testing::device(3), testing::online_event(t0_))));
  EXPECT_EQ(on_disk(), 2u);
  EXPECT_EQ(outbox->size(), 2u);
  // A refusal counts with the outbox on as it does without it (the rejected-total metric).
  EXPECT_EQ(queue.rejected(), 1u);

  auto first = queue.get_nowait();
  ASSERT_TRUE(first);
  EXPECT_EQ(on_disk(), 2u);  // in hand is still kept
  // The row goes at task_done and not at the take, so a process that dies while delivering finds
  // the event again at its next start.
  queue.task_done(*first);
  EXPECT_EQ(on_disk(), 1u);
  // Put back after a failed delivery: kept once, not twice.
  auto second = queue.get_nowait();
  // The very task that was taken goes back, moved and not rebuilt from its event, and its existing
  // row goes on standing for it.
  ASSERT_TRUE(queue.put_nowait(std::move(*second)));
  EXPECT_EQ(on_disk(), 1u);
  EXPECT_EQ(outbox->size(), 1u);
}

// With outbox_sync = full, an event the queue took is on the disk: a power cut right after the
// put loses none of them (the VFS drops at the cut every byte that was not flushed).
TEST_F(OutboxJournalTest, WithFullSyncEveryEventThePutTookSurvivesAPowerCut) {
  // Declared before every outbox that uses it, so it is destroyed after the local ones; the
  // options refer to it by name.
  testing::PowerCutVfs vfs("mra-journal-power-cut");
  radiodb::RadioOutboxOptions options;
  options.sync = common::OutboxSync::full;
  options.vfs = vfs.name();
  // Drains the queue without calling task_done, so reading the radios out does not remove their
  // rows.
  const auto radios = [](SenderQueue& q) {
    std::vector<std::int64_t> out;
    for (const auto& t : drain(q)) out.push_back(*std::get<DeviceEvent>(t.payload).device->get<std::int64_t>("radio_id"));
    return out;
  };
  std::vector<std::int64_t> left;
  {
    auto outbox = std::make_shared<RadioOutbox>(file_.path.string(), options);
    SenderQueue queue(100);
    queue.set_journal(std::make_shared<OutboxJournal>(outbox, OutboxPart::live));
    for (std::int64_t radio = 1; radio <= 30; ++radio) {
      ASSERT_TRUE(queue.put_nowait(SenderTask::device_event(testing::device(radio), testing::online_event(t0_))));
      // A sender delivers every third one meanwhile.
      if (radio % 3 == 0) {
        auto task = queue.get_nowait();
        ASSERT_TRUE(task);
        queue.task_done(*task);
      }
    }
    // Taken but not done: still kept.
    left = radios(queue);
    // The cut comes while the outbox is still open, so a flush made on closing cannot be what
    // saved the rows.
    vfs.cut();
  }
  vfs.restart();

  auto& app = make_app();
  EXPECT_EQ(use_outbox(app, std::make_shared<RadioOutbox>(file_.path.string(), options)), left.size());
  EXPECT_EQ(radios(*app.event_queue), left);
  EXPECT_EQ(left.size(), 20u);
  // A new application lets go of the outbox, which must close before its VFS goes.
  make_app();
}

TEST_F(OutboxJournalTest, BeyondTheHistoryBoundEventsAreStillQueuedOnlyWithoutACopy) {
  radiodb::RadioOutboxOptions options;
  options.history_capacity = 2;
  auto outbox = std::make_shared<RadioOutbox>(file_.path.string(), options);
  testing::LogCapture db_log("MovraRadioDB");
  // Made without a capacity, so the bound under test is the outbox's own limit of two history rows
  // and not the queue's.
  SenderQueue history;
  history.set_journal(std::make_shared<OutboxJournal>(outbox, OutboxPart::history));
  for (std::int64_t id = 1; id <= 4; ++id) {
    EXPECT_TRUE(history.put_nowait(SenderTask::device_event(testing::device(id), testing::online_event(t0_))));
  }
  EXPECT_EQ(history.size(), 4u);
  EXPECT_EQ(outbox->size(OutboxPart::history), 2u);
  // Events 3 and 4 both find the outbox full, yet there is one warning, not one for each event.
  EXPECT_THAT(db_log.messages(log::Level::warning), ElementsAre("Outbox is full (history)."));
}

TEST_F(OutboxJournalTest, RestoresEachQueueInOrderDropsUnreadableTasksAndSaysNothingWhenEmpty) {
  {
    // Rows are added straight to the outbox, without a queue, so that an undecodable one can be
    // planted among them.
    RadioOutbox outbox(file_.path.string());
    const auto add = [&](OutboxPart part, std::int64_t radio) {
      outbox.add(part, radiodb::OutboxLabel{},
                 encode_device_event(DeviceEvent{testing::device(radio), testing::online_event(t0_)}));
    };
    // The parts are interleaved on purpose. The rows are numbered across both parts, so the
    // garbage, added third, is the "task 3" of the error below, and each queue must still get its
    // own rows in the order they were added.
    add(OutboxPart::history, 11);
    add(OutboxPart::live, 1);
    outbox.add(OutboxPart::live, radiodb::OutboxLabel{}, "\x01garbage");
    add(OutboxPart::history, 12);
    add(OutboxPart::live, 2);
  }
  auto& app = make_app();
  auto outbox = std::make_shared<RadioOutbox>(file_.path.string());
  EXPECT_EQ(use_outbox(app, outbox), 4u);
  const auto radios = [](SenderQueue& q) {
    std::vector<std::int64_t> out;
    for (const auto& t : drain(q)) out.push_back(*std::get<DeviceEvent>(t.payload).device->get<std::int64_t>("radio_id"));
    return out;
  };
  EXPECT_THAT(radios(*app.event_queue), ElementsAre(1, 2));
  EXPECT_THAT(radios(*app.history_event_queue), ElementsAre(11, 12));
  EXPECT_THAT(log_.messages(log::Level::error), ElementsAre(::testing::StartsWith("Dropped an unreadable task 3 from the outbox: ")));
  // Five rows were written and the unreadable one was deleted. The other four stay although both
  // queues were drained, because none of those tasks was marked done.
  EXPECT_EQ(outbox->size(), 4u);

  // Without this the message from the first restore would still be in the log and the last check
  // would fail.
  log_.clear();
  const TempOutboxFile empty;
  EXPECT_EQ(use_outbox(make_app(), std::make_shared<RadioOutbox>(empty.path.string())), 0u);
  EXPECT_FALSE(log_.contains("Restored"));
}

// A kept position report of `radio`, as the outbox holds it (built in a named object: GCC 12
// under TSan takes a temporary's optional members for uninitialised in a loop).
std::string encoded_event(std::int64_t radio, common::UtcTime at) {
  const DeviceEvent event{testing::device(radio), testing::online_event(at)};
  return encode_device_event(event);
}

// For tasks that hold a device event with a device record: std::get throws for another payload,
// and the record and its radio_id are dereferenced unchecked.
std::int64_t radio_of(const SenderTask& t) { return *std::get<DeviceEvent>(t.payload).device->get<std::int64_t>("radio_id"); }

SenderTask task_of_radio(std::int64_t radio, common::UtcTime at) {
  return SenderTask::device_event(testing::device(radio), testing::online_event(at));
}

// A backlog larger than a slice: memory holds a slice of it at a time, events that come
// meanwhile join its end, and everything comes out in the order it was queued. An unreadable
// row in the first slice makes that slice short, not the last.
TEST_F(OutboxJournalTest, ALargeBacklogIsTakenBackASliceAtATimeAndNewEventsJoinItsEnd) {
  constexpr std::int64_t BACKLOG = 2500;
  {
    RadioOutbox outbox(file_.path.string());
    for (std::int64_t radio = 1; radio <= BACKLOG; ++radio) {
      outbox.add(OutboxPart::history, radiodb::OutboxLabel{}, encoded_event(radio, t0_));
      // Follows the tenth event, so it is row 11 and falls in the first slice.
      if (radio == 10) outbox.add(OutboxPart::history, radiodb::OutboxLabel{}, "\x01garbage");
    }
  }
  auto& app = make_app();
  auto outbox = std::make_shared<RadioOutbox>(file_.path.string());
  // The count covers the whole readable backlog, 2501 rows less the garbage, although the queue
  // holds just the first slice of it in memory.
  EXPECT_EQ(use_outbox(app, outbox), static_cast<std::size_t>(BACKLOG));
  SenderQueue& queue = *app.history_event_queue;
  EXPECT_EQ(queue.size(), SenderQueue::ASIDE_SLICE - 1) << "the first slice, less the unreadable row";
  EXPECT_THAT(log_.messages(log::Level::error), ElementsAre(::testing::StartsWith("Dropped an unreadable task 11 ")));
  for (std::int64_t radio = BACKLOG + 1; radio <= BACKLOG + 5; ++radio) {
    // These five are accepted into the file alone. Had they gone straight into memory they would
    // overtake the rows not yet read back.
    ASSERT_TRUE(queue.put_nowait(task_of_radio(radio, t0_)));
  }
  EXPECT_EQ(queue.size(), SenderQueue::ASIDE_SLICE - 1) << "new events wait behind the backlog";
  EXPECT_EQ(outbox->size(), static_cast<std::size_t>(BACKLOG + 5));

  std::vector<std::int64_t> order;
  std::size_t most = 0;
  // An empty result must mean that the file has nothing left either. If the short first slice were
  // taken for the last, the loop would end early with the rest of the 2505 events unread.
  while (auto t = queue.get_nowait()) {
    // The size is read after the take, so the task in hand is added to count everything held in
    // memory.
    most = std::max(most, queue.size() + 1);
    order.push_back(radio_of(*t));
    queue.task_done(*t);
  }
  std::vector<std::int64_t> expected(BACKLOG + 5);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(order, expected);
  EXPECT_LE(most, SenderQueue::ASIDE_SLICE);
  EXPECT_EQ(outbox->size(), 0u);

  // Caught up: the next event goes straight on the queue, with its copy.
  ASSERT_TRUE(queue.put_nowait(task_of_radio(9999, t0_)));
  // In contrast to the five events above, this one raises the queue's size at once, since no
  // backlog stands before it.
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(outbox->size(), 1u);
}

// A file held locked at start: the agent runs without a copy, and once the file opens what it
// held comes back, ahead of the events that came after the opening; nothing is lost.
TEST_F(OutboxJournalTest, AnOutboxOpenedLateRestoresWhatItHeld) {
  // The file opens at the next take, or at the next put when one comes first.
  for (const bool put_first : {false, true}) {
    SCOPED_TRACE(put_first ? "a put opens the file" : "a take opens the file");
    // A file for each pass, so rows from the first order of opening cannot reach the second.
    const TempOutboxFile file;
    {
      RadioOutbox earlier(file.path.string());
      for (std::int64_t radio : {1, 2, 3}) {
        earlier.add(OutboxPart::history, radiodb::OutboxLabel{}, encoded_event(radio, t0_));
      }
    }
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(file.path.c_str(), &holder), SQLITE_OK);
    // In WAL mode an exclusive transaction still lets other connections read, so the journal mode
    // is changed first. That change needs the file to itself, which is why the earlier outbox has
    // already closed.
    ASSERT_EQ(sqlite3_exec(holder, "PRAGMA journal_mode=DELETE; BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    radiodb::RadioOutboxOptions options;
    // Keeps the failed opening short, since the lock is held for as long as this test likes.
    options.busy_timeout = std::chrono::milliseconds(1);
    auto outbox = std::make_shared<RadioOutbox>(file.path.string(), options);
    ASSERT_FALSE(outbox->is_open());

    auto& app = make_app();
    // Nothing can be read yet, so nothing counts as restored; the queues still get their journal,
    // which later finds the rows.
    EXPECT_EQ(use_outbox(app, outbox), 0u);
    SenderQueue& queue = *app.history_event_queue;
    ASSERT_TRUE(queue.put_nowait(task_of_radio(4, t0_)));  // without a copy

    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    // The outbox tries the file again after virtual time has moved on, so no real waiting is
    // needed.
    fake_.set_now(fake_.now() + std::chrono::seconds(2));
    std::vector<std::int64_t> order;
    if (put_first) {
      // What the file held still goes before this event.
      ASSERT_TRUE(queue.put_nowait(task_of_radio(5, t0_)));
      EXPECT_TRUE(outbox->is_open());
    } else {
      // The next take opens the file and takes back what it held.
      auto first = queue.get_nowait();
      ASSERT_TRUE(first);
      order.push_back(radio_of(*first));
      queue.task_done(*first);
      EXPECT_TRUE(outbox->is_open());
      ASSERT_TRUE(queue.put_nowait(task_of_radio(5, t0_)));
    }
    while (auto t = queue.get_nowait()) {
      order.push_back(radio_of(*t));
      queue.task_done(*t);
    }
    // Both ways of opening give one order: 4 was in memory before the file opened, 1 to 3 come
    // from the file, and 5 was put once it could be opened.
    EXPECT_THAT(order, ElementsAre(4, 1, 2, 3, 5));
    EXPECT_EQ(outbox->size(), 0u);
  }
}

// --- what the sender does with a kept task ----------------------------------------------

class SenderOutboxTest : public testing::SenderThreadTest {
 protected:
  // Call it after make_sender, which replaces queue_ with a new queue, and before the first put,
  // since an event queued earlier would have no row.
  void keep_queue_in_outbox() {
    outbox_ = std::make_shared<RadioOutbox>(file_.path.string());
    queue_->set_journal(std::make_shared<OutboxJournal>(outbox_, OutboxPart::live));
  }
  // Radios still kept, oldest first.
  std::vector<std::string> kept() const {
    // Reads through an outbox of its own, so the result is what the file holds and not what
    // outbox_ remembers.
    std::vector<std::string> out;
    for (const auto& e : RadioOutbox(file_.path.string()).take_found()) {
      out.push_back(std::to_string(*decode_device_event(e.task).device->get<std::int64_t>("radio_id")));
    }
    return out;
  }

  TempOutboxFile file_;
  std::shared_ptr<RadioOutbox> outbox_;
};

// One way a post for radio 1 can end, with the radios whose rows must be left afterwards. Radio 2
// is answered with 200 in every case, so it never belongs in kept.
struct SenderCase {
  const char* name;
  std::function<movra::HttpResult()> answer;  // for radio 1
  const char* action;
  std::vector<std::string> kept;
};

// Found by GoogleTest when it prints a parameter; without it a failure would show the struct as
// raw bytes.
void PrintTo(const SenderCase& c, std::ostream* os) { *os << c.name; }

class SenderOutboxTable : public SenderOutboxTest, public ::testing::WithParamInterface<SenderCase> {};

TEST_P(SenderOutboxTable, RemovesWhatIsDoneAndKeepsWhatWillBeRetried) {
  // Virtual time runs on by itself, so a pause after a failed post does not hold up the test.
  fake_.set_auto_advance(true);
  auto transport = std::make_shared<testing::ScriptedTransport>([answer = GetParam().answer](const movra::HttpRequest& r,
                                                                                             size_t) {
    if (common::Json::parse(r.body).value("manufacturer_id", "") == "trbonet-1") return answer();
    return testing::ScriptedTransport::answer(200);
  });
  auto sender = make_sender(transport);
  keep_queue_in_outbox();
  RadioEvent first = testing::online_event(fake_.now());
  first.action = GetParam().action;
  queue_->put_nowait(SenderTask::device_event(testing::device(1), first));
  queue_->put_nowait(SenderTask::device_event(testing::device(2), testing::online_event(fake_.now())));
  sender->start();
  // Waits for radio 2's post and not for a number of calls, because radio 1 can make a different
  // number of posts from case to case. Radio 2 was queued second, so by then radio 1 has had its
  // first turn.
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& c : transport->calls()) {
      if (common::Json::parse(c.request.body).value("manufacturer_id", "") == "trbonet-2") return true;
    }
    return false;
  }));
  testing::stop_and_join(*sender, fake_);
  // Read after the join: the transport records a call before answering it, so radio 2's row may
  // still be there when the wait above ends.
  EXPECT_EQ(kept(), GetParam().kept);
  EXPECT_EQ(outbox_->size(), GetParam().kept.size());
}

// The line runs between an answer and no answer. A 200, a 400 and a 500 each finish the task and
// remove its row, while an unreachable server or a request that failed locally leaves it for
// another try. An action the actor cannot handle also ends without a row.
INSTANTIATE_TEST_SUITE_P(
    Cases, SenderOutboxTable,
    ::testing::Values(
        SenderCase{"delivered", [] { return testing::ScriptedTransport::answer(200); },
                   workers::RADIO_ACTION_DEVICE_STATE_CHANGED, {}},
        SenderCase{"refused_400", [] { return testing::ScriptedTransport::answer(400); },
                   workers::RADIO_ACTION_DEVICE_STATE_CHANGED, {}},
        SenderCase{"failed_500", [] { return testing::ScriptedTransport::answer(500); },
                   workers::RADIO_ACTION_DEVICE_STATE_CHANGED, {}},
        SenderCase{"actor_step_failed", [] { return testing::ScriptedTransport::answer(200); }, "not_an_action", {}},
        SenderCase{"unreachable_retried", [] { return testing::ScriptedTransport::unreachable(); },
                   workers::RADIO_ACTION_DEVICE_STATE_CHANGED, {"1"}},
        SenderCase{"failed_here_retried", [] { return testing::ScriptedTransport::failed_here(); },
                   workers::RADIO_ACTION_DEVICE_STATE_CHANGED, {"1"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SenderOutboxTest, AnEventThatFindsTheQueueFullOnRequeueLeavesTheOutbox) {
  fake_.set_auto_advance(true);
  // Declared before the transport because the script captures it by reference, and filled in once
  // make_sender has created the queue. That must happen before start, as the script uses it on the
  // sender thread.
  std::shared_ptr<SenderQueue> queue;
  auto transport = std::make_shared<testing::ScriptedTransport>([&](const movra::HttpRequest&, size_t n) {
    if (n == 1) {
      // Radio 1 is in hand and has left the single place free. Putting radio 2 here, during the
      // post, fills it, so when the post fails radio 1 cannot go back.
      queue->put_nowait(SenderTask::device_event(testing::device(2), testing::online_event(common::clock().now())));
      return testing::ScriptedTransport::unreachable();
    }
    return testing::ScriptedTransport::answer(200);
  });
  auto sender = make_sender(transport, {}, 1);
  keep_queue_in_outbox();
  queue = queue_;
  queue_->put_nowait(SenderTask::device_event(testing::device(1), testing::online_event(fake_.now())));
  sender->start();
  ASSERT_TRUE(transport->wait_for_calls(2));
  testing::stop_and_join(*sender, fake_);
  EXPECT_THAT(log_.messages(log::Level::warning),
              ::testing::Contains("In movra_sender, Unable to requeue event. Event queue is full."));
  // Radio 1's row went when its requeue was refused, and radio 2's when it was delivered. A row
  // left for radio 1 would bring back after a restart an event the sender had given up.
  EXPECT_TRUE(kept().empty());
}

}  // namespace
}  // namespace mra::agent
