#include "sdk/runtime/system.h"

#include <windows.h>

#include <ctime>
#include <stdexcept>
#include <system_error>

namespace mra::sdk::system {

namespace {

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

}  // namespace

std::string module_file_name(std::string_view name) { return std::string(name) + ".dll"; }

long utc_offset_seconds(std::time_t t) {
  // The local fields read back as if they were UTC differ from `t` by the offset.
  std::tm local{};
  if (::localtime_s(&local, &t) != 0) return 0;
  return static_cast<long>(::_mkgmtime(&local) - t);
}

SharedLibrary::SharedLibrary(const std::filesystem::path& path) {
  // The module's own folder is searched for what it links (the runtime sits beside the
  // program, which is searched anyway); the working directory is not.
  handle_ = ::LoadLibraryExW(path.c_str(), nullptr,
                             LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_APPLICATION_DIR |
                                 LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (handle_ == nullptr) throw std::runtime_error(std::system_category().message(static_cast<int>(::GetLastError())));
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) ::FreeLibrary(static_cast<HMODULE>(handle_));
}

void* SharedLibrary::symbol(const char* name) const {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

void name_this_thread(std::string_view name) {
  // From Windows 10 1607; looked up at run time, so that a system without it only goes
  // without the name.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description != nullptr) set_description(::GetCurrentThread(), wide(name).c_str());
}

}  // namespace mra::sdk::system
