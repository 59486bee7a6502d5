#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/time_text.h"
#include "radiodb/sqlite_connection.h"

namespace mra::radiodb {

// What a failure to open or read a SQLite file says about the file: damaged (not a database,
// or corrupt: no later attempt will read it), busy (another process holds it locked: a later
// attempt may succeed) or something else (permissions, a full disk, an I/O error, a folder in
// its place), which is never the file's content's fault.
enum class FileFault { damaged, busy, other };
FileFault file_fault_of(const RadioDbError& error);

// A damaged file that was moved aside: why, and its new name.
struct SetAside {
  std::string reason;
  std::string moved_to;
};

// The one policy of the agent's SQLite files. Runs `open`; when it fails because the file at
// `path` is damaged, calls `close` (the caller drops its handles on it), renames the file, with
// its write-ahead log, to "<path>.corrupt-<UTC time>" (with "-2", "-3", ... when taken), removes
// its shared-memory index and runs `open` once more, on a new file. Any other failure is thrown
// as it came and the file is left as it is. Throws RadioDbError naming both names when the
// damaged file cannot be renamed.
std::optional<SetAside> open_or_set_aside(const std::string& path, const std::function<void()>& open,
                                          const std::function<void()>& close);

// "20240305T070809Z": a UTC second that sorts by time and needs no quoting in a file name.
std::string file_time_stamp(common::UtcTime t);

}  // namespace mra::radiodb
