#include "syncer/core/db/db.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "leveldb/env.h"
#include "leveldb/filter_policy.h"
#include "syncer/core/db/damage_marking.h"
#include "syncer/core/db/noting_iterator.h"
#include "syncer/core/db/refused_writes.h"
#include "syncer/core/db/store_env.h"
#include "syncer/core/db/store_folder.h"

namespace syncer::db {
namespace {

// leveldb's recommended density: about one false positive in a hundred reads of a missing key,
// for 10 bits of every stored key.
constexpr int kBloomBitsPerKey = 10;

}  // namespace

Options::Options() { set_env(leveldb::Env::Default()); }

void Options::set_env(leveldb::Env* env) {
  store_env_ = std::make_shared<StoreEnv>(env);
  options_.env = store_env_.get();
}

FolderEnv* Options::env() const { return store_env_.get(); }

void Options::set_filter_policy_bloom() {
  filter_policy_.reset(leveldb::NewBloomFilterPolicy(kBloomBitsPerKey));
  options_.filter_policy = filter_policy_.get();
}

Snapshot::~Snapshot() {
  if (db_ != nullptr) db_->ReleaseSnapshot(snapshot_);
  owner_->ViewEnded();
}

leveldb::Status DB::Open(const Options& options, const std::string& path, std::unique_ptr<DB>* db) {
  db->reset();
  options.store_env_->ForgetLogs(path);
  leveldb::DB* opened = nullptr;
  leveldb::Status status = leveldb::DB::Open(options.options_, path, &opened);
  if (!status.ok()) {
    delete opened;
    return status;
  }
  // A probe or a log's cut that a kill left behind; whatever else took their names goes aside,
  // so that the next probe or cut can be made. What could not be cleared is cleared before its
  // next use.
  ClearOwnName(options.env(), path, kProbeName);
  ClearOwnName(options.env(), path, StoreEnv::kCutName);
  db->reset(new DB(std::unique_ptr<leveldb::DB>(opened), options, path));
  (*db)->written_.CountEmptySpaces((*db)->db_.get(), options.counted_spaces_);
  return status;
}

DB::DB(std::unique_ptr<leveldb::DB> db, const Options& options, std::string path)
    : options_(options),
      path_(std::move(path)),
      env_(options_.env()),
      db_(std::move(db)),
      refused_writes_(options_.clock_, path_) {}

DB::~DB() {
  {
    // A store closed while it refuses writes: the next open should not find the refused one in
    // a log either, where the disk lets it be cut now.
    Lock lock(&write_mutex_);
    if (refused_writes_.refusing()) {
      std::unique_lock db_lock(db_mutex_);
      db_.reset();
      options_.store_env_->CutRefusedLogs(path_);
    }
  }
  // A mark that could not be written when the damage was met (a full disk, say) is tried once
  // more: without it the next start would not know to repair.
  {
    Lock lock(&damage_mutex_);
    if (damaged_.load() && !marked_) MarkForRepair();
  }
  if (closed_keep_ != nullptr) ProcessLocks::Unkeep(closed_keep_);
}

leveldb::Status DB::Put(const WriteOptions& options, const leveldb::Slice& key,
                        const leveldb::Slice& value) {
  leveldb::WriteBatch batch;
  batch.Put(key, value);
  return Write(options, &batch);
}

leveldb::Status DB::Get(const ReadOptions& options, const leveldb::Slice& key,
                        std::string* value) const {
  if (written_.NeverWritten(key)) return leveldb::Status::NotFound(leveldb::Slice());
  leveldb::Status status;
  if (refused_writes_.refusing()) TakeUpWrites(&status);
  {
    std::shared_lock lock(db_mutex_);
    status = db_ ? db_->Get(options.leveldb_options(), key, value) : Refusal();
  }
  return Note(status);
}

leveldb::Status DB::Write(const WriteOptions& options, leveldb::WriteBatch* batch) {
  writes_.fetch_add(1);  // Before leveldb is handed the batch.
  leveldb::Status status;
  {
    // One write at a time, so that what the logs hold between two is the answered writes' alone.
    Lock lock(&write_mutex_);
    if (refused_writes_.refusing() && !TakeUpWritesLocked(&status)) return status;
    if (batch != nullptr) written_.Record(*batch);
    std::shared_lock db_lock(db_mutex_);
    // Once a compaction met damage, leveldb gives its error to every write.
    status = db_ ? db_->Write(options.leveldb_options(), batch) : Refusal();
    if (status.ok()) {
      options_.store_env_->NoteLogsWhole(path_);
    } else {
      NoteRefusedWriteLocked(status);
    }
  }
  return Note(status);
}

std::unique_ptr<leveldb::Iterator> DB::NewIterator(const ReadOptions& options) const {
  leveldb::Status status;
  if (refused_writes_.refusing()) TakeUpWrites(&status);
  std::shared_lock lock(db_mutex_);
  views_.fetch_add(1);
  return std::make_unique<NotingIterator>(this, db_ ? db_->NewIterator(options.leveldb_options())
                                                    : leveldb::NewErrorIterator(Refusal()));
}

std::unique_ptr<Snapshot> DB::GetSnapshot() const {
  leveldb::Status status;
  if (refused_writes_.refusing()) TakeUpWrites(&status);
  std::shared_lock lock(db_mutex_);
  views_.fetch_add(1);
  return std::unique_ptr<Snapshot>(
      new Snapshot(this, db_.get(), db_ ? db_->GetSnapshot() : nullptr));
}

void DB::CompactAll() {
  std::shared_lock lock(db_mutex_);
  if (!db_) return;
  // leveldb counts the levels to compact before it flushes the memtables, so a flush already
  // under way may place its table below that count, where the pass leaves it beside the tables
  // that it makes. A second pass counts every table.
  db_->CompactRange(nullptr, nullptr);
  db_->CompactRange(nullptr, nullptr);
}

void DB::ViewEnded() const { views_.fetch_sub(1); }

leveldb::Status DB::Refusal() const { return closed_because_; }

leveldb::Status DB::FirstDamage() const {
  if (!damaged_.load()) return leveldb::Status::OK();
  Lock lock(&damage_mutex_);
  return first_damage_;
}

leveldb::Status DB::Note(leveldb::Status status) const {
  // A missing key is an answer, not a failure.
  if (status.ok() || !IsStoreDamage(status, path_)) return status;
  if (status.IsNotFound()) {
    // A table that is gone: callers must not take what it held for keys that were never written.
    status = leveldb::Status::Corruption("a table of the store is missing", status.ToString());
  }
  if (damaged_.load()) return status;
  leveldb::Status marked;
  {
    Lock lock(&damage_mutex_);
    if (damaged_.load()) return status;
    first_damage_ = status;
    damaged_.store(true);
    marked = MarkForRepair();
  }
  if (damage_listener_) damage_listener_(status, marked);
  return status;
}

leveldb::Status DB::MarkForRepair() const {
  const leveldb::Status marked = MarkDamage(env_, path_, first_damage_);
  marked_ = marked.ok();
  return marked;
}

}  // namespace syncer::db
