#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sdk/runtime/wire.h"
#include "trbonet/assemblies.h"
#include "tz_override.h"

namespace mra::testing {

// Loads the build's SDK modules once per process.
void load_test_assemblies();

// A vendor value from its wire JSON, as the SDK would hand it to a handler.
inline sdk::Value vendor(const std::string& json) {
  return sdk::wire::from_wire(sdk::wire::Json::parse(json));
}

}  // namespace mra::testing
