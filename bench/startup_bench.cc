// startup: opening a user's store after its first download (as first_sync builds it) and
// building its in-memory indexes, as the host does at every start, divided by a bare scan that
// reads and parses the same start-up records from leveldb alone (its own Env, none of the store's
// wrapper) with the same options. It also reports heap_bytes_per_entry: the heap that the built
// indexes keep, per thread or user. The store is settled once it is built, so both sides read
// the same files and no compaction runs meanwhile.
// Argument: the scale of the first download.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <memory>
#include <string>

#include "bench/first_sync_corpus.h"
#include "bench/ratio.h"
#include "bench/scratch.h"
#include "leveldb/iterator.h"
#include "leveldb/options.h"
#include "leveldb/status.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/base/settings.h"
#include "syncer/core/database/database.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/type.h"
#include "syncer/core/store/storage.h"

namespace syncer {
namespace {

constexpr char kApiBaseUrl[] = "https://api.orva.example";

// The user's store after the first download, settled, in a folder of its own removed with it.
class StoredUser {
 public:
  explicit StoredUser(const Corpus& corpus) : folder_("startup"), user_id_(corpus.user_id) {
    {
      Database database;
      ok_ = database.Open(user_id_, folder_.path(), kApiBaseUrl, false, true, nullptr, nullptr);
      for (const Payload& page : corpus.pages) {
        Changes changes(Source_Type_PARTIAL);
        ok_ = ok_ && database.storage()->WritePayload(page, &changes);
      }
      // The one-time fixes and the first request of thumbnails run at the first start only.
      database.EnableThumbnailParcels();
      Payload payload;
      ok_ = ok_ && database.InitializeObjects(&payload);
    }
    // What the download left in leveldb's log and level 0 would otherwise be replayed or
    // compacted by whichever side opens the store first.
    ok_ = ok_ && bench::SettleStore(Database::StorePath(user_id_, folder_.path(), kApiBaseUrl));
  }
  StoredUser(const StoredUser&) = delete;
  StoredUser& operator=(const StoredUser&) = delete;

  bool ok() const { return ok_; }
  const std::string& user_id() const { return user_id_; }
  const std::string& directory() const { return folder_.path(); }

 private:
  const bench::ScratchDir folder_;
  const std::string user_id_;
  bool ok_ = false;
};

// What the host does at start: open, load the start-up kinds, build the indexes. Each side is a
// function of its own, not inlined, so that a profiler can count it by its name:
//
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*::Start(*StoredUser*' \
//     --toggle-collect='*BareScan*' orva-bench --benchmark_filter='^startup/1/'
[[gnu::noinline]] bool Start(const StoredUser& user, Database* database, size_t* entries) {
  if (!database->Open(user.user_id(), user.directory(), kApiBaseUrl, false, true, nullptr,
                      nullptr)) {
    return false;
  }
  database->EnableThumbnailParcels();
  // Held as the host holds it.
  StartupPayload payload;
  if (!database->InitializeObjects(payload.get())) return false;
  Changes changes(Source_Type_CHECKSUM);
  database->InitializeIndexes(*payload, &changes);
  *entries =
      static_cast<size_t>(payload->threads_size()) + static_cast<size_t>(payload->users_size());
  return true;
}

// The reference: the same records read from leveldb alone with the same options (checksums
// verified, as the store reads, and no block cached) and parsed, nothing more.
[[gnu::noinline]] bool BareScan(const StoredUser& user, size_t* records) {
  const bench::BareLeveldb bare(Database::StorePath(user.user_id(), user.directory(), kApiBaseUrl));
  if (bare.db() == nullptr) return false;
  leveldb::ReadOptions read = db::ReadOptions().leveldb_options();
  read.fill_cache = false;
  bool ok = true;
  for (proto::id::Type kind : kInitialObjectTypes) {
    std::unique_ptr<google::protobuf::Message> message = Type::Get(kind).New();
    const std::string prefix = ObjectKeyForType(kind, "");
    // A walk a kind, each from the kind's first key, as the store's prefix scans walk.
    const std::unique_ptr<leveldb::Iterator> it(bare.db()->NewIterator(read));
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
      ok = message->ParsePartialFromArray(it->value().data(),
                                          static_cast<int>(it->value().size())) &&
           ok;
      ++*records;
    }
    ok = ok && it->status().ok();
  }
  return ok;
}

size_t HeapInUse() { return mallinfo2().uordblks; }

void BM_Startup(benchmark::State& state) {
  const Corpus corpus = MakeCorpus(static_cast<int>(state.range(0)));
  const StoredUser user(corpus);
  if (!user.ok()) state.SkipWithError("building the store");
  bench::RatioTimer timer;
  double heap_per_entry = 0;
  for (auto _ : state) {
    // Ours, theirs, ours, theirs...
    for (bool ours : {true, false}) {
      if (ours) {
        size_t entries = 0;
        const size_t heap_before = HeapInUse();
        Database database;
        if (!timer.Ours([&] { return Start(user, &database, &entries); })) {
          state.SkipWithError("start");
        }
        // The start-up payload is gone by now; what stays is the indexes (and the store's
        // caches, which the bare scan has too and which are small beside them).
        heap_per_entry = static_cast<double>(HeapInUse() - heap_before) /
                         static_cast<double>(std::max<size_t>(entries, 1));
      } else {
        size_t records = 0;
        if (!timer.Theirs([&] { return BareScan(user, &records); })) state.SkipWithError("scan");
      }
    }
    timer.EndRound();
  }
  state.counters["heap_bytes_per_entry"] = heap_per_entry;
  timer.Report(state);
}

BENCHMARK(BM_Startup)
    ->Name("startup")
    ->Unit(benchmark::kMillisecond)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(4);

}  // namespace
}  // namespace syncer
