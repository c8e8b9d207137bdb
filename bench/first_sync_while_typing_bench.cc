// first_sync_while_typing: the first download written while the user types. Ours is the time to
// write the first_sync corpus page by page into a window's store while the typist of
// bench/typist.h types into a document of it, one keystroke each half millisecond, until the
// last page is written; the reference is the same corpus written into the same kind of store
// with nobody typing. Each round times ours, then theirs, each on a fresh store; each side's
// time is the median of its rounds. An edit that waits for the store's lock gets it before the
// download's next object, so the download's runs of the lock are a few objects long: this times
// what those hand-overs cost the download.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "bench/first_sync_corpus.h"
#include "bench/ratio.h"
#include "bench/typist.h"
#include "syncer/core/database/database.h"
#include "syncer/core/store/storage.h"

namespace syncer {
namespace {

// The processor time of the calling thread so far. Beside a side's wall time it tells the
// download's own work from its waits for the typist's edits.
double ThreadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Keys handed to the download's walks, an object.
double ReadAheadKeysPerObject(const bench::Window& window, const Corpus& corpus) {
  return static_cast<double>(window.database().storage()->read_ahead_keys()) /
         static_cast<double>(corpus.objects);
}

void BM_FirstSyncWhileTyping(benchmark::State& state) {
  const Corpus corpus = MakeCorpus(1);
  const bench::TypedDocument typed;
  bench::RatioTimer timer;
  double edits = 0;
  double ours_cpu = 0, theirs_cpu = 0;
  double typed_keys_per_object = 0;
  double quiet_keys_per_object = 0;
  for (auto _ : state) {
    {
      bench::Window window(corpus.user_id, typed);
      if (!window.ok()) {
        state.SkipWithError("store");
        return;
      }
      std::atomic<bool> written{false};
      bench::Latencies latencies;
      bool typed_ok = false;
      std::thread typist([&] {
        typed_ok = bench::TypeWhile(
            typed, &window, [&](int64_t) { return !written.load(); }, &latencies);
      });
      const double cpu0 = ThreadCpuMs();
      const bool written_ok = timer.Ours([&] {
        const bool ok = window.WriteCorpus(corpus);
        written.store(true);
        return ok;
      });
      ours_cpu += ThreadCpuMs() - cpu0;
      typist.join();
      if (!written_ok || !typed_ok) {
        state.SkipWithError(written_ok ? "keystrokes during the sync" : "corpus write");
        return;
      }
      edits += static_cast<double>(latencies.call.size());
      typed_keys_per_object += ReadAheadKeysPerObject(window, corpus);
    }
    {
      bench::Window window(corpus.user_id, typed);
      const double cpu0 = ThreadCpuMs();
      if (!window.ok() || !timer.Theirs([&] { return window.WriteCorpus(corpus); })) {
        state.SkipWithError("quiet corpus write");
        return;
      }
      theirs_cpu += ThreadCpuMs() - cpu0;
      quiet_keys_per_object += ReadAheadKeysPerObject(window, corpus);
    }
    timer.EndRound();
  }
  timer.Report(state);
  const double rounds = static_cast<double>(state.iterations());
  state.counters["edits"] = edits / rounds;
  // The writing thread's own time, a round: ours takes more than theirs in runs of the lock
  // begun anew after each edit, and its wall time takes the edits' holds of the lock too.
  state.counters["ours_cpu_ms"] = ours_cpu / rounds;
  state.counters["theirs_cpu_ms"] = theirs_cpu / rounds;
  // What the download read ahead with the typist and without: hand-overs that made each run
  // walk far more than it writes show here first.
  state.counters["keys_per_object"] = typed_keys_per_object / rounds;
  state.counters["quiet_keys_per_object"] = quiet_keys_per_object / rounds;
}

// A round writes the corpus twice, once while the typist types: five rounds.
BENCHMARK(BM_FirstSyncWhileTyping)
    ->Name("first_sync_while_typing")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
}  // namespace syncer
