/*
 * Exercises the SQLite store that keeps the greatest time seen for each radio, using real files in
 * temporary folders. Tests usually write through MovraRadioDB and then look at the same file
 * through OtherConnection, which can also prepare rows, hold locks or read the raw columns. The
 * latest time over all radios is checked both through the running value and through the one
 * computed from the table. The later tests break something on purpose, such as the file, its
 * folder, its lock or its space, and check that a failed write changes neither the stored rows nor
 * the latest time.
 */
#include "radiodb/movra_radio_db.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "temp_dir.h"

namespace mra::radiodb {
namespace {

namespace fs = std::filesystem;
using common::make_utc;

// Fixes the folder prefix, so that a fixture member or a local can be declared without arguments.
struct TempDir : testing::TempDir {
  TempDir() : testing::TempDir("mra-radiodb-") {}
};
using testing::file_bytes;

// A second, independent connection, as another process would hold one.
class OtherConnection {
 public:
  // Opening creates the database when the file is absent, which the tests that lay down a store
  // before MovraRadioDB starts depend on. No busy timeout is set, so a statement here that meets a
  // lock fails at once.
  explicit OtherConnection(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
  // Closing rolls back an open transaction, so a lock taken with BEGIN EXCLUSIVE does not outlive
  // the object even when a test returns early.
  ~OtherConnection() { sqlite3_close(db_); }
  // Hands back the SQLite result code and discards any rows; use query to see values.
  int exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
  // Flattens a result to one string: "|" between columns, ";" after each row and "NULL" for a
  // null. Two rows of two columns read "a|b;c|d;", and no rows give an empty string.
  std::string query(const std::string& sql) {
    std::string out;
    sqlite3_exec(
        db_, sql.c_str(),
        [](void* o, int n, char** values, char**) {
          // SQLite takes a plain C callback, so the lambda captures nothing and reaches the output
          // string through the void pointer. Returning 0 asks for the next row; another value
          // would stop the query.
          auto& s = *static_cast<std::string*>(o);
          for (int i = 0; i < n; ++i) s += std::string(values[i] ? values[i] : "NULL") + (i + 1 < n ? "|" : ";");
          return 0;
        },
        &out, nullptr);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// GoogleTest builds a new fixture for each test, so each starts with an empty folder. A store
// declared in a test body is destroyed before dir, and so closes its file first.
class RadioDbTest : public ::testing::Test {
 protected:
  std::string db_path() const { return (dir.path / MovraRadioDB::DB_FILENAME).string(); }
  // The short wait keeps tests that run into a lock quick. The concurrent test takes the default
  // options instead.
  RadioDbOptions fast() const { return RadioDbOptions{std::chrono::milliseconds(1), 0}; }
  TempDir dir;
};

TEST_F(RadioDbTest, FirstStartCreatesFileAndTableAndReportsTheEarliestTime) {
  MovraRadioDB db(db_path(), fast());
  EXPECT_TRUE(fs::exists(db_path()));
  EXPECT_EQ(common::time_text(db.get_latest_timestamp()), "0001-01-01T00:00:00+00:00");
  EXPECT_EQ(db._get_latest_timestamp(), common::earliest_time());
  OtherConnection other(db_path());
  // Reading by cid gives the columns in declared order, so this fixes their order as well as their
  // types.
  EXPECT_EQ(other.query("SELECT name, type FROM pragma_table_info('radio_status') ORDER BY cid"),
            "radio_id|TEXT;latest_time|REAL;");
  // pk is the column's 1-based place in the primary key, or 0 for a column outside it.
  EXPECT_EQ(other.query("SELECT pk FROM pragma_table_info('radio_status') WHERE name = 'radio_id'"), "1;");
}

// The same radio is addressed as an int, a RadioId and a string, and all of them must reach the
// one row keyed "1234". An earlier time (9:00 after 10:00) or an equal one leaves the row alone;
// only 11:00 replaces it.
TEST_F(RadioDbTest, RowKeepsTheGreatestTime) {
  MovraRadioDB db(db_path(), fast());
  db.set_radio_ts(1234, make_utc(2024, 3, 5, 10));
  db.set_radio_ts(RadioId{std::int64_t{1234}}, make_utc(2024, 3, 5, 9));
  EXPECT_EQ(db.get_radio_ts(1234), (RadioStatus{"1234", make_utc(2024, 3, 5, 10)}));
  db.set_radio_ts(std::string("1234"), make_utc(2024, 3, 5, 10));
  OtherConnection other(db_path());
  EXPECT_EQ(other.query("SELECT COUNT(*) FROM radio_status"), "1;");
  db.set_radio_ts(1234, make_utc(2024, 3, 5, 11));
  EXPECT_EQ(db.get_radio_ts("1234")->latest_time, make_utc(2024, 3, 5, 11));
  EXPECT_EQ(db.get_radio_ts(99), std::nullopt);
}

TEST_F(RadioDbTest, StoresTheDocumentedRow) {
  MovraRadioDB db(db_path(), fast());
  db.set_radio_ts(1234, make_utc(2024, 3, 5, 7, 8, 9, 120000));
  OtherConnection other(db_path());
  // The comparison is made inside SQLite and yields 1 for true, so it does not depend on how a
  // REAL is printed. 120000 microseconds are the .12 of the stored seconds.
  EXPECT_EQ(other.query("SELECT radio_id, typeof(radio_id), typeof(latest_time), latest_time = 1709622489.12 "
                        "FROM radio_status"),
            "1234|text|real|1;");
  EXPECT_EQ(common::time_text(db.get_radio_ts(1234)->latest_time), "2024-03-05T07:08:09.120000+00:00");
}

TEST_F(RadioDbTest, LatestTimestampSurvivesARestartAndIsNeverLowered) {
  {
    // The greatest time is written second of three, so neither the first nor the last write would
    // pass for the latest. The scope closes the store before it is opened again.
    MovraRadioDB db(db_path(), fast());
    db.set_radio_ts(1, make_utc(2024, 3, 5, 10));
    db.set_radio_ts(2, make_utc(2024, 3, 5, 11));
    db.set_radio_ts(3, make_utc(2024, 3, 5, 9));
    EXPECT_EQ(db.get_latest_timestamp(), make_utc(2024, 3, 5, 11));
  }
  MovraRadioDB again(db_path(), fast());
  EXPECT_EQ(again.get_latest_timestamp(), make_utc(2024, 3, 5, 11));
  EXPECT_EQ(again._get_latest_timestamp(), make_utc(2024, 3, 5, 11));
}

// Rows go in through the other connection because the store's own setter takes a time, not a raw
// REAL with half microseconds. The case at 2.5 tells ties-to-even from rounding half up, and the
// one at 1.5 tells it from cutting off.
TEST_F(RadioDbTest, ReadBackRoundsToTheMicrosecondTiesToEven) {
  MovraRadioDB db(db_path(), fast());
  OtherConnection other(db_path());
  const struct {
    const char* id;
    const char* seconds;
    long long micros;
  } rows[] = {{"a", "1709622489.12", 1709622489120000LL},
              {"b", "0.0000015", 2},  // 1.5 us: up to the even 2
              {"c", "0.0000025", 2},  // 2.5 us: down to the even 2
              {"d", "0.0000035", 4},
              {"e", "-0.0000015", -2}};
  for (const auto& r : rows) {
    ASSERT_EQ(other.exec(std::string("INSERT INTO radio_status VALUES ('") + r.id + "', " + r.seconds + ")"), SQLITE_OK);
  }
  for (const auto& r : rows) {
    EXPECT_EQ(db.get_radio_ts(r.id)->latest_time.time_since_epoch().count(), r.micros) << r.id;
  }
  // These rows were added behind the running store's back, so this value has to come from the
  // table.
  EXPECT_EQ(db._get_latest_timestamp().time_since_epoch().count(), 1709622489120000LL);
}

TEST_F(RadioDbTest, TimeThatCannotBeConvertedWarnsAndWritesNothing) {
  MovraRadioDB db(db_path(), fast());
  db.set_radio_ts(7, make_utc(2024, 3, 5, 10));
  testing::LogCapture capture("MovraRadioDB");
  // Day 19787 after the epoch is 2024-03-05. At 11:00 this would exceed the stored 10:00, so
  // accepting it by mistake would also show in the latest time.
  const NaiveTime naive{std::chrono::days{19787} + std::chrono::hours{11} + std::chrono::microseconds{120000}};
  db.set_radio_ts(8, naive);
  db.set_radio_ts(9, common::DateValue{});
  // With both values absent the result is a warning, not an exception: the time is judged before
  // the id. The next test has a usable time and an absent id, and that throws.
  db.set_radio_ts(std::nullopt, std::nullopt);
  EXPECT_EQ(capture.messages(log::Level::warning),
            (std::vector<std::string>{
                "Cannot set latest_time for radio_id: 8, timestamp: 2024-03-05 11:00:00.120000",
                "Cannot set latest_time for radio_id: 9, timestamp: None",
                "Cannot set latest_time for radio_id: None, timestamp: None"}));
  EXPECT_EQ(db.get_radio_ts(8), std::nullopt);
  EXPECT_EQ(db.get_radio_ts(9), std::nullopt);
  EXPECT_EQ(db.get_latest_timestamp(), make_utc(2024, 3, 5, 10));
}

TEST_F(RadioDbTest, AbsentRadioIdFailsWithoutWriting) {
  MovraRadioDB db(db_path(), fast());
  EXPECT_THROW(db.set_radio_ts(std::nullopt, make_utc(2024, 3, 5, 10)), RadioDbError);
  OtherConnection other(db_path());
  EXPECT_EQ(other.query("SELECT COUNT(*) FROM radio_status"), "0;");
  // The latest time must not move ahead of a write that failed.
  EXPECT_EQ(db.get_latest_timestamp(), common::earliest_time());
}

TEST_F(RadioDbTest, IdsAreBoundNotPastedIntoStatements) {
  MovraRadioDB db(db_path(), fast());
  // Pasted into a statement, the quote would end the literal and the rest would run as SQL. Bound,
  // it is an ordinary key that reads back unchanged.
  const std::string hostile = "x'); DROP TABLE radio_status; --";
  db.set_radio_ts(hostile, make_utc(2024, 3, 5, 10));
  EXPECT_EQ(db.get_radio_ts(hostile)->radio_id, hostile);
}

// What a bad file in place of the store looks like: not a database, or not a file at all.
struct UnusableFileCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture; they get the path to
  // fill as their argument.
  void (*make)(const fs::path& p);
};

TEST_F(RadioDbTest, UnusableFileIsMovedAsideAndANewStoreBegins) {
  const UnusableFileCase cases[] = {
      {"not a database",
       [](const fs::path& p) {
         std::ofstream out(p, std::ios::binary);
         // The first byte is 0, while an SQLite file begins with the text "SQLite format 3", so
         // the content cannot be taken for a database.
         for (int i = 0; i < 4096; ++i) out.put(static_cast<char>(i * 7));
       }},
      // A folder in its place, a lock, a missing folder: not moved (sqlite_file_test.cpp).
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder of its own for each case, so the search below finds only what this case moved.
    TempDir here;
    const fs::path store = here.path / MovraRadioDB::DB_FILENAME;
    c.make(store);
    const bool was_file = fs::is_regular_file(store);
    const std::string before = was_file ? file_bytes(store) : "";
    testing::LogCapture capture("MovraRadioDB");

    // The constructor alone does the move and creates the replacement; the bytes to compare had to
    // be read before it.
    MovraRadioDB db(store.string(), fast());

    std::vector<fs::path> moved;
    for (const auto& entry : fs::directory_iterator(here.path)) {
      if (entry.path().filename().string().starts_with("radio-statusdb.corrupt-")) moved.push_back(entry.path());
    }
    ASSERT_EQ(moved.size(), 1u);
    // radio-statusdb.corrupt-YYYYMMDDTHHMMSSZ
    const std::string stamp = moved[0].filename().string().substr(std::string("radio-statusdb.corrupt-").size());
    // Eight date digits, a T at index 8, six time digits and a Z at index 15 make 16 characters.
    const bool dated = stamp.size() == 16 && stamp[8] == 'T' && stamp[15] == 'Z' &&
                       std::all_of(stamp.begin(), stamp.begin() + 8, ::isdigit) &&
                       std::all_of(stamp.begin() + 9, stamp.begin() + 15, ::isdigit);
    EXPECT_TRUE(dated) << moved[0];
    if (was_file) EXPECT_EQ(file_bytes(moved[0]), before);
    else EXPECT_TRUE(fs::exists(moved[0] / "inside"));
    const auto errors = capture.messages(log::Level::error);
    // One error entry has to name both the store's path and the new one, so that the old file can
    // be found.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(store.string()), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(moved[0].string()), std::string::npos) << errors[0];

    EXPECT_EQ(db.get_latest_timestamp(), common::earliest_time());
    db.set_radio_ts(1, make_utc(2024, 3, 5, 10));
    EXPECT_EQ(db.get_radio_ts(1)->latest_time, make_utc(2024, 3, 5, 10));
  }
}

TEST_F(RadioDbTest, StoreHeldLockedAtStartFailsAndIsNotMovedAside) {
  {
    OtherConnection setup(db_path());
    ASSERT_EQ(setup.exec("CREATE TABLE radio_status (radio_id TEXT PRIMARY KEY, latest_time REAL)"), SQLITE_OK);
  }
  OtherConnection holder(db_path());
  // The file is still in rollback journal mode, where an exclusive transaction shuts out readers
  // as well, so the constructor cannot even read the schema. A lock says nothing about the
  // content, hence the check below that nothing was renamed.
  ASSERT_EQ(holder.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
  try {
    MovraRadioDB db(db_path(), fast());
    FAIL() << "opened a store held locked";
  } catch (const RadioDbError& e) {
    EXPECT_NE(std::string(e.what()).find("database is locked"), std::string::npos) << e.what();
  }
  ASSERT_EQ(holder.exec("ROLLBACK"), SQLITE_OK);
  for (const auto& entry : fs::directory_iterator(dir.path)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("radio-statusdb.corrupt-")) << entry.path();
  }
}

TEST_F(RadioDbTest, StoreMadeInTheRollbackJournalModeOpensReadsWritesAndStaysPlainSqlite) {
  {
    OtherConnection old(db_path());
    // Setting the journal mode returns the mode now in force, so the one line both sets and
    // confirms it.
    ASSERT_EQ(old.query("PRAGMA journal_mode = DELETE"), "delete;");
    ASSERT_EQ(old.exec("CREATE TABLE radio_status (radio_id TEXT PRIMARY KEY, latest_time REAL)"), SQLITE_OK);
    ASSERT_EQ(old.exec("INSERT INTO radio_status VALUES ('7', 1709622489.12)"), SQLITE_OK);
  }
  {
    MovraRadioDB db(db_path(), fast());
    EXPECT_EQ(db.get_latest_timestamp(), make_utc(2024, 3, 5, 7, 8, 9, 120000));
    EXPECT_EQ(db.get_radio_ts(7)->latest_time, make_utc(2024, 3, 5, 7, 8, 9, 120000));
    db.set_radio_ts(8, make_utc(2024, 3, 5, 10));
    // 9:00 is later than radio 7's stored 7:08:09 but earlier than radio 8's 10:00, so the row
    // advances while the overall latest time stays.
    db.set_radio_ts(7, make_utc(2024, 3, 5, 9));
    OtherConnection reader(db_path());
    // The journal mode is kept in the file, so a separate connection sees the change the store
    // made.
    EXPECT_EQ(reader.query("PRAGMA journal_mode"), "wal;");
  }
  OtherConnection plain(db_path());
  EXPECT_EQ(plain.query("PRAGMA integrity_check"), "ok;");
  EXPECT_EQ(plain.query("SELECT radio_id, latest_time FROM radio_status ORDER BY radio_id"),
            "7|1709629200.0;8|1709632800.0;");
  MovraRadioDB again(db_path(), fast());
  EXPECT_EQ(again.get_latest_timestamp(), make_utc(2024, 3, 5, 10));
}

TEST_F(RadioDbTest, KilledProcessLosesNoRecordedTime) {
  // The child records and ends without closing anything, as a killed process would.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    int code = 1;
    try {
      // Never deleted, so the destructor does not run and the database is not closed. The catch
      // below keeps an exception from carrying the child into the parent's test code; the exit
      // code reports it instead.
      auto* db = new MovraRadioDB(db_path(), fast());
      for (int i = 0; i < 20; ++i) db->set_radio_ts(i, make_utc(2024, 3, 5, 10, i));
      code = 0;
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The last clean close normally removes the write-ahead log, so its presence shows that the
  // child really ended without one. Opening the store next must recover the rows from it.
  ASSERT_TRUE(fs::exists(db_path() + "-wal"));  // left as it was, not copied into the file
  MovraRadioDB db(db_path(), fast());
  EXPECT_EQ(db.get_latest_timestamp(), make_utc(2024, 3, 5, 10, 19));
  EXPECT_EQ(db.get_radio_ts(0)->latest_time, make_utc(2024, 3, 5, 10, 0));
}

TEST_F(RadioDbTest, FileDamagedAfterStartFailsTheWriteAndTheNextOneWorksOnceRepaired) {
  MovraRadioDB db(db_path(), fast());
  db.set_radio_ts(1, make_utc(2024, 3, 5, 10));
  // Everything into the file itself, so that a damaged header is what the next write reads.
  ASSERT_EQ(OtherConnection(db_path()).query("PRAGMA wal_checkpoint(TRUNCATE)"), "0|0|0;");
  const std::string good = file_bytes(db_path());
  std::string bad = good;
  for (size_t i = 0; i < 100; ++i) bad[i] = 'x';  // the header
  // Truncating rewrites the same file instead of replacing it, so the store's open connection
  // meets the damage. The temporary stream closes at the end of the statement, which puts the
  // bytes in place before the next write.
  std::ofstream(db_path(), std::ios::binary | std::ios::trunc) << bad;
  EXPECT_THROW(db.set_radio_ts(1, make_utc(2024, 3, 5, 12)), RadioDbError);
  EXPECT_EQ(file_bytes(db_path()), bad);
  // Still answered while the file is unreadable, and without the refused 12:00.
  EXPECT_EQ(db.get_latest_timestamp(), make_utc(2024, 3, 5, 10));
  std::ofstream(db_path(), std::ios::binary | std::ios::trunc) << good;
  db.set_radio_ts(1, make_utc(2024, 3, 5, 12));  // the lock was released
  EXPECT_EQ(db.get_radio_ts(1)->latest_time, make_utc(2024, 3, 5, 12));
}

TEST_F(RadioDbTest, FileLockedByAnotherProcessFailsAfterTheBusyTimeout) {
  MovraRadioDB db(db_path(), fast());
  db.set_radio_ts(1, make_utc(2024, 3, 5, 10));
  OtherConnection holder(db_path());
  ASSERT_EQ(holder.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
  try {
    db.set_radio_ts(1, make_utc(2024, 3, 5, 11));
    FAIL() << "wrote through another process's lock";
  } catch (const RadioDbError& e) {
    EXPECT_NE(std::string(e.what()).find("database is locked"), std::string::npos) << e.what();
  }
  // In WAL mode a writer holding the file does not keep readers out.
  EXPECT_EQ(db.get_radio_ts(1)->latest_time, make_utc(2024, 3, 5, 10));
  EXPECT_EQ(db.get_latest_timestamp(), make_utc(2024, 3, 5, 10));
  ASSERT_EQ(holder.exec("ROLLBACK"), SQLITE_OK);
  // 1709632800 is 10:00, so the refused 11:00 left no trace in the row.
  EXPECT_EQ(holder.query("SELECT latest_time FROM radio_status"), "1709632800.0;");
  db.set_radio_ts(1, make_utc(2024, 3, 5, 11));
  EXPECT_EQ(db.get_latest_timestamp(), make_utc(2024, 3, 5, 11));
}

TEST_F(RadioDbTest, UnusableDirectoryFailsWithAClearError) {
  const fs::path not_a_dir = dir.path / "plain-file";
  std::ofstream(not_a_dir) << "x";
  // One path has a parent that does not exist, the other a parent that is a regular file. SQLite
  // creates a missing database file but no folders, so both fail to open.
  for (const fs::path& p : {dir.path / "missing" / "radio-statusdb", not_a_dir / "radio-statusdb"}) {
    try {
      MovraRadioDB db(p.string(), fast());
      FAIL() << p;
    } catch (const RadioDbError& e) {
      EXPECT_NE(std::string(e.what()).find("unable to open database file"), std::string::npos) << e.what();
    }
  }
}

TEST_F(RadioDbTest, FullDiskFailsTheWriteAndLeavesTheFileAsItWas) {
  RadioDbOptions small = fast();
  small.max_page_count = 3;  // the schema, the table and its key index: one page each
  MovraRadioDB db(db_path(), small);
  // Long ids use up the page limit within a few rows, since each is stored in the table and again
  // in the key index.
  const std::string long_id(400, 'r');
  int written = 0;
  bool failed = false;
  for (int i = 0; i < 50 && !failed; ++i) {
    const std::string before = file_bytes(db_path());
    try {
      // The loop index is also the minute, so after n successful writes the latest time is 10:00
      // plus n - 1 minutes. The cap of 50 keeps the minutes below 60.
      db.set_radio_ts(long_id + std::to_string(i), make_utc(2024, 3, 5, 10, i));
      ++written;
    } catch (const RadioDbError& e) {
      failed = true;
      EXPECT_NE(std::string(e.what()).find("full"), std::string::npos) << e.what();
      EXPECT_EQ(file_bytes(db_path()), before);
    }
  }
  ASSERT_TRUE(failed);
  EXPECT_EQ(db.get_latest_timestamp(), make_utc(2024, 3, 5, 10, written - 1));
  OtherConnection other(db_path());
  EXPECT_EQ(other.query("SELECT COUNT(*) FROM radio_status"), std::to_string(written) + ";");
  db.set_radio_ts(long_id + "0", make_utc(2024, 3, 5, 12));  // updates in place still fit
  EXPECT_EQ(db.get_latest_timestamp(), make_utc(2024, 3, 5, 12));
}

TEST_F(RadioDbTest, TwoWritersAndAHeartbeatReaderAtOnce) {
  MovraRadioDB db(db_path(), RadioDbOptions{});
  const auto base = make_utc(2024, 3, 5, 10);
  auto writer = [&](int radio, int offset) {
    // With 40 steps of two seconds, radio 1 gets the even offsets 0 to 78 and radio 2 the odd ones
    // 1 to 79. The final latest time is therefore 79 seconds after base, whichever writer ends
    // last.
    for (int i = 0; i < 40; ++i) db.set_radio_ts(radio, base + std::chrono::seconds(offset + 2 * i));
  };
  std::atomic<bool> lowered{false};
  std::atomic<bool> writing{true};
  auto reader = [&] {
    common::UtcTime last = db.get_latest_timestamp();
    while (writing.load()) {
      const common::UtcTime now = db.get_latest_timestamp();
      // The writers may store times out of order between them, yet a reader must not see the
      // latest time go back. The flag stays set after one such step.
      if (now < last) lowered = true;
      last = now;
    }
  };
  auto a = std::async(std::launch::async, writer, 1, 0);
  auto b = std::async(std::launch::async, writer, 2, 1);
  auto r = std::async(std::launch::async, reader);
  const auto limit = std::chrono::seconds(60);
  const bool done = a.wait_for(limit) == std::future_status::ready && b.wait_for(limit) == std::future_status::ready;
  // The reader loops until this is cleared, so it has to come before the wait on r.
  writing = false;
  if (!done) {
    ADD_FAILURE() << "writers did not finish in time";
    std::abort();  // the futures would wait for ever in their destructors
  }
  ASSERT_EQ(r.wait_for(limit), std::future_status::ready);
  // get rethrows an exception from the writer's thread, which wait_for alone would not reveal.
  a.get();
  b.get();
  EXPECT_FALSE(lowered.load());
  EXPECT_EQ(db.get_latest_timestamp(), base + std::chrono::seconds(79));
  EXPECT_EQ(db.get_radio_ts(1)->latest_time, base + std::chrono::seconds(78));
}

}  // namespace
}  // namespace mra::radiodb
