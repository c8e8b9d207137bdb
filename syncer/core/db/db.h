// The store's leveldb wrapper: opening, point reads and writes, batches, iterators and snapshots.
//
// A DB exists only over an open leveldb database: Open is the one way to make one, and it hands
// out nothing when leveldb fails. Every leveldb status passes through unchanged and nothing here
// logs; the caller decides what a failure means (repair, a false result, a write-error flag).
// A DB also notes the first read or write that met damage in the store's files (FirstDamage,
// store_failure.h): the readers above it go on past an unreadable record, and leveldb refuses
// every write once a compaction met damage, so the store must learn of it wherever it was met. It
// writes the store's repair mark at once (repair_mark.h), so that the next start repairs the store
// whatever that start reads, and tells the damage listener.
//
// Thread safety: a DB may be used from any number of threads at once; leveldb orders the
// writes and gives each read a consistent view. The option classes are plain values owned by
// one thread at a time.
#ifndef SYNCER_CORE_DB_DB_H_
#define SYNCER_CORE_DB_DB_H_

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "leveldb/db.h"
#include "leveldb/options.h"
#include "leveldb/status.h"
#include "leveldb/write_batch.h"
#include "platform/mutex.h"
#include "syncer/core/db/repair.h"
#include "syncer/core/db/store_failure.h"

namespace leveldb {
class Env;
class FilterPolicy;
}  // namespace leveldb

namespace syncer::db {

class DB;

// How to open a store. An untouched Options opens with leveldb's defaults.
class Options {
 public:
  Options() = default;

  void set_create_if_missing(bool create) { options_.create_if_missing = create; }
  void set_max_open_files(int count) { options_.max_open_files = count; }
  // leveldb then verifies every block that its own work reads (compactions, the recovery of a
  // log), so that a flipped byte is damage rather than data copied into a new table.
  void set_paranoid_checks(bool paranoid) { options_.paranoid_checks = paranoid; }
  // Keys of a table get a Bloom filter, so that a point read of a missing key rarely touches
  // the disk. Every DB opened with these options keeps the filter alive for as long as it runs.
  void set_filter_policy_bloom();
  // Files go through `env` (tests inject faults there). Not owned: it must outlive every DB
  // opened with these options.
  void set_env(leveldb::Env* env) { options_.env = env; }

  const leveldb::Options& leveldb_options() const { return options_; }

 private:
  friend class DB;

  std::shared_ptr<const leveldb::FilterPolicy> filter_policy_;
  leveldb::Options options_;
};

// A consistent view of the store at one moment. Releasing it is destroying it; it must not
// outlive the DB that took it.
class Snapshot {
 public:
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot();

 private:
  friend class DB;
  friend class ReadOptions;

  Snapshot(leveldb::DB* db, const leveldb::Snapshot* snapshot) : db_(db), snapshot_(snapshot) {}

  leveldb::DB* const db_;
  const leveldb::Snapshot* const snapshot_;
};

// How to read. Untouched: block checksums verified, blocks cached, the latest state. A block whose
// bytes changed on the disk may still decompress; its checksum alone tells, and a read that
// trusted it would show and upload what the disk made of the user's text.
class ReadOptions {
 public:
  ReadOptions() { options_.verify_checksums = true; }

  // Big walks that will not come back to the same blocks pass false, so that they do not push
  // the blocks that interactive reads need out of the cache.
  void set_fill_cache(bool fill) { options_.fill_cache = fill; }
  // Reads see the store as of `snapshot`, which must stay alive while these options are used.
  void set_snapshot(const Snapshot& snapshot) { options_.snapshot = snapshot.snapshot_; }

  const leveldb::ReadOptions& leveldb_options() const { return options_; }

 private:
  leveldb::ReadOptions options_;
};

// How to write. Untouched: no sync, the write is durable once the operating system has it.
class WriteOptions {
 public:
  WriteOptions() = default;

  const leveldb::WriteOptions& leveldb_options() const { return options_; }

 private:
  leveldb::WriteOptions options_;
};

class DB {
 public:
  // Opens (with create_if_missing, creates) the store at `path`. On success `*db` holds the new
  // DB; on failure it is null and leveldb's status comes back as it is.
  static leveldb::Status Open(const Options& options, const std::string& path,
                              std::unique_ptr<DB>* db);

  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();

  leveldb::Status Put(const WriteOptions& options, const leveldb::Slice& key,
                      const leveldb::Slice& value);
  // A missing key gives a not-found status; any other failure is not OK and not not-found. A table
  // file that went missing is damage, not a missing key: it gives a Corruption.
  leveldb::Status Get(const ReadOptions& options, const leveldb::Slice& key,
                      std::string* value) const;
  // Applies the batch atomically. There is no single-key delete: deletes go through batches.
  leveldb::Status Write(const WriteOptions& options, leveldb::WriteBatch* batch);
  // The iterator must be destroyed before the DB.
  std::unique_ptr<leveldb::Iterator> NewIterator(const ReadOptions& options) const;
  std::unique_ptr<Snapshot> GetSnapshot() const;
  // Compacts the whole store now, on the calling thread. leveldb compacts by itself; tests use
  // this to meet at a time of their choosing what a compaction meets.
  void CompactAll();

  // The first status of a Get, a write or an iterator of this DB that IsStoreDamage judges damage
  // of the store's files; OK while none was. An iterator's failure counts once its caller asks for
  // its status, or at the latest when it is destroyed.
  leveldb::Status FirstDamage() const;

  // Called once, on the thread that met it, with the first damage and the status of the write of
  // the repair mark. Set before the DB is shared between threads; it must not call this DB.
  using DamageListener =
      std::function<void(const leveldb::Status& damage, const leveldb::Status& marked)>;
  void set_damage_listener(DamageListener listener) { damage_listener_ = std::move(listener); }

 private:
  class NotingIterator;

  DB(std::unique_ptr<leveldb::DB> db, std::shared_ptr<const leveldb::FilterPolicy> filter_policy,
     std::string path, leveldb::Env* env);

  // Keeps `status` as the first damage when it is damage and none was kept before, marks the
  // store and tells the listener; hands back `status`, a missing table file as a Corruption.
  leveldb::Status Note(leveldb::Status status) const;
  // Writes the repair mark of first_damage_. Under damage_mutex_.
  leveldb::Status MarkForRepair() const;

  // Declared before db_ so that it is destroyed after it: the open database reads the filter.
  const std::shared_ptr<const leveldb::FilterPolicy> filter_policy_;
  const std::unique_ptr<leveldb::DB> db_;
  const std::string path_;
  leveldb::Env* const env_;
  DamageListener damage_listener_;

  // Set once first_damage_ holds a damage; read without the lock on every failed read.
  mutable std::atomic<bool> damaged_{false};
  mutable Mutex damage_mutex_;
  mutable leveldb::Status first_damage_;  // Guarded by damage_mutex_.
  // Whether the repair mark of first_damage_ is on disk; a DB that goes tries once more.
  mutable bool marked_ = false;  // Guarded by damage_mutex_.
};

// leveldb's destroy of the store at `path`, and of its repair mark.
leveldb::Status DestroyDB(const std::string& path, const Options& options);

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_DB_H_
