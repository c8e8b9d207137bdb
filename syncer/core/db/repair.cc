#include "syncer/core/db/repair.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "leveldb/db.h"
#include "leveldb/env.h"
#include "platform/files.h"
#include "platform/mutex.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/log_file.h"
#include "syncer/core/db/repair_mark.h"
#include "syncer/core/db/store_failure.h"
#include "syncer/core/db/store_manifest.h"

namespace syncer::db {
namespace {

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Notes the first failure of the system among the results handed to it.
class FailureWatch {
 public:
  explicit FailureWatch(std::string path) : path_(std::move(path)) {}

  const leveldb::Status& Note(const leveldb::Status& status) {
    if (!status.ok() && IsSystemFailure(status, path_)) {
      Lock lock(&mutex_);
      if (first_.ok()) first_ = status;
    }
    return status;
  }

  leveldb::Status first() const {
    Lock lock(&mutex_);
    return first_;
  }

 private:
  const std::string path_;
  mutable Mutex mutex_;
  leveldb::Status first_;  // Guarded by mutex_.
};

class WatchedSequentialFile final : public leveldb::SequentialFile {
 public:
  WatchedSequentialFile(FailureWatch* watch, leveldb::SequentialFile* file)
      : watch_(watch), file_(file) {}
  leveldb::Status Read(size_t n, leveldb::Slice* result, char* scratch) override {
    return watch_->Note(file_->Read(n, result, scratch));
  }
  leveldb::Status Skip(uint64_t n) override { return watch_->Note(file_->Skip(n)); }

 private:
  FailureWatch* const watch_;
  const std::unique_ptr<leveldb::SequentialFile> file_;
};

class WatchedRandomAccessFile final : public leveldb::RandomAccessFile {
 public:
  WatchedRandomAccessFile(FailureWatch* watch, leveldb::RandomAccessFile* file)
      : watch_(watch), file_(file) {}
  leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result,
                       char* scratch) const override {
    return watch_->Note(file_->Read(offset, n, result, scratch));
  }

 private:
  FailureWatch* const watch_;
  const std::unique_ptr<leveldb::RandomAccessFile> file_;
};

class WatchedWritableFile final : public leveldb::WritableFile {
 public:
  WatchedWritableFile(FailureWatch* watch, leveldb::WritableFile* file)
      : watch_(watch), file_(file) {}
  leveldb::Status Append(const leveldb::Slice& data) override {
    return watch_->Note(file_->Append(data));
  }
  leveldb::Status Close() override { return watch_->Note(file_->Close()); }
  leveldb::Status Flush() override { return watch_->Note(file_->Flush()); }
  leveldb::Status Sync() override { return watch_->Note(file_->Sync()); }

 private:
  FailureWatch* const watch_;
  const std::unique_ptr<leveldb::WritableFile> file_;
};

// The Env of one repair: every file operation of leveldb's repair goes through it, so that a
// failure of the system is seen whatever leveldb makes of it, and every move into the lost folder
// is named in the store's mark before it happens.
class RepairEnv final : public leveldb::EnvWrapper {
 public:
  RepairEnv(leveldb::Env* target, const std::string& path, RepairMark* mark)
      : leveldb::EnvWrapper(target),
        path_(path),
        lost_prefix_(path + "/" + kLostFolderName + "/"),
        mark_(mark),
        watch_(path) {}

  leveldb::Status first_system_failure() const { return watch_.first(); }

