#include "movra/ca_store.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

#include "common/platform.h"

namespace mra::movra {

namespace {

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

struct CachedStore {
  std::string path;
  // The file read into the store: a replaced or changed file is read again.
  common::platform::FileStamp stamp;
  std::unique_ptr<X509_STORE, StoreFree> store;

  bool matches(const std::string& p, const common::platform::FileStamp& now) const {
    return store && p == path && now == stamp;
  }
};

}  // namespace

x509_store_st* thread_ca_store(const std::string& path) {
  thread_local CachedStore cached;
  const auto stamp = common::platform::file_stamp(path);
  if (!stamp) {
    cached = CachedStore{};
    return nullptr;
  }
  if (cached.matches(path, *stamp)) return cached.store.get();
  cached = CachedStore{};
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store || X509_STORE_load_file(store.get(), path.c_str()) != 1) return nullptr;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
  if (objects == nullptr || sk_X509_OBJECT_num(objects) == 0) return nullptr;
  cached.path = path;
  cached.stamp = *stamp;
  cached.store = std::move(store);
  return cached.store.get();
}

}  // namespace mra::movra
