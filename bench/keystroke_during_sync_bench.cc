// keystroke_during_sync: a user typing into a document while the first download is written, as
// bench/typist.h types. Ours is the p99 of the typist's latencies while the first_sync corpus is
// written page by page on another thread; the reference is their median with nothing else
// running, on a store that already holds the corpus. Each side gets a fresh store on disk with
// the same document and corpus in every run. Beside the ratio it reports "p99" and "longest", the
// p99 and the longest of the typist's waits during the sync, in microseconds as every latency
// here: a ratio taken at the p99 hides the few keystrokes that wait far longer than the rest.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "bench/first_sync_corpus.h"
#include "bench/typist.h"

namespace syncer {
namespace {

using bench::Latencies;
using bench::Percentile;
using bench::SteadyClock;
using bench::TypedDocument;
using bench::Window;

// Keystrokes timed with nothing else running: a second of typing, enough for a steady median.
constexpr int kQuietKeystrokes = 2'000;

// Types on a fresh store that already holds the corpus, with nothing else running. An error,
// or null.
const char* TypeQuietly(const Corpus& corpus, const TypedDocument& typed, Latencies* latencies) {
  Window window(corpus.user_id, typed);
  if (!window.ok() || !window.WriteCorpus(corpus)) return "quiet store";
  if (!bench::TypeWhile(
          typed, &window, [](int64_t keys) { return keys < kQuietKeystrokes; }, latencies)) {
    return "quiet keystrokes";
  }
  return nullptr;
}

// Types on a fresh store while another thread writes the corpus into it, until that is done.
// Adds the corpus's writing time to `sync_ms`. An error, or null.
const char* TypeDuringSync(const Corpus& corpus, const TypedDocument& typed, Latencies* latencies,
                           double* sync_ms) {
  Window window(corpus.user_id, typed);
  if (!window.ok()) return "store";
  std::atomic<bool> written{false};
  bool written_ok = false;
  const SteadyClock::time_point start = SteadyClock::now();
  std::thread sync([&] {
    written_ok = window.WriteCorpus(corpus);
    written.store(true);
  });
  const bool typed_ok = bench::TypeWhile(
      typed, &window, [&](int64_t) { return !written.load(); }, latencies);
  sync.join();
  *sync_ms += std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
  if (!written_ok) return "corpus write";
  if (!typed_ok) return "keystrokes during the sync";
  return nullptr;
}

void BM_KeystrokeDuringSync(benchmark::State& state) {
  const Corpus corpus = MakeCorpus(1);
  const TypedDocument typed;
  Latencies quiet;
  Latencies during;
  double sync_ms = 0;
  for (auto _ : state) {
    const char* error = TypeQuietly(corpus, typed, &quiet);
    if (error == nullptr) error = TypeDuringSync(corpus, typed, &during, &sync_ms);
    if (error != nullptr) {
      state.SkipWithError(error);
      return;
    }
  }
  const double quiet_p50 = Percentile(quiet.typist, 50);
  const double during_p99 = Percentile(during.typist, 99);
  state.counters["ratio"] = during_p99 / quiet_p50;
  state.counters["p99"] = during_p99;
  state.counters["longest"] = Percentile(during.typist, 100);
  state.counters["quiet_p50_us"] = quiet_p50;
  state.counters["quiet_p99_us"] = Percentile(quiet.typist, 99);
  state.counters["sync_p50_us"] = Percentile(during.typist, 50);
  // For the record: the calls' own time during the sync, without the wait for the call before.
  state.counters["sync_call_p50_us"] = Percentile(during.call, 50);
  state.counters["sync_call_p99_us"] = Percentile(during.call, 99);
  state.counters["sync_calls"] = static_cast<double>(during.call.size());
  state.counters["sync_ms"] = sync_ms / static_cast<double>(state.iterations());
}

// Each round writes the corpus twice and types for a few seconds: a few rounds suffice.
BENCHMARK(BM_KeystrokeDuringSync)
    ->Name("keystroke_during_sync")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace syncer
