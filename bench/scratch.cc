/*
 * Gives the benchmarks their folders on disk and their bare leveldb stores. StoreOptions feeds
 * both BareLeveldb and SettleStore, so a change to it reaches the reference and the compaction
 * alike. A folder that cannot be created or a store that cannot be opened is logged rather than
 * thrown; for a store, the caller sees a null db() or a false result.
 */
#include "bench/scratch.h"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <system_error>

#include "leveldb/db.h"
#include "leveldb/env.h"
#include "leveldb/options.h"
#include "syncer/core/base/log.h"
#include "syncer/core/database/database.h"

namespace bench {
namespace {

std::string NewScratchPath(const std::string& label) {
  static std::atomic<int> next{0};
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("orva-bench-" + label + "-" + std::to_string(getpid()) + "-" + std::to_string(next++));
  std::error_code error;
  // An earlier process with the same id may have left a folder of this name, whose files would
  // otherwise turn up in the new store. The next call overwrites `error`, so only a failed
  // creation is logged.
  std::filesystem::remove_all(path, error);
  std::filesystem::create_directories(path, error);
  if (error) LOG(ERROR) << "Cannot create " << path.string() << ": " << error.message();
  return path.string();
}

}  // namespace

ScratchDir::ScratchDir(const std::string& label) : path_(NewScratchPath(label)) {}

ScratchDir::~ScratchDir() {
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

syncer::db::Options StoreOptions() {
  syncer::db::Options options = syncer::Database::StoreOptions();
  options.set_create_if_missing(true);
  return options;
}

BareLeveldb::BareLeveldb(const std::string& path) : options_(StoreOptions()) {
  leveldb::Options options = options_.leveldb_options();
  options.env = leveldb::Env::Default();
  leveldb::DB* opened = nullptr;
  const leveldb::Status status = leveldb::DB::Open(options, path, &opened);
  db_.reset(opened);
  if (!status.ok()) LOG(ERROR) << "Cannot open " << path << ": " << status.ToString();
}

BareLeveldb::~BareLeveldb() = default;

bool ReplayBatches(leveldb::DB* db, std::vector<leveldb::WriteBatch>* batches) {
  if (db == nullptr) return false;
  bool ok = true;
  for (leveldb::WriteBatch& batch : *batches) {
    // The write stands before `&& ok`, so the batches after a failed one are still tried.
    ok = db->Write(leveldb::WriteOptions(), &batch).ok() && ok;
  }
  return ok;
}

bool SettleStore(const std::string& path) {
  const syncer::db::Options options = StoreOptions();
  leveldb::DB* opened = nullptr;
  const leveldb::Status status = leveldb::DB::Open(options.leveldb_options(), path, &opened);
  if (!status.ok()) {
    LOG(ERROR) << "Cannot open " << path << " to compact it: " << status.ToString();
    return false;
  }
  // Declared after `options`, so the database closes before the filter it reads goes.
  std::unique_ptr<leveldb::DB> db(opened);
  // The whole key range: what the build left in the log and in level 0 moves down, and the
  // compaction that follows returns only once it is done.
  db->CompactRange(nullptr, nullptr);
  return true;
}

}  // namespace bench
