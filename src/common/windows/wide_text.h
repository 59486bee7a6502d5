#pragma once

#include <string>
#include <string_view>

// Windows speaks UTF-16; the agent's settings, logs and messages are UTF-8.
namespace mra::common::windows {

std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's text for an error code (GetLastError, Winsock), without the trailing line end.
std::string error_text(unsigned long code);

}  // namespace mra::common::windows
