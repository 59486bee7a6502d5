#include "common/log_context.h"

#include <utility>

namespace mra::log {

namespace {

// A plain pointer to the innermost scope's context: a thread-local with nothing to destroy, as
// mingw-w64's threads do not end cleanly with thread-local destructors to run (the Windows
// service's stop waited for them for ever).
thread_local const LogContext* current = nullptr;

const LogContext EMPTY;

}  // namespace

const LogContext& current_log_context() { return current != nullptr ? *current : EMPTY; }

LogContextScope::LogContextScope(LogContext context) : context_(std::move(context)), previous_(current) {
  current = &context_;
}

LogContextScope::~LogContextScope() { current = previous_; }

}  // namespace mra::log
