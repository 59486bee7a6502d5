#include "common/interned_text.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/shared_mutex.h"

namespace mra::common {

namespace {

// Every text met, each once; the strings never move or go.
class Texts {
 public:
  const std::string* intern(std::string_view text) {
    {
      std::shared_lock lock(mutex_);
      if (const auto it = texts_.find(text); it != texts_.end()) return it->second.get();
    }
    std::unique_lock lock(mutex_);
    if (const auto it = texts_.find(text); it != texts_.end()) return it->second.get();
    auto held = std::make_unique<const std::string>(text);
    const std::string* kept = held.get();
    texts_.emplace(std::string_view(*kept), std::move(held));
    return kept;
  }

 private:
  SharedMutex mutex_;
  std::unordered_map<std::string_view, std::unique_ptr<const std::string>> texts_;
};

Texts& texts() {
  static Texts* texts = new Texts();  // never destroyed: items may outlive statics
  return *texts;
}

// Every default event and task starts with it: kept at hand rather than looked up each time.
const std::string* empty_text() {
  static const std::string* const empty = texts().intern({});
  return empty;
}

}  // namespace

InternedText::InternedText() : text_(empty_text()) {}

InternedText::InternedText(std::string_view text) : text_(texts().intern(text)) {}

}  // namespace mra::common
