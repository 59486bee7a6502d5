#pragma once

#include <array>
#include <chrono>
#include <string>

namespace mra::movra {

// The agent's own version: major, minor, patch, as project(... VERSION) in CMakeLists.txt
// gives it (the build defines MRA_VERSION_*).
inline constexpr std::array<int, 3> version{MRA_VERSION_MAJOR, MRA_VERSION_MINOR, MRA_VERSION_PATCH};
// The three numbers of `version` joined by points.
extern const std::string version_string;
// The TRBOnet client SDK version the user agent names: TRBONET_API_VERSION when the build
// carries that unit, else "0.0.0.0".
extern const std::string trbonet_version;

// Timeouts of every request to the Movra service. "read" is the longest silence allowed
// once connected: no response byte for that long ends the request; "total" ends a request
// that has not completed in that time however its bytes trickle in.
struct Timeouts {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds read;
  std::chrono::milliseconds total{std::chrono::seconds(60)};
};
inline constexpr Timeouts DEFAULT_TIMEOUT{std::chrono::seconds(2), std::chrono::seconds(10)};

}  // namespace mra::movra
