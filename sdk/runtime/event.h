#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/runtime/value.h"

namespace mra::sdk {

// An event handler, like a .NET delegate: a callable of (sender, arguments). Handlers are
// matched by identity, so whoever detaches a handler must keep the very pointer it attached.
class Handler {
 public:
  using Function = std::function<void(const Value& sender, const Value& args)>;
  explicit Handler(Function fn) : fn_(std::move(fn)) {}
  void operator()(const Value& sender, const Value& args) const { fn_(sender, args); }

 private:
  Function fn_;
};
using HandlerPtr = std::shared_ptr<const Handler>;

inline HandlerPtr make_handler(Handler::Function fn) {
  return std::make_shared<const Handler>(std::move(fn));
}

// One event of an object. Thread-safe: handlers may be attached and detached while the event
// is being raised; a raise calls the handlers attached when it started.
class Event {
 public:
  explicit Event(std::string name) : name_(std::move(name)) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  const std::string& name() const { return name_; }

  // Attaches `handler` (a handler may be attached more than once, like a delegate).
  void add(HandlerPtr handler);
  // Detaches the latest attachment of this very handler; throws HandlerNotAttachedError when
  // it is not attached.
  void remove(const HandlerPtr& handler);
  std::vector<HandlerPtr> handlers() const;
  std::size_t count() const;

  // Calls every handler in attachment order. A handler that throws does not stop the others:
  // `on_failure` gets the failure (when it is empty, the failure is rethrown after the rest ran).
  void raise(const Value& sender, const Value& args,
             const std::function<void(std::exception_ptr)>& on_failure = {}) const;

 private:
  const std::string name_;
  mutable std::mutex mutex_;
  std::vector<HandlerPtr> handlers_;
};

}  // namespace mra::sdk
