/*
 * Puts one FailureWatch between a repair and the Env beneath it. Most calls on the env or on an
 * open file first ask the watch for an earlier failure and return it if there is one; otherwise
 * they run the real operation and hand its result to Note. Files opened here point to the watch
 * inside their WatchedEnv, so a failure in one file stops the env and its other files too, and a
 * file must be deleted before the env that opened it. RenameFile, CreateDir and Link judge some
 * failed results themselves, as for them these can be ordinary answers.
 */
#include "syncer/core/db/repair/watched_env.h"

#include <memory>

#include "syncer/core/db/store_failure.h"

namespace syncer::db {
namespace {

class WatchedSequentialFile final : public leveldb::SequentialFile {
 public:
  WatchedSequentialFile(FailureWatch* watch, leveldb::SequentialFile* file)
      : watch_(watch), file_(file) {}
  leveldb::Status Read(size_t n, leveldb::Slice* result, char* scratch) override {
    *result = leveldb::Slice();
    // The result is emptied before this check, so a caller that looks at it after a refused read
    // finds no bytes rather than an old slice.
    if (leveldb::Status failed = watch_->first(); !failed.ok()) return failed;
    return watch_->Note(file_->Read(n, result, scratch));
  }
  leveldb::Status Skip(uint64_t n) override {
    if (leveldb::Status failed = watch_->first(); !failed.ok()) return failed;
    return watch_->Note(file_->Skip(n));
  }

 private:
  // Borrowed from the WatchedEnv, while the file below is owned and goes with this object.
  FailureWatch* const watch_;
  const std::unique_ptr<leveldb::SequentialFile> file_;
};

class WatchedRandomAccessFile final : public leveldb::RandomAccessFile {
 public:
  WatchedRandomAccessFile(FailureWatch* watch, leveldb::RandomAccessFile* file)
      : watch_(watch), file_(file) {}
  leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result,
                       char* scratch) const override {
    *result = leveldb::Slice();
    if (leveldb::Status failed = watch_->first(); !failed.ok()) return failed;
    return watch_->Note(file_->Read(offset, n, result, scratch));
  }

 private:
  // The pointer is const but what it points to is not, which lets the const Read note a failure.
  FailureWatch* const watch_;
  const std::unique_ptr<leveldb::RandomAccessFile> file_;
};

class WatchedWritableFile final : public leveldb::WritableFile {
 public:
  WatchedWritableFile(FailureWatch* watch, leveldb::WritableFile* file)
      : watch_(watch), file_(file) {}
  leveldb::Status Append(const leveldb::Slice& data) override {
    if (leveldb::Status failed = watch_->first(); !failed.ok()) return failed;
    return watch_->Note(file_->Append(data));
  }
  // Close skips the check that the other calls make, so the file beneath is closed even after a
  // failure elsewhere. Its own failure is noted, but cannot displace an earlier one.
  leveldb::Status Close() override { return watch_->Note(file_->Close()); }
  leveldb::Status Flush() override {
    if (leveldb::Status failed = watch_->first(); !failed.ok()) return failed;
    return watch_->Note(file_->Flush());
  }
  leveldb::Status Sync() override {
    if (leveldb::Status failed = watch_->first(); !failed.ok()) return failed;
    return watch_->Note(file_->Sync());
  }

 private:
  FailureWatch* const watch_;
  const std::unique_ptr<leveldb::WritableFile> file_;
};

}  // namespace

// Gives back the very status it was handed, not the first one noted. That reference may be to a
// temporary of the caller's expression, so callers must copy it at once, as returning it by value
// does.
const leveldb::Status& FailureWatch::Note(const leveldb::Status& status) {
  if (!status.ok() && IsSystemFailure(status, path_)) {
    Lock lock(&mutex_);
    // Tested under the lock: of two threads that fail together, the one that gets here first is
    // kept.
    if (first_.ok()) first_ = status;
  }
  return status;
}

// Returns a copy made under the lock, since another thread may be setting first_.
leveldb::Status FailureWatch::first() const {
  Lock lock(&mutex_);
  return first_;
}

// The check and the operation are not one atomic step: a call already past the check still runs
// when another thread notes a failure.
template <typename Operation>
leveldb::Status WatchedEnv::Call(const Operation& operation) {
  if (leveldb::Status failed = watch_.first(); !failed.ok()) return failed;
  return watch_.Note(operation());
}

template <typename Watched, typename File, typename Opener>
leveldb::Status WatchedEnv::Open(File** result, const Opener& open) {
  *result = nullptr;
  File* opened = nullptr;
  leveldb::Status status = Call([&] { return open(&opened); });
  // The wrapper takes ownership of `opened`. After a failed open the caller's pointer stays null.
  if (status.ok()) *result = new Watched(&watch_, opened);
  return status;
}

