#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <sqlite3.h>

namespace mra::testing {

// A SQLite VFS for tests that models a power cut, as SQLite's own crash tests do: it passes
// every call on to the default VFS, and keeps aside, for each database, journal and WAL file
// opened through it, the bytes the disk holds as of the file's last xSync and the writes and
// truncations made since.
//
// cut() stops the machine: from then on nothing that a handle of before writes, truncates,
// flushes or deletes reaches the disk (the process is gone; closing its connections must change
// nothing). restart(), once those handles are closed, puts every file back as the disk held it:
// what was not flushed is gone.
//
// Directory entries are modelled conservatively: the name of a new file reaches the disk only
// when its directory is flushed, which the default VFS does at the first flush of a journal or
// WAL it created, and at a delete that asks for it; a file deleted without that comes back at
// restart(), with its last flushed bytes. The -shm index is left as it is: SQLite rebuilds it
// from the WAL when the first connection opens the file.
class PowerCutVfs {
 public:
  // Registers the VFS under `name`, not as the default.
  explicit PowerCutVfs(std::string name);
  ~PowerCutVfs();
  PowerCutVfs(const PowerCutVfs&) = delete;
  PowerCutVfs& operator=(const PowerCutVfs&) = delete;

  const std::string& name() const { return name_; }
  void cut();
  // Throws std::logic_error while a handle opened before the cut is still open.
  void restart();
  // Flushes of a kept file that reached the disk so far.
  std::size_t syncs() const;

 private:
  struct Change {
    std::int64_t offset;  // where the bytes go, or the new size when `truncate`
    std::string bytes;
    bool truncate;
  };
  // One file as the disk holds it.
  struct DiskFile {
    // Its name is on the disk (its directory was flushed since it was made).
    bool named = false;
    // Deleted, while the deletion has not reached the disk.
    bool deleted = false;
    std::string flushed;
    std::vector<Change> since;
  };
  struct Io;

  static std::string folder_of(const std::string& path);
  // The directory of `path` was flushed: the names in it now are the disk's.
  void flush_folder(const std::string& path);
  static void apply(std::string& bytes, const Change& change);

  const std::string name_;
  sqlite3_vfs* const real_;
  sqlite3_vfs vfs_{};
  mutable std::mutex mutex_;
  std::map<std::string, DiskFile> files_;
  bool stopped_ = false;
  std::uint64_t era_ = 0;  // restarts so far: a handle of an earlier era is dead
  std::size_t open_handles_ = 0;
  std::size_t syncs_ = 0;
};

}  // namespace mra::testing
