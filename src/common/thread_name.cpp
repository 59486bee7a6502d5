#include "common/thread_name.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace mra::common {

namespace {
thread_local std::string thread_name;
}

void set_current_thread_name(const std::string& name) {
  thread_name = name;
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string current_thread_name() {
  if (!thread_name.empty()) return thread_name;
  const auto tid = static_cast<long>(syscall(SYS_gettid));
  if (tid == static_cast<long>(getpid())) return "MainThread";
  return "Thread-" + std::to_string(tid);
}

}  // namespace mra::common
