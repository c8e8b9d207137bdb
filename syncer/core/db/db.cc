#include "syncer/core/db/db.h"

#include <string_view>
#include <utility>
#include <vector>

#include "leveldb/env.h"
#include "leveldb/filter_policy.h"

namespace syncer::db {
namespace {

// leveldb's recommended density: about one false positive in a hundred reads of a missing key,
// for 10 bits of every stored key.
constexpr int kBloomBitsPerKey = 10;

// leveldb's own names for the files that hold a store's data: "MANIFEST-<number>", and
// "<number>.ldb", "<number>.sst" (tables, in the newer and the older name) or "<number>.log".
bool IsDataFileName(std::string_view name) {
  if (name.starts_with("MANIFEST-")) return true;
  for (std::string_view suffix : {".ldb", ".sst", ".log"}) {
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
    const std::string_view number = name.substr(0, name.size() - suffix.size());
    if (number.find_first_not_of("0123456789") == std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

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
  db->reset(new DB(std::unique_ptr<leveldb::DB>(opened), options.filter_policy_));
  return status;
}

DB::DB(std::unique_ptr<leveldb::DB> db, std::shared_ptr<const leveldb::FilterPolicy> filter_policy)
    : filter_policy_(std::move(filter_policy)), db_(std::move(db)) {}

DB::~DB() = default;

leveldb::Status DB::Put(const WriteOptions& options, const leveldb::Slice& key,
                        const leveldb::Slice& value) {
  return db_->Put(options.leveldb_options(), key, value);
}

leveldb::Status DB::Get(const ReadOptions& options, const leveldb::Slice& key,
                        std::string* value) const {
  return db_->Get(options.leveldb_options(), key, value);
}

leveldb::Status DB::Write(const WriteOptions& options, leveldb::WriteBatch* batch) {
  return db_->Write(options.leveldb_options(), batch);
}

std::unique_ptr<leveldb::Iterator> DB::NewIterator(const ReadOptions& options) const {
  return std::unique_ptr<leveldb::Iterator>(db_->NewIterator(options.leveldb_options()));
}

std::unique_ptr<Snapshot> DB::GetSnapshot() const {
  return std::unique_ptr<Snapshot>(new Snapshot(db_.get(), db_->GetSnapshot()));
}

leveldb::Status DestroyDB(const std::string& path, const Options& options) {
  return leveldb::DestroyDB(path, options.leveldb_options());
}

leveldb::Status RepairDB(const std::string& path, const Options& options) {
  return leveldb::RepairDB(path, options.leveldb_options());
}

bool LostCurrentFile(const std::string& path, const Options& options) {
  leveldb::Env* env = options.leveldb_options().env;
  if (env->FileExists(path + "/CURRENT")) return false;
  std::vector<std::string> children;
  if (!env->GetChildren(path, &children).ok()) return false;
  for (const std::string& child : children) {
    if (IsDataFileName(child)) return true;
  }
  return false;
}

}  // namespace syncer::db
