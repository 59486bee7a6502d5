#pragma once

#include <optional>
#include <string>

namespace mra::log {

// What the calling thread is working on, for formatters that write it as fields of their own
// rather than inside the message text. Set for the span of one task with a LogContextScope.
struct LogContext {
  std::optional<std::string> radio_id;
  std::optional<std::string> task_kind;
};

// The calling thread's context; empty outside any scope.
const LogContext& current_log_context();

// Sets the calling thread's context until destroyed, then puts the one before back, so that
// scopes nest. Stays on the thread that made it.
class LogContextScope {
 public:
  explicit LogContextScope(LogContext context);
  ~LogContextScope();
  LogContextScope(const LogContextScope&) = delete;
  LogContextScope& operator=(const LogContextScope&) = delete;

 private:
  LogContext context_;
  const LogContext* previous_;
};

}  // namespace mra::log
