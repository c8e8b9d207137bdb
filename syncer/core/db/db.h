// The store's leveldb wrapper: opening, point reads and writes, batches, iterators and snapshots.
//
// A DB exists only over an open leveldb database: Open is the one way to make one, and it hands
// out nothing when leveldb fails. Every leveldb status passes through unchanged and nothing here
// logs; the caller decides what a failure means (repair, a false result, a write-error flag).
// A DB also notes the first read that met damage in the store's files (FirstDamage): the readers
// above it go on past an unreadable record, and the start-up must still learn that one was met.
//
// Thread safety: a DB may be used from any number of threads at once; leveldb orders the
// writes and gives each read a consistent view. The option classes are plain values owned by
// one thread at a time.
#ifndef SYNCER_CORE_DB_DB_H_
#define SYNCER_CORE_DB_DB_H_

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "leveldb/db.h"
#include "leveldb/options.h"
#include "leveldb/status.h"
#include "leveldb/write_batch.h"
#include "platform/mutex.h"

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

// How to read. Untouched: checksums not verified, blocks cached, the latest state.
class ReadOptions {
 public:
  ReadOptions() = default;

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
  // A missing key gives a not-found status; any other failure is not OK and not not-found.
  leveldb::Status Get(const ReadOptions& options, const leveldb::Slice& key,
                      std::string* value) const;
  // Applies the batch atomically. There is no single-key delete: deletes go through batches.
  leveldb::Status Write(const WriteOptions& options, leveldb::WriteBatch* batch);
  // The iterator must be destroyed before the DB.
  std::unique_ptr<leveldb::Iterator> NewIterator(const ReadOptions& options) const;
  std::unique_ptr<Snapshot> GetSnapshot() const;

  // The first status of a Get or of an iterator of this DB that IsStoreDamage judges damage of
  // the store's files; OK while none was. An iterator's failure counts once its caller asks for
  // its status, or at the latest when it is destroyed.
  leveldb::Status FirstDamage() const;

 private:
  class NotingIterator;

  DB(std::unique_ptr<leveldb::DB> db, std::shared_ptr<const leveldb::FilterPolicy> filter_policy,
     std::string path);

  // Keeps `status` as the first damage when it is damage and none was kept before.
  void NoteRead(const leveldb::Status& status) const;

  // Declared before db_ so that it is destroyed after it: the open database reads the filter.
  const std::shared_ptr<const leveldb::FilterPolicy> filter_policy_;
  const std::unique_ptr<leveldb::DB> db_;
  const std::string path_;

  // Set once first_damage_ holds a damage; read without the lock on every failed read.
  mutable std::atomic<bool> damaged_{false};
  mutable Mutex damage_mutex_;
  mutable leveldb::Status first_damage_;  // Guarded by damage_mutex_.
};

// Whether a read that failed with `status` met damage in the files of the store at `path`, which
// a repair mends: a Corruption, or an IO error that names one of the store's tables or logs and
// says that the file cannot be read as it stands (a read past its end, as of a file cut short or
// emptied, or the disk's own read error). An error of the system (a full disk, too many open
// files, no permission, no memory) is no damage: the files are sound, and a repair would set
// aside every table it then failed to open.
bool IsStoreDamage(const leveldb::Status& status, std::string_view path);

// Whether `status` is a failure of the system rather than of the store's files: an IO error for
// want of room, file descriptors, rights or memory, or on a read-only disk. A repair then would
// find the files unreadable for the same reason and set every one of them aside.
bool IsSystemFailure(const leveldb::Status& status);

// leveldb's destroy of the store at `path`.
leveldb::Status DestroyDB(const std::string& path, const Options& options);
// leveldb's repair of the store at `path`, while holding the store's lock: leveldb's repair takes
// none, and an instance that opened the store meanwhile would lose what it writes after the
// repair. A store that another instance holds is left alone, with the lock's IO error.
// `set_aside` (may be null) receives the names of the files that the repair moved into the
// store's "lost" folder: the tables it could not read whole, and the logs and manifests it
// replaced.
leveldb::Status RepairDB(const std::string& path, const Options& options,
                         std::vector<std::string>* set_aside = nullptr);

// Whether the folder `path` holds a store's data (a MANIFEST, a table or a write-ahead log) while
// its CURRENT file, which names the live MANIFEST, is gone. Opening such a folder with
// create_if_missing would start an empty store there, and leveldb would then delete the old
// tables as obsolete. False for a missing or empty folder, and for one that holds only leveldb's
// info log and lock.
bool LostCurrentFile(const std::string& path, const Options& options);

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_DB_H_
