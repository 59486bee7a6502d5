#pragma once

namespace mra::service::windows {

// The service's name with the Service Control Manager, which also names its own SID
// ("NT SERVICE\movraradioagent") and its event source.
inline constexpr wchar_t SERVICE_NAME[] = L"movraradioagent";

}  // namespace mra::service::windows
