// The cost of the outbox, off, on with outbox_sync = normal and on with full, in the same run:
// events per second through put_nowait on the producing thread (each kept event is one SQLite
// write, with full one flush of the disk too) and the CPU time each takes there, and
// observations per second that one sender thread delivers to movra-sink (each delivered event
// is one more SQLite delete). The outbox lies in the working directory, so that it is on the
// disk the agent would use. With --benchmark_repetitions=N each figure is also given as the
// min, median and max of the N runs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/movra_radio_agent_app.h"
#include "agent/movra_sender_thread.h"
#include "agent/outbox_journal.h"
#include "common/log.h"
#include "movra/ca_bundle.h"
#include "movra_sink.h"
#include "radiodb/radio_outbox.h"
#include "sample_events.h"
#include "tls_material.h"

namespace {

using namespace mra;

constexpr int PUT_BATCH = 1000;
constexpr int SEND_BATCH = 50;
constexpr int RADIOS = 10;
const std::string TOKEN = "bench-token";

common::DeviceRecord device(std::int64_t radio_id) {
  return common::DeviceRecord{{"id", radio_id + 1000}, {"name", "Unit " + std::to_string(radio_id)},
                              {"radio_id", radio_id}};
}

// A fresh outbox file in the working directory, removed with its journal afterwards.
struct OutboxFile {
  std::filesystem::path path =
      std::filesystem::current_path() / ("mra-bench-outbox-" + std::to_string(::getpid()));
  ~OutboxFile() {
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix, ignored);
  }
};

// A queue as the application makes it, kept in an outbox when `on`, flushed as `full` says.
std::shared_ptr<agent::SenderQueue> make_queue(bool on, bool full, const OutboxFile& file,
                                               std::optional<size_t> capacity) {
  auto queue = std::make_shared<agent::SenderQueue>(capacity);
  if (on) {
    radiodb::RadioOutboxOptions options;
    options.sync = full ? common::OutboxSync::full : common::OutboxSync::normal;
    auto outbox = std::make_shared<radiodb::RadioOutbox>(file.path.string(), options);
    queue->set_journal(std::make_shared<agent::OutboxJournal>(outbox, radiodb::OutboxPart::live));
  }
  return queue;
}

// CPU time of the calling thread: the queueing thread's share, whatever the machine's other
// threads do.
std::chrono::nanoseconds thread_cpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

void BM_PutNowait(benchmark::State& state) {
  log::root().set_level(log::Level::error);
  const bool on = state.range(0) != 0;
  const bool full = state.range(1) != 0;
  OutboxFile file;
  auto queue = make_queue(on, full, file, agent::MovraRadioAgentApp::EVENT_QUEUE_CAPACITY);
  // Fewer events per batch with a flush each, so that a run still takes several batches.
  const int batch = full ? PUT_BATCH / 10 : PUT_BATCH;
  std::chrono::nanoseconds cpu{0};
  int n = 0;
  for (auto _ : state) {
    const auto cpu_before = thread_cpu();
    for (int i = 0; i < batch; ++i, ++n) {
      agent::SenderTask task = agent::SenderTask::device_event(device(n % RADIOS), bench::sample_position_event(n));
      if (!queue->put_nowait(std::move(task))) {
        state.SkipWithError("the queue was full");
        return;
      }
    }
    cpu += thread_cpu() - cpu_before;
    // A sender's share of the work, kept out of the figure.
    state.PauseTiming();
    while (auto task = queue->get_nowait()) queue->task_done(*task);
    state.ResumeTiming();
  }
  const auto events = static_cast<double>(state.iterations()) * batch;
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["cpu_us_per_event"] = benchmark::Counter(static_cast<double>(cpu.count()) / 1000.0 / events);
}

struct Sink {
  sink::TlsMaterial tls = sink::make_throwaway_tls();
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("mra-outbox-bench-" + std::to_string(::getpid()));
  std::unique_ptr<sink::MovraSink> sink;
  std::string url;

  Sink() {
    std::filesystem::create_directories(dir);
    sink::write_text_file((dir / "ca.pem").string(), tls.ca_cert_pem);
    movra::set_ca_bundle((dir / "ca.pem").string());
    sink::SinkOptions options;
    options.token = TOKEN;
    options.cert_pem = tls.server_cert_pem;
    options.key_pem = tls.server_key_pem;
    sink = std::make_unique<sink::MovraSink>(options);
    sink->start();
    url = "https://127.0.0.1:" + std::to_string(sink->port());
  }
  ~Sink() {
    sink->stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Sink& the_sink() {
  static Sink s;
  return s;
}

// Events queued in batches, as the handlers queue them, and delivered by the live sender.
void BM_SenderDelivered(benchmark::State& state) {
  log::root().set_level(log::Level::error);
  const bool on = state.range(0) != 0;
  const bool full = state.range(1) != 0;
  Sink& s = the_sink();
  OutboxFile file;
  radiodb::MovraRadioDB db((s.dir / ("radio-statusdb-" + std::to_string(on) + std::to_string(full))).string());
  auto queue = make_queue(on, full, file, agent::MovraRadioAgentApp::EVENT_QUEUE_CAPACITY);
  auto client = std::make_unique<movra::MovraClient>(
      common::SectionMap{{"service_url", s.url}, {"token", TOKEN}, {"provider_key", "bench"}}, movra::MovraClientArgs{});
  agent::MovraSenderThread sender(queue, std::move(client), common::read_movra_service_settings({}), "movra_sender", db);
  sender.start();
  int n = 0;
  for (auto _ : state) {
    const size_t target = s.sink->request_count() + SEND_BATCH;
    for (int i = 0; i < SEND_BATCH; ++i, ++n) {
      agent::SenderTask task = agent::SenderTask::device_event(device(n % RADIOS), bench::sample_position_event(n));
      queue->put_nowait(std::move(task));
    }
    if (!s.sink->wait_for_requests(target, std::chrono::seconds(60))) {
      state.SkipWithError("the sender stalled");
      break;
    }
  }
  sender.request_stop();
  sender.join();
  state.SetItemsProcessed(state.iterations() * SEND_BATCH);
}

double smallest(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }
double largest(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); }

// Off, on with normal, on with full.
void outbox_settings(benchmark::internal::Benchmark* b) {
  b->ArgNames({"outbox", "full"})->Args({0, 0})->Args({1, 0})->Args({1, 1});
  b->ComputeStatistics("min", smallest)->ComputeStatistics("max", largest);
}

BENCHMARK(BM_PutNowait)->Apply(outbox_settings)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SenderDelivered)->Apply(outbox_settings)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
