// The cost of building one observation body: the actor's step that makes the observation,
// and writing it as the one-line JSON text that goes on the wire.
#include <benchmark/benchmark.h>

#include "common/json_text.h"
#include "common/log.h"
#include "sample_events.h"
#include "workers/radio_actor.h"

namespace {

using namespace mra;

workers::RadioEvent event(int i) { return bench::sample_position_event(i, std::string("Unit \xc3\xa9")); }

common::Observation sample() {
  auto actor = workers::radio_actor(42, "Unit 42");
  return *actor->send(event(0)).first;
}

void BM_ObservationJsonText(benchmark::State& state) {
  const common::Observation o = sample();
  for (auto _ : state) benchmark::DoNotOptimize(common::json_text(o.to_json()));
}

void BM_ActorStepAndJsonText(benchmark::State& state) {
  log::root().set_level(log::Level::error);
  auto actor = workers::radio_actor(42, "Unit 42");
  int i = 0;
  for (auto _ : state) {
    auto result = actor->send(event(i++));
    benchmark::DoNotOptimize(common::json_text(result.first->to_json()));
  }
}

BENCHMARK(BM_ObservationJsonText);
BENCHMARK(BM_ActorStepAndJsonText);

}  // namespace

BENCHMARK_MAIN();
