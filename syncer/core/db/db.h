// The store's leveldb wrapper: opening, point reads and writes, batches, iterators and snapshots.
//
// A DB exists only over an open leveldb database: Open is the one way to make one, and it hands
// out nothing when leveldb fails. Every leveldb status passes through; the caller decides what a
// failure means (repair, a false result, a write-error flag).
//
// A write that the system refused (no room, a disk that fails) leaves leveldb's log torn, and a
// record framed after it would be lost with everything after it at the next open. The store's Env
// (store_env.h) lets nothing more into a file once a write of it failed, and from the refused write
// on, the DB takes no write until a new log has begun: it refuses each with the refused write's
// error, and a later write first begins a new log (refused_writes.h keeps the refusal and paces
// the tries). Where leveldb keeps no error, a new log is what
// leveldb begins when asked to make room; where it keeps one (a failed sync, or a table or manifest
// of its own work that it could not write), it refuses every write until it is opened again, so the
// DB opens it again in this process, at a moment when no iterator or snapshot of it is alive and
// once a file the size of its logs could be written; the process keeps the store's LOCK from the
// close to the open. The first try comes with the next write; after
// a try that failed, the next waits, longer each time up to kLongestWriteRetry, on the options'
// clock (a clock set back never makes it wait longer). Reads go on meanwhile; only after an open
// again failed, which leaves no database until a later try, do they fail with the refusal. A
// refused write may have left its record whole in its log (a failed flush or sync after the bytes
// landed): before the first write after it, and before an open again replays that log, the DB has
// the Env cut the log back to the bytes of the writes answered OK, so that no open gives the
// refused write back beside the writes made without it. (A kill before the cut leaves the refused
// write as the last of the logs, with nothing after it, and the next open may keep it.) A refused
// write is a failure of the system, never damage.
// A DB also notes the first read or write that met damage in the store's files (FirstDamage,
// store_failure.h): the readers above it go on past an unreadable record, and leveldb refuses
// every write once a compaction met damage, so the store must learn of it wherever it was met. It
// writes the store's repair mark at once (repair_mark.h), so that the next start repairs the store
// whatever that start reads, and tells the damage listener.
//
// Thread safety: a DB may be used from any number of threads at once; writes go to leveldb one at
// a time, and leveldb gives each read a consistent view. The option classes are plain values owned
// by one thread at a time.
#ifndef SYNCER_CORE_DB_DB_H_
#define SYNCER_CORE_DB_DB_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "leveldb/db.h"
#include "leveldb/options.h"
#include "leveldb/status.h"
#include "leveldb/write_batch.h"
#include "platform/clock.h"
#include "platform/mutex.h"
#include "syncer/core/db/process_locks.h"
#include "syncer/core/db/refused_writes.h"
#include "syncer/core/db/repair.h"
#include "syncer/core/db/store_failure.h"
#include "syncer/core/db/written_keys.h"

namespace leveldb {
class Env;
class FilterPolicy;
}  // namespace leveldb

namespace syncer::db {

class DB;
class FolderEnv;
class StoreEnv;

// How to open a store. An untouched Options opens with leveldb's defaults.
class Options {
 public:
  Options();

  void set_create_if_missing(bool create) { options_.create_if_missing = create; }
  void set_max_open_files(int count) { options_.max_open_files = count; }
  // leveldb then verifies every block that its own work reads (compactions, the recovery of a
  // log), so that a flipped byte is damage rather than data copied into a new table.
  void set_paranoid_checks(bool paranoid) { options_.paranoid_checks = paranoid; }
  // Keys of a table get a Bloom filter, so that a point read of a missing key rarely touches
  // the disk. Every DB opened with these options keeps the filter alive for as long as it runs.
  void set_filter_policy_bloom();
  // Files go through `env` (tests inject faults there), below the store's own Env
  // (store_env.h), which leveldb_options() and env() name. Not owned: it must outlive every DB
  // opened with these options. The system's Env by default. A FolderEnv also answers the calls on
  // the store's folders (folder_env.h); over any other Env but the system's, they are answered
  // from that Env's own calls.
  void set_env(leveldb::Env* env);
  // The time of the waits between tries to take up writes again. Not owned; the real clock by
  // default.
  void set_clock(Clock* clock) { clock_ = clock; }
  // Key spaces (prefixes) whose keys the DB counts as it writes them, each that holds no key at
  // open: it then answers a read of a key of them that it never wrote without reading
  // (written_keys.h). None by default.
  void set_counted_spaces(std::vector<std::string> spaces) { counted_spaces_ = std::move(spaces); }

