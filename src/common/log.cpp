/*
 * Keeps a process-wide tree of named loggers and passes each record to the handlers along the path
 * from its logger up to the root. get creates loggers on demand and never removes one, so the
 * references it returns stay valid, also across reset. One mutex guards the tree and the handler
 * lists, while levels and propagation flags are atomics that a logging thread reads without it.
 * The level check happens before log is called, in the logger's formatting templates; log itself
 * looks only at the handlers' levels.
 */
#include "common/log.h"

#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <typeinfo>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "common/shared_mutex.h"

namespace mra::log {

namespace {

// Guards the registry and every logger's handler list: records take it shared, configuration
// takes it exclusively.
common::SharedMutex& config_mutex() {
  static auto* const m = new common::SharedMutex;  // never destroyed, like the registry below
  return *m;
}

struct Registry {
  // The transparent comparator lets get look up a string_view without building a std::string
  // first.
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  Logger* root = nullptr;
};

// Built on first use, so it is ready even for calls made during static initialisation. The root is
// made here directly, as the one logger without a parent.
Registry& registry() {
  static Registry* r = [] {
    auto* reg = new Registry;  // never destroyed: loggers are used until the very end
    auto root = std::make_unique<Logger>("root", nullptr);
    reg->root = root.get();
    reg->loggers.emplace("root", std::move(root));
    return reg;
  }();
  return *r;
}

std::shared_ptr<spdlog::sinks::sink> default_stderr_handler() {
  // Like a last-resort handler: before any configuration only warnings and worse show.
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_level(spdlog::level::warn);
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
  return sink;
}

// The caller must hold config_mutex exclusively. Handlers are not touched here; reset clears them
// itself.
void apply_defaults_locked(Registry& reg) {
  for (auto& [name, logger] : reg.loggers) {
    logger->set_level(Level::notset);
    logger->set_propagate(true);
  }
  reg.root->set_level(Level::warning);
}

// The root's default level and handler are in place before main().
const bool defaults_applied = (reset(), true);

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::notset: return "NOTSET";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warning: return "WARNING";
    case Level::error: return "ERROR";
    case Level::critical: return "CRITICAL";
  }
  return "NOTSET";
}

// Names are matched exactly, in upper case. A number must fill the whole text and equal a known
// level: "30" gives warning, while "35", "30x" and an empty text give nothing.
std::optional<Level> parse_level(std::string_view name) {
  for (Level l : {Level::notset, Level::debug, Level::info, Level::warning, Level::error,
                  Level::critical}) {
    if (name == level_name(l)) return l;
  }
  if (name == "WARN") return Level::warning;
  if (name == "FATAL") return Level::critical;
  int number = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
  if (ec == std::errc{} && end == name.data() + name.size()) {
    for (Level l : {Level::notset, Level::debug, Level::info, Level::warning, Level::error,
                    Level::critical}) {
      if (number == static_cast<int>(l)) return l;
    }
  }
  return std::nullopt;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    // notset becomes spdlog's lowest level, trace, so a handler set to it accepts every record.
    case Level::notset: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warning: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::critical: return spdlog::level::critical;
  }
  return spdlog::level::trace;
}

Logger::Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}

// The nearest level that is set wins: with the root at warning and a child at debug, a grandchild
// at notset gets debug. If even the root is notset, the result is notset, whose 0 lets everything
// through.
Level Logger::effective_level() const {
  for (const Logger* l = this; l != nullptr; l = l->parent_) {
    const Level own = l->level();
    if (own != Level::notset) return own;
  }
  return Level::notset;
}

bool Logger::is_enabled_for(Level level) const {
  return static_cast<int>(level) >= static_cast<int>(effective_level());
}

void Logger::add_handler(std::shared_ptr<spdlog::sinks::sink> handler) {
  std::unique_lock lock(config_mutex());
  // Adding the same handler object twice has no effect, so it cannot write a record twice for this
  // logger. The same object on an ancestor still writes its own copy.
  if (std::find(handlers_.begin(), handlers_.end(), handler) == handlers_.end()) {
    handlers_.push_back(std::move(handler));
  }
}

void Logger::remove_handler(const std::shared_ptr<spdlog::sinks::sink>& handler) {
  std::unique_lock lock(config_mutex());
  std::erase(handlers_, handler);
}

void Logger::clear_handlers() {
  std::unique_lock lock(config_mutex());
  handlers_.clear();
}

