#pragma once

#include <filesystem>
#include <ostream>

namespace mra::service::windows {

// The agent's source in the Application log, under the services key of the event log:
// Event Viewer reads there which file holds the entries' texts and categories.
inline constexpr wchar_t EVENT_SOURCE_KEY[] =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\movraradioagent";

// Registers the source with `program` as its message and category file; again over an older
// registration (an update). A failure is a warning on `err`: the service runs without it, its
// entries only lack their words. Needs administrator rights.
void register_event_source(const std::filesystem::path& program, std::ostream& err);

// Deletes the source's registration, if there is one; a failure is a warning on `err`.
void remove_event_source(std::ostream& err);

}  // namespace mra::service::windows