  const leveldb::Options& leveldb_options() const { return options_; }
  // The store's Env, through which every file and folder of the store is reached.
  FolderEnv* env() const;

 private:
  friend class DB;
  friend class StoreKeep;
  friend class StoreLock;

  std::shared_ptr<const leveldb::FilterPolicy> filter_policy_;
  std::shared_ptr<StoreEnv> store_env_;
  Clock* clock_ = Clock::Real();
  std::vector<std::string> counted_spaces_;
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

  // Counted among `owner`'s views from here to the destructor.
  Snapshot(const DB* owner, leveldb::DB* db, const leveldb::Snapshot* snapshot)
      : owner_(owner), db_(db), snapshot_(snapshot) {}

  const DB* const owner_;
  leveldb::DB* const db_;  // Null when the DB had no database to take it from.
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

  // The write, and every write before it, is on the disk before it is answered: for a write
  // after which the store says that what came before it is done (the rebuild after a repair).
  void set_sync(bool sync) { options_.sync = sync; }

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

  // A write refused by the system, and every write after it until a new log has begun, gives an
  // IOError (see above).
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
  // True only when the store holds no record of `key`, now or in any snapshot, as the keys this
  // DB wrote in its counted spaces show (Options::set_counted_spaces). False says nothing.
  bool NeverWritten(const leveldb::Slice& key) const { return written_.NeverWritten(key); }
  // How many writes this DB was handed since it opened, those that failed or were refused
  // included: two equal counts say that nothing was written between them.
  uint64_t writes() const { return writes_.load(); }
  // The store's folder, and the Env its files are read through.
  const std::string& path() const { return path_; }
  FolderEnv* env() const { return env_; }
  // Compacts the whole store now, on the calling thread. leveldb compacts by itself; tests use
  // this to meet at a time of their choosing what a compaction meets.
  void CompactAll();

  // Whether writes are refused now, after one that the system refused.
  bool RefusesWrites() const { return refused_writes_.refusing(); }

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
  friend class Snapshot;

  DB(std::unique_ptr<leveldb::DB> db, const Options& options, std::string path);

  // After a write that the system refused: whether writes may go to leveldb again, after this
  // call began a new log when one was due; `*refusal` holds why not when they may not.
  bool TakeUpWrites(leveldb::Status* refusal) const;
  bool TakeUpWritesLocked(leveldb::Status* refusal) const;  // Under write_mutex_.
  // Begins a new log, or opens leveldb again when it keeps an error, and cuts what refused writes
  // left in the logs (StoreEnv::CutRefusedLogs) before an open reads them or a write follows
  // them; `*viewed` is set when that waits for the iterators and snapshots alive to go. Under
  // write_mutex_.
  leveldb::Status BeginNewLog(bool* viewed) const;
  // Keeps `status`, a failed write, as the refusal of the writes after it when it is a failure
  // of the system.
  void NoteRefusedWriteLocked(const leveldb::Status& status) const;  // Under write_mutex_.
  // The status of a read or write while no database is open. Under db_mutex_.
  leveldb::Status Refusal() const;
  void ViewEnded() const;

  // Keeps `status` as the first damage when it is damage and none was kept before, marks the
  // store and tells the listener; hands back `status`, a missing table file as a Corruption.
  leveldb::Status Note(leveldb::Status status) const;
  // Writes the repair mark of first_damage_. Under damage_mutex_.
  leveldb::Status MarkForRepair() const;

  // Declared before db_ so that they are destroyed after it: the open database reads the filter
  // and writes through the Env.
  const Options options_;
  const std::string path_;
  FolderEnv* const env_;
  DamageListener damage_listener_;
  mutable WrittenKeys written_;  // Stopped by an open again, which a const read may do.
  std::atomic<uint64_t> writes_{0};

  // Held shared by every use of db_ and alone to replace it, which happens only while views_ is 0.
  mutable std::shared_mutex db_mutex_;
  mutable std::unique_ptr<leveldb::DB> db_;  // Null while an open again has failed,
  mutable leveldb::Status closed_because_;   // which this tells.
  // The process's keep of the store's LOCK from a close to open again to the open that succeeds.
  mutable ProcessLocks::Held* closed_keep_ = nullptr;
  // Lock order: write_mutex_, then db_mutex_; nothing under db_mutex_ takes write_mutex_.
  // The iterators and snapshots alive: each reads the database it was taken from.
  mutable std::atomic<int> views_{0};

