#include "syncer/core/db/db.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "leveldb/env.h"
#include "leveldb/filter_policy.h"
#include "syncer/core/base/log.h"
#include "syncer/core/db/refused_writes.h"
#include "syncer/core/db/repair_mark.h"
#include "syncer/core/db/repair_work.h"
#include "syncer/core/db/store_env.h"
#include "syncer/core/db/store_folder.h"

namespace syncer::db {
namespace {

// leveldb's recommended density: about one false positive in a hundred reads of a missing key,
// for 10 bits of every stored key.
constexpr int kBloomBitsPerKey = 10;

// Damage met that no mark on disk tells of, and the store's CURRENT file then.
struct Unmarked {
  std::string reason;
  std::string current;
};

// The damage met that no mark on disk tells of, by store folder.
struct UnmarkedDamages {
  Mutex mutex;
  std::map<std::string, Unmarked> by_path;  // Guarded by mutex.
};

// The text of the store's CURRENT file, empty when there is none; an error when it could not be
// read.
leveldb::Status CurrentOf(leveldb::Env* env, const std::string& path, std::string* text) {
  text->clear();
  const leveldb::Status status = leveldb::ReadFileToString(env, path + "/CURRENT", text);
  return status.IsNotFound() ? leveldb::Status::OK() : status;
}

// The LOCK of the store at `path`.
std::string LockFileOf(const std::string& path) { return path + "/LOCK"; }

// Whether a wipe removes `name` from a store's folder: the files of the store and leveldb's info
// logs, as leveldb's own destroy does, but for the LOCK.
bool IsWipedName(std::string_view name) {
  if (IsStoreFileName(name) || name == "LOG" || name == "LOG.old") return true;
  // A table that leveldb was making.
  constexpr std::string_view kTemporary = ".dbtmp";
  return name.size() > kTemporary.size() && name.ends_with(kTemporary) &&
         name.substr(0, name.size() - kTemporary.size()).find_first_not_of("0123456789") ==
             std::string_view::npos;
}

// The steps of a wipe, under the store's LOCK. Nothing changes until the folder's listing and
// the mark have been read; then the mark says, on the disk, that the store owes the wipe, and
// only then does anything go, so that a kill or a failure of the system at any later step leaves
// that said, and the next wipe or start finishes it instead of repairing back what was left. Each
// step is judged from what the folder holds, so that one made again changes nothing.
leveldb::Status WipeLocked(FolderEnv* env, const std::string& path) {
  RepairMark mark;
  leveldb::Status status = ReadRepairMark(env, path, &mark);
  std::vector<std::string> names;
  if (status.ok()) status = env->List(path, &names);
  if (!status.ok()) return status;
  if (mark.owed != RepairMark::Owed::kWipe) {
    // The repair that the mark names stays named: its work folder is the store's own to remove.
    status = WriteRepairMark(env, path, {RepairMark::Owed::kWipe, "a wipe", mark.repair});
    if (!status.ok()) return status;
  }
  for (const std::string& name : names) {
    if (IsWipedName(name)) status = env->RemoveFile(path + "/" + name);
    if (!status.ok()) return status;
  }
  // What the store made for its own work goes; a work folder that is not its own, and the lost
  // folder, which holds what its repairs set aside, stay (the first moved aside).
  status = ClearWork(env, path, mark.repair);
  if (status.ok()) status = ClearOwnName(env, path, kProbeName);
  if (status.ok()) status = ClearOwnName(env, path, StoreEnv::kCutName);
  if (!status.ok()) return status;
  ForgetUnmarkedDamage(path);
  return WriteRepairMark(env, path, RepairMark());
}

UnmarkedDamages& AllUnmarked() {
  static UnmarkedDamages* const damages = new UnmarkedDamages;
  return *damages;
}

}  // namespace

std::string UnmarkedDamage(leveldb::Env* env, const std::string& path) {
  std::string current;
  const leveldb::Status read = CurrentOf(env, path, &current);
  Lock lock(&AllUnmarked().mutex);
  const auto found = AllUnmarked().by_path.find(path);
  if (found == AllUnmarked().by_path.end()) return "";
  // A CURRENT that could not be read says nothing of whether the store changed since.
  if (read.ok() && found->second.current != current) {
    AllUnmarked().by_path.erase(found);
    return "";
  }
  return found->second.reason;
}

void ForgetUnmarkedDamage(const std::string& path) {
  Lock lock(&AllUnmarked().mutex);
  AllUnmarked().by_path.erase(path);
}

// Hands every call on to leveldb's iterator, and has its DB note the iterator's status when it
// is asked for and when the iterator goes: a walk that ended on damage met it, whether or not
// its caller looked.
class DB::NotingIterator final : public leveldb::Iterator {
 public:
  // Counted among `db`'s views from here to the destructor.
  NotingIterator(const DB* db, leveldb::Iterator* iterator) : db_(db), iterator_(iterator) {}
  ~NotingIterator() override {
    db_->Note(iterator_->status());
    iterator_.reset();
    db_->ViewEnded();
  }

