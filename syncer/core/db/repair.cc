#include "syncer/core/db/repair.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>

#include "leveldb/db.h"
#include "leveldb/env.h"
#include "platform/files.h"
#include "platform/mutex.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/log_file.h"
#include "syncer/core/db/store_failure.h"
#include "syncer/core/db/store_folder.h"
#include "syncer/core/db/store_manifest.h"

namespace syncer::db {
namespace {

// The repaired store's list of files, in its work folder: its presence there says that the
// repaired store is whole. The first line says whether the store keeps a mark, the second what
// called for the repair.
constexpr char kFileListName[] = "REPAIR-FILES";
constexpr char kKeepsMark[] = "mark";
constexpr char kKeepsNoMark[] = "no mark";
constexpr char kDamagePrefix[] = "damage ";
constexpr char kChecksumPrefix[] = "checksum ";
// The file by which a work folder says that a repair made it, and what it holds.
constexpr char kOwnerName[] = "REPAIR-OWNER";
constexpr char kOwnerText[] = "the work folder of a repair of the store that holds it\n";
// The manifest that leveldb's repair writes.
constexpr char kRepairsManifest[] = "MANIFEST-000001";
// What a copy reads at once where the disk cannot link.
constexpr size_t kCopyChunk = 1 << 16;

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

// The Env of the repair in its work folder: a failure of the system in any file operation is
// seen, whatever leveldb makes of it.
class WatchedEnv final : public leveldb::EnvWrapper {
 public:
  WatchedEnv(leveldb::Env* target, const std::string& path)
      : leveldb::EnvWrapper(target), watch_(path) {}

  leveldb::Status first_system_failure() const { return watch_.first(); }
  const leveldb::Status& Note(const leveldb::Status& status) { return watch_.Note(status); }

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
    const leveldb::Status status = target()->RenameFile(from, to);
    // leveldb moves its info log aside whether there is one or not, and ignores the answer.
    return status.ok() || target()->FileExists(from) ? watch_.Note(status) : status;
  }
  leveldb::Status RemoveFile(const std::string& file) override {
    return watch_.Note(target()->RemoveFile(file));
  }
  leveldb::Status CreateDir(const std::string& dir) override {
    const leveldb::Status status = target()->CreateDir(dir);
    // leveldb's repair makes the lost folder, which the work folder may already hold.
    return target()->FileExists(dir) ? status : watch_.Note(status);
  }

