// The outbox across a power cut, modelled by a VFS that loses at the cut every byte not
// flushed to the disk (power_cut_vfs.h).
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "fake_clock.h"
#include "log_capture.h"
#include "power_cut_vfs.h"
#include "radiodb/radio_outbox.h"
#include "temp_dir.h"

namespace mra::radiodb {
namespace {

namespace fs = std::filesystem;
using common::OutboxSync;

// The tasks the outbox should hold: id to part and task, in the order of ids.
using Held = std::map<std::int64_t, std::pair<OutboxPart, std::string>>;

Held held_of(const std::vector<OutboxEntry>& entries) {
  Held held;
  for (const auto& e : entries) held.emplace(e.id, std::pair{e.part, e.task});
  return held;
}

// A statement's rows through `vfs`, one a line, "|" between columns; "error: ..." when it fails.
// The file is made when the cut took it.
std::string query(const fs::path& file, const std::string& vfs, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs.c_str()) != SQLITE_OK) {
    out = std::string("error: ") + sqlite3_errmsg(db);
    sqlite3_close(db);
    return out;
  }
  char* message = nullptr;
  sqlite3_exec(
      db, sql.c_str(),
      [](void* o, int n, char** values, char**) {
        auto& s = *static_cast<std::string*>(o);
        for (int i = 0; i < n; ++i) s += std::string(values[i] ? values[i] : "NULL") + (i + 1 < n ? "|" : "\n");
        return 0;
      },
      &out, &message);
  if (message != nullptr) out += std::string("error: ") + message;
  sqlite3_free(message);
  sqlite3_close(db);
  return out;
}

// How the write-ahead log stands at the cut: never folded into the file, or folded in by
// another connection half-way (the sqlite3 shell, a backup tool), after which the outbox's
// next write starts the log again from its beginning, over the old frames or in a file cut to
// nothing.
enum class Checkpoint { none, restart, truncate };

struct PowerCutCase {
  const char* name;
  OutboxSync sync;
  Checkpoint checkpoint;
};

void PrintTo(const PowerCutCase& c, std::ostream* os) { *os << c.name; }

class OutboxPowerCut : public ::testing::TestWithParam<PowerCutCase> {
 protected:
  fs::path file() const { return dir_.path / RadioOutbox::OUTBOX_FILENAME; }
  RadioOutboxOptions options() const {
    RadioOutboxOptions o;
    o.sync = GetParam().sync;
    o.vfs = vfs_.name();
    return o;
  }

  testing::TempDir dir_{"mra-outbox-cut-"};
  testing::FakeClock fake_;
  common::ClockOverride clock_guard_{fake_};
  testing::LogCapture log_{"MovraRadioDB"};
  testing::PowerCutVfs vfs_{"mra-power-cut"};
};

// Each task is queued (add() returned its id) or delivered (removed) one commit at a time; the
// power goes at the end. With full, the file holds after the cut exactly what it held before.
// With normal, it is never damaged and holds what it held after one of the commits, no earlier
// than the last flush: what is lost is only the last commits, never one from the middle.
TEST_P(OutboxPowerCut, RestoresEveryQueuedTaskWithFullAndAPrefixOfCommitsWithNormal) {
  const PowerCutCase& c = GetParam();
  // What the file should hold after each commit, and whether the disk was flushed during it.
  std::vector<Held> after{Held{}};
  std::vector<bool> flushed{true};
  {
    RadioOutbox outbox(file().string(), options());
    ASSERT_TRUE(outbox.is_open());
    std::size_t syncs = vfs_.syncs();
    const auto committed = [&](Held now) {
      after.push_back(std::move(now));
      flushed.push_back(vfs_.syncs() != syncs);
      syncs = vfs_.syncs();
    };
    const auto queue = [&](int n) {
      const OutboxPart part = n % 4 == 3 ? OutboxPart::history : OutboxPart::live;
      const std::string task = "task " + std::to_string(n) + std::string(static_cast<std::size_t>(40 + n % 7 * 30), 't');
      const auto id = outbox.add(part, OutboxLabel{std::to_string(n % 5), "device_changed", std::nullopt}, task);
      ASSERT_TRUE(id) << n;
      Held now = after.back();
      now.emplace(*id, std::pair{part, task});
      committed(std::move(now));
    };
    const auto deliver_oldest = [&] {
      Held now = after.back();
      const auto oldest = now.begin();
      outbox.remove(oldest->second.first, oldest->first);
      now.erase(oldest);
      committed(std::move(now));
    };

    for (int n = 0; n < 40; ++n) {
      queue(n);
      if (n % 3 == 2) deliver_oldest();
    }
    if (c.checkpoint != Checkpoint::none) {
      const char* sql = c.checkpoint == Checkpoint::restart ? "PRAGMA wal_checkpoint(RESTART)"
                                                            : "PRAGMA wal_checkpoint(TRUNCATE)";
      // Not busy: every frame is in the file.
      EXPECT_EQ(query(file(), vfs_.name(), sql).substr(0, 2), "0|");
      committed(after.back());
    }
    for (int n = 40; n < 70; ++n) {
      queue(n);
      if (n % 4 == 0) deliver_oldest();
    }
    vfs_.cut();
  }
  vfs_.restart();

  EXPECT_EQ(query(file(), vfs_.name(), "PRAGMA integrity_check"), "ok\n");
  RadioOutbox reopened(file().string(), options());
  EXPECT_FALSE(reopened.moved_aside());
  const Held restored = held_of(reopened.take_found());
  if (c.sync == OutboxSync::full) {
    EXPECT_EQ(restored, after.back());
    EXPECT_EQ(std::count(flushed.begin(), flushed.end(), false), 0) << "a commit that did not wait for the disk";
  } else {
    // A flush during a commit may come before the commit's own frames (a log started anew has
    // its header flushed first): only the commits before it are sure to be on the disk.
    const auto last_flush = std::find(flushed.rbegin(), flushed.rend(), true);
    const auto flushed_until = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, flushed.rend() - last_flush - 2));
    std::size_t k = after.size();
    for (std::size_t i = flushed_until; i < after.size(); ++i) {
      if (after[i] == restored) k = i;
    }
    ASSERT_LT(k, after.size()) << "the restored tasks are not what any commit since the last flush left";
    // The model loses what was not flushed: the commits since the last flush, which normal
    // does not flush one by one.
    EXPECT_LT(k, after.size() - 1);
    if (c.checkpoint != Checkpoint::none) {
      EXPECT_FALSE(restored.empty());
    }
  }
  EXPECT_EQ(reopened.size(), restored.size());
  // The file goes on: new tasks come after the restored ones.
  const auto next = reopened.add(OutboxPart::live, OutboxLabel{std::nullopt, "device_changed", std::nullopt}, "next");
  ASSERT_TRUE(next);
  if (!restored.empty()) {
    EXPECT_GT(*next, restored.rbegin()->first);
  }
  EXPECT_TRUE(log_.messages(log::Level::error).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, OutboxPowerCut,
                         ::testing::Values(PowerCutCase{"full", OutboxSync::full, Checkpoint::none},
                                           PowerCutCase{"full_log_restarted", OutboxSync::full, Checkpoint::restart},
                                           PowerCutCase{"full_log_truncated", OutboxSync::full, Checkpoint::truncate},
                                           PowerCutCase{"normal", OutboxSync::normal, Checkpoint::none},
                                           PowerCutCase{"normal_log_restarted", OutboxSync::normal, Checkpoint::restart},
                                           PowerCutCase{"normal_log_truncated", OutboxSync::normal,
                                                        Checkpoint::truncate}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mra::radiodb
