#include "sdk/runtime/system.h"

#include <dlfcn.h>
#include <pthread.h>

#include <stdexcept>

namespace mra::sdk::system {

std::string module_file_name(std::string_view name) { return std::string(name) + ".so"; }

long utc_offset_seconds(std::time_t t) {
  std::tm local{};
  ::localtime_r(&t, &local);
  return local.tm_gmtoff;
}

SharedLibrary::SharedLibrary(const std::filesystem::path& path) {
  // RTLD_LOCAL: a module's own symbols stay private; the runtime it uses is the process's one.
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* err = ::dlerror();
    throw std::runtime_error(err != nullptr ? err : "dlopen failed");
  }
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

void* SharedLibrary::symbol(const char* name) const { return ::dlsym(handle_, name); }

void name_this_thread(std::string_view name) {
  // The kernel keeps at most 15 characters.
  const std::string cut(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace mra::sdk::system
