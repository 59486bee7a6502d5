#include "movra/ca_roots.h"

#include <openssl/x509.h>

#include <cstdlib>

namespace mra::movra {

namespace {

// The file OpenSSL's own default verify paths read, with the environment variable it honours.
std::string system_bundle() {
  const char* const named = std::getenv(X509_get_default_cert_file_env());
  if (named != nullptr && *named != '\0') return named;
  return X509_get_default_cert_file();
}

}  // namespace

CaSources ca_sources(common::CaStore roots, const std::string& bundle) {
  switch (roots) {
    case common::CaStore::system:
      return {{system_bundle()}, false};
    case common::CaStore::both:
      return {{bundle, system_bundle()}, false};
    case common::CaStore::bundle:
      break;
  }
  return {{bundle}, false};
}

}  // namespace mra::movra
