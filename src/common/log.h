#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/sink.h>

namespace mra::log {

void reset();
void flush_all();

// Levels with the numbers operators know from INI logging configurations.
enum class Level : int { notset = 0, debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

std::string_view level_name(Level level);  // "DEBUG", "INFO", "WARNING", ...
std::optional<Level> parse_level(std::string_view name);  // a name above or its number
spdlog::level::level_enum to_spdlog(Level level);

// A named logger in a dotted hierarchy ("trbonet.assemblies" under "trbonet" under the root).
// A logger without a level of its own takes its nearest ancestor's; a record goes to the
// handlers of the logger and of each ancestor until one has propagate off. Handlers are
// spdlog sinks, each with its own level and formatter.
class Logger {
 public:
  Logger(std::string name, Logger* parent);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }
  Logger* parent() const { return parent_; }

  Level level() const { return level_.load(std::memory_order_relaxed); }
  void set_level(Level level) { level_.store(level, std::memory_order_relaxed); }
  Level effective_level() const;
  bool is_enabled_for(Level level) const;

  bool propagate() const { return propagate_.load(std::memory_order_relaxed); }
  void set_propagate(bool on) { propagate_.store(on, std::memory_order_relaxed); }

  void add_handler(std::shared_ptr<spdlog::sinks::sink> handler);
  void remove_handler(const std::shared_ptr<spdlog::sinks::sink>& handler);
  void clear_handlers();
  std::vector<std::shared_ptr<spdlog::sinks::sink>> handlers() const;

  // Writes one record whose text is already complete.
  void log(Level level, std::string_view message);

  template <typename... Args>
  void debug(fmt::format_string<Args...> f, Args&&... args) {
    write(Level::debug, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void info(fmt::format_string<Args...> f, Args&&... args) {
    write(Level::info, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void warning(fmt::format_string<Args...> f, Args&&... args) {
    write(Level::warning, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void error(fmt::format_string<Args...> f, Args&&... args) {
    write(Level::error, f, std::forward<Args>(args)...);
  }
  // An error line followed by the failure's type and text.
  template <typename... Args>
  void exception(const std::exception_ptr& failure, fmt::format_string<Args...> f, Args&&... args) {
    if (!is_enabled_for(Level::error)) return;
    log(Level::error, fmt::format(f, std::forward<Args>(args)...) + "\n" + describe_failure(failure));
  }

  static std::string describe_failure(const std::exception_ptr& failure);

 private:
  friend void reset();
  friend void flush_all();

  template <typename... Args>
  void write(Level level, fmt::format_string<Args...> f, Args&&... args) {
    if (!is_enabled_for(level)) return;
    log(level, fmt::format(f, std::forward<Args>(args)...));
  }

  const std::string name_;
  Logger* const parent_;
  std::atomic<Level> level_{Level::notset};
  std::atomic<bool> propagate_{true};
  std::vector<std::shared_ptr<spdlog::sinks::sink>> handlers_;  // guarded by the registry lock
};

// The logger of that dotted name, created with its ancestors on first use. "" and "root"
// name the root logger.
Logger& get(std::string_view name);
Logger& root();

// Every logger back to the state before any configuration: no levels, no handlers,
// propagation on, and the root at WARNING writing to standard error.
void reset();

// Flushes every handler; called at exit so nothing buffered is lost.
void flush_all();

// "TypeName: text" of a failure, for log lines and messages.
std::string describe(const std::exception& e);

}  // namespace mra::log
