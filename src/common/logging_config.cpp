/*
 * Builds the logging setup from settings sections in stages: check everything, open the sinks,
 * then replace the running configuration. A Builder goes through formatters, handlers and loggers
 * in that order, because handlers look up formatters by name and loggers look up handlers.
 * Checking a handler yields a function that opens it later, so a mistake in a later section is
 * found before a file is created or truncated. Sinks are then opened and attached to the logger
 * plans, and applying those plans is the last step. Configuration errors found by the Builder are
 * thrown as LoggingConfigError.
 */
#include "common/logging_config.h"


#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "common/config_literal.h"
#include "common/log.h"
#include "common/log_file_sinks.h"
#include "common/json_formatter.h"
#include "common/log_formatter.h"
#include "common/system_log_sink.h"

namespace mra::common {

namespace {

using log::Literal;
using Sink = std::shared_ptr<spdlog::sinks::sink>;

// Returns a view into the argument, so the caller's text must outlive it. All-blank input gives an
// empty view.
std::string_view trim_blanks(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

std::vector<std::string> comma_list(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    // For the last item comma is npos, so the count is huge and substr clamps it to the end of the
    // text.
    const std::string_view part = trim_blanks(std::string_view(text).substr(start, comma - start));
    // Empty items are dropped, so "a, ,b," gives a and b, and an empty text gives an empty list.
    // Duplicates are kept.
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// Reads the logging sections of one settings map; every failure names the source and section.
class Builder {
 public:
  Builder(const SettingsMap& settings, std::string source) : settings_(settings), source_(std::move(source)) {}

  // Being noreturn lets the value-returning methods below end in a call to it without a return
  // statement.
  [[noreturn]] void fail(const std::string& section, const std::string& what) const {
    throw LoggingConfigError(source_ + ": [" + section + "] " + what);
  }

  // Builds its own message instead of calling fail, because the section it would name in front
  // does not exist. An empty needed_by leaves out the part saying who asked for it.
  const SectionMap& section(const std::string& name, const std::string& needed_by) const {
    const auto it = settings_.find(name);
    if (it == settings_.end()) {
      throw LoggingConfigError(source_ + ": the logging configuration needs a [" + name + "] section" +
                               (needed_by.empty() ? std::string() : " (named in " + needed_by + ")"));
    }
    return it->second;
  }

  // A null result means the key is absent, which callers tell apart from a key that is present but
  // empty. The pointer refers into the settings map.
  const std::string* key(const SectionMap& s, const std::string& name) const {
    const auto it = s.find(name);
    return it == s.end() ? nullptr : &it->second;
  }

  // Only absence fails; an empty value passes. That is what lets a logger write "handlers =" to
  // have none.
  const std::string& required(const SectionMap& s, const std::string& section_name, const std::string& name) const {
    const std::string* v = key(s, name);
    if (v == nullptr) fail(section_name, "has no '" + name + "' key");
    return *v;
  }

  std::vector<std::string> keys_of(const std::string& list_section) const {
    return comma_list(required(section(list_section, {}), list_section, "keys"));
  }

  log::Level level(const std::string& section_name, const std::string& text) const {
    const auto l = log::parse_level(text);
    if (!l) {
      fail(section_name, "level '" + text + "' is not one of DEBUG, INFO, WARNING, ERROR, CRITICAL, NOTSET or their numbers");
    }
    return *l;
  }

  // Must run before build_handlers, which looks names up in formatters_. A name listed twice is
  // checked twice, but emplace keeps the first formatter.
  void build_formatters() {
    for (const std::string& name : keys_of("formatters")) {
      const std::string sname = "formatter_" + name;
      const SectionMap& s = section(sname, "[formatters]");
      const std::string* style = key(s, "style");
      // An absent or empty style counts as '%'.
      if (style != nullptr && !style->empty() && *style != "%") {
        fail(sname, "style '" + *style + "' is not supported; only '%' formats are");
      }
      const std::string* cls = key(s, "class");
      const std::string* format = key(s, "format");
      const std::string* datefmt = key(s, "datefmt");
      if (cls != nullptr && *cls == "movra.JsonFormatter") {
        // Its fields are fixed; a format or datefmt (perhaps from [DEFAULT]) does not apply.
        formatters_.emplace(name, std::make_unique<log::JsonFormatter>());
        continue;
      }
      if (cls != nullptr && !cls->empty() && *cls != "logging.Formatter" && *cls != "Formatter") {
        fail(sname, "formatter class '" + *cls +
                        "' is not supported; use logging.Formatter or movra.JsonFormatter");
      }
      // The PercentFormatter constructor does the format checking; its exception is rethrown here
      // with the source and section in front.
      try {
        formatters_.emplace(name, std::make_unique<log::PercentFormatter>(
                                      format != nullptr ? *format : "%(message)s",
                                      datefmt != nullptr ? *datefmt : std::string()));
      } catch (const std::invalid_argument& e) {
        fail(sname, e.what());
      }
    }
  }

  // The handler's arguments by parameter name: positional "args" first, then "kwargs".
  std::map<std::string, Literal> bind(const std::string& sname, const SectionMap& s,
                                      const std::vector<std::string_view>& params) const {
    // Positional values take their names from params: args ('agent.log', 'w') with params
    // filename, mode, ... binds filename to 'agent.log' and mode to 'w'. Parameters not given stay
    // out of the map, and the *_arg helpers supply their defaults.
    std::map<std::string, Literal> bound;
    // A missing key is parsed as its empty literal, so args and kwargs are both optional. Syntax
    // errors are reported with the key they came from.
    const auto parse = [&](const char* which, const std::string& fallback) {
      const std::string* text = key(s, which);
      try {
        return log::parse_literal(text != nullptr ? *text : fallback);
      } catch (const std::invalid_argument& e) {
        fail(sname, std::string(which) + ": " + e.what());
      }
    };
    const Literal args = parse("args", "()");
    if (args.kind != Literal::Kind::sequence) fail(sname, "args must be a tuple, such as ('agent.log', 'a')");
    // Must come before the loop below, which indexes params by the position of the argument.
    if (args.items.size() > params.size()) {
      fail(sname, "args has " + std::to_string(args.items.size()) + " values, the handler takes at most " +
                      std::to_string(params.size()));
    }
    for (size_t i = 0; i < args.items.size(); ++i) bound.emplace(params[i], args.items[i]);
    const Literal kwargs = parse("kwargs", "{}");
    if (kwargs.kind != Literal::Kind::mapping) fail(sname, "kwargs must be a dict, such as {'encoding': 'utf-8'}");
    for (const auto& [k, v] : kwargs.entries) {
      if (k.kind != Literal::Kind::text) fail(sname, "kwargs keys must be strings");
      bool known = false;
      for (auto p : params) known = known || p == k.text;
      if (!known) fail(sname, "kwargs names '" + k.text + "', which this handler does not take");
      // emplace refuses a name that is already bound, which catches a parameter given in both args
      // and kwargs: ('agent.log', 'a') together with {'mode': 'w'} fails here.
      if (!bound.emplace(k.text, v).second) fail(sname, "'" + k.text + "' is given twice");
    }
    return bound;
  }

  // Passing nullopt as the fallback makes the argument mandatory; otherwise the fallback is
  // returned when it is absent. A value of another type fails instead of being converted.
  std::string text_arg(const std::string& sname, const std::map<std::string, Literal>& a, const std::string& name,
                       std::optional<std::string> fallback) const {
    const auto it = a.find(name);
    if (it == a.end()) {
      if (!fallback) fail(sname, "needs '" + name + "' in args");
      return *fallback;
    }
    if (it->second.kind != Literal::Kind::text) fail(sname, "'" + name + "' must be a string, not " + it->second.describe());
    return it->second.text;
  }

  // The minimum applies to a written value only; the fallback is returned as it is. Callers rely
  // on the lower bound when they cast the result to an unsigned or narrower type.
  std::int64_t int_arg(const std::string& sname, const std::map<std::string, Literal>& a, const std::string& name,
                       std::int64_t fallback, std::int64_t minimum) const {
    const auto it = a.find(name);
    if (it == a.end()) return fallback;
    if (it->second.kind != Literal::Kind::integer || it->second.integer < minimum) {
      fail(sname, "'" + name + "' must be a whole number of at least " + std::to_string(minimum) + ", not " +
                      it->second.describe());
    }
    return it->second.integer;
  }

  // Absent and None both mean false, and an integer counts as true when it is not 0.
  bool bool_arg(const std::string& sname, const std::map<std::string, Literal>& a, const std::string& name) const {
    const auto it = a.find(name);
    if (it == a.end() || it->second.kind == Literal::Kind::none) return false;
    if (it->second.kind == Literal::Kind::boolean) return it->second.boolean;
    if (it->second.kind == Literal::Kind::integer) return it->second.integer != 0;
    fail(sname, "'" + name + "' must be True or False, not " + it->second.describe());
  }

  // "a" appends, "w" starts the file afresh.
  bool truncate_mode(const std::string& sname, const std::map<std::string, Literal>& a) const {
    // Only the first letter decides, so "a+" appends and "wb" truncates. An empty mode, or one
    // such as "x", fails.
    const std::string mode = text_arg(sname, a, "mode", std::string("a"));
    if (!mode.empty() && mode.front() == 'a') return false;
    if (!mode.empty() && mode.front() == 'w') return true;
    fail(sname, "mode '" + mode + "' is not supported; use 'a' or 'w'");
  }

  // Checks the handler section and returns what opens it, so that nothing is opened before
  // the whole configuration has been checked.
  std::function<Sink()> make_sink(const std::string& sname, const SectionMap& s) const {
    // A copy, because the prefix is cut off: "logging.handlers.RotatingFileHandler" and
    // "handlers.RotatingFileHandler" both match the shorter form below. The 8 is the length of
    // "logging.".
    std::string cls = required(s, sname, "class");
    if (cls.rfind("logging.", 0) == 0) cls.erase(0, 8);
    if (cls == "StreamHandler") {
      const auto a = bind(sname, s, {"stream"});
      const auto it = a.find("stream");
      // No argument, None and sys.stderr all mean standard error; another stream literal is taken
      // as standard output just below.
      if (it == a.end() || it->second.kind == Literal::Kind::none ||
          (it->second.kind == Literal::Kind::stream && it->second.text == "sys.stderr")) {
        return [] { return Sink(std::make_shared<spdlog::sinks::stderr_sink_mt>()); };
      }
      if (it->second.kind == Literal::Kind::stream) {
        return [] { return Sink(std::make_shared<spdlog::sinks::stdout_sink_mt>()); };
      }
      fail(sname, "stream must be sys.stdout or sys.stderr, not " + it->second.describe());
    }
    if (cls == "FileHandler") {
      // encoding, delay and errors are listed so that bind accepts them and counts positions
      // correctly; they have no effect on the sink.
      const auto a = bind(sname, s, {"filename", "mode", "encoding", "delay", "errors"});
      const std::string file = text_arg(sname, a, "filename", std::nullopt);
      const bool truncate = truncate_mode(sname, a);
      // Captures by value because the call happens in open_handlers, long after these locals are
      // gone.
      return [file, truncate] { return Sink(std::make_shared<spdlog::sinks::basic_file_sink_mt>(file, truncate)); };
    }
    if (cls == "handlers.WatchedFileHandler") {
      const auto a = bind(sname, s, {"filename", "mode", "encoding", "delay", "errors"});
      const std::string file = text_arg(sname, a, "filename", std::nullopt);
      const bool truncate = truncate_mode(sname, a);
      return [file, truncate] { return Sink(std::make_shared<log::WatchedFileSink>(file, truncate)); };
    }
    if (cls == "handlers.RotatingFileHandler") {
      const auto a = bind(sname, s, {"filename", "mode", "maxBytes", "backupCount", "encoding", "delay", "errors"});
      const std::string file = text_arg(sname, a, "filename", std::nullopt);
      const bool truncate = truncate_mode(sname, a);
      // The minimum of 0 keeps a negative number from turning into a huge size in the cast.
      const auto max_bytes = static_cast<size_t>(int_arg(sname, a, "maxBytes", 0, 0));
      const auto backups = static_cast<int>(int_arg(sname, a, "backupCount", 0, 0));
      return [file, max_bytes, backups, truncate] {
        return Sink(std::make_shared<log::RotatingFileSink>(file, max_bytes, backups, truncate));
      };
    }
    if (cls == "handlers.TimedRotatingFileHandler") {
      const auto a = bind(sname, s, {"filename", "when", "interval", "backupCount", "encoding", "delay", "utc",
                                     "atTime", "errors"});
      const std::string file = text_arg(sname, a, "filename", std::nullopt);
      std::string when = text_arg(sname, a, "when", std::string("h"));
      // Upper-casing makes 'h', 'H', 'midnight' and 'Midnight' all match. The unsigned char step
      // is needed because toupper is undefined for negative char values.
      for (char& c : when) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      log::TimedRotatingFileSink::When w{};
      if (when == "MIDNIGHT") {
        w = log::TimedRotatingFileSink::When::midnight;
      } else if (when == "D") {
        w = log::TimedRotatingFileSink::When::day;
      } else if (when == "H") {
        w = log::TimedRotatingFileSink::When::hour;
      } else {
        fail(sname, "when='" + when + "' is not supported; use 'midnight', 'D' or 'H'");
      }
      // An explicit None is the same as leaving atTime out; another value is refused, not ignored,
      // since the rollover would happen at a different time than the file asks for.
      if (const auto at = a.find("atTime"); at != a.end() && at->second.kind != Literal::Kind::none) {
        fail(sname, "atTime is not supported");
      }
      // The minimum of 1 rules out a rollover period of zero.
      const auto interval = static_cast<int>(int_arg(sname, a, "interval", 1, 1));
      const auto backups = static_cast<int>(int_arg(sname, a, "backupCount", 0, 0));
      const bool utc = bool_arg(sname, a, "utc");
      return [file, w, interval, backups, utc] {
        return Sink(std::make_shared<log::TimedRotatingFileSink>(file, w, interval, backups, utc));
      };
    }
    if (cls == "NullHandler") {
      // Called only for its checks: with no parameters to bind, args or kwargs that are not empty
      // fail.
      bind(sname, s, {});
      return [] { return Sink(std::make_shared<spdlog::sinks::null_sink_mt>()); };
    }
    if (cls == "handlers.SysLogHandler") {
      // Whatever address the file names, records go to this machine's system log.
      const auto a = bind(sname, s, {"address", "facility", "socktype"});
      // The default when no facility is given: user has code 1, so this is 1 << 3 = 8.
      int facility = syslog_facility(sname, "user");
      if (const auto it = a.find("facility"); it != a.end()) {
        // A number is taken as the unshifted code, 0 to 23, so 16 becomes 128, the same as
        // 'local0'.
        if (it->second.kind == Literal::Kind::integer && it->second.integer >= 0 && it->second.integer < 24) {
          facility = static_cast<int>(it->second.integer) << 3;
        } else if (it->second.kind == Literal::Kind::text) {
          facility = syslog_facility(sname, it->second.text);
        } else {
          fail(sname, "facility " + it->second.describe() + " is not a syslog facility");
        }
      }
      return [facility] { return log::make_system_log_sink("", facility); };
    }
    if (cls == "handlers.NTEventLogHandler") {
      // Files written for Windows: the event log becomes the system log, under the same name.
      const auto a = bind(sname, s, {"appname", "dllname", "logtype"});
      const std::string appname = text_arg(sname, a, "appname", std::nullopt);
      const int user = syslog_facility(sname, "user");
      return [appname, user] { return log::make_system_log_sink(appname, user); };
    }
    // Reads the class again because cls may have lost its "logging." prefix, and the message
    // should show what the file says.
    fail(sname, "handler class '" + required(s, sname, "class") + "' is not supported");
  }

  // The facility as syslog takes it: its RFC 5424 code shifted left by three.
  int syslog_facility(const std::string& sname, const std::string& name) const {
    // Codes 12 to 15 have no name here, so a file can reach them only as numbers. The map is
    // static and built on the first call.
    static const std::map<std::string, int> codes = {
        {"kern", 0},    {"user", 1},    {"mail", 2},    {"daemon", 3},  {"auth", 4},    {"syslog", 5},
        {"lpr", 6},     {"news", 7},    {"uucp", 8},    {"cron", 9},    {"authpriv", 10}, {"ftp", 11},
        {"local0", 16}, {"local1", 17}, {"local2", 18}, {"local3", 19}, {"local4", 20}, {"local5", 21},
        {"local6", 22}, {"local7", 23}};
    const auto it = codes.find(name);
    if (it == codes.end()) fail(sname, "facility '" + name + "' is not a syslog facility");
    return it->second << 3;
  }

  // Needs formatters_ filled, and fills pending_ in list order for build_loggers and
  // open_handlers. Nothing is opened yet.
  void build_handlers() {
    for (const std::string& name : keys_of("handlers")) {
      const std::string sname = "handler_" + name;
      const SectionMap& s = section(sname, "[handlers]");
      const std::string* fmt_name = key(s, "formatter");
      const std::string* lvl = key(s, "level");
      // A handler without a level gets notset.
      const log::Level handler_level = lvl != nullptr ? level(sname, *lvl) : log::Level::notset;
      const spdlog::formatter* formatter = nullptr;
      // An empty name is treated like a missing key: the pointer stays null and open_handlers
      // installs the default "%(message)s" format.
      if (fmt_name != nullptr && !fmt_name->empty()) {
        const auto it = formatters_.find(*fmt_name);
        if (it == formatters_.end()) fail(sname, "formatter '" + *fmt_name + "' is not listed in [formatters]");
        // Borrowed from formatters_, which owns it. Map nodes do not move and nothing is erased,
        // so the pointer holds until the Builder is gone.
        formatter = it->second.get();
      }
      pending_.push_back({name, sname, make_sink(sname, s), handler_level, formatter});
    }
  }

  // Opens every handler, once everything has been checked.
  void open_handlers() {
    for (const PendingHandler& p : pending_) {
      Sink sink;
      try {
        // The first step with outside effects, such as creating or truncating a log file. If a
        // later handler fails to open, the running loggers are still as they were, and the sinks
        // opened so far are released with the Builder.
        sink = p.open();
      } catch (const spdlog::spdlog_ex& e) {
        fail(p.section, std::string("cannot open the handler: ") + e.what());
      }
      sink->set_level(log::to_spdlog(p.level));
      // A sink takes ownership of its formatter, and several handlers may name the same one, so
      // each gets its own clone.
      sink->set_formatter(p.formatter != nullptr ? p.formatter->clone() : std::make_unique<log::PercentFormatter>());
      handlers_.emplace(p.name, std::move(sink));
    }
    for (LoggerPlan& plan : loggers_) {
      // Loggers that name the same handler share one sink, so a file is opened once. at() finds
      // each name because build_loggers checked it against pending_, from which handlers_ was just
      // filled.
      for (const std::string& h : plan.handler_names) plan.handlers.push_back(handlers_.at(h));
    }
  }

  // One logger's checked settings, filled in two steps: build_loggers sets all but the sinks, and
  // open_handlers turns handler_names into handlers.
  struct LoggerPlan {
    std::string qualname;  // "" for the root
    // Empty when the section has no level key; apply then leaves the level as the reset left it.
    std::optional<log::Level> level;
    bool propagate = true;
    std::vector<std::string> handler_names;
    std::vector<Sink> handlers;
  };

  // A handler that passed its checks but is not open yet. The section name is kept so that a
  // failure to open can still be reported against it, and a null formatter means the default one.
  struct PendingHandler {
    std::string name;
    std::string section;
    std::function<Sink()> open;
    log::Level level;
    const spdlog::formatter* formatter;
  };

  void build_loggers() {
    const std::vector<std::string> names = keys_of("loggers");
    bool has_root = false;
    for (const auto& n : names) has_root = has_root || n == "root";
    // The root must be listed as well as have its section, since apply clears the root's handlers
    // and relies on a plan to supply new ones.
    if (!has_root) fail("loggers", "keys must list root");
    for (const std::string& name : names) {
      const std::string sname = "logger_" + name;
      const SectionMap& s = section(sname, "[loggers]");
      LoggerPlan plan;
      // The root keeps an empty qualname, by which apply recognises it, and a propagate key in its
      // section is not read.
      if (name != "root") {
        plan.qualname = required(s, sname, "qualname");
        if (const std::string* p = key(s, "propagate"); p != nullptr) {
          const auto n = read_whole(*p);
          if (!n) fail(sname, "propagate must be 0 or 1, not '" + *p + "'");
          // A number other than 0 turns propagation on, and leaving the key out does too.
          plan.propagate = *n != 0;
        }
      }
      if (const std::string* lvl = key(s, "level"); lvl != nullptr) plan.level = level(sname, *lvl);
      for (const std::string& h : comma_list(required(s, sname, "handlers"))) {
        bool listed = false;
        // Checked against pending_, so build_handlers must have run. Finding an unknown name here
        // stops the configuration before anything is opened.
        for (const PendingHandler& p : pending_) listed = listed || p.name == h;
        if (!listed) fail(sname, "handler '" + h + "' is not listed in [handlers]");
        plan.handler_names.push_back(h);
      }
      loggers_.push_back(std::move(plan));
    }
  }

  // Swaps the new configuration in; nothing above touched the running loggers.
  void apply() const {
    // The reset comes before the plans, or it would undo them. The root's handlers are then
    // cleared, so it ends up with just those its section lists.
    log::reset();
    log::root().clear_handlers();
    for (const LoggerPlan& plan : loggers_) {
      log::Logger& logger = plan.qualname.empty() ? log::root() : log::get(plan.qualname);
      if (plan.level) logger.set_level(*plan.level);
      logger.set_propagate(plan.propagate);
      for (const Sink& sink : plan.handlers) logger.add_handler(sink);
    }
  }

 private:
  // Held by reference, so the map must outlive the Builder. When a file is parsed in the call
  // itself, the temporary lasts until that call returns.
  const SettingsMap& settings_;
  std::string source_;
  // Owns the prototypes that pending_ points to; sinks receive clones, so these can go when the
  // Builder does.
  std::map<std::string, std::unique_ptr<spdlog::formatter>> formatters_;
  std::vector<PendingHandler> pending_;
  std::map<std::string, Sink> handlers_;
  std::vector<LoggerPlan> loggers_;
};

// A plain function because atexit takes a function pointer with no arguments.
void flush_logs_at_exit() { log::flush_all(); }

}  // namespace

void configure_logging(const SettingsMap& settings, const std::string& source) {
  Builder builder(settings, source);
  // All three lists must be there before anything is opened.
  builder.keys_of("loggers");
  // The results of these early calls are dropped: they are made for their exceptions, so a missing
  // list or root section is reported ahead of errors inside single sections.
  builder.keys_of("handlers");
  builder.keys_of("formatters");
  builder.section("logger_root", "[loggers]");
  builder.build_formatters();
  builder.build_handlers();
  builder.build_loggers();
  builder.open_handlers();
  builder.apply();
  // A static local is initialised once, so configuring again does not register the flush twice. It
  // sits after apply, so a failed first attempt registers nothing. The comma expression yields
  // true whatever atexit returns.
  static const bool flush_registered = (std::atexit(flush_logs_at_exit), true);
  (void)flush_registered;
}

// Unlike the Builder it does not throw on a missing list section or "keys" entry, but skips it, so
// it also works on settings without logging. The names come from the lists, whether or not the
// sections exist.
std::set<std::string> logging_section_names(const SettingsMap& settings) {
  std::set<std::string> names;
  for (const char* list : {"loggers", "handlers", "formatters"}) {
    names.insert(list);
    const auto section = settings.find(list);
    if (section == settings.end()) continue;
    const auto keys = section->second.find("keys");
    if (keys == section->second.end()) continue;
    // "loggers" lists logger_NAME sections, and so on.
    const std::string prefix = std::string(list).substr(0, std::string(list).size() - 1) + "_";
    // The prefix is the list name without its final "s": "handlers" with keys "file, console" adds
    // handler_file and handler_console.
    for (const std::string& name : comma_list(keys->second)) names.insert(prefix + name);
  }
  return names;
}

// The path is passed on as the source too, so error messages begin with the file's path.
void configure_logging(const std::string& settings_path) {
  configure_logging(parse_settings_file(settings_path), settings_path);
}

void configure_logging() { configure_logging(config_filename()); }

}  // namespace mra::common
