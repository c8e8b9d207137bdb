/*
 * Ties a handle from the process's record of held locks to an object's life: each Take asks for
 * the handle and wraps it only on success, and the destructor gives it back.
 */
#include "syncer/core/db/store_lock.h"

#include <memory>
#include <string>
#include <utility>

#include "syncer/core/db/db.h"
#include "syncer/core/db/process_locks.h"
#include "syncer/core/db/store_env.h"
#include "syncer/core/db/store_folder.h"

namespace syncer::db {

std::string LockFileOf(const std::string& path) { return path + "/LOCK"; }

leveldb::Status StoreLock::Take(const Options& options, const std::string& path,
                                std::unique_ptr<StoreLock>* lock) {
  // A lock already in the pointer is released before the new attempt, and a failure leaves it
  // null.
  lock->reset();
  leveldb::Status status = SetAsideForeignLock(options.env(), path);
  if (!status.ok()) return status;
  ProcessLocks::Held* held = nullptr;
  status = ProcessLocks::Hold(options.store_env_.get(), LockFileOf(path), &held);
  // Shares the Env with the lock, since the destructor's body releases the handle before env_ is
  // dropped.
  if (status.ok()) lock->reset(new StoreLock(options.store_env_, held));
  return status;
}

StoreLock::~StoreLock() { ProcessLocks::Release(held_); }

leveldb::Status StoreKeep::Take(const Options& options, const std::string& path,
                                std::unique_ptr<StoreKeep>* keep) {
  keep->reset();
  ProcessLocks::Held* kept = nullptr;
  leveldb::Status status = ProcessLocks::Keep(options.store_env_.get(), LockFileOf(path), &kept);
  // No share of the Env is stored here, unlike in StoreLock.
  if (status.ok()) keep->reset(new StoreKeep(kept));
  return status;
}

StoreKeep::~StoreKeep() { ProcessLocks::Unkeep(kept_); }

}  // namespace syncer::db
