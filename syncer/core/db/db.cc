#include "syncer/core/db/db.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "leveldb/env.h"
#include "leveldb/filter_policy.h"
#include "syncer/core/db/repair_mark.h"

namespace syncer::db {
namespace {

// leveldb's recommended density: about one false positive in a hundred reads of a missing key,
// for 10 bits of every stored key.
constexpr int kBloomBitsPerKey = 10;

}  // namespace

// Hands every call on to leveldb's iterator, and has its DB note the iterator's status when it
// is asked for and when the iterator goes: a walk that ended on damage met it, whether or not
// its caller looked.
class DB::NotingIterator final : public leveldb::Iterator {
 public:
  NotingIterator(const DB* db, leveldb::Iterator* iterator) : db_(db), iterator_(iterator) {}
  ~NotingIterator() override { db_->Note(iterator_->status()); }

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
  const std::unique_ptr<leveldb::Iterator> iterator_;
};

void Options::set_filter_policy_bloom() {
  filter_policy_.reset(leveldb::NewBloomFilterPolicy(kBloomBitsPerKey));
  options_.filter_policy = filter_policy_.get();
}

Snapshot::~Snapshot() { db_->ReleaseSnapshot(snapshot_); }

leveldb::Status DB::Open(const Options& options, const std::string& path, std::unique_ptr<DB>* db) {
  db->reset();
  leveldb::DB* opened = nullptr;
  leveldb::Status status = leveldb::DB::Open(options.options_, path, &opened);
  if (!status.ok()) {
    delete opened;
    return status;
  }
  db->reset(new DB(std::unique_ptr<leveldb::DB>(opened), options.filter_policy_, path,
                   options.options_.env));
  return status;
}

DB::DB(std::unique_ptr<leveldb::DB> db, std::shared_ptr<const leveldb::FilterPolicy> filter_policy,
       std::string path, leveldb::Env* env)
    : filter_policy_(std::move(filter_policy)),
      db_(std::move(db)),
      path_(std::move(path)),
      env_(env) {}

DB::~DB() {
  // A mark that could not be written when the damage was met (a full disk, say) is tried once
  // more: without it the next start would not know to repair.
  Lock lock(&damage_mutex_);
  if (damaged_.load() && !marked_) MarkForRepair();
}

leveldb::Status DB::Put(const WriteOptions& options, const leveldb::Slice& key,
                        const leveldb::Slice& value) {
  return Note(db_->Put(options.leveldb_options(), key, value));
}

leveldb::Status DB::Get(const ReadOptions& options, const leveldb::Slice& key,
                        std::string* value) const {
  return Note(db_->Get(options.leveldb_options(), key, value));
}

leveldb::Status DB::Write(const WriteOptions& options, leveldb::WriteBatch* batch) {
  // Once a compaction met damage, leveldb gives its error to every write.
  return Note(db_->Write(options.leveldb_options(), batch));
}

std::unique_ptr<leveldb::Iterator> DB::NewIterator(const ReadOptions& options) const {
  return std::make_unique<NotingIterator>(this, db_->NewIterator(options.leveldb_options()));
}

std::unique_ptr<Snapshot> DB::GetSnapshot() const {
  return std::unique_ptr<Snapshot>(new Snapshot(db_.get(), db_->GetSnapshot()));
}

void DB::CompactAll() {
  // leveldb counts the levels to compact before it flushes the memtables, so a flush already
  // under way may place its table below that count, where the pass leaves it beside the tables
  // that it makes. A second pass counts every table.
  db_->CompactRange(nullptr, nullptr);
  db_->CompactRange(nullptr, nullptr);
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
  return marked;
}

leveldb::Status DestroyDB(const std::string& path, const Options& options) {
  leveldb::Status status = leveldb::DestroyDB(path, options.leveldb_options());
  if (!status.ok()) return status;
  // leveldb leaves the files it does not know, and then the folder that holds them.
  leveldb::Env* env = options.leveldb_options().env;
  status = WriteRepairMark(env, path, RepairMark());
  env->RemoveDir(path);
  return status;
}

}  // namespace syncer::db
