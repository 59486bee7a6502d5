#include "trbonet/zone_database.h"

#include <windows.h>

#include <date/tz.h>

#include <filesystem>
#include <mutex>
#include <vector>

namespace mra::trbonet {

void prepare_zone_database() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::vector<wchar_t> buffer(MAX_PATH);
    DWORD n = 0;
    while ((n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()))) == buffer.size()) {
      buffer.resize(buffer.size() * 2);
    }
    // Without the program's path the library looks in its own default place, and a lookup
    // that finds nothing there falls back to UTC.
    if (n == 0) return;
    const std::filesystem::path exe(std::wstring(buffer.data(), n));
    date::set_install((exe.parent_path() / "tzdata").string());
  });
}

}  // namespace mra::trbonet
