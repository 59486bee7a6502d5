#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

// What the shared code needs of the operating system, in one small interface: a file of
// posix/ or windows/ implements it, chosen by the build.
namespace mra::common::platform {

// The running program's own file. Throws std::runtime_error with the system's reason when the
// system cannot tell.
std::filesystem::path executable_path();

// The process's ID, as the system's tools show it.
long long process_id();
// The calling thread's ID in the system, and whether it is the process's first thread.
long long thread_id();
bool is_main_thread();
// Names the calling thread in the system's thread list (cut to what the system keeps).
void set_thread_name(const std::string& name);

// What tells a file apart from the one that replaced it under the same name, and when it
// last changed: the device and file index (inode), size and modification time.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  std::int64_t size = -1;
  std::int64_t modified_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// Nothing when the file cannot be looked at.
std::optional<FileStamp> file_stamp(const std::string& path);

// The broken-down time of `t` in UTC, or in the machine's local time zone.
std::tm utc_tm(std::time_t t);
std::tm local_tm(std::time_t t);

// Hands memory the allocator holds free back to the system, after a passing peak.
void release_free_memory();
// Sets the allocator up for a long-running service with many threads: a pool per thread
// would keep each thread's peak resident for good (a burst of ten thousand queued events
// leaves its freed memory scattered over every pool that touched it), so all threads share
// one. Call before any thread starts.
void tune_allocator();

// Whether `host` is a loopback address (127.0.0.0/8 or ::1); nothing when it is no IPv4 or
// IPv6 address literal.
std::optional<bool> is_loopback_address(const std::string& host);

}  // namespace mra::common::platform
