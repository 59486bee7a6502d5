#include "common/platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/windows/wide_text.h"

namespace mra::common::platform {

using windows::wide;

namespace {

// The first thread to ask is the main thread: the program asks on it before it starts any
// other (the logging set-up names it).
const DWORD main_thread_id = ::GetCurrentThreadId();

}  // namespace

std::filesystem::path executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) throw std::runtime_error(windows::error_text(::GetLastError()));
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
}

long long process_id() { return static_cast<long long>(::GetCurrentProcessId()); }

long long thread_id() { return static_cast<long long>(::GetCurrentThreadId()); }

bool is_main_thread() { return ::GetCurrentThreadId() == main_thread_id; }

void set_thread_name(const std::string& name) {
  // SetThreadDescription exists from Windows 10 1607; found at run time, so that an older
  // system (or wine without it) only goes without the name.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description != nullptr) set_description(::GetCurrentThread(), wide(name).c_str());
}

std::optional<FileStamp> file_stamp(const std::string& path) {
  // Shared read, write and delete: looking must never keep another writer or a rename out.
  HANDLE h = ::CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = ::GetFileInformationByHandle(h, &info);
  ::CloseHandle(h);
  if (!ok) return std::nullopt;
  FileStamp stamp;
  stamp.device = info.dwVolumeSerialNumber;
  stamp.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  stamp.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
  // FILETIME counts 100 ns from 1601-01-01.
  constexpr std::uint64_t EPOCH_TICKS = 116444736000000000ULL;
  stamp.modified_ns = (static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(EPOCH_TICKS)) * 100;
  return stamp;
}

std::tm utc_tm(std::time_t t) {
  std::tm tm{};
  ::gmtime_s(&tm, &t);
  return tm;
}

std::tm local_tm(std::time_t t) {
  std::tm tm{};
  ::localtime_s(&tm, &t);
  return tm;
}

void release_free_memory() { ::HeapCompact(::GetProcessHeap(), 0); }

// The process heap is one pool for every thread already.
void tune_allocator() {}

std::optional<bool> is_loopback_address(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6) != 0;
  return std::nullopt;
}

}  // namespace mra::common::platform
