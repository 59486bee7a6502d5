#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/settings.h"

namespace mra::testing {

// Why read_settings_file refuses `path`; a failure of the test when it reads it.
inline std::string settings_read_error(const std::string& path) {
  try {
    common::read_settings_file(path);
  } catch (const common::SettingsError& e) {
    return e.what();
  }
  ADD_FAILURE() << path << " was read";
  return {};
}

}  // namespace mra::testing
