#pragma once

#include <string>

namespace mra::movra {

// The CA bundle file every HTTPS request verifies the service against. The service host
// names it once at start ("lib/cacert.pem" in the program directory); tests point it at a
// CA of their own. Safe to read from any thread.
inline constexpr const char* DEFAULT_CA_BUNDLE = "lib/cacert.pem";
void set_ca_bundle(std::string path);
std::string ca_bundle();

}  // namespace mra::movra
