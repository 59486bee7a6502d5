// A record's layout is found one member at a time: a reader storing twelve members takes twelve
// steps from the empty layout. The steps are a lock-free list per layout (MemberLayout::with);
// the baseline is the usual alternative, one map of (layout, name) to layout under a mutex with
// a cache per thread in front of it, so that a thread takes the lock only for a step it has not
// taken before. Each iteration builds the layout of one record of twelve members, on 1 to 4
// threads at once.
#include <benchmark/benchmark.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/records.h"

namespace {

using mra::common::MemberLayout;

constexpr std::array<std::string_view, 12> NAMES = {
    "device_id", "latitude", "longitude", "altitude", "speed", "course", "info_date",
    "gps_active", "satellites", "hdop", "radio_id", "state"};

// The mutex-guarded map with a per-thread cache.
struct MapLayout {
  std::vector<std::string> names;
};

class MapLayouts {
 public:
  const MapLayout* none() const { return &none_; }

  const MapLayout* with(const MapLayout* from, std::string_view name) {
    // Keyed by the layout and a view of the name: a hit allocates nothing. The views point into
    // the kept layouts' own names, which never change.
    thread_local std::unordered_map<Key, const MapLayout*, KeyHash> cache;
    if (auto hit = cache.find(Key{from, name}); hit != cache.end()) return hit->second;
    std::lock_guard lock(mutex_);
    auto& slot = steps_[{from, std::string(name)}];
    if (!slot) {
      auto made = std::make_unique<MapLayout>(MapLayout{from->names});
      made->names.emplace_back(name);
      slot = made.get();
      kept_.push_back(std::move(made));
    }
    cache.emplace(Key{from, slot->names.back()}, slot);
    return slot;
  }

 private:
  using Key = std::pair<const MapLayout*, std::string_view>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<const void*>()(k.first) * 31 + std::hash<std::string_view>()(k.second);
    }
  };

  MapLayout none_;
  std::mutex mutex_;
  std::map<std::pair<const MapLayout*, std::string>, const MapLayout*> steps_;
  std::vector<std::unique_ptr<MapLayout>> kept_;
};

void BM_LockFreeSteps(benchmark::State& state) {
  for (auto _ : state) {
    const MemberLayout* layout = MemberLayout::none();
    for (const auto name : NAMES) layout = layout->with(name);
    benchmark::DoNotOptimize(layout);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(NAMES.size()));
}

MapLayouts& map_layouts() {
  static MapLayouts layouts;
  return layouts;
}

void BM_MutexMapWithThreadCache(benchmark::State& state) {
  MapLayouts& layouts = map_layouts();
  for (auto _ : state) {
    const MapLayout* layout = layouts.none();
    for (const auto name : NAMES) layout = layouts.with(layout, name);
    benchmark::DoNotOptimize(layout);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(NAMES.size()));
}

}  // namespace

BENCHMARK(BM_LockFreeSteps)->ThreadRange(1, 4)->UseRealTime();
BENCHMARK(BM_MutexMapWithThreadCache)->ThreadRange(1, 4)->UseRealTime();

BENCHMARK_MAIN();
