#pragma once

#include <set>
#include <string>

#include "common/settings.h"

namespace mra::common {

// The logging sections of the settings file are missing, incomplete or name something that
// cannot be built; the message names the section at fault.
class LoggingConfigError : public SettingsError {
 public:
  using SettingsError::SettingsError;
};

// Applies the [loggers] / [handlers] / [formatters] sections of the settings file named by
// config_filename(): every logger named there gets its level, handlers and propagation, the
// root included; everything else returns to the defaults first. Either the whole
// configuration is applied or, on a failure (LoggingConfigError, or SettingsError for an
// unreadable file), none of it.
void configure_logging();
void configure_logging(const std::string& settings_path);
void configure_logging(const SettingsMap& settings, const std::string& source);

// The sections the logging configuration reads: [loggers], [handlers] and [formatters], and
// one section for each name they list (logger_NAME, handler_NAME, formatter_NAME).
std::set<std::string> logging_section_names(const SettingsMap& settings);

}  // namespace mra::common