  leveldb::Status NewSequentialFile(const std::string& file,
                                    leveldb::SequentialFile** result) override {
    leveldb::SequentialFile* opened = nullptr;
    leveldb::Status status = watch_.Note(target()->NewSequentialFile(file, &opened));
    *result = status.ok() ? new WatchedSequentialFile(&watch_, opened) : nullptr;
    return status;
  }
  leveldb::Status NewRandomAccessFile(const std::string& file,
                                      leveldb::RandomAccessFile** result) override {
    leveldb::RandomAccessFile* opened = nullptr;
    leveldb::Status status = watch_.Note(target()->NewRandomAccessFile(file, &opened));
    *result = status.ok() ? new WatchedRandomAccessFile(&watch_, opened) : nullptr;
    return status;
  }
  leveldb::Status NewWritableFile(const std::string& file,
                                  leveldb::WritableFile** result) override {
    *result = nullptr;
    // Named before it is made: a kill while it is written leaves the mark that removes it.
    const std::string name = file.substr(file.rfind('/') + 1);
    if (file.starts_with(path_ + "/") && IsTableOrLogName(name) &&
        !Contains(mark_->created, name)) {
      mark_->created.push_back(name);
      leveldb::Status marked = watch_.Note(WriteRepairMark(target(), path_, *mark_));
      if (!marked.ok()) return marked;
    }
    leveldb::WritableFile* opened = nullptr;
    leveldb::Status status = watch_.Note(target()->NewWritableFile(file, &opened));
    *result = status.ok() ? new WatchedWritableFile(&watch_, opened) : nullptr;
    return status;
  }
  leveldb::Status NewAppendableFile(const std::string& file,
                                    leveldb::WritableFile** result) override {
    leveldb::WritableFile* opened = nullptr;
    leveldb::Status status = watch_.Note(target()->NewAppendableFile(file, &opened));
    *result = status.ok() ? new WatchedWritableFile(&watch_, opened) : nullptr;
    return status;
  }
  leveldb::Status GetChildren(const std::string& dir, std::vector<std::string>* result) override {
    return watch_.Note(target()->GetChildren(dir, result));
  }
  leveldb::Status GetFileSize(const std::string& file, uint64_t* size) override {
    return watch_.Note(target()->GetFileSize(file, size));
  }
  leveldb::Status RenameFile(const std::string& from, const std::string& to) override {
    if (!to.starts_with(lost_prefix_)) {
      // The repair's own manifest and CURRENT are named before they take their place: a repair
      // that is undone removes them, and the next one judges the store by its old manifest.
      const std::string name = to.substr(to.rfind('/') + 1);
      if (to.starts_with(path_ + "/") && (name == "CURRENT" || name.starts_with("MANIFEST-")) &&
          !Contains(mark_->created, name)) {
        mark_->created.push_back(name);
        leveldb::Status marked = watch_.Note(WriteRepairMark(target(), path_, *mark_));
        if (!marked.ok()) return marked;
      }
      return watch_.Note(target()->RenameFile(from, to));
    }
    const std::string name = to.substr(lost_prefix_.size());
    if (!Contains(mark_->moved, name)) {
      mark_->moved.push_back(name);
      leveldb::Status marked = watch_.Note(WriteRepairMark(target(), path_, *mark_));
      if (!marked.ok()) return marked;
    }
    leveldb::Status moved = watch_.Note(target()->RenameFile(from, to));
    // What a repair sets aside is the user's data: the lost folder is as private as the store's.
    if (moved.ok()) KeepExistingFilePrivate(to);
    return moved;
  }

 private:
  const std::string path_;
  const std::string lost_prefix_;
  RepairMark* const mark_;
  FailureWatch watch_;
};

// Undoes what the repair of `mark` did: removes the files it made (tables, a manifest, CURRENT)
// and moves back into the store every file that it moved into the lost folder, then forgets both.
// An error when a file could not be removed or moved back: the mark then still names it.
leveldb::Status PutBack(leveldb::Env* env, const std::string& path, RepairMark* mark) {
  const std::string lost = path + "/" + kLostFolderName + "/";
  leveldb::Status first_failure;
  const auto run = [&](const std::string& name, const std::function<leveldb::Status()>& step,
                       std::vector<std::string>* left) {
    leveldb::Status status = step();
    if (status.ok()) return;
    left->push_back(name);
    if (first_failure.ok()) first_failure = status;
  };
  std::vector<std::string> created_left, moved_left;
  for (const std::string& name : mark->created) {
    // A table that it made and then set aside holds nothing that the files put back do not
    // hold. A manifest of the same name in the lost folder is an old one, which goes back.
    const bool set_aside = IsTableOrLogName(name) && Contains(mark->moved, name);
    const std::string file = (set_aside ? lost : path + "/") + name;
    if (env->FileExists(file)) {
      run(
          name, [&] { return env->RemoveFile(file); }, &created_left);
    }
  }
  for (const std::string& name : mark->moved) {
    if (IsTableOrLogName(name) && Contains(mark->created, name)) continue;
    if (env->FileExists(lost + name)) {
      run(
          name, [&] { return env->RenameFile(lost + name, path + "/" + name); }, &moved_left);
    }
  }
  mark->created = std::move(created_left);
  mark->moved = std::move(moved_left);
  leveldb::Status marked = WriteRepairMark(env, path, *mark);
  return first_failure.ok() ? marked : first_failure;
}

// Sets aside every log of the store at `path` whose records do not all pass their checksums, and
// puts in its place a new log of the records that do, numbered above every file of the store:
// leveldb's repair reads logs without their checksums and would take a changed byte for data.
void CleanDamagedLogs(leveldb::Env* env, const std::string& path) {
  std::vector<std::string> children;
  if (!env->GetChildren(path, &children).ok()) return;
  std::sort(children.begin(), children.end());
  uint64_t next_number = 0;
  for (const std::string& name : children) {
    if (!IsDataFileName(name)) continue;
    const std::string_view digits = name.starts_with("MANIFEST-")
                                        ? std::string_view(name).substr(sizeof("MANIFEST-") - 1)
                                        : std::string_view(name).substr(0, name.find('.'));
    next_number = std::max<uint64_t>(next_number, std::stoull(std::string(digits)) + 1);
  }
  for (const std::string& name : children) {
    if (!name.ends_with(".log") || !IsTableOrLogName(name)) continue;
    LogRecords log;
    if (!ReadLogFile(env, path + "/" + name, &log).ok() || !log.damaged) continue;
    char clean[32];
    std::snprintf(clean, sizeof(clean), "%06llu.log",
                  static_cast<unsigned long long>(next_number++));
    if (!WriteLogFile(env, path + "/" + clean, log.records).ok()) return;
    env->RenameFile(path + "/" + name, path + "/" + kLostFolderName + "/" + name);
  }
}

// The files of the folder; none when it cannot be listed.
std::vector<std::string> Children(leveldb::Env* env, const std::string& path) {
  std::vector<std::string> children;
  if (!env->GetChildren(path, &children).ok()) return {};
  return children;
}

}  // namespace

