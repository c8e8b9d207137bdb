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

namespace syncer::db {
namespace {

// leveldb's recommended density: about one false positive in a hundred reads of a missing key,
// for 10 bits of every stored key.
constexpr int kBloomBitsPerKey = 10;

// The folder into which leveldb's repair moves the files it sets aside.
constexpr char kLostFolder[] = "/lost";

// leveldb's own names for the files that hold a store's records: "<number>.ldb", "<number>.sst"
// (tables, in the newer and the older name) or "<number>.log".
bool IsTableOrLogName(std::string_view name) {
  for (std::string_view suffix : {".ldb", ".sst", ".log"}) {
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
    const std::string_view number = name.substr(0, name.size() - suffix.size());
    if (number.find_first_not_of("0123456789") == std::string_view::npos) return true;
  }
  return false;
}

// Those, and the manifests, "MANIFEST-<number>".
bool IsDataFileName(std::string_view name) {
  return name.starts_with("MANIFEST-") || IsTableOrLogName(name);
}

// The files in the store's lost folder; none when it is missing.
std::vector<std::string> LostFiles(leveldb::Env* env, const std::string& path) {
  std::vector<std::string> children;
  if (!env->GetChildren(path + kLostFolder, &children).ok()) return {};
  std::erase_if(children, [](const std::string& name) { return name == "." || name == ".."; });
  std::sort(children.begin(), children.end());
  return children;
}

}  // namespace

// Hands every call on to leveldb's iterator, and has its DB note the iterator's status when it
// is asked for and when the iterator goes: a walk that ended on damage met it, whether or not
// its caller looked.
class DB::NotingIterator final : public leveldb::Iterator {
 public:
  NotingIterator(const DB* db, leveldb::Iterator* iterator) : db_(db), iterator_(iterator) {}
  ~NotingIterator() override { db_->NoteRead(iterator_->status()); }

  bool Valid() const override { return iterator_->Valid(); }
  void SeekToFirst() override { iterator_->SeekToFirst(); }
  void SeekToLast() override { iterator_->SeekToLast(); }
  void Seek(const leveldb::Slice& target) override { iterator_->Seek(target); }
  void Next() override { iterator_->Next(); }
  void Prev() override { iterator_->Prev(); }
  leveldb::Slice key() const override { return iterator_->key(); }
  leveldb::Slice value() const override { return iterator_->value(); }
  leveldb::Status status() const override {
    leveldb::Status status = iterator_->status();
    db_->NoteRead(status);
    return status;
  }

 private:
  const DB* const db_;
  const std::unique_ptr<leveldb::Iterator> iterator_;
};

bool IsStoreDamage(const leveldb::Status& status, std::string_view path) {
  if (status.IsCorruption()) return true;
  if (!status.IsIOError()) return false;
  // leveldb words a failed file operation "IO error: <file>: <the system's text for errno>".
  const std::string text = status.ToString();
  std::string_view rest = text;
  constexpr std::string_view kPrefix = "IO error: ";
  if (!rest.starts_with(kPrefix)) return false;
  rest.remove_prefix(kPrefix.size());
  if (!rest.starts_with(path) || rest.substr(path.size(), 1) != "/") return false;
  rest.remove_prefix(path.size() + 1);
  const size_t end_of_name = rest.find(": ");
  if (end_of_name == std::string_view::npos || !IsTableOrLogName(rest.substr(0, end_of_name))) {
    return false;
  }
  const std::string_view reason = rest.substr(end_of_name + 2);
  // EINVAL: a read past the end of a mapped table, or the mapping of an empty one. EIO: the disk
  // could not read it. Every other reason is the system's.
  for (const int error : {EINVAL, EIO}) {
    if (reason == std::generic_category().message(error)) return true;
  }
  return false;
}

bool IsSystemFailure(const leveldb::Status& status) {
  if (!status.IsIOError()) return false;
  const std::string text = status.ToString();
  const size_t colon = text.rfind(": ");
  if (colon == std::string::npos) return false;
  const std::string_view reason = std::string_view(text).substr(colon + 2);
  for (const int error : {ENOSPC, EDQUOT, EMFILE, ENFILE, EACCES, EPERM, EROFS, ENOMEM}) {
    if (reason == std::generic_category().message(error)) return true;
  }
  return false;
}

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
  db->reset(new DB(std::unique_ptr<leveldb::DB>(opened), options.filter_policy_, path));
  return status;
}

DB::DB(std::unique_ptr<leveldb::DB> db, std::shared_ptr<const leveldb::FilterPolicy> filter_policy,
       std::string path)
    : filter_policy_(std::move(filter_policy)), db_(std::move(db)), path_(std::move(path)) {}

DB::~DB() = default;

leveldb::Status DB::Put(const WriteOptions& options, const leveldb::Slice& key,
                        const leveldb::Slice& value) {
  return db_->Put(options.leveldb_options(), key, value);
}

leveldb::Status DB::Get(const ReadOptions& options, const leveldb::Slice& key,
                        std::string* value) const {
  leveldb::Status status = db_->Get(options.leveldb_options(), key, value);
  NoteRead(status);
  return status;
}

leveldb::Status DB::Write(const WriteOptions& options, leveldb::WriteBatch* batch) {
  return db_->Write(options.leveldb_options(), batch);
}

std::unique_ptr<leveldb::Iterator> DB::NewIterator(const ReadOptions& options) const {
  return std::make_unique<NotingIterator>(this, db_->NewIterator(options.leveldb_options()));
}

std::unique_ptr<Snapshot> DB::GetSnapshot() const {
  return std::unique_ptr<Snapshot>(new Snapshot(db_.get(), db_->GetSnapshot()));
}

leveldb::Status DB::FirstDamage() const {
  if (!damaged_.load()) return leveldb::Status::OK();
  Lock lock(&damage_mutex_);
  return first_damage_;
}

void DB::NoteRead(const leveldb::Status& status) const {
  // A missing key is an answer, not a failure.
  if (status.ok() || status.IsNotFound() || damaged_.load()) return;
  if (!IsStoreDamage(status, path_)) return;
  Lock lock(&damage_mutex_);
  if (damaged_.load()) return;
  first_damage_ = status;
  damaged_.store(true);
}

leveldb::Status DestroyDB(const std::string& path, const Options& options) {
  return leveldb::DestroyDB(path, options.leveldb_options());
}

leveldb::Status RepairDB(const std::string& path, const Options& options,
                         std::vector<std::string>* set_aside) {
  leveldb::Env* env = options.leveldb_options().env;
  leveldb::FileLock* lock = nullptr;
  leveldb::Status status = env->LockFile(path + "/LOCK", &lock);
  if (!status.ok()) return status;
  const std::vector<std::string> before = LostFiles(env, path);
  status = leveldb::RepairDB(path, options.leveldb_options());
  env->UnlockFile(lock);
  if (set_aside != nullptr) {
    // A file moved there under the name of an earlier one replaces it and is not told apart: only
    // the manifest that a repair writes, MANIFEST-000001, comes back under the same name.
    set_aside->clear();
    const std::vector<std::string> after = LostFiles(env, path);
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(*set_aside));
  }
  return status;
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
