#include "radiodb/radio_outbox.h"

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/clock.h"
#include "fake_clock.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace mra::radiodb {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

struct TempDir : testing::TempDir {
  TempDir() : testing::TempDir("mra-outbox-") {}
};
using testing::file_bytes;

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// What another process would read with the sqlite3 shell: one row per line, "|" between columns.
std::string query(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::string out;
  sqlite3_exec(
      db, sql.c_str(),
      [](void* o, int n, char** values, char**) {
        auto& s = *static_cast<std::string*>(o);
        for (int i = 0; i < n; ++i) s += std::string(values[i] ? values[i] : "NULL") + (i + 1 < n ? "|" : "\n");
        return 0;
      },
      &out, nullptr);
  sqlite3_close(db);
  return out;
}

OutboxLabel label(std::string radio, std::string action, std::optional<std::string> at = std::nullopt) {
  return OutboxLabel{std::move(radio), std::move(action), std::move(at)};
}

class RadioOutboxTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_.path / RadioOutbox::OUTBOX_FILENAME; }

  TempDir dir_;
  testing::FakeClock fake_;
  common::ClockOverride clock_guard_{fake_};
  testing::LogCapture log_{"MovraRadioDB"};
};

TEST_F(RadioOutboxTest, KeepsTasksAcrossReopeningInTheOrderTheyCameWithReadableColumns) {
  {
    RadioOutbox outbox(file().string());
    EXPECT_TRUE(outbox.take_found().empty());
    const auto a = outbox.add(OutboxPart::live, label("7", "device_changed", "2024-03-05T07:08:09.000001+00:00"), "A");
    const auto b = outbox.add(OutboxPart::history, label("8", "history_data_received"), std::string("B\0b", 3));
    const auto c = outbox.add(OutboxPart::live, OutboxLabel{std::nullopt, "voice_call_start", std::nullopt}, "C");
    ASSERT_TRUE(a && b && c);
    outbox.remove(OutboxPart::live, *a);
    EXPECT_EQ(outbox.size(OutboxPart::live), 1u);
    EXPECT_EQ(outbox.size(OutboxPart::history), 1u);
    // Seen from outside while the agent still holds it, as with the sqlite3 shell.
    EXPECT_EQ(query(file(), "SELECT part, queued_at, radio_id, action, event_time FROM outbox ORDER BY id"),
              "history|2024-03-05T07:08:09+00:00|8|history_data_received|NULL\n"
              "live|2024-03-05T07:08:09+00:00|NULL|voice_call_start|NULL\n");
  }
  EXPECT_EQ(query(file(), "PRAGMA journal_mode"), "wal\n");
  RadioOutbox reopened(file().string());
  EXPECT_EQ(reopened.size(), 2u);
  const auto found = reopened.take_found();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].part, OutboxPart::history);
  EXPECT_EQ(found[0].task, std::string("B\0b", 3));
  EXPECT_EQ(found[1].part, OutboxPart::live);
  EXPECT_EQ(found[1].task, "C");
  EXPECT_LT(found[0].id, found[1].id);
  EXPECT_TRUE(reopened.take_found().empty());
  // New tasks come after the ones found.
  const auto d = reopened.add(OutboxPart::live, label("9", "device_changed"), "D");
  ASSERT_TRUE(d);
  EXPECT_GT(*d, found[1].id);
}

