#pragma once

#include <string>
#include <vector>

#include "common/agent_settings.h"

namespace mra::movra {

// What a connection trusts, as each system provides its roots: the PEM files to read into the
// connection's store, and whether libcurl adds the system's root store to it (the Windows root
// store, which holds what Group Policy pushes; there is no file of it).
struct CaSources {
  std::vector<std::string> files;
  bool native_roots = false;
};

// The sources of `roots` with `bundle` as the shipped bundle. On Linux the system's roots are
// the bundle OpenSSL itself reads: the file SSL_CERT_FILE names, else OpenSSL's default
// (/usr/lib/ssl/cert.pem on Debian, a link to /etc/ssl/certs/ca-certificates.crt).
CaSources ca_sources(common::CaStore roots, const std::string& bundle);

// The sources for the log: "lib/cacert.pem and the Windows root store".
std::string describe(const CaSources& sources);

}  // namespace mra::movra
