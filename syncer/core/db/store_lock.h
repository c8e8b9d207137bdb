// The store's LOCK for as long as the process uses the store: a StoreLock holds it over a start
// and the store's life, a StoreKeep keeps it between two users of the process. Both go through
// the process's record of the LOCKs it holds (process_locks.h).
//
// Thread safety: Take may be called from any thread, as the record is thread-safe; each lock or
// keep is owned by one thread at a time.
#ifndef SYNCER_CORE_DB_STORE_LOCK_H_
#define SYNCER_CORE_DB_STORE_LOCK_H_

#include <memory>
#include <string>

#include "leveldb/status.h"
#include "syncer/core/db/process_locks.h"

namespace syncer::db {

class Options;
class StoreEnv;

// The LOCK of the store at `path`.
std::string LockFileOf(const std::string& path);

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

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_STORE_LOCK_H_
