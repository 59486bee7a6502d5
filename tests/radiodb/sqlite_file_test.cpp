// The one policy of the agent's SQLite files, for the status store and the outbox alike: only a
// file that is not a database or is corrupt is moved aside; a locked one, a folder in its place
// or any other failure leaves it where it is.
#include "radiodb/sqlite_file.h"

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/clock.h"
#include "fake_clock.h"
#include "log_capture.h"
#include "radiodb/movra_radio_db.h"
#include "radiodb/radio_outbox.h"
#include "temp_dir.h"

namespace mra::radiodb {
namespace {

namespace fs = std::filesystem;

// Holds a SQLite file as another process would (the sqlite3 shell left open in a transaction).
class Holder {
 public:
  explicit Holder(const fs::path& file) {
    sqlite3_open(file.string().c_str(), &db_);
    sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
  }
  ~Holder() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

 private:
  sqlite3* db_ = nullptr;
};

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A database in the rollback journal (so that it is all in one file), with `rows` rows of 2 KB.
void make_database(const fs::path& p, int rows) {
  sqlite3* db = nullptr;
  sqlite3_open(p.string().c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=DELETE; CREATE TABLE t (x BLOB)", nullptr, nullptr, nullptr);
  for (int i = 0; i < rows; ++i) sqlite3_exec(db, "INSERT INTO t VALUES (zeroblob(2000))", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

enum class Outcome { opened, moved_aside, failed };

struct PolicyCase {
  const char* name;
  // Puts the bad file in place; returns what must stay alive while the file is opened.
  std::function<std::shared_ptr<void>(const fs::path&)> make;
  Outcome outcome;
  FileFault fault;  // the failure's class, when the first attempt fails
  // Damaged in the test's table only (the stores, which never read it, see a sound file) and
  // held open by a reader while it is moved.
  bool read_by_another_connection = false;
};

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

// Whether this system moves a database file that another SQLite connection holds open (POSIX
// does; Windows refuses: SQLite's handles there do not allow it).
bool can_move_open_databases(const fs::path& dir) {
  const fs::path probe = dir / "open-probe";
  sqlite3* db = nullptr;
  sqlite3_open(probe.string().c_str(), &db);
  sqlite3_exec(db, "CREATE TABLE x (y)", nullptr, nullptr, nullptr);
  std::error_code ec;
  fs::rename(probe, dir / "open-probe-moved", ec);
  sqlite3_close(db);
  std::error_code ignored;
  fs::remove(probe, ignored);
  fs::remove(dir / "open-probe-moved", ignored);
  return !ec;
}

const PolicyCase CASES[] = {
    {"not_a_database",
     [](const fs::path& p) {
       write_file(p, std::string(4096, 'x') + "not an SQLite file");
       return nullptr;
     },
     Outcome::moved_aside, FileFault::damaged},
    {"corrupt",
     [](const fs::path& p) {
       make_database(p, 3);
       // A sound header, then noise where the schema's page should be.
       std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
       f.seekp(100);
       for (int i = 100; i < 4096; ++i) f.put(static_cast<char>(i * 31));
       return nullptr;
     },
     Outcome::moved_aside, FileFault::damaged},
    // What the journal held belongs to the moved copy: SQLite reads it from beside the copy. A
    // journal outlives the agent's close only while another connection (a reader, the sqlite3
    // shell) keeps the file open; its frames are then nowhere else.
    {"corrupt_with_its_journal_kept_by_a_reader",
     [](const fs::path& p) -> std::shared_ptr<void> {
       make_database(p, 6);
       {
         // Noise in a page of the table, the schema left sound.
         std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(2 * 4096);
         for (int i = 0; i < 4096; ++i) f.put(static_cast<char>(i * 31));
       }
       sqlite3* reader = nullptr;
       sqlite3_open(p.string().c_str(), &reader);
       sqlite3_exec(reader, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE u (y); "
                    "INSERT INTO u VALUES ('only in the journal')",
                    nullptr, nullptr, nullptr);
       return std::shared_ptr<void>(reader, [](void* db) { sqlite3_close(static_cast<sqlite3*>(db)); });
     },
     Outcome::moved_aside, FileFault::damaged, true},
    {"held_locked_by_another_process",
     [](const fs::path& p) -> std::shared_ptr<void> {
       make_database(p, 1);
       return std::make_shared<Holder>(p);
     },
     Outcome::failed, FileFault::busy},
    {"a_folder_in_its_place",
     [](const fs::path& p) {
       fs::create_directories(p / "inside");
       return nullptr;
     },
     Outcome::failed, FileFault::other},
    {"a_missing_folder",
     [](const fs::path&) { return nullptr; },  // the path below names a folder that is not there
     Outcome::failed, FileFault::other},
};

class SqliteFilePolicy : public ::testing::TestWithParam<PolicyCase> {
 protected:
  fs::path file() const {
    return GetParam().name == std::string("a_missing_folder") ? dir_.path / "gone" / "radio-db" : dir_.path / "radio-db";
  }
  std::vector<fs::path> aside_files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_.path)) {
      const std::string name = e.path().filename().string();
      // A moved file's journal goes with it, under its name.
      if (name.find(".corrupt-") != std::string::npos && !name.ends_with("-wal")) out.push_back(e.path());
    }
    return out;
  }

  testing::TempDir dir_{"mra-sqlite-file-"};
  testing::FakeClock fake_{common::make_utc(2024, 3, 5, 7, 8, 9)};
  common::ClockOverride clock_guard_{fake_};
};

TEST_P(SqliteFilePolicy, OnlyADamagedFileIsMovedAside) {
  if (GetParam().read_by_another_connection && !can_move_open_databases(dir_.path)) {
    GTEST_SKIP() << "this system cannot move a file another connection holds open";
  }
  const auto keep = GetParam().make(file());
  const std::string before = fs::is_regular_file(file()) ? testing::file_bytes(file()) : std::string();
  const fs::path wal = file().string() + "-wal";
  const std::optional<std::string> wal_before =
      fs::is_regular_file(wal) ? std::optional(testing::file_bytes(wal)) : std::nullopt;
  int opens = 0;
  int closes = 0;
  std::optional<SqliteConnection> db;
  const auto open = [&] {
    ++opens;
    db.emplace(file().string(), std::chrono::milliseconds(1));
    db->exec("PRAGMA journal_mode=WAL");
    db->exec("CREATE TABLE IF NOT EXISTS t (x BLOB)");
    db->query_text("SELECT COUNT(*) FROM t");
  };
  const auto close = [&] {
    ++closes;
    db.reset();
  };

  switch (GetParam().outcome) {
    case Outcome::opened:
      EXPECT_FALSE(open_or_set_aside(file().string(), open, close));
      break;
    case Outcome::moved_aside: {
      const auto aside = open_or_set_aside(file().string(), open, close);
      ASSERT_TRUE(aside);
      EXPECT_EQ(aside->moved_to, file().string() + ".corrupt-20240305T070809Z");
      EXPECT_THAT(aside->reason, ::testing::HasSubstr("SQLite code")) << "the reason is SQLite's";
      EXPECT_EQ(testing::file_bytes(aside->moved_to), before) << "moved whole";
      EXPECT_THAT(aside_files(), ::testing::ElementsAre(fs::path(aside->moved_to)));
      if (wal_before) {
        ASSERT_GT(wal_before->size(), 0u) << "the fixture's journal holds frames";
        ASSERT_TRUE(fs::exists(aside->moved_to + "-wal")) << "the journal was not moved with its file";
        EXPECT_EQ(testing::file_bytes(aside->moved_to + "-wal"), *wal_before) << "what the journal held is lost";
      }
      EXPECT_EQ(opens, 2);
      EXPECT_EQ(closes, 1) << "the handles are closed before the file moves";
      EXPECT_TRUE(db.has_value()) << "a new file is open";
      break;
    }
    case Outcome::failed:
      try {
        open_or_set_aside(file().string(), open, close);
        FAIL() << "opened";
      } catch (const RadioDbError& e) {
        EXPECT_EQ(file_fault_of(e), GetParam().fault) << e.what();
      }
      EXPECT_TRUE(aside_files().empty()) << "never renamed";
      EXPECT_EQ(closes, 0);
      if (!before.empty()) {
        EXPECT_EQ(testing::file_bytes(file()), before);
      }
      break;
  }
}

// Damaged twice within a second: the second copy gets a name of its own, the first is kept.
TEST(SqliteFileAside, ASecondDamagedFileInTheSameSecondKeepsTheFirstCopy) {
  const testing::TempDir dir{"mra-sqlite-file-"};
  testing::FakeClock fake{common::make_utc(2024, 3, 5, 7, 8, 9)};
  const common::ClockOverride clock_guard{fake};
  const fs::path file = dir.path / "radio-db";
  std::vector<std::string> moved;
  for (const std::string bytes : {"first damaged file", "second damaged file"}) {
    write_file(file, std::string(4096, 'x') + bytes);
    std::optional<SqliteConnection> db;
    const auto aside = open_or_set_aside(
        file.string(),
        [&] {
          db.emplace(file.string(), std::chrono::milliseconds(1));
          db->query_text("SELECT COUNT(*) FROM sqlite_master");
        },
        [&] { db.reset(); });
    ASSERT_TRUE(aside);
    moved.push_back(aside->moved_to);
    db.reset();
    fs::remove(file);
  }
  EXPECT_EQ(moved[0], file.string() + ".corrupt-20240305T070809Z");
  EXPECT_EQ(moved[1], file.string() + ".corrupt-20240305T070809Z-2");
  EXPECT_THAT(testing::file_bytes(moved[0]), ::testing::EndsWith("first damaged file"));
  EXPECT_THAT(testing::file_bytes(moved[1]), ::testing::EndsWith("second damaged file"));
}

// The status store starts with a new file only when the old one was damaged; otherwise the start
// fails with the reason and the file is kept.
TEST_P(SqliteFilePolicy, TheStatusStoreFollowsIt) {
  if (GetParam().read_by_another_connection) GTEST_SKIP() << "it never reads the damaged table";
  const auto keep = GetParam().make(file());
  testing::LogCapture log("MovraRadioDB");
  if (GetParam().outcome == Outcome::failed) {
    EXPECT_THROW(MovraRadioDB(file().string(), RadioDbOptions{std::chrono::milliseconds(1), 0}), RadioDbError);
    EXPECT_TRUE(aside_files().empty());
    return;
  }
  MovraRadioDB db(file().string(), RadioDbOptions{std::chrono::milliseconds(1), 0});
  ASSERT_EQ(aside_files().size(), 1u);
  EXPECT_THAT(log.messages(log::Level::error),
              ::testing::ElementsAre(::testing::AllOf(::testing::HasSubstr(file().string()),
                                                      ::testing::HasSubstr(aside_files()[0].string()))));
  db.set_radio_ts(1, common::make_utc(2024, 3, 5, 10));
  EXPECT_TRUE(db.get_radio_ts(1).has_value());
}

// The outbox: a damaged file is replaced; a locked one is waited for while events go without a
// copy; any other failure leaves the agent without an outbox, the file untouched.
TEST_P(SqliteFilePolicy, TheOutboxFollowsIt) {
  if (GetParam().read_by_another_connection) GTEST_SKIP() << "it never reads the damaged table";
  const auto keep = GetParam().make(file());
  testing::LogCapture log("MovraRadioDB");
  RadioOutboxOptions options;
  options.busy_timeout = std::chrono::milliseconds(1);
  if (GetParam().outcome == Outcome::failed && GetParam().fault != FileFault::busy) {
    EXPECT_THROW(RadioOutbox(file().string(), options), RadioDbError);
    EXPECT_TRUE(aside_files().empty());
    return;
  }
  RadioOutbox outbox(file().string(), options);
  if (GetParam().fault == FileFault::busy) {
    EXPECT_FALSE(outbox.is_open());
    EXPECT_TRUE(aside_files().empty());
    EXPECT_THAT(log.messages(log::Level::warning),
                ::testing::ElementsAre(::testing::HasSubstr("is held locked by another process")));
    return;
  }
  EXPECT_TRUE(outbox.is_open());
  ASSERT_EQ(aside_files().size(), 1u);
  EXPECT_EQ(outbox.moved_aside(), aside_files()[0].string());
}

INSTANTIATE_TEST_SUITE_P(Files, SqliteFilePolicy, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mra::radiodb
