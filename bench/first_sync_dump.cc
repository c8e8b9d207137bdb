// orva-first-sync-dump: applies the first_sync corpus once, as the benchmark's store does, and
// writes what it did to a folder, as text that diff compares key by key:
//   commits.txt  every batch the store committed, in order: its puts and deletes
//   store.txt    every key and value of the store it left
// A change that is only to be faster must leave both files as they were. Without a folder it
// only applies the corpus, over the default Env, for a profiler to watch. With --sides it runs
// one round of each side of first_sync instead, each in a function of its own for a profiler to
// tell apart: MeasuredApply, the first sync as the benchmark times it, and ReplayCommits, the
// floor it is divided by (the same commits, one at a time, on leveldb alone). In instructions:
//
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*MeasuredApply*' \
//     --toggle-collect='*ReplayCommits*' orva-first-sync-dump --sides --scale=N
//   callgrind_annotate --inclusive=yes callgrind.out.PID | grep -e MeasuredApply -e ReplayCommits
//
//   orva-first-sync-dump [--scale=N] [--sides | FOLDER]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/batch_recorder.h"
#include "bench/first_sync_corpus.h"
#include "bench/first_sync_engine.h"
#include "bench/scratch.h"
#include "leveldb/iterator.h"
#include "leveldb/write_batch.h"
#include "syncer/core/db/db.h"
#include "testing/fake_clock.h"

namespace syncer {
namespace {

// Printable ASCII as it is, every other byte (and the backslash) as \xHH: keys stay readable and
// a line holds one whole record.
std::string Escaped(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      text.push_back(c);
    } else {
      text += "\\x";
      text.push_back(kHex[byte >> 4]);
      text.push_back(kHex[byte & 0xf]);
    }
  }
  return text;
}

// Any fixed time will do; this one is the corpus's "now".
constexpr int64_t kOpenedAtUsec = 1'700'000'000'000'000;

std::string_view View(const leveldb::Slice& slice) { return {slice.data(), slice.size()}; }

class CommitPrinter : public leveldb::WriteBatch::Handler {
 public:
  explicit CommitPrinter(std::ofstream* out) : out_(out) {}
  void Put(const leveldb::Slice& key, const leveldb::Slice& value) override {
    *out_ << "  put " << Escaped(View(key)) << " = " << Escaped(View(value)) << '\n';
  }
  void Delete(const leveldb::Slice& key) override {
    *out_ << "  delete " << Escaped(View(key)) << '\n';
  }

 private:
  std::ofstream* const out_;
};

bool WriteCommits(const bench::BatchRecorder& recorder, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  size_t number = 0;
  for (const std::string& contents : recorder.Since(0)) {
    leveldb::WriteBatch batch;
    if (!bench::ParseBatch(contents, &batch)) return false;
    out << "commit " << number++ << '\n';
    CommitPrinter printer(&out);
    if (!batch.Iterate(&printer).ok()) return false;
  }
  return recorder.ok() && out.good();
}

bool WriteStore(const db::DB& db, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  const std::unique_ptr<leveldb::Iterator> it = db.NewIterator(db::ReadOptions());
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    out << Escaped(View(it->key())) << " = " << Escaped(View(it->value())) << '\n';
  }
  return it->status().ok() && out.good();
}

// Not inlined, so that a profiler finds each side under its own name.
[[gnu::noinline]] bool MeasuredApply(const Corpus& corpus) {
  FirstSyncEngine engine(corpus.user_id, nullptr);
  return engine.ok() && engine.ApplyAll(corpus);
}

[[gnu::noinline]] bool ReplayCommits(std::vector<leveldb::WriteBatch>* batches) {
  const bench::ScratchDir folder("first-sync-bare");
  const bench::BareLeveldb bare(folder.path());
  return bench::ReplayBatches(bare.db(), batches);
}

// The store's commits, recorded on a run of their own, then each side once.
int RunSides(const Corpus& corpus) {
  std::vector<leveldb::WriteBatch> batches;
  {
    bench::BatchRecorder recorder;
    FirstSyncEngine engine(corpus.user_id, &recorder);
    if (!engine.ok() || !engine.ApplyAll(corpus) || !recorder.ok()) return EXIT_FAILURE;
    for (const std::string& contents : recorder.Since(0)) {
      if (!bench::ParseBatch(contents, &batches.emplace_back())) return EXIT_FAILURE;
    }
  }
  if (!MeasuredApply(corpus) || !ReplayCommits(&batches)) {
    std::fprintf(stderr, "a side failed\n");
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}

int Run(int scale, const std::string& folder, bool sides) {
  const Corpus corpus = MakeCorpus(scale);
  if (sides) return RunSides(corpus);
  if (folder.empty()) {
    FirstSyncEngine engine(corpus.user_id, nullptr);
    return engine.ok() && engine.ApplyAll(corpus) ? EXIT_SUCCESS : EXIT_FAILURE;
  }
  // The store writes the time into a few preferences as it opens: a fixed one keeps them alike.
  testing::FakeClock clock(kOpenedAtUsec);
  bench::BatchRecorder recorder;
  FirstSyncEngine engine(corpus.user_id, &recorder, &clock);
  if (!engine.ok() || !engine.ApplyAll(corpus)) {
    std::fprintf(stderr, "the first sync failed\n");
    return EXIT_FAILURE;
  }
  if (!WriteCommits(recorder, folder + "/commits.txt") ||
      !WriteStore(*engine.database().db(), folder + "/store.txt")) {
    std::fprintf(stderr, "cannot write the dumps into %s\n", folder.c_str());
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}

}  // namespace
}  // namespace syncer

int main(int argc, char** argv) {
  constexpr std::string_view kScaleFlag = "--scale=";
  int scale = 1;
  std::string folder;
  bool sides = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kScaleFlag)) {
      scale = std::atoi(argv[i] + kScaleFlag.size());
    } else if (arg == "--sides") {
      sides = true;
    } else if (!arg.starts_with("-") && folder.empty()) {
      folder = arg;
    } else {
      std::fprintf(stderr, "usage: %s [--scale=N] [--sides | FOLDER]\n", argv[0]);
      return EXIT_FAILURE;
    }
  }
  if (scale < 1) {
    std::fprintf(stderr, "the scale must be a whole number from 1\n");
    return EXIT_FAILURE;
  }
  if (sides && !folder.empty()) {
    std::fprintf(stderr, "--sides writes no folder\n");
    return EXIT_FAILURE;
  }
  return syncer::Run(scale, folder, sides);
}
