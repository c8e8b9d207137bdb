// How a DB takes writes again after one that the system refused: a new log, or an open again of
// leveldb where it keeps the error (db.h says when each is made; refused_writes.h keeps the
// refusal and paces the tries).

#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "leveldb/db.h"
#include "syncer/core/base/log.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/process_locks.h"
#include "syncer/core/db/refused_writes.h"
#include "syncer/core/db/store_env.h"
#include "syncer/core/db/store_lock.h"

namespace syncer::db {

void DB::NoteRefusedWriteLocked(const leveldb::Status& status) const {
  if (refused_writes_.Note(status)) {
    LOG(ERROR) << "SYNCER The store at " << path_ << " refused a write: " << status.ToString()
               << "; it takes no write until a new log has begun";
  }
}

bool DB::TakeUpWrites(leveldb::Status* refusal) const {
  Lock lock(&write_mutex_);
  return TakeUpWritesLocked(refusal);
}

bool DB::TakeUpWritesLocked(leveldb::Status* refusal) const {
  if (!refused_writes_.refusing()) return true;
  if (!refused_writes_.TryDue(refusal)) return false;
  bool viewed = false;
  const leveldb::Status status = BeginNewLog(&viewed);
  // A view alive is no failure of the disk: the next write tries again.
  if (viewed) return false;
  if (!status.ok()) {
    const std::chrono::microseconds wait = refused_writes_.TryFailed();
    LOG(WARN) << "SYNCER The store at " << path_ << " still takes no write: " << status.ToString()
              << "; it tries again in " << wait.count() / 1000 << " ms";
    return false;
  }
  LOG(INFO) << "SYNCER The store at " << path_ << " began a new log and takes writes again";
  refused_writes_.TookUp();
  return true;
}

leveldb::Status DB::BeginNewLog(bool* viewed) const {
  // leveldb begins a new log when a write of no batch asks it to make room; when it keeps an
  // error it gives that error back at once, without trying to create a log.
  const uint64_t creations = options_.store_env_->log_creations();
  leveldb::Status status;
  {
    std::shared_lock lock(db_mutex_);
    if (db_) status = db_->Write(leveldb::WriteOptions(), nullptr);
  }
  // The refused write's log is closed now: what it left there goes before another write comes.
  if (db_ && status.ok()) return options_.store_env_->CutRefusedLogs(path_);
  if (db_ && options_.store_env_->log_creations() != creations) return status;

  // leveldb keeps an error (or an open again failed): only opening it again clears that.
  if (views_.load() > 0) {
    *viewed = true;
    return leveldb::Status::OK();
  }
  if (db_) {
    status = ProbeRoomToReopen(env_, path_);
    if (!status.ok()) return status;
  }
  std::unique_lock lock(db_mutex_);
  // A view taken since holds the database it reads.
  if (views_.load() > 0) {
    *viewed = true;
    return leveldb::Status::OK();
  }
  // Nothing that the count says is trusted past an open again.
  written_.StopCounting();
  // The process keeps the store's LOCK from the close to the open, and for as long as no open
  // succeeds: another program must not take the store in between.
  if (closed_keep_ == nullptr) {
    ProcessLocks::Keep(options_.store_env_.get(), LockFileOf(path_), &closed_keep_);
  }
  db_.reset();
  // The open replays the logs: none may give back a refused write.
  status = options_.store_env_->CutRefusedLogs(path_);
  if (!status.ok()) {
    closed_because_ = leveldb::Status::IOError(
        path_,
        "is not open, as a log could not be cut back to its answered writes: " + status.ToString());
    return status;
  }
  leveldb::DB* opened = nullptr;
  status = leveldb::DB::Open(options_.options_, path_, &opened);
  db_.reset(opened);
  if (!status.ok()) {
    db_.reset();
    closed_because_ = leveldb::Status::IOError(
        path_, "is not open, after an open to clear a refused write failed: " + status.ToString());
    lock.unlock();
    Note(status);
    return status;
  }
  if (closed_keep_ != nullptr) ProcessLocks::Unkeep(std::exchange(closed_keep_, nullptr));
  LOG(INFO) << "SYNCER Opened the store at " << path_ << " again to clear a write error";
  return status;
}

}  // namespace syncer::db