  bool Valid() const override { return iterator_->Valid(); }
  void SeekToFirst() override { iterator_->SeekToFirst(); }
  void SeekToLast() override { iterator_->SeekToLast(); }
  void Seek(const leveldb::Slice& target) override { iterator_->Seek(target); }
  void Next() override { iterator_->Next(); }
  void Prev() override { iterator_->Prev(); }
  leveldb::Slice key() const override { return iterator_->key(); }
  leveldb::Slice value() const override { return iterator_->value(); }
  leveldb::Status status() const override { return db_->Note(iterator_->status()); }

 private:
  const DB* const db_;
  std::unique_ptr<leveldb::Iterator> iterator_;
};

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
  RepairMark mark;
  mark.owed = RepairMark::Owed::kRepair;
  mark.reason = first_damage_.ToString();
  leveldb::Status marked = WriteRepairMark(env_, path_, mark);
  marked_ = marked.ok();
  if (marked_) {
    ForgetUnmarkedDamage(path_);
  } else {
    std::string current;
    CurrentOf(env_, path_, &current);
    Lock lock(&AllUnmarked().mutex);
    AllUnmarked().by_path[path_] = Unmarked{mark.reason, current};
  }
  return marked;
}

leveldb::Status StoreLock::Take(const Options& options, const std::string& path,
                                std::unique_ptr<StoreLock>* lock) {
  lock->reset();
  leveldb::Status status = SetAsideForeignLock(options.env(), path);
  if (!status.ok()) return status;
  ProcessLocks::Held* held = nullptr;
  status = ProcessLocks::Hold(options.store_env_.get(), LockFileOf(path), &held);
  if (status.ok()) lock->reset(new StoreLock(options.store_env_, held));
  return status;
}

StoreLock::~StoreLock() { ProcessLocks::Release(held_); }

leveldb::Status StoreKeep::Take(const Options& options, const std::string& path,
                                std::unique_ptr<StoreKeep>* keep) {
  keep->reset();
  ProcessLocks::Held* kept = nullptr;
  leveldb::Status status = ProcessLocks::Keep(options.store_env_.get(), LockFileOf(path), &kept);
  if (status.ok()) keep->reset(new StoreKeep(kept));
  return status;
}

StoreKeep::~StoreKeep() { ProcessLocks::Unkeep(kept_); }

leveldb::Status DestroyDB(const std::string& path, const Options& options) {
  FolderEnv* env = options.env();
  EntryKind kind = EntryKind::kMissing;
  leveldb::Status status = env->LookUp(path, &kind);
  if (!status.ok() || kind == EntryKind::kMissing) return status;
  status = SetAsideForeignLock(env, path);
  if (!status.ok()) return status;
  leveldb::FileLock* lock = nullptr;
  status = env->LockFile(LockFileOf(path), &lock);
  if (!status.ok()) return status;
  status = WipeLocked(env, path);
  env->UnlockFile(lock);
  return status;
}

}  // namespace syncer::db
