// first_sync: applying a first download of 100,000 objects (the corpus of first_sync_corpus.h)
// page by page through the user's store, opened as the application opens it and with its
// in-memory indexes attached, divided by committing the very batches that the store committed
// for it, one commit each, to a bare leveldb with the same options: leveldb alone, through its own
// Env, with none of the store's wrapper (scratch.h). The store's rules commit
// each object on its own, with its index and checksum records; the reference is that floor.
// first_sync_pages: the same application divided by the same batches joined into one commit a
// page. Reported for the record: it shows what committing every object on its own costs.
// first_sync_growth: the application at twice the size divided by at its size.
//
// Each side runs on a fresh store in a fresh folder and is timed until its last commit returns;
// a store is closed, which waits for its compactions, before the other side starts. Argument:
// the scale of the corpus.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/batch_recorder.h"
#include "bench/first_sync_corpus.h"
#include "bench/first_sync_engine.h"
#include "bench/ratio.h"
#include "bench/scratch.h"
#include "leveldb/write_batch.h"

namespace syncer {
namespace {

// Which batches the reference commits: the store's own, or those of each page joined into one.
enum class Reference { kCommits, kPages };

// What the store committed while it applied a corpus, as the reference commits it.
struct Recording {
  std::vector<leveldb::WriteBatch> batches;
  size_t commits = 0;  // The store's, whichever way the batches are joined.
  size_t bytes = 0;
  bool ok = false;
};

// Applies the corpus once, untimed, on a store over a recording Env. The corpus and the store's
// rules fix every commit, so the timed runs commit the same batches.
Recording Record(const Corpus& corpus, Reference reference) {
  Recording recording;
  bench::BatchRecorder recorder;
  {
    FirstSyncEngine engine(corpus.user_id, &recorder);
    if (!engine.ok()) return recording;
    recording.ok = true;
    for (const Payload& page : corpus.pages) {
      const size_t first = recorder.count();
      recording.ok = engine.Apply(page) && recording.ok;
      leveldb::WriteBatch* joined =
          reference == Reference::kPages ? &recording.batches.emplace_back() : nullptr;
      for (const std::string& contents : recorder.Since(first)) {
        leveldb::WriteBatch commit;
        recording.ok = bench::ParseBatch(contents, &commit) && recording.ok;
        if (joined != nullptr) {
          joined->Append(commit);
        } else {
          recording.batches.push_back(std::move(commit));
        }
        ++recording.commits;
        recording.bytes += contents.size();
      }
    }
  }
  recording.ok = recording.ok && recorder.ok();
  return recording;
}

// A bare leveldb in a fresh folder: leveldb alone, with the store's options.
class BareStore {
 public:
  BareStore() : folder_("first-sync-bare"), bare_(folder_.path()) {}

  // Commits each batch on its own. leveldb writes its sequence numbers into them, nothing else.
  bool Commit(std::vector<leveldb::WriteBatch>* batches) {
    return bench::ReplayBatches(bare_.db(), batches);
  }

 private:
  const bench::ScratchDir folder_;
  const bench::BareLeveldb bare_;  // Declared after folder_: closed before its files go.
};

void RunAgainstReplay(benchmark::State& state, Reference reference) {
  const Corpus corpus = MakeCorpus(static_cast<int>(state.range(0)));
  Recording recording = Record(corpus, reference);
  if (!recording.ok) {
    state.SkipWithError("recording the store's commits");
    return;
  }
  bench::RatioTimer timer;
  for (auto _ : state) {
    // Ours, theirs, ours, theirs...: each side follows the other, and finds what the other
    // left to the disk's write-back.
    {
      FirstSyncEngine engine(corpus.user_id, nullptr);
      if (!engine.ok() || !timer.Ours([&] { return engine.ApplyAll(corpus); })) {
        state.SkipWithError("store write");
      }
    }
    {
      BareStore bare;
      if (!timer.Theirs([&] { return bare.Commit(&recording.batches); })) {
        state.SkipWithError("bare write");
      }
    }
    timer.EndRound();
  }
  state.counters["objects"] = static_cast<double>(corpus.objects);
  state.counters["commits"] = static_cast<double>(recording.commits);
  state.counters["batches"] = static_cast<double>(recording.batches.size());
  state.counters["bytes"] = static_cast<double>(recording.bytes);
  timer.Report(state);
}

void BM_FirstSync(benchmark::State& state) { RunAgainstReplay(state, Reference::kCommits); }
void BM_FirstSyncPages(benchmark::State& state) { RunAgainstReplay(state, Reference::kPages); }

void BM_FirstSyncGrowth(benchmark::State& state) {
  const int scale = static_cast<int>(state.range(0));
  const Corpus base = MakeCorpus(scale);
  const Corpus twice = MakeCorpus(2 * scale);
  bench::RatioTimer timer;
  for (auto _ : state) {
    for (bool large : {true, false}) {
      const Corpus& corpus = large ? twice : base;
      FirstSyncEngine engine(corpus.user_id, nullptr);
      const auto apply = [&] { return engine.ApplyAll(corpus); };
      if (!engine.ok() || !(large ? timer.Ours(apply) : timer.Theirs(apply))) {
        state.SkipWithError("store write");
      }
    }
    timer.EndRound();
  }
  timer.Report(state);
}

// A first sync takes seconds at scale 1 and half a minute at 4 (ratio.h takes the median of the
// rounds). At 1x, where the budget holds, one round's ratio moved by up to two tenths from the
// next on this shared machine, and the median of nine rounds by well under half that: nine
// rounds there, five for the pages, which are reported only, and three at 4x.
BENCHMARK(BM_FirstSync)->Name("first_sync")->Unit(benchmark::kMillisecond)->Arg(1)->Iterations(9);
BENCHMARK(BM_FirstSyncPages)
    ->Name("first_sync_pages")
    ->Unit(benchmark::kMillisecond)
    ->Arg(1)
    ->Iterations(5);
BENCHMARK(BM_FirstSync)->Name("first_sync")->Unit(benchmark::kMillisecond)->Arg(4)->Iterations(3);
BENCHMARK(BM_FirstSyncPages)
    ->Name("first_sync_pages")
    ->Unit(benchmark::kMillisecond)
    ->Arg(4)
    ->Iterations(3);
// The growth divides two timings of our side, each of which the machine's load moves: five
// rounds at the first scale, three at the second.
BENCHMARK(BM_FirstSyncGrowth)
    ->Name("first_sync_growth")
    ->Unit(benchmark::kMillisecond)
    ->Arg(1)
    ->Iterations(5);
BENCHMARK(BM_FirstSyncGrowth)
    ->Name("first_sync_growth")
    ->Unit(benchmark::kMillisecond)
    ->Arg(4)
    ->Iterations(3);

}  // namespace
}  // namespace syncer
