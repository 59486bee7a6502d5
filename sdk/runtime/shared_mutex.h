#pragma once

#include <shared_mutex>

namespace mra::sdk {

// A std::shared_mutex that is ready before any other thread can see it. mingw-w64's threads
// library sets a reader-writer lock up on its first use, and of two threads that use a new lock
// at once, one may go on without holding it. Taking it once here, while only its maker sees it,
// does the set-up before anyone shares it. The runtime shares no code with its hosts, so it
// keeps its own copy of the host's lock of this kind.
class SharedMutex : public std::shared_mutex {
 public:
  SharedMutex() {
    lock();
    unlock();
  }
};

}  // namespace mra::sdk