TEST_F(RadioOutboxTest, AFullPartRefusesAndSaysSoAtMostOnceAMinute) {
  RadioOutboxOptions options;
  options.live_capacity = 1;
  options.history_capacity = 2;
  RadioOutbox outbox(file().string(), options);
  ASSERT_TRUE(outbox.add(OutboxPart::history, label("1", "history_data_received"), "h1"));
  ASSERT_TRUE(outbox.add(OutboxPart::history, label("1", "history_data_received"), "h2"));
  ASSERT_TRUE(outbox.add(OutboxPart::live, label("1", "device_changed"), "l1"));

  std::vector<std::string> lines_at;  // virtual seconds since the first refusal, per line
  const auto start = fake_.now();
  for (int second : {0, 1, 59, 60, 61, 119, 120}) {
    fake_.set_now(start + std::chrono::seconds(second));
    const auto before = log_.messages(log::Level::warning).size();
    EXPECT_FALSE(outbox.add(OutboxPart::history, label("1", "history_data_received"), "h3"));
    if (log_.messages(log::Level::warning).size() > before) lines_at.push_back(std::to_string(second));
  }
  EXPECT_THAT(lines_at, ElementsAre("0", "60", "120"));
  EXPECT_THAT(log_.messages(log::Level::warning), ::testing::Each(std::string("Outbox is full (history).")));
  EXPECT_EQ(outbox.size(OutboxPart::history), 2u);

  // Room again after a removal; the live part has its own bound.
  EXPECT_FALSE(outbox.add(OutboxPart::live, label("1", "device_changed"), "l2"));
  const auto found = RadioOutbox(file().string()).take_found();
  ASSERT_EQ(found.size(), 3u);
  outbox.remove(OutboxPart::history, found[0].id);
  EXPECT_TRUE(outbox.add(OutboxPart::history, label("1", "history_data_received"), "h4"));
}

struct DamageCase {
  const char* name;
  std::function<void(const fs::path& file)> damage;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class DamagedOutbox : public RadioOutboxTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedOutbox, IsMovedAsideAndANewOneTakesItsPlace) {
  GetParam().damage(file());
  const std::string before = fs::is_regular_file(file()) ? file_bytes(file()) : std::string();

  RadioOutbox outbox(file().string());

  const fs::path aside = dir_.path / "radio-outbox.corrupt-20240305T070809Z";
  EXPECT_EQ(outbox.moved_aside(), aside.string());
  ASSERT_TRUE(fs::exists(aside));
  if (!before.empty()) {
    EXPECT_EQ(file_bytes(aside), before);
  }
  const auto errors = log_.messages(log::Level::error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], ::testing::StartsWith("The outbox " + file().string() + " cannot be read ("));
  EXPECT_THAT(errors[0], ::testing::EndsWith("; moved it aside as " + aside.string() + " and starting with an empty one."));

  EXPECT_TRUE(outbox.take_found().empty());
  EXPECT_EQ(outbox.size(), 0u);
  ASSERT_TRUE(outbox.add(OutboxPart::live, label("1", "device_changed"), "x"));
  EXPECT_EQ(RadioOutbox(file().string()).take_found().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedOutbox,
    ::testing::Values(
        DamageCase{"not_a_database",
                   [](const fs::path& f) { write_file(f, std::string(4096, 'x') + "not an SQLite file"); }},
        DamageCase{"cut_short",
                   [](const fs::path& f) {
                     {
                       RadioOutbox outbox(f.string());
                       for (int i = 0; i < 200; ++i) outbox.add(OutboxPart::live, OutboxLabel{}, std::string(2000, 'p'));
                     }
                     // Fold the journal in, then lose the second half of the file.
                     sqlite3* db = nullptr;
                     sqlite3_open(f.c_str(), &db);
                     sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE", nullptr, nullptr,
                                  nullptr);
                     sqlite3_close(db);
                     fs::resize_file(f, fs::file_size(f) / 2);
                   }},
        DamageCase{"a_task_of_no_known_queue",
                   [](const fs::path& f) {
                     { RadioOutbox outbox(f.string()); }
                     sqlite3* db = nullptr;
                     sqlite3_open(f.c_str(), &db);
                     sqlite3_exec(db, "INSERT INTO outbox (part, queued_at, task) VALUES ('elsewhere', 'now', x'00')",
                                  nullptr, nullptr, nullptr);
                     sqlite3_close(db);
                   }},
        DamageCase{"a_directory_in_its_place", [](const fs::path& f) { fs::create_directories(f / "inside"); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mra::radiodb