 private:
  FailureWatch watch_;
};

leveldb::Status CopyFile(leveldb::Env* env, const std::string& from, const std::string& to) {
  leveldb::SequentialFile* source = nullptr;
  leveldb::Status status = env->NewSequentialFile(from, &source);
  if (!status.ok()) return status;
  const std::unique_ptr<leveldb::SequentialFile> reading(source);
  leveldb::WritableFile* target = nullptr;
  status = env->NewWritableFile(to, &target);
  if (!status.ok()) return status;
  const std::unique_ptr<leveldb::WritableFile> writing(target);
  std::string scratch(kCopyChunk, '\0');
  for (;;) {
    leveldb::Slice read;
    status = reading->Read(kCopyChunk, &read, scratch.data());
    if (!status.ok() || read.empty()) break;
    status = writing->Append(read);
    if (!status.ok()) break;
  }
  if (status.ok()) status = writing->Sync();
  const leveldb::Status closed = writing->Close();
  return status.ok() ? closed : status;
}

// A second name for the file `from` at `to`, on the same disk; a copy where the disk (or an Env
// that is not the disk's) cannot link. A link shares the file: neither leveldb's repair nor an
// open that reuses no log writes into a file it did not make, so the damaged store's files stay
// as they were.
leveldb::Status LinkOrCopy(WatchedEnv* env, const std::string& from, const std::string& to) {
  struct stat info {};
  if (lstat(from.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
      link(from.c_str(), to.c_str()) == 0) {
    return leveldb::Status::OK();
  }
  return CopyFile(env, from, to);
}

bool ReadWhole(leveldb::Env* env, const std::string& file, std::string* text) {
  return leveldb::ReadFileToString(env, file, text).ok();
}

// Whether `a` and `b` are the same file: one file under two names, or two with the same bytes.
bool SameFile(leveldb::Env* env, const std::string& a, const std::string& b) {
  struct stat first {
  }, second{};
  if (lstat(a.c_str(), &first) == 0 && lstat(b.c_str(), &second) == 0 &&
      first.st_dev == second.st_dev && first.st_ino == second.st_ino) {
    return true;
  }
  uint64_t size_a = 0, size_b = 0;
  if (!env->GetFileSize(a, &size_a).ok() || !env->GetFileSize(b, &size_b).ok() ||
      size_a != size_b) {
    return false;
  }
  std::string text_a, text_b;
  return ReadWhole(env, a, &text_a) && ReadWhole(env, b, &text_b) && text_a == text_b;
}

// Whether the work folder of the store at `path` is one that a repair made.
bool OwnWork(leveldb::Env* env, const std::string& path) {
  const std::string work = path + "/" + kRepairFolderName;
  if (KindOf(env, work, kOwnerName) == EntryKind::kFile) {
    std::string text;
    return leveldb::ReadFileToString(env, work + "/" + kOwnerName, &text).ok() &&
           text == kOwnerText;
  }
  std::vector<std::string> children;
  if (!env->GetChildren(work, &children).ok()) return false;
  return std::all_of(children.begin(), children.end(),
                     [](const std::string& name) { return name == "." || name == ".."; });
}

// Removes what a repair that never became whole built, or moves aside what took its folder's
// name; a folder that cannot be removed is moved aside too, so that the next repair has its own.
leveldb::Status ClearWork(leveldb::Env* env, const std::string& path) {
  switch (KindOf(env, path, kRepairFolderName)) {
    case EntryKind::kMissing:
      return leveldb::Status::OK();
    case EntryKind::kFolder:
      // Only a folder that a repair made is removed: it names itself so, or a kill came before
      // it could and it is empty.
      if (!OwnWork(env, path)) return MoveAside(env, path, kRepairFolderName);
      if (RemoveFolder(env, path + "/" + kRepairFolderName).ok() ||
          KindOf(env, path, kRepairFolderName) == EntryKind::kMissing) {
        return leveldb::Status::OK();
      }
      [[fallthrough]];
    default:
      return MoveAside(env, path, kRepairFolderName);
  }
}

// leveldb opens the store's LOCK, creating it, through whatever holds its name: a link or a
// folder there is moved aside first.
leveldb::Status SetAsideForeignLock(leveldb::Env* env, const std::string& path) {
  const EntryKind kind = KindOf(env, path, "LOCK");
  return kind == EntryKind::kOther || kind == EntryKind::kFolder ? MoveAside(env, path, "LOCK")
                                                                 : leveldb::Status::OK();
}

// The files of the folder; none when it cannot be listed.
std::vector<std::string> Children(leveldb::Env* env, const std::string& path) {
  std::vector<std::string> children;
  if (!env->GetChildren(path, &children).ok()) return {};
  return children;
}

struct FileList {
  bool keeps_mark = false;
  std::string damage;
  std::vector<std::string> files;  // The repaired store's, CURRENT last.
};

// The list ends in a line of the checksum of what comes before it: a list that the disk changed
// is not taken for the repaired store's.
std::string ChecksumLine(std::string_view text) {
  return std::string(kChecksumPrefix) + std::to_string(Crc32c(text)) + "\n";
}

std::string Format(const FileList& list) {
  std::string text = std::string(list.keeps_mark ? kKeepsMark : kKeepsNoMark) + "\n";
  std::string damage = list.damage;
  std::replace(damage.begin(), damage.end(), '\n', ' ');
  text += kDamagePrefix + damage + "\n";
  for (const std::string& name : list.files) text += name + "\n";
  return text + ChecksumLine(text);
}

std::optional<FileList> Parse(const std::string& whole) {
  const size_t last = whole.rfind(kChecksumPrefix);
  if (last == std::string::npos) return std::nullopt;
  const std::string text = whole.substr(0, last);
  if (ChecksumLine(text) != whole.substr(last)) return std::nullopt;
  FileList list;
  std::istringstream lines(text);
  std::string line;
  if (std::getline(lines, line)) list.keeps_mark = line == kKeepsMark;
  bool current = false;
  while (std::getline(lines, line)) {
    if (line == "CURRENT") {
      current = true;
    } else if (line.starts_with(kDamagePrefix)) {
      list.damage = line.substr(sizeof(kDamagePrefix) - 1);
    } else if (IsStoreFileName(line)) {
      list.files.push_back(line);
    }
  }
  if (current) list.files.push_back("CURRENT");
  return list;
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Puts the whole repaired store of the work folder in place. Each step is judged from what the
// folders hold, so that a start after a kill at any point makes the rest: a file of the store
// that the list names and the work folder no longer holds was put in place already. `put`
// receives the repair once its list is read, and what it sets aside as it goes.
leveldb::Status PutInPlace(leveldb::Env* env, const std::string& path,
                           std::optional<FinishedRepair>* put) {
  const std::string work = path + "/" + kRepairFolderName;
  std::string text;
  leveldb::Status status = leveldb::ReadFileToString(env, work + "/" + kFileListName, &text);
  if (!status.ok()) return status;
  const std::optional<FileList> parsed = Parse(text);
  if (!parsed) {
    // Written whole and synced before its rename: the disk damaged it since. Nothing is known
    // of the repaired store, which goes; the next repair builds it again.
    return ClearWork(env, path);
  }
  const FileList& list = *parsed;
  put->emplace().damage = list.damage;
  std::vector<std::string>* set_aside = &(*put)->set_aside;
  status = EnsurePrivateFolder(env, path, kLostFolderName);
  if (!status.ok()) return status;
  const std::string lost = path + "/" + kLostFolderName;

  // The damaged store's files that the repaired one does not keep: what the repair set aside (in
  // the work folder's lost folder, or replaced under the same name) goes aside too; a sound file
  // that the rebuild's compactions merged into the repaired store's tables goes, as leveldb
  // removes what a compaction replaced.
  std::vector<std::string> names = Children(env, path);
  std::erase_if(names, [](const std::string& name) { return !IsStoreFileName(name); });
  for (const std::string& name : names) {
    // Under a store's name, but a link or a folder: never the store's, and moved, not followed.
    const bool plain = KindOf(env, path, name) == EntryKind::kFile;
    const EntryKind repaired = KindOf(env, work, name);
    const bool listed = Contains(list.files, name);
    if (plain && listed &&
        (repaired == EntryKind::kMissing || SameFile(env, path + "/" + name, work + "/" + name))) {
      continue;
    }
    if (plain && !listed &&
        KindOf(env, work + "/" + kLostFolderName, name) == EntryKind::kMissing) {
      status = env->RemoveFile(path + "/" + name);
      if (!status.ok()) return status;
      continue;
    }
    const std::string to = FreeName(env, lost, name);
    status = env->RenameFile(path + "/" + name, lost + "/" + to);
    if (!status.ok()) return status;
    // The user's data is private; a link is moved as it is, and what it points at left alone.
    if (plain) KeepExistingFilePrivate(lost + "/" + to);
    set_aside->push_back(name);
  }
  // The repaired store's take their place, CURRENT last.
  for (const std::string& name : list.files) {
    if (KindOf(env, work, name) != EntryKind::kFile) continue;
    status = KindOf(env, path, name) == EntryKind::kFile
                 ? env->RemoveFile(work + "/" + name)
                 : env->RenameFile(work + "/" + name, path + "/" + name);
    if (!status.ok()) return status;
  }
  if (list.keeps_mark) {
    if (KindOf(env, work, kRepairMarkName) == EntryKind::kFile) {
      status = env->RenameFile(work + "/" + kRepairMarkName, path + "/" + kRepairMarkName);
    }
  } else {
    status = WriteRepairMark(env, path, RepairMark());
  }
  if (!status.ok()) return status;
  // Every move is on the disk before the list that tells a later start what is left goes.
  SyncFolder(lost);
  SyncFolder(path);
  return ClearWork(env, path);
}

// Whether the work folder holds a whole repaired store, on its way into place.
bool Whole(leveldb::Env* env, const std::string& path) {
  return KindOf(env, path, kRepairFolderName) == EntryKind::kFolder && OwnWork(env, path) &&
         KindOf(env, path + "/" + kRepairFolderName, kFileListName) == EntryKind::kFile;
}

// Puts back what a repair of an earlier version left part way, as that version did before it
// repaired again: it changed the store in place, and named each file in the mark before it moved
// it into the lost folder or made it. The files it made go where it removed them, and what it
// moved comes back where nothing holds its name. Only the store's own names are taken, and only
// plain files, never through a link. Each step is judged from what the folders hold, so that a
// start after a kill anywhere makes the rest; the mark's lines go once every file is handled.
leveldb::Status PutBackEarlierRepair(leveldb::Env* env, const std::string& path) {
  RepairMark mark;
  leveldb::Status status = ReadRepairMark(env, path, &mark);
  if (!status.ok() || (mark.earlier_moved.empty() && mark.earlier_created.empty())) return status;
  const std::vector<std::string>& created = mark.earlier_created;
  const std::vector<std::string>& moved = mark.earlier_moved;
  const std::string lost = path + "/" + kLostFolderName;
  const bool lost_is_folder = KindOf(env, path, kLostFolderName) == EntryKind::kFolder;
  const auto in_lost = [&](const std::string& name) {
    return lost_is_folder && KindOf(env, lost, name) == EntryKind::kFile;
  };
  // A table or log that it made is numbered above every file that the store held when it began:
  // one that is not is the store's own, whatever the mark says.
  std::vector<std::string> held = Children(env, path);
  held.insert(held.end(), moved.begin(), moved.end());
  std::optional<uint64_t> highest_held;
  for (const std::string& name : held) {
    const std::optional<uint64_t> number = StoreFileNumber(name);
    if (number && !Contains(created, name)) {
      highest_held = std::max(highest_held.value_or(0), *number);
    }
  }
  const auto made_table = [&](const std::string& name) {
    const std::optional<uint64_t> number = StoreFileNumber(name);
    return IsTableOrLogName(name) && number && (!highest_held || *number > *highest_held);
  };
  // Its manifest is the one leveldb's repair writes, numbered 1, and its CURRENT names that.
  const auto made_manifest = [&](const std::string& name) {
    std::string current;
    return KindOf(env, path, name) == EntryKind::kFile &&
           (name == kRepairsManifest ||
            (name == "CURRENT" && ReadWhole(env, path + "/CURRENT", &current) &&
             current == std::string(kRepairsManifest) + "\n"));
  };
  for (const std::string& name : created) {
    std::string file;
    if (made_table(name)) {
      // One that it set aside after it made it holds only records of the files that come back.
      if (!Contains(moved, name) && KindOf(env, path, name) == EntryKind::kFile) {
        file = path + "/" + name;
      } else if (Contains(moved, name) && in_lost(name)) {
        file = lost + "/" + name;
      }
    } else if (made_manifest(name) && (!Contains(moved, name) || in_lost(name))) {
      // Under the name of a manifest that it moved aside, the store's copy is the one it made
      // only while the moved one is still in the lost folder.
      file = path + "/" + name;
    }
    if (file.empty()) continue;
    status = env->RemoveFile(file);
    if (!status.ok()) return status;
  }
  for (const std::string& name : moved) {
    if (!IsStoreFileName(name) || (made_table(name) && Contains(created, name)) || !in_lost(name) ||
        KindOf(env, path, name) != EntryKind::kMissing) {
      continue;
    }
    status = env->RenameFile(lost + "/" + name, path + "/" + name);
    if (!status.ok()) return status;
  }
  if (lost_is_folder) SyncFolder(lost);
  SyncFolder(path);
  // The store is as that version found it, and owes the repair that it did not end.
  mark.owed = RepairMark::Owed::kRepair;
  mark.earlier_moved.clear();
  mark.earlier_created.clear();
  return WriteRepairMark(env, path, mark);
}

// Whether the store at `path` has something of an earlier repair to finish or clear.
bool LeftByARepair(leveldb::Env* env, const std::string& path) {
  if (KindOf(env, path, kRepairFolderName) != EntryKind::kMissing) return true;
  RepairMark mark;
  // A mark that cannot be read is read again, and its failure reported, under the LOCK.
  return !ReadRepairMark(env, path, &mark).ok() || !mark.earlier_moved.empty() ||
         !mark.earlier_created.empty();
}

// Finishes or clears what an earlier repair left in the work folder; the LOCK is held.
leveldb::Status FinishRepairLocked(leveldb::Env* env, const std::string& path,
                                   std::optional<FinishedRepair>* put) {
  leveldb::Status status = PutBackEarlierRepair(env, path);
  if (!status.ok()) return status;
  return Whole(env, path) ? PutInPlace(env, path, put) : ClearWork(env, path);
}

// The repair's answer when a failure of the system met it: nothing of it is kept.
leveldb::Status GivenUp(const leveldb::Status& failure) {
  return leveldb::Status::IOError("the repair met a failure of the system and was given up",
                                  failure.ToString());
}

// Sets aside every log of the store at `path` whose records do not all pass their checksums, and
// puts in its place a new log of the records that do, numbered above every file of the store:
// leveldb's repair reads logs without their checksums and would take a changed byte for data (a
// changed sequence number makes two records of one key alike, and leveldb's memory table aborts
// the process on them). An error when a log could not be read, cleaned or set aside: the repair
// must not run over it.
leveldb::Status CleanDamagedLogs(leveldb::Env* env, const std::string& path) {
  const std::vector<std::string> files = StoreFilesIn(env, path);
  uint64_t next_number = 0;
  for (const std::string& name : files) {
    if (const std::optional<uint64_t> number = StoreFileNumber(name)) {
      next_number = std::max(next_number, *number + 1);
    }
  }
  for (const std::string& name : files) {
    if (!name.ends_with(".log") || !StoreFileNumber(name)) continue;
    LogRecords log;
    leveldb::Status status = ReadLogFile(env, path + "/" + name, &log);
    if (!status.ok()) return status;
    if (!log.damaged) continue;
    char clean[32];
    std::snprintf(clean, sizeof(clean), "%06llu.log",
                  static_cast<unsigned long long>(next_number++));
    status = WriteLogFile(env, path + "/" + clean, log.records);
    if (status.ok()) {
      status = env->RenameFile(path + "/" + name, path + "/" + kLostFolderName + "/" + name);
    }
    if (!status.ok()) return status;
  }
  return leveldb::Status::OK();
}

}  // namespace

RepairInProgress::RepairInProgress(leveldb::Env* env, std::string path, leveldb::FileLock* lock)
    : env_(env), path_(std::move(path)), work_(path_ + "/" + kRepairFolderName), lock_(lock) {}

RepairInProgress::~RepairInProgress() {
  // A repaired store that became whole (this one, or an earlier one that this could not finish
  // putting in place) stays for the next start to finish; anything else of the work folder goes.
  if (!put_ && !Whole(env_, path_)) ClearWork(env_, path_);
  env_->UnlockFile(lock_);
}

leveldb::Status RepairInProgress::Begin(const std::string& path, const Options& options,
                                        const std::string& reason,
                                        std::unique_ptr<RepairInProgress>* repair) {
  repair->reset();
  leveldb::Env* env = options.leveldb_options().env;
  leveldb::Status status = SetAsideForeignLock(env, path);
  if (!status.ok()) return status;
  leveldb::FileLock* lock = nullptr;
  status = env->LockFile(path + "/LOCK", &lock);
  if (!status.ok()) return status;
  std::unique_ptr<RepairInProgress> made(new RepairInProgress(env, path, lock));
  std::optional<FinishedRepair> finished;
  status = FinishRepairLocked(env, path, &finished);
  RepairMark mark;
  if (status.ok()) status = ReadRepairMark(env, path, &mark);
  if (status.ok()) {
    mark.owed = RepairMark::Owed::kRepair;
    if (mark.reason.empty() || !reason.empty()) mark.reason = reason;
    status = WriteRepairMark(env, path, mark);
  }
  if (!status.ok()) return status;

  const std::string& work = made->work_;
  WatchedEnv watched(env, work);
  status = watched.Note(env->CreateDir(work));
  if (status.ok() && KindOf(env, path, kRepairFolderName) == EntryKind::kOther) {
    status = leveldb::Status::IOError(work, "is not a folder");
  }
  if (status.ok()) status = watched.Note(WriteFileSynced(env, work + "/" + kOwnerName, kOwnerText));
  if (!status.ok()) return status;
  KeepExistingDirectoryPrivate(work);
  for (const std::string& name : StoreFilesIn(env, path)) {
    status = LinkOrCopy(&watched, path + "/" + name, work + "/" + name);
    if (!status.ok()) return status;
  }
  status = watched.CreateDir(work + "/" + kLostFolderName);
  if (!status.ok() && KindOf(env, work, kLostFolderName) != EntryKind::kFolder) return status;

  // Files that a compaction or a flush replaced hold no data of the store, but records that it
  // deleted since: leveldb's repair, which takes every table and log for data, would bring them
  // back.
  for (const std::string& name : ReplacedFiles(&watched, work)) {
    watched.RenameFile(work + "/" + name, work + "/" + kLostFolderName + "/" + name);
  }
  // leveldb's repair runs only over a folder whose replaced files and damaged logs are set aside.
  const leveldb::Status cleaned = CleanDamagedLogs(&watched, work);
  const leveldb::Status prepared = cleaned.ok() ? watched.first_system_failure() : cleaned;
  if (!prepared.ok()) return GivenUp(prepared);
  leveldb::Options repair_options = options.leveldb_options();
  repair_options.env = &watched;
  // A flipped byte that still decompresses is found by the block checksum alone.
  repair_options.paranoid_checks = true;
  status = leveldb::RepairDB(work, repair_options);
  const leveldb::Status failure = watched.first_system_failure();
  if (!status.ok()) return status;
  if (!failure.ok()) return GivenUp(failure);
  *repair = std::move(made);
  return leveldb::Status::OK();
}

leveldb::Status RepairInProgress::Put(const RepairMark& left, std::vector<std::string>* set_aside) {
  if (set_aside != nullptr) set_aside->clear();
  if (put_) return leveldb::Status::InvalidArgument(path_, "the repair is in place already");
  FileList list;
  list.keeps_mark = left.owed != RepairMark::Owed::kNothing;
  RepairMark owed;
  ReadRepairMark(env_, path_, &owed);
  list.damage = owed.reason;
  list.files = StoreFilesIn(env_, work_);
  const auto current = std::find(list.files.begin(), list.files.end(), "CURRENT");
  if (current != list.files.end()) std::rotate(current, current + 1, list.files.end());
  // The mark that the store keeps lies in the work folder until it is put in place too.
  leveldb::Status status = WriteRepairMark(env_, work_, left);
  const std::string list_file = work_ + "/" + kFileListName;
  if (status.ok()) status = WriteFileSynced(env_, list_file + ".new", Format(list));
  // The repaired store's files are on the disk before the step that makes it whole: from here
  // on it is put in place.
  SyncFolder(work_ + "/" + kLostFolderName);
  SyncFolder(work_);
  if (status.ok()) status = env_->RenameFile(list_file + ".new", list_file);
  if (!status.ok()) return status;
  SyncFolder(work_);
  put_ = true;
  std::optional<FinishedRepair> done;
  status = PutInPlace(env_, path_, &done);
  if (set_aside != nullptr && done) *set_aside = std::move(done->set_aside);
  return status;
}

leveldb::Status FinishRepair(const std::string& path, const Options& options,
                             std::optional<FinishedRepair>* finished) {
  std::optional<FinishedRepair> put;
  if (finished == nullptr) finished = &put;
  finished->reset();
  leveldb::Env* env = options.leveldb_options().env;
  leveldb::Status status = SetAsideForeignLock(env, path);
  if (!status.ok()) return status;
  if (!LeftByARepair(env, path)) return leveldb::Status::OK();
  leveldb::FileLock* lock = nullptr;
  status = env->LockFile(path + "/LOCK", &lock);
  if (!status.ok()) return status;
  status = FinishRepairLocked(env, path, finished);
  env->UnlockFile(lock);
  if (!status.ok()) finished->reset();
  return status;
}

leveldb::Status RepairDB(const std::string& path, const Options& options, const std::string& reason,
                         std::vector<std::string>* set_aside) {
  if (set_aside != nullptr) set_aside->clear();
  std::unique_ptr<RepairInProgress> repair;
  leveldb::Status status = RepairInProgress::Begin(path, options, reason, &repair);
  if (!status.ok()) return status;
  RepairMark left;
  ReadRepairMark(options.leveldb_options().env, path, &left);
  left.owed = RepairMark::Owed::kRebuild;
  return repair->Put(left, set_aside);
}

bool LostCurrentFile(const std::string& path, const Options& options) {
  leveldb::Env* env = options.leveldb_options().env;
  return !env->FileExists(path + "/CURRENT") && HoldsStoreData(path, options);
}

bool HoldsForeignEntries(const std::string& path, const Options& options) {
  leveldb::Env* env = options.leveldb_options().env;
  const std::vector<std::string> children = Children(env, path);
  return std::any_of(children.begin(), children.end(), [&](const std::string& name) {
    return IsStoreFileName(name) && KindOf(env, path, name) != EntryKind::kFile;
  });
}

bool HoldsStoreData(const std::string& path, const Options& options) {
  const std::vector<std::string> children = Children(options.leveldb_options().env, path);
  return std::any_of(children.begin(), children.end(), [](const std::string& name) {
    return IsStoreFileName(name) && name != "CURRENT";
  });
}

}  // namespace syncer::db