leveldb::Status RepairDB(const std::string& path, const Options& options, const std::string& reason,
                         std::vector<std::string>* set_aside) {
  if (set_aside != nullptr) set_aside->clear();
  leveldb::Env* env = options.leveldb_options().env;
  leveldb::FileLock* lock = nullptr;
  leveldb::Status status = env->LockFile(path + "/LOCK", &lock);
  if (!status.ok()) return status;

  RepairMark mark;
  status = ReadRepairMark(env, path, &mark);
  // The files that an unfinished repair moved are judged again by this one.
  if (status.ok()) status = PutBack(env, path, &mark);
  if (status.ok()) {
    mark.owed = RepairMark::Owed::kRepair;
    if (mark.reason.empty() || !reason.empty()) mark.reason = reason;
    status = WriteRepairMark(env, path, mark);
  }
  if (!status.ok()) {
    env->UnlockFile(lock);
    return status;
  }
  const std::string lost = path + "/" + kLostFolderName;
  env->CreateDir(lost);  // May exist already; leveldb's repair makes it otherwise.
  KeepExistingDirectoryPrivate(lost);

  RepairEnv watched(env, path, &mark);
  // Files that a compaction or a flush replaced hold no data of the store, but records that it
  // deleted since: leveldb's repair, which takes every table and log for data, would bring them
  // back.
  for (const std::string& name : ReplacedFiles(&watched, path)) {
    watched.RenameFile(path + "/" + name, lost + "/" + name);
  }
  CleanDamagedLogs(&watched, path);
  leveldb::Options repair_options = options.leveldb_options();
  repair_options.env = &watched;
  // A flipped byte that still decompresses is found by the block checksum alone.
  repair_options.paranoid_checks = true;
  status = leveldb::RepairDB(path, repair_options);
  const leveldb::Status failure = watched.first_system_failure();
  if (!status.ok() || !failure.ok()) {
    // Whatever it set aside may be sound: it all goes back, and the mark still owes the repair.
    PutBack(env, path, &mark);
    env->UnlockFile(lock);
    if (!status.ok()) return status;
    return leveldb::Status::IOError("the repair met a failure of the system and was undone",
                                    failure.ToString());
  }
  std::vector<std::string> moved;
  for (const std::string& name : mark.moved) {
    if (env->FileExists(lost + "/" + name)) moved.push_back(name);
  }
  mark.owed = RepairMark::Owed::kRebuild;
  mark.moved.clear();
  mark.created.clear();
  status = WriteRepairMark(env, path, mark);
  env->UnlockFile(lock);
  if (status.ok() && set_aside != nullptr) *set_aside = std::move(moved);
  return status;
}

bool LostCurrentFile(const std::string& path, const Options& options) {
  leveldb::Env* env = options.leveldb_options().env;
  return !env->FileExists(path + "/CURRENT") && HoldsStoreData(path, options);
}

bool HoldsStoreData(const std::string& path, const Options& options) {
  const std::vector<std::string> children = Children(options.leveldb_options().env, path);
  return std::any_of(children.begin(), children.end(),
                     [](const std::string& name) { return IsDataFileName(name); });
}

}  // namespace syncer::db
