#include "common/log_context.h"

#include <utility>

namespace mra::log {

namespace {

thread_local LogContext current;

}  // namespace

const LogContext& current_log_context() { return current; }

LogContextScope::LogContextScope(LogContext context) : previous_(std::exchange(current, std::move(context))) {}

LogContextScope::~LogContextScope() { current = std::move(previous_); }

}  // namespace mra::log
