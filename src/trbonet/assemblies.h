#pragma once

#include <array>
#include <filesystem>
#include <string_view>

#include "sdk/runtime/type.h"
#include "sdk/runtime/value.h"

// Loading the vendor assemblies at start-up and binding the SDK types the agent uses.
namespace mra::trbonet {

inline constexpr std::array<std::string_view, 3> REQUIRED_LIBS = {"NS.Enterprise.ClientAPI", "NS.Enterprise.Objects",
                                                                  "NS.Shared"};
inline constexpr std::array<std::string_view, 1> OPTIONAL_LIBS = {"NS.Time"};
inline constexpr std::string_view TRBONET_LIBS_PATH = "trbonet/lib";

// The SDK types and enumeration members the agent uses, bound once after loading.
struct SdkBindings {
  sdk::TypePtr Client;
  sdk::TypePtr UserInfo;
  sdk::TypePtr Device;
  sdk::TypePtr DeviceCommand;
  sdk::TypePtr NetworkConnectionParam;  // NS.Network, else NS.Shared.Network
  sdk::TypePtr GPSCorrectParams;
  sdk::TypePtr DateTime;
  sdk::TypePtr DateTimeEx;  // null without NS.Time
  sdk::EnumTypePtr ClientInitFlags;
  sdk::EnumTypePtr UIDeviceState;
  sdk::EnumTypePtr DeviceState;
  sdk::EnumTypePtr ObjectType;
  sdk::EnumTypePtr ChangeAction;
  // True when NS.Time's DateTimeEx could be bound: dates for the SDK are then wrapped in it.
  bool USE_DATETIMEEX = false;
};

// Loads the assemblies from `libs_path` (relative paths from the working directory, which is
// the program's own directory), REQUIRED_LIBS then OPTIONAL_LIBS, then "System.Collections",
// and binds the SDK types. Runs once per process: later calls after a success do nothing.
// Throws AssemblyError: "Failed to add these assembliess: ['NS.Shared']" for missing required
// assemblies, or a clear text naming a type or enumeration member that is missing.
void load_assemblies(const std::filesystem::path& libs_path = std::filesystem::path(TRBONET_LIBS_PATH));

// The bindings; throws AssemblyError before a successful load_assemblies.
const SdkBindings& sdk_bindings();

// A System.DateTime as the SDK takes it: wrapped in a DateTimeEx when USE_DATETIMEEX, else
// the value itself.
sdk::Value the_date(const sdk::Value& date);

}  // namespace mra::trbonet
