#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "common/settings.h"
#include "common/settings_schema.h"

namespace mra::service {

// The settings problems that end the start, the very ones `check` reports: the table's rules
// (settings_schema.h), and a Movra address that libcurl could not post to. Each names the file
// and, where the file has one, the line and the key.
std::vector<std::string> startup_settings_problems(const common::SettingsMap& settings,
                                                   const common::SettingsOrigin& origin);

// startup_settings_problems, and a logging configuration that cannot be applied. `text` is the
// file's text, for the line numbers.
std::vector<std::string> settings_problems(const common::SettingsMap& settings, const std::string& text,
                                           const std::string& file_name);

// The `check` verb, run in the program directory: reads the settings file and its logging
// sections, checks the required sections and keys, loads the SDK modules, and reports on `out`
// every problem it finds in one run (each fault of the file's form, then each value), and the
// warnings: what the agent would run with but most likely does not mean. Connects nowhere.
// Returns 1 when a problem would stop the agent, else 0.
int run_check(std::ostream& out);

}  // namespace mra::service
