#pragma once

#include <string>

#include "common/agent_settings.h"

namespace mra::movra {

// The CA bundle file every HTTPS request verifies the service against. The service host
// names it once at start ("lib/cacert.pem" in the program directory); tests point it at a
// CA of their own. Safe to read from any thread.
inline constexpr const char* DEFAULT_CA_BUNDLE = "lib/cacert.pem";
void set_ca_bundle(std::string path);
std::string ca_bundle();

// Whether the bundle, the system's roots or both are trusted; the bundle alone until the
// settings say otherwise. Safe to read from any thread.
void set_ca_roots(common::CaStore roots);
common::CaStore ca_roots();

}  // namespace mra::movra
