#include "common/platform.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

namespace mra::common::platform {

std::filesystem::path executable_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error(ec.message());
  return exe;
}

long long process_id() { return static_cast<long long>(::getpid()); }

long long thread_id() { return static_cast<long long>(::syscall(SYS_gettid)); }

bool is_main_thread() { return thread_id() == process_id(); }

void set_thread_name(const std::string& name) {
  // The kernel keeps 15 characters and refuses a longer name outright.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

std::optional<FileStamp> file_stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp stamp;
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.index = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::int64_t>(st.st_size);
  stamp.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return stamp;
}

std::tm utc_tm(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm;
}

std::tm local_tm(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

void release_free_memory() { ::malloc_trim(0); }

void tune_allocator() {
  // One pool for all threads. A burst's events are freed by the sender, while what outlives them
  // (each radio's actor and latest fix) was made among them; with a pool per thread, or even
  // two, each pool keeps its own freed memory and a fleet of 10,000 radios stays 8 MiB larger.
  // glibc's per-thread caches take most small allocations without the pool's lock, so even 32
  // sender lanes spend no more CPU per post than with a pool each.
  ::mallopt(M_ARENA_MAX, 1);  // NOLINT(concurrency-mt-unsafe): called before any thread starts
}

std::optional<bool> is_loopback_address(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6) != 0;
  return std::nullopt;
}

}  // namespace mra::common::platform