leveldb::Status WatchedEnv::NewSequentialFile(const std::string& file,
                                              leveldb::SequentialFile** result) {
  return Open<WatchedSequentialFile>(result, [&](leveldb::SequentialFile** opened) {
    return target()->NewSequentialFile(file, opened);
  });
}

leveldb::Status WatchedEnv::NewRandomAccessFile(const std::string& file,
                                                leveldb::RandomAccessFile** result) {
  return Open<WatchedRandomAccessFile>(result, [&](leveldb::RandomAccessFile** opened) {
    return target()->NewRandomAccessFile(file, opened);
  });
}

leveldb::Status WatchedEnv::NewWritableFile(const std::string& file,
                                            leveldb::WritableFile** result) {
  return Open<WatchedWritableFile>(result, [&](leveldb::WritableFile** opened) {
    return target()->NewWritableFile(file, opened);
  });
}

leveldb::Status WatchedEnv::NewAppendableFile(const std::string& file,
                                              leveldb::WritableFile** result) {
  return Open<WatchedWritableFile>(result, [&](leveldb::WritableFile** opened) {
    return target()->NewAppendableFile(file, opened);
  });
}

leveldb::Status WatchedEnv::NewExclusiveFile(const std::string& file,
                                             leveldb::WritableFile** result) {
  return Open<WatchedWritableFile>(result, [&](leveldb::WritableFile** opened) {
    // The qualified name calls the base class directly; an unqualified call would dispatch back to
    // this override and never end.
    return FolderEnv::NewExclusiveFile(file, opened);
  });
}

leveldb::Status WatchedEnv::GetFileSize(const std::string& file, uint64_t* size) {
  *size = 0;
  return Call([&] { return target()->GetFileSize(file, size); });
}

leveldb::Status WatchedEnv::RenameFile(const std::string& from, const std::string& to) {
  if (leveldb::Status failed = watch_.first(); !failed.ok()) return failed;
  leveldb::Status status = target()->RenameFile(from, to);
  if (status.ok()) return status;
  EntryKind kind = EntryKind::kMissing;
  // The failed rename alone does not say why, so the source is looked up. If it is missing, the
  // answer is NotFound and the watch stays clear; if it is there, the rename's own failure is
  // noted. A lookup that fails is noted in its place.
  const leveldb::Status looked = FolderEnv::LookUp(from, &kind);
  if (!looked.ok()) return watch_.Note(looked);
  return kind == EntryKind::kMissing ? leveldb::Status::NotFound(from, "no such file")
                                     : watch_.Note(status);
}

leveldb::Status WatchedEnv::RemoveFile(const std::string& file) {
  return Call([&] { return target()->RemoveFile(file); });
}

leveldb::Status WatchedEnv::CreateDir(const std::string& dir) {
  if (leveldb::Status failed = watch_.first(); !failed.ok()) return failed;
  leveldb::Status status = target()->CreateDir(dir);
  if (status.ok()) return status;
  EntryKind kind = EntryKind::kMissing;
  const leveldb::Status looked = FolderEnv::LookUp(dir, &kind);
  if (!looked.ok()) return watch_.Note(looked);
  // Only a folder under the name counts as success; with a plain file there, the failure of
  // CreateDir is noted.
  return kind == EntryKind::kFolder ? leveldb::Status::OK() : watch_.Note(status);
}

leveldb::Status WatchedEnv::RemoveDir(const std::string& dir) {
  return Call([&] { return target()->RemoveDir(dir); });
}

leveldb::Status WatchedEnv::LookUp(const std::string& path, EntryKind* kind) {
  *kind = EntryKind::kMissing;
  // After a failure `kind` may still say kMissing, so the status must be checked before the name
  // is taken as free.
  return Call([&] { return FolderEnv::LookUp(path, kind); });
}

leveldb::Status WatchedEnv::List(const std::string& folder, std::vector<std::string>* names) {
  names->clear();
  return Call([&] { return FolderEnv::List(folder, names); });
}

leveldb::Status WatchedEnv::Link(const std::string& from, const std::string& to) {
  if (leveldb::Status failed = watch_.first(); !failed.ok()) return failed;
  const leveldb::Status status = FolderEnv::Link(from, to);
  // Returned unnoted, so the calls that follow still reach the disk.
  return status.IsNotSupportedError() ? status : watch_.Note(status);
}

leveldb::Status WatchedEnv::SyncFile(const std::string& path) {
  return Call([&] { return FolderEnv::SyncFile(path); });
}

leveldb::Status WatchedEnv::SyncFolder(const std::string& path) {
  return Call([&] { return FolderEnv::SyncFolder(path); });
}

leveldb::Status WatchedEnv::SameInode(const std::string& a, const std::string& b, bool* same) {
  *same = false;
  return Call([&] { return FolderEnv::SameInode(a, b, same); });
}

}  // namespace syncer::db
