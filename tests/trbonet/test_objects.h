#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sdk/runtime/wire.h"
#include "trbonet/assemblies.h"

namespace mra::testing {

// Loads the build's SDK modules once per process.
inline void load_test_assemblies() { trbonet::load_assemblies(MRA_TEST_SDK_LIB_DIR); }

// A vendor value from its wire JSON, as the SDK would hand it to a handler.
inline sdk::Value vendor(const std::string& json) {
  return sdk::wire::from_wire(sdk::wire::Json::parse(json));
}

// Sets TZ for the life of the object.
class TzOverride {
 public:
  explicit TzOverride(const char* tz) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", tz, 1);
  }
  ~TzOverride() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }
  TzOverride(const TzOverride&) = delete;
  TzOverride& operator=(const TzOverride&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace mra::testing