// Returns a copy, so the caller can walk it without the lock, and the shared pointers keep the
// handlers alive even if they are removed meanwhile.
std::vector<std::shared_ptr<spdlog::sinks::sink>> Logger::handlers() const {
  std::shared_lock lock(config_mutex());
  return handlers_;
}

void Logger::log(Level level, std::string_view message) {
  const auto spd_level = to_spdlog(level);
  // Built once, so every handler gets the same timestamp. It only refers to name_ and message,
  // which both outlive the calls below.
  const spdlog::details::log_msg msg(spdlog::source_loc{}, name_, spd_level,
                                     spdlog::string_view_t(message.data(), message.size()));
  // Held while the handlers write, so a handler must not add or remove handlers from inside its
  // own log call: that needs the same mutex exclusively.
  std::shared_lock lock(config_mutex());
  for (const Logger* l = this; l != nullptr; l = l->parent_) {
    for (const auto& handler : l->handlers_) {
      // Only the handler's level counts here. An ancestor's own level is not asked, so a debug
      // record from a child set to debug reaches the root's handlers even with the root at
      // warning.
      if (handler->should_log(spd_level)) {
        try {
          handler->log(msg);
          handler->flush();
        } catch (const std::exception&) {
          // A handler that cannot write (disk full, closed stream) must not take the
          // caller down; the record is lost for that handler only.
        }
      }
    }
    // Tested after this logger's own handlers ran: turning propagation off silences the ancestors,
    // not the logger itself.
    if (!l->propagate()) break;
  }
}

std::string Logger::describe_failure(const std::exception_ptr& failure) {
  if (!failure) return "(no failure)";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return describe(e);
  } catch (...) {
    return "unknown failure";
  }
}

Logger& get(std::string_view name) {
  if (name.empty() || name == "root") return root();
  {
    // Fast path for names that already exist, so that concurrent callers do not block one another.
    std::shared_lock lock(config_mutex());
    auto& reg = registry();
    if (auto it = reg.loggers.find(name); it != reg.loggers.end()) return *it->second;
  }
  // The shared lock was released before this one is taken, so another thread may have created the
  // logger in between; the loop therefore searches again before each insertion.
  std::unique_lock lock(config_mutex());
  auto& reg = registry();
  // Create the missing ancestors first, so that every logger's parent is fixed for good.
  Logger* parent = reg.root;
  size_t pos = 0;
  for (;;) {
    // For "a.b.c" the prefixes are "a", "a.b" and "a.b.c", each becoming the parent of the next.
    // At the last one dot is npos, and substr takes the whole name.
    const size_t dot = name.find('.', pos);
    const std::string_view prefix = name.substr(0, dot);
    auto it = reg.loggers.find(prefix);
    if (it == reg.loggers.end()) {
      it = reg.loggers.emplace(std::string(prefix), std::make_unique<Logger>(std::string(prefix), parent))
               .first;
    }
    parent = it->second.get();
    if (dot == std::string_view::npos) return *parent;
    pos = dot + 1;
  }
}

// Needs no lock, as the root pointer is set once while the registry is built.
Logger& root() { return *registry().root; }

void reset() {
  std::unique_lock lock(config_mutex());
  auto& reg = registry();
  for (auto& [name, logger] : reg.loggers) logger->handlers_.clear();
  apply_defaults_locked(reg);
  reg.root->handlers_.push_back(default_stderr_handler());
}

// A handler that fails to flush does not keep the others from being flushed. One attached to
// several loggers is flushed once for each.
void flush_all() {
  std::shared_lock lock(config_mutex());
  for (auto& [name, logger] : registry().loggers) {
    for (const auto& handler : logger->handlers_) {
      try {
        handler->flush();
      } catch (const std::exception&) {
      }
    }
  }
}

std::string describe(const std::exception& e) {
  // Gives the dynamic type, as std::exception is polymorphic: a JsonWriteError passed as its base
  // still shows its own name.
  const char* mangled = typeid(e).name();
  int status = 0;
  // The demangled name is allocated with malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string type = status == 0 && demangled ? demangled.get() : mangled;
  // The bare class name reads best in a log line: "MovraClientException: ...".
  if (const auto pos = type.rfind("::"); pos != std::string::npos) type.erase(0, pos + 2);
  return type + ": " + e.what();
}

}  // namespace mra::log
