#include "movra/ca_store.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <optional>

#include "common/platform.h"

namespace mra::movra {

namespace {

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

using Stamps = std::vector<common::platform::FileStamp>;

struct CachedStore {
  std::vector<std::string> paths;
  // The files read into the store: a replaced or changed file is read again.
  Stamps stamps;
  std::unique_ptr<X509_STORE, StoreFree> store;

  bool matches(const std::vector<std::string>& p, const Stamps& now) const {
    return store && p == paths && now == stamps;
  }
};

std::optional<Stamps> stamps_of(const std::vector<std::string>& paths) {
  Stamps stamps;
  for (const auto& path : paths) {
    const auto stamp = common::platform::file_stamp(path);
    if (!stamp) return std::nullopt;
    stamps.push_back(*stamp);
  }
  return stamps;
}

}  // namespace

x509_store_st* thread_ca_store(const std::vector<std::string>& paths) {
  thread_local CachedStore cached;
  const auto stamps = stamps_of(paths);
  if (!stamps || paths.empty()) {
    cached = CachedStore{};
    return nullptr;
  }
  if (cached.matches(paths, *stamps)) return cached.store.get();
  cached = CachedStore{};
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) return nullptr;
  // Each file must give at least one certificate: a file named for trust that trusts nothing
  // is a mistake, not an empty set.
  for (const auto& path : paths) {
    if (X509_STORE_load_file(store.get(), path.c_str()) != 1) return nullptr;
  }
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
  if (objects == nullptr || sk_X509_OBJECT_num(objects) == 0) return nullptr;
  cached.paths = paths;
  cached.stamps = *stamps;
  cached.store = std::move(store);
  return cached.store.get();
}

}  // namespace mra::movra
