// startup: opening a user's store after its first download (as first_sync builds it) and
// building its in-memory indexes, as the host does at every start, divided by a bare scan that
// reads and parses the same start-up records from leveldb. It also reports
// heap_bytes_per_entry: the heap that the built indexes keep, per thread or user.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench/first_sync_corpus.h"
#include "bench/ratio.h"
#include "leveldb/status.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/base/settings.h"
#include "syncer/core/database/database.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/db/prefix_scan.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/type.h"
#include "syncer/core/store/storage.h"

namespace syncer {
namespace {

constexpr char kApiBaseUrl[] = "https://api.orva.example";

// The user's store after the first download, in a directory of its own removed with it.
class StoredUser {
 public:
  explicit StoredUser(const Corpus& corpus)
      : directory_(std::filesystem::temp_directory_path() / ("orva-startup-" + ID::RandomHex128())),
        user_id_(corpus.user_id) {
    std::filesystem::create_directories(directory_);
    {
      Database database;
      ok_ =
          database.Open(user_id_, directory_.string(), kApiBaseUrl, false, true, nullptr, nullptr);
      for (const Payload& page : corpus.pages) {
        Changes changes(Source_Type_PARTIAL);
        ok_ = ok_ && database.storage()->WritePayload(page, &changes);
      }
      // The one-time fixes and the first request of thumbnails run at the first start only.
      database.EnableThumbnailParcels();
      Payload payload;
      ok_ = ok_ && database.InitializeObjects(&payload);
    }
    // Whatever the download left in leveldb's log is replayed by the first open after it. Both
    // sides are timed on the store as it is after that, so neither pays the replay alone.
    db::Options options;
    std::unique_ptr<db::DB> db;
    ok_ = ok_ && db::DB::Open(options,
                              Database::StorePath(user_id_, directory_.string(), kApiBaseUrl), &db)
                     .ok();
  }
  StoredUser(const StoredUser&) = delete;
  StoredUser& operator=(const StoredUser&) = delete;
  ~StoredUser() { std::filesystem::remove_all(directory_); }

  bool ok() const { return ok_; }
  const std::string& user_id() const { return user_id_; }
  std::string directory() const { return directory_.string(); }

 private:
  const std::filesystem::path directory_;
  const std::string user_id_;
  bool ok_ = false;
};

// What the host does at start: open, load the start-up kinds, build the indexes.
bool Start(const StoredUser& user, Database* database, size_t* entries) {
  if (!database->Open(user.user_id(), user.directory(), kApiBaseUrl, false, true, nullptr,
                      nullptr)) {
    return false;
  }
  database->EnableThumbnailParcels();
  Payload payload;
  if (!database->InitializeObjects(&payload)) return false;
  Changes changes(Source_Type_CHECKSUM);
  database->InitializeIndexes(payload, &changes);
  *entries =
      static_cast<size_t>(payload.threads_size()) + static_cast<size_t>(payload.users_size());
  return true;
}

// The reference: the same records read with the same options and parsed, nothing more.
bool BareScan(const StoredUser& user, size_t* records) {
  db::Options options;
  options.set_max_open_files(Database::kMaxOpenFiles);
  options.set_filter_policy_bloom();
  std::unique_ptr<db::DB> db;
  const std::string path = Database::StorePath(user.user_id(), user.directory(), kApiBaseUrl);
  if (!db::DB::Open(options, path, &db).ok()) return false;
  db::ReadOptions read;
  read.set_fill_cache(false);
  bool ok = true;
  for (proto::id::Type kind : kInitialObjectTypes) {
    std::unique_ptr<google::protobuf::Message> message = Type::Get(kind).New();
    for (db::PrefixScan scan(*db, read, ObjectKeyForType(kind, "")); scan.Valid(); scan.Next()) {
      ok = message->ParsePartialFromArray(scan.value().data(),
                                          static_cast<int>(scan.value().size())) &&
           ok;
      ++*records;
    }
  }
  return ok;
}

size_t HeapInUse() { return mallinfo2().uordblks; }

void BM_Startup(benchmark::State& state) {
  const Corpus corpus = MakeCorpus(1);
  const StoredUser user(corpus);
  if (!user.ok()) state.SkipWithError("building the store");
  bench::RatioTimer timer;
  double heap_per_entry = 0;
  for (auto _ : state) {
    size_t entries = 0;
    size_t records = 0;
    const size_t heap_before = HeapInUse();
    {
      Database database;
      if (!timer.Ours([&] { return Start(user, &database, &entries); })) {
        state.SkipWithError("start");
      }
      // The start-up payload is gone by now; what stays is the indexes (and the store's caches,
      // which the bare scan has too and which are small beside them).
      heap_per_entry = static_cast<double>(HeapInUse() - heap_before) /
                       static_cast<double>(std::max<size_t>(entries, 1));
    }
    if (!timer.Theirs([&] { return BareScan(user, &records); })) state.SkipWithError("scan");
  }
  state.counters["heap_bytes_per_entry"] = heap_per_entry;
  timer.Report(state);
}

BENCHMARK(BM_Startup)->Name("startup")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace syncer
