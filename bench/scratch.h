// What the benchmarks' stores stand on: a folder of their own, the options the user's store is
// opened with, the bare leveldb that a reference writes or reads, and a way to let a built store
// settle before it is timed.
//
// Thread safety: none needed; a benchmark sets its stores up on one thread.
#ifndef BENCH_SCRATCH_H_
#define BENCH_SCRATCH_H_

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "leveldb/db.h"
#include "leveldb/write_batch.h"
#include "syncer/core/db/db.h"

namespace bench {

// A fresh folder under the system's temporary one, removed with everything in it when this
// goes. Named from the process and a counter: no two in one run share a name.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& label);
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
};

// The leveldb options that the user's store is opened with (its Bloom filter and its bound on
// open files), creating a missing store. A bare database that stands for the store as a
// reference must be opened with these, or the two sides would not do the same work.
syncer::db::Options StoreOptions();

// The bare leveldb that a benchmark measures the store against: leveldb alone, through leveldb's
// own Env, opened with the store's leveldb options (StoreOptions) and created when missing.
// Nothing of the store's wrapper lies between (db.h: its Env, its write lock and ledger of the
// logs, its count of the keys written), so the reference does leveldb's work and only that.
class BareLeveldb {
 public:
  // Logs an error, and holds no database, when leveldb cannot open `path`.
  explicit BareLeveldb(const std::string& path);
  BareLeveldb(const BareLeveldb&) = delete;
  BareLeveldb& operator=(const BareLeveldb&) = delete;
  ~BareLeveldb();

  // Null when it could not be opened.
  leveldb::DB* db() const { return db_.get(); }

 private:
  const syncer::db::Options options_;  // Holds the Bloom filter that db_ reads.
  std::unique_ptr<leveldb::DB> db_;
};

// Commits each of `batches` on its own to `db`, as the store commits (no sync); leveldb writes
// its sequence numbers into them, nothing else. False when `db` is null or a write failed.
bool ReplayBatches(leveldb::DB* db, std::vector<leveldb::WriteBatch>* batches);

// Compacts the whole store at `path` and closes it, so that no background compaction left over
// from building it runs while it is timed, and every run times the same files. The store must
// be closed. False when it cannot be opened or compacted.
bool SettleStore(const std::string& path);

}  // namespace bench

#endif  // BENCH_SCRATCH_H_
