#pragma once

#include <string>

namespace mra::common {

// Names the calling thread, for log lines and for the system's thread list (the latter is
// cut to 15 characters by the kernel).
void set_current_thread_name(const std::string& name);
// The name given to the calling thread, or "MainThread" for the first thread, "Thread-<id>"
// for any other.
std::string current_thread_name();

}  // namespace mra::common
