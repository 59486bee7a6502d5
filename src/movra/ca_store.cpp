#include "movra/ca_store.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <memory>

namespace mra::movra {

namespace {

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

struct CachedStore {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  timespec modified{};
  std::unique_ptr<X509_STORE, StoreFree> store;

  bool matches(const std::string& p, const struct stat& st) const {
    return store && p == path && st.st_dev == device && st.st_ino == inode && st.st_size == size &&
           st.st_mtim.tv_sec == modified.tv_sec && st.st_mtim.tv_nsec == modified.tv_nsec;
  }
};

}  // namespace

x509_store_st* thread_ca_store(const std::string& path) {
  thread_local CachedStore cached;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    cached = CachedStore{};
    return nullptr;
  }
  if (cached.matches(path, st)) return cached.store.get();
  cached = CachedStore{};
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store || X509_STORE_load_file(store.get(), path.c_str()) != 1) return nullptr;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
  if (objects == nullptr || sk_X509_OBJECT_num(objects) == 0) return nullptr;
  cached.path = path;
  cached.device = st.st_dev;
  cached.inode = st.st_ino;
  cached.size = st.st_size;
  cached.modified = st.st_mtim;
  cached.store = std::move(store);
  return cached.store.get();
}

}  // namespace mra::movra
