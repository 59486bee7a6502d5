// Arbitrary bytes as a settings file whose logging sections are applied, and as one value
// literal. What must hold: a literal either reads or fails with std::invalid_argument, and
// what reads, written back as a literal, reads as the same value; every "args" and "kwargs"
// in the file likewise; each formatter either is refused at construction or formats a record;
// the set-up from the file either applies or fails with a settings error (LoggingConfigError
// or SettingsError) and leaves the running loggers as they were.
//
// Handlers may open files: the run works in a folder of its own, emptied after each input, and
// a file naming a path outside it (a slash or backslash anywhere) is only read, not applied.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <spdlog/details/log_msg.h>

#include "common/config_literal.h"
#include "common/log.h"
#include "common/log_formatter.h"
#include "common/logging_config.h"
#include "common/settings.h"

namespace {

using namespace mra;
using log::Literal;

void require(bool holds) {
  if (!holds) std::abort();
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// A literal's text as the parser reads it back.
std::string literal_text(const Literal& v) {
  switch (v.kind) {
    case Literal::Kind::none: return "None";
    case Literal::Kind::boolean: return v.boolean ? "True" : "False";
    case Literal::Kind::integer: return std::to_string(v.integer);
    case Literal::Kind::real: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.17e", v.real);
      return buf;
    }
    case Literal::Kind::text: return quoted(v.text);
    case Literal::Kind::stream: return v.text;
    case Literal::Kind::sequence: {
      std::string out = "[";
      for (const Literal& item : v.items) out += literal_text(item) + ", ";
      return out + "]";
    }
    case Literal::Kind::mapping: {
      std::string out = "{";
      for (const auto& e : v.entries) out += literal_text(e.first) + ": " + literal_text(e.second) + ", ";
      return out + "}";
    }
  }
  std::abort();
}

bool same(const Literal& a, const Literal& b) {
  if (a.kind != b.kind || a.boolean != b.boolean || a.integer != b.integer || a.text != b.text ||
      a.items.size() != b.items.size() || a.entries.size() != b.entries.size()) {
    return false;
  }
  if (!(a.real == b.real || (std::isnan(a.real) && std::isnan(b.real)))) return false;
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    if (!same(a.items[i], b.items[i])) return false;
  }
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    if (!same(a.entries[i].first, b.entries[i].first) || !same(a.entries[i].second, b.entries[i].second)) return false;
  }
  return true;
}

void check_literal(std::string_view text) {
  Literal v;
  try {
    v = log::parse_literal(text);
  } catch (const std::invalid_argument&) {
    return;
  }
  (void)v.describe();
  const std::string written = literal_text(v);
  Literal again;
  try {
    again = log::parse_literal(written);
  } catch (const std::invalid_argument&) {
    std::abort();
  }
  require(same(v, again));
}

void check_formatter(const common::SectionMap& section) {
  const auto format = section.find("format");
  const auto datefmt = section.find("datefmt");
  std::unique_ptr<log::PercentFormatter> f;
  try {
    f = std::make_unique<log::PercentFormatter>(format != section.end() ? format->second : "%(message)s",
                                                datefmt != section.end() ? datefmt->second : std::string());
  } catch (const std::invalid_argument&) {
    return;
  }
  const spdlog::details::log_msg msg(spdlog::source_loc{"fuzz.cpp", 7, "check"}, "movraradioagent",
                                     spdlog::level::warn, "a record with 100% of its text");
  spdlog::memory_buf_t out;
  f->format(msg, out);
}

std::filesystem::path work_dir;

void check_settings(const std::string& text) {
  std::vector<std::string> faults;
  const common::SettingsMap settings = common::parse_settings_text(text, "fuzz.ini", &faults);
  for (const auto& [name, section] : settings) {
    if (name.starts_with("handler_")) {
      for (const char* key : {"args", "kwargs"}) {
        if (const auto it = section.find(key); it != section.end()) check_literal(it->second);
      }
    } else if (name.starts_with("formatter_")) {
      check_formatter(section);
    }
  }
  if (text.find_first_of("/\\") != std::string::npos) return;

  const auto before = log::root().handlers();
  const auto home = std::filesystem::current_path();
  std::filesystem::current_path(work_dir);
  try {
    common::configure_logging(settings, "fuzz.ini");
  } catch (const common::SettingsError&) {
    // Nothing of a refused configuration is applied.
    require(log::root().handlers() == before);
  }
  std::filesystem::current_path(home);
  // Back to the defaults, every file closed, for the next input.
  log::reset();
  log::root().clear_handlers();
  log::root().set_level(log::Level::critical);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(work_dir, ec)) std::filesystem::remove_all(entry, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::root().set_level(log::Level::critical);
  work_dir = std::filesystem::temp_directory_path() / ("logging_config_fuzz." + std::to_string(getpid()));
  std::filesystem::create_directories(work_dir);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(work_dir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_literal(text);
  check_settings(text);
  return 0;
}
