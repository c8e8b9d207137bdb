// first_sync: applying a first download of 100,000 objects (1,000 threads with their documents
// and sections, 5,000 users and their contacts, 2,000 signals, company members, folders and
// workgroups) page by page through the store with the checksums and the in-memory indexes
// attached, divided by committing the same pages as plain batches to bare leveldb.
// first_sync_growth: the same application at twice the size divided by at its size.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/first_sync_corpus.h"
#include "bench/ratio.h"
#include "leveldb/write_batch.h"
#include "platform/mutex.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/checksum/checksum.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/indexes/index_hooks.h"
#include "syncer/core/indexes/local_indexes.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/payload.h"
#include "syncer/core/records/store_reader.h"
#include "syncer/core/records/type.h"
#include "syncer/core/store/storage.h"

namespace syncer {
namespace {

// A leveldb database in a directory of its own, removed with it.
class ScratchDb {
 public:
  ScratchDb()
      : path_(std::filesystem::temp_directory_path() / ("orva-first-sync-" + ID::RandomHex128())) {
    db::Options options;
    options.set_create_if_missing(true);
    const leveldb::Status status = db::DB::Open(options, path_.string(), &db_);
    if (!status.ok()) LOG(ERROR) << "Cannot open " << path_.string() << ": " << status.ToString();
  }
  ScratchDb(const ScratchDb&) = delete;
  ScratchDb& operator=(const ScratchDb&) = delete;
  ~ScratchDb() {
    db_.reset();
    std::filesystem::remove_all(path_);
  }
  db::DB* db() const { return db_.get(); }

 private:
  const std::filesystem::path path_;
  std::unique_ptr<db::DB> db_;
};

// The store of one user as the database object assembles it: checksums, the in-memory indexes
// observing every write, the store.
class Engine {
 public:
  explicit Engine(const std::string& user_id)
      : checksum_(scratch_.db()),
        reader_(scratch_.db(), &reader_mutex_),
        indexes_(user_id, proto::rollouts::RolloutState()),
        hooks_(&reader_, &indexes_),
        storage_([&] {
          Storage::Parts parts;
          parts.db = scratch_.db();
          parts.checksum = &checksum_;
          parts.observer = &hooks_;
          parts.user_id = user_id;
          return parts;
        }()) {}

  bool Apply(const Corpus& corpus) {
    bool ok = true;
    for (const Payload& page : corpus.pages) {
      Changes changes(Source_Type_PARTIAL);
      ok = storage_.WritePayload(page, &changes) && ok;
    }
    return ok;
  }

 private:
  ScratchDb scratch_;
  Checksum checksum_;
  Mutex reader_mutex_;
  StoreReader reader_;
  LocalIndexes indexes_;
  IndexHooks hooks_;
  Storage storage_;
};

// The reference: each page as one plain batch of object records.
bool CommitBare(const Corpus& corpus, db::DB* db) {
  bool ok = true;
  for (const Payload& page : corpus.pages) {
    leveldb::WriteBatch batch;
    ForEachPayloadObject(
        page, [&](const std::string& id, const Type&, const google::protobuf::Message& object) {
          batch.Put(ObjectKey(id), object.SerializePartialAsString());
          return true;
        });
    ok = db->Write(db::WriteOptions(), &batch).ok() && ok;
  }
  return ok;
}

void BM_FirstSync(benchmark::State& state) {
  const Corpus corpus = MakeCorpus(1);
  bench::RatioTimer timer;
  for (auto _ : state) {
    Engine engine(corpus.user_id);
    ScratchDb bare;
    if (!timer.Ours([&] { return engine.Apply(corpus); })) state.SkipWithError("store write");
    if (!timer.Theirs([&] { return CommitBare(corpus, bare.db()); })) {
      state.SkipWithError("bare write");
    }
  }
  state.counters["objects"] = static_cast<double>(corpus.objects);
  timer.Report(state);
}

void BM_FirstSyncGrowth(benchmark::State& state) {
  const Corpus base = MakeCorpus(1);
  const Corpus twice = MakeCorpus(2);
  bench::RatioTimer timer;
  for (auto _ : state) {
    Engine large(twice.user_id);
    Engine small(base.user_id);
    if (!timer.Ours([&] { return large.Apply(twice); })) state.SkipWithError("store write");
    if (!timer.Theirs([&] { return small.Apply(base); })) state.SkipWithError("store write");
  }
  timer.Report(state);
}

// A first sync takes seconds: a few rounds suffice.
BENCHMARK(BM_FirstSync)->Name("first_sync")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FirstSyncGrowth)
    ->Name("first_sync_growth")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace
}  // namespace syncer
