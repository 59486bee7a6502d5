// One clock, one log registry and one type registry per process: the modules and the runtime
// library do not carry mra_common; they use the host program's copy. This file is compiled
// into the runtime library and into every host program (through the mra_sdk target):
//  - in the host, it makes the linker pull these functions out of mra_common even when the
//    host itself does not call them;
//  - in the runtime library, it makes the runtime refer to them, so the host exports them and
//    the dynamic linker can resolve a module's references against the host.
// A module may use from mra_common only what is listed here.
#include "common/clock.h"
#include "common/log.h"
#include "common/thread_name.h"

namespace {

[[gnu::used]] const void* const host_symbols[] = {
    reinterpret_cast<const void*>(&mra::common::clock),
    reinterpret_cast<const void*>(&mra::common::set_current_thread_name),
    reinterpret_cast<const void*>(&mra::common::current_thread_name),
    reinterpret_cast<const void*>(&mra::log::get),
    reinterpret_cast<const void*>(&mra::log::describe),
    reinterpret_cast<const void*>(&mra::log::Logger::describe_failure),
};

// Member functions cannot be cast to data pointers; this function, never called, refers to them.
[[gnu::used]] void keep_logger_members(mra::log::Logger* logger) {
  if (logger == nullptr) return;
  logger->log(mra::log::Level::debug, "");
  (void)logger->is_enabled_for(mra::log::Level::debug);
  (void)logger->effective_level();
}

}  // namespace
