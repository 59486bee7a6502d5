/*
 * Keeps the process-wide trust settings, which CurlTransport reads again for each transfer: the
 * path under a mutex, the roots in an atomic.
 */
#include "movra/ca_bundle.h"

#include <atomic>
#include <mutex>

namespace mra::movra {

namespace {
std::mutex& bundle_mutex() {
  static std::mutex m;
  return m;
}
std::string& bundle_path() {
  static std::string path = DEFAULT_CA_BUNDLE;
  return path;
}
std::atomic<common::CaStore> roots{common::CaStore::bundle};
}  // namespace

void set_ca_bundle(std::string path) {
  std::lock_guard lock(bundle_mutex());
  bundle_path() = std::move(path);
}

// Returns a copy made under the lock, so a later set_ca_bundle cannot change it.
std::string ca_bundle() {
  std::lock_guard lock(bundle_mutex());
  return bundle_path();
}

void set_ca_roots(common::CaStore r) { roots.store(r); }

common::CaStore ca_roots() { return roots.load(); }

}  // namespace mra::movra