  // Held by each write from its check of refused_writes_ to its note of the outcome, so that no
  // write goes to leveldb between a refused one and the cut of what that one left in its log.
  mutable Mutex write_mutex_;
  // Guarded by write_mutex_, but for its refusing().
  mutable RefusedWrites refused_writes_;

  // Set once first_damage_ holds a damage; read without the lock on every failed read.
  mutable std::atomic<bool> damaged_{false};
  mutable Mutex damage_mutex_;
  mutable leveldb::Status first_damage_;  // Guarded by damage_mutex_.
  // Whether the repair mark of first_damage_ is on disk; a DB that goes tries once more.
  mutable bool marked_ = false;  // Guarded by damage_mutex_.
};

// Holds the LOCK of the store at `path`, through the Env of `options`, for as long as it lives:
// every DB opened and every repair made with those options meanwhile works under it (the lock is
// lent to each in turn), and every other attempt on the store is refused, whatever step the
// holder is at: another program's by the system, another of this process (a second start, an
// open, a repair, a wipe, whatever Env or spelling of the folder it uses) by the process's record
// of held locks (process_locks.h), without touching the file. A LOCK that is a link or a folder is
// moved aside first. Every DB and repair made under it must be gone before it goes.
class StoreLock {
 public:
  // A store that another program or another user of this process holds gives the lock's
  // IOError ("lock <path>/LOCK: ..."). A store that a StoreKeep of this process keeps, and that
  // nothing of it uses, is taken under the keep.
  static leveldb::Status Take(const Options& options, const std::string& path,
                              std::unique_ptr<StoreLock>* lock);
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock();

 private:
  StoreLock(std::shared_ptr<StoreEnv> env, ProcessLocks::Held* held)
      : env_(std::move(env)), held_(held) {}

  const std::shared_ptr<StoreEnv> env_;  // The holder, which the lock's record names.
  ProcessLocks::Held* const held_;
};

// Keeps the LOCK of the store at `path` with this process for as long as it lives, and uses
// nothing of the store: whoever of the process uses it meanwhile (a start, an open, a repair, a
// wipe) comes and goes under it, one at a time, and no other program takes the store between two
// of them (a host's restart of its engine). Taken without touching the file while something of
// the process holds the store; otherwise it takes the lock itself, and a store that another
// program holds gives the lock's IOError. The Env of `options` must outlive it.
class StoreKeep {
 public:
  static leveldb::Status Take(const Options& options, const std::string& path,
                              std::unique_ptr<StoreKeep>* keep);
  StoreKeep(const StoreKeep&) = delete;
  StoreKeep& operator=(const StoreKeep&) = delete;
  ~StoreKeep();

 private:
  explicit StoreKeep(ProcessLocks::Held* kept) : kept_(kept) {}

  ProcessLocks::Held* const kept_;
};

// Removes the store at `path`: its tables, logs, manifests, CURRENT, leveldb's info logs, the work
// folder of its own repair, the files it makes for its own work and its repair mark, under its
// LOCK, which stays (removed, it would let a program that opened it before the removal and one
// that made it anew both hold the store), as does what its repairs set aside (its lost folder,
// and what it moved aside, such as a work folder that is not its own, moved aside here too).
// A store that another program holds, or that anything else of this process uses (a StoreKeep
// alone does not stop it), is left as it is, with the lock's IOError. Only a folder that does not
// exist is wiped already: a listing or a look-up that failed before the first removal fails the
// wipe, which changed nothing. Before it removes anything the mark says, synced, that the store
// owes the wipe (RepairMark::Owed::kWipe): a wipe that a kill or a failure of the system stopped
// after that is finished by the next wipe, or by the next start (Database::Open) before anything
// else, and never repaired back.
leveldb::Status DestroyDB(const std::string& path, const Options& options);

// Damage that a DB of the store at `path` met and could not mark for repair (the disk refused the
// mark), kept for the life of the process so that a later open of the store in it repairs all
// the same; empty when none is kept. It holds only while the store's CURRENT file (read through
// `env`) is as it was then: every open of the store writes a new one, so another program that
// opened or repaired the store since has made it stale. A mark written for the store since, a
// repair that ended and DestroyDB forget it. Thread-safe.
std::string UnmarkedDamage(leveldb::Env* env, const std::string& path);
void ForgetUnmarkedDamage(const std::string& path);

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_DB_H_
