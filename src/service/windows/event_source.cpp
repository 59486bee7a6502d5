/*
 * Writes and deletes the registry key where Event Viewer finds the agent's message texts.
 * Registration opens or creates the key, then sets its values in turn while carrying one status
 * along. Both functions report a registry failure as a warning on the given stream and return
 * nothing, so the caller goes on.
 */
#include "service/windows/event_source.h"

#include <windows.h>

#include <string>

#include "common/windows/event_messages.h"
#include "common/windows/wide_text.h"

namespace mra::service::windows {

namespace {

// The categories are numbered from 1 without a gap; the log's is the last.
constexpr DWORD CATEGORY_COUNT = MRA_CATEGORY_LOG;
constexpr DWORD TYPES_SUPPORTED = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;

// The error of a registry call (which returns it rather than setting the thread's).
std::string registry_error(LSTATUS status) {
  return common::windows::error_text(static_cast<unsigned long>(status));
}

// The size is in bytes and includes the terminating null: a path of 10 characters gives (10 + 1) *
// 2 = 22.
LSTATUS set_text(HKEY key, const wchar_t* name, const std::wstring& value) {
  // REG_EXPAND_SZ, as the event log reads it: a path may name %SystemRoot% and the like.
  return ::RegSetValueExW(key, name, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

LSTATUS set_number(HKEY key, const wchar_t* name, DWORD value) {
  return ::RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

}  // namespace

void register_event_source(const std::filesystem::path& program, std::ostream& err) {
  HKEY key = nullptr;
  // Opens the key if it exists and creates it otherwise, so an update overwrites the values in
  // place.
  LSTATUS status = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, EVENT_SOURCE_KEY, 0, nullptr,
                                     REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status == ERROR_SUCCESS) {
    const std::wstring file = program.wstring();
    status = set_text(key, L"EventMessageFile", file);
    // The first failure skips the remaining values and its status is kept for the warning; values
    // already set stay, and the key is closed either way.
    if (status == ERROR_SUCCESS) status = set_text(key, L"CategoryMessageFile", file);
    if (status == ERROR_SUCCESS) status = set_number(key, L"CategoryCount", CATEGORY_COUNT);
    if (status == ERROR_SUCCESS) status = set_number(key, L"TypesSupported", TYPES_SUPPORTED);
    ::RegCloseKey(key);
  }
  if (status != ERROR_SUCCESS) {
    err << "movra-radio-agent: warning: cannot register the event log source HKLM\\"
        << common::windows::narrow(EVENT_SOURCE_KEY) << ": " << registry_error(status)
        << "; Event Viewer will not find the text of the service's entries\n";
  }
}

void remove_event_source(std::ostream& err) {
  const LSTATUS status = ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, EVENT_SOURCE_KEY);
  // A key that is not there counts as removed, so removing twice gives no warning.
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    err << "movra-radio-agent: warning: cannot delete the event log source HKLM\\"
        << common::windows::narrow(EVENT_SOURCE_KEY) << ": " << registry_error(status) << "\n";
  }
}

}  // namespace mra::service::windows
