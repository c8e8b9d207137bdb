#include "syncer/core/db/repair.h"

#include <algorithm>
#include <cstdio>
#include <map>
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
// called for the repair, then a line for each file: its name, its size and the CRC-32C of its
// bytes; the last line is the checksum of the lines before it.
constexpr char kFileListName[] = "REPAIR-FILES";
constexpr char kKeepsMark[] = "mark";
constexpr char kKeepsNoMark[] = "no mark";
constexpr char kDamagePrefix[] = "damage ";
constexpr char kChecksumPrefix[] = "checksum ";
// The file by which a work folder says that a repair made it, and what it holds.
constexpr char kOwnerName[] = "REPAIR-OWNER";
constexpr char kOwnerText[] = "the work folder of a repair of the store that holds it\n";
// What a copy, or the checksum of a file, reads at once.
constexpr size_t kCopyChunk = 1 << 16;

// --- The Env of the repair in its work folder.

// Keeps the first failure of the system among the results handed to it; once there is one, the
// repair makes no further call of the disk.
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
    *result = leveldb::Slice();
    if (leveldb::Status failed = watch_->first(); !failed.ok()) return failed;
    return watch_->Note(file_->Read(n, result, scratch));
  }
  leveldb::Status Skip(uint64_t n) override {
    if (leveldb::Status failed = watch_->first(); !failed.ok()) return failed;
    return watch_->Note(file_->Skip(n));
  }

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
    *result = leveldb::Slice();
    if (leveldb::Status failed = watch_->first(); !failed.ok()) return failed;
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
    if (leveldb::Status failed = watch_->first(); !failed.ok()) return failed;
    return watch_->Note(file_->Append(data));
  }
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

// The Env of the repair in its work folder: a failure of the system in any call is seen,
// whatever leveldb makes of it, and from then on every call fails with it without reaching the
// disk, so that leveldb's repair ends with an error instead of going on over what it half read.
class WatchedEnv final : public FolderEnv {
 public:
  WatchedEnv(FolderEnv* target, const std::string& path) : FolderEnv(target), watch_(path) {}

  leveldb::Status first_system_failure() const { return watch_.first(); }

  leveldb::Status NewSequentialFile(const std::string& file,
                                    leveldb::SequentialFile** result) override {
    *result = nullptr;
    leveldb::SequentialFile* opened = nullptr;
    leveldb::Status status = Call([&] { return target()->NewSequentialFile(file, &opened); });
    if (status.ok()) *result = new WatchedSequentialFile(&watch_, opened);
    return status;
  }
  leveldb::Status NewRandomAccessFile(const std::string& file,
                                      leveldb::RandomAccessFile** result) override {
    *result = nullptr;
    leveldb::RandomAccessFile* opened = nullptr;
    leveldb::Status status = Call([&] { return target()->NewRandomAccessFile(file, &opened); });
    if (status.ok()) *result = new WatchedRandomAccessFile(&watch_, opened);
    return status;
  }
  leveldb::Status NewWritableFile(const std::string& file,
                                  leveldb::WritableFile** result) override {
    *result = nullptr;
    leveldb::WritableFile* opened = nullptr;
    leveldb::Status status = Call([&] { return target()->NewWritableFile(file, &opened); });
    if (status.ok()) *result = new WatchedWritableFile(&watch_, opened);
    return status;
  }
  leveldb::Status NewAppendableFile(const std::string& file,
                                    leveldb::WritableFile** result) override {
    *result = nullptr;
    leveldb::WritableFile* opened = nullptr;
    leveldb::Status status = Call([&] { return target()->NewAppendableFile(file, &opened); });
    if (status.ok()) *result = new WatchedWritableFile(&watch_, opened);
    return status;
  }
  leveldb::Status NewExclusiveFile(const std::string& file,
                                   leveldb::WritableFile** result) override {
    *result = nullptr;
    leveldb::WritableFile* opened = nullptr;
    leveldb::Status status = Call([&] { return FolderEnv::NewExclusiveFile(file, &opened); });
    if (status.ok()) *result = new WatchedWritableFile(&watch_, opened);
    return status;
  }
  leveldb::Status GetFileSize(const std::string& file, uint64_t* size) override {
    *size = 0;
    return Call([&] { return target()->GetFileSize(file, size); });
  }
  leveldb::Status RenameFile(const std::string& from, const std::string& to) override {
    if (leveldb::Status failed = watch_.first(); !failed.ok()) return failed;
    leveldb::Status status = target()->RenameFile(from, to);
    if (status.ok()) return status;
    // leveldb moves its info log aside whether there is one or not, and ignores the answer: a
    // rename of a name that the system says is free is no failure.
    EntryKind kind = EntryKind::kMissing;
    const leveldb::Status looked = FolderEnv::LookUp(from, &kind);
    if (!looked.ok()) return watch_.Note(looked);
    return kind == EntryKind::kMissing ? leveldb::Status::NotFound(from, "no such file")
                                       : watch_.Note(status);
  }
  leveldb::Status RemoveFile(const std::string& file) override {
    return Call([&] { return target()->RemoveFile(file); });
  }
  leveldb::Status CreateDir(const std::string& dir) override {
    if (leveldb::Status failed = watch_.first(); !failed.ok()) return failed;
    leveldb::Status status = target()->CreateDir(dir);
    if (status.ok()) return status;
    // leveldb's repair makes the lost folder, which the work folder may already hold.
    EntryKind kind = EntryKind::kMissing;
    const leveldb::Status looked = FolderEnv::LookUp(dir, &kind);
    if (!looked.ok()) return watch_.Note(looked);
    return kind == EntryKind::kFolder ? leveldb::Status::OK() : watch_.Note(status);
  }
  leveldb::Status RemoveDir(const std::string& dir) override {
    return Call([&] { return target()->RemoveDir(dir); });
  }
  leveldb::Status LookUp(const std::string& path, EntryKind* kind) override {
    *kind = EntryKind::kMissing;
    return Call([&] { return FolderEnv::LookUp(path, kind); });
  }
  leveldb::Status List(const std::string& folder, std::vector<std::string>* names) override {
    names->clear();
    return Call([&] { return FolderEnv::List(folder, names); });
  }
  leveldb::Status Link(const std::string& from, const std::string& to) override {
    if (leveldb::Status failed = watch_.first(); !failed.ok()) return failed;
    const leveldb::Status status = FolderEnv::Link(from, to);
    // A disk that cannot link is no failure: the file is copied instead.
    return status.IsNotSupportedError() ? status : watch_.Note(status);
  }
  leveldb::Status SyncFile(const std::string& path) override {
    return Call([&] { return FolderEnv::SyncFile(path); });
  }
  leveldb::Status SyncFolder(const std::string& path) override {
    return Call([&] { return FolderEnv::SyncFolder(path); });
  }
  leveldb::Status SameInode(const std::string& a, const std::string& b, bool* same) override {
    *same = false;
    return Call([&] { return FolderEnv::SameInode(a, b, same); });
  }

 private:
  template <typename Operation>
  leveldb::Status Call(const Operation& operation) {
    if (leveldb::Status failed = watch_.first(); !failed.ok()) return failed;
    return watch_.Note(operation());
  }

  FailureWatch watch_;
};

// --- Links, copies and checksums of files.

leveldb::Status CopyFile(FolderEnv* env, const std::string& from, const std::string& to) {
  leveldb::SequentialFile* source = nullptr;
  leveldb::Status status = env->NewSequentialFile(from, &source);
  if (!status.ok()) return status;
  const std::unique_ptr<leveldb::SequentialFile> reading(source);
  leveldb::WritableFile* target = nullptr;
  status = env->NewExclusiveFile(to, &target);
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
// that is not the disk's) cannot link. A link shares the file: neither leveldb's repair nor its
// open writes into a file it did not make, so the damaged store's files stay as they were.
leveldb::Status LinkOrCopy(FolderEnv* env, const std::string& from, const std::string& to) {
  const leveldb::Status linked = env->Link(from, to);
  return linked.IsNotSupportedError() ? CopyFile(env, from, to) : linked;
}

// The size and CRC-32C of what a file holds.
struct Digest {
  uint64_t size = 0;
  uint32_t crc = 0;
  bool operator==(const Digest&) const = default;
};

leveldb::Status DigestOf(FolderEnv* env, const std::string& file, Digest* digest) {
  *digest = Digest();
  leveldb::SequentialFile* opened = nullptr;
  leveldb::Status status = env->NewSequentialFile(file, &opened);
  if (!status.ok()) return status;
  const std::unique_ptr<leveldb::SequentialFile> reading(opened);
  std::string scratch(kCopyChunk, '\0');
  for (;;) {
    leveldb::Slice read;
    status = reading->Read(kCopyChunk, &read, scratch.data());
    if (!status.ok() || read.empty()) return status;
    digest->crc = Crc32c(std::string_view(read.data(), read.size()), digest->crc);
    digest->size += read.size();
  }
}

// --- The repaired store's list of files.

struct ListedFile {
  std::string name;
  Digest digest;
};

struct FileList {
  bool keeps_mark = false;
  std::string damage;
  std::vector<ListedFile> files;  // The repaired store's, CURRENT last.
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
  for (const ListedFile& file : list.files) {
    text += file.name + " " + std::to_string(file.digest.size) + " " +
            std::to_string(file.digest.crc) + "\n";
  }
  return text + ChecksumLine(text);
}

// None for a list that is not one that Format wrote.
std::optional<FileList> Parse(const std::string& whole) {
  const size_t last = whole.rfind(kChecksumPrefix);
  if (last == std::string::npos) return std::nullopt;
  const std::string text = whole.substr(0, last);
  if (ChecksumLine(text) != whole.substr(last)) return std::nullopt;
  FileList list;
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || (line != kKeepsMark && line != kKeepsNoMark)) {
    return std::nullopt;
  }
  list.keeps_mark = line == kKeepsMark;
  if (!std::getline(lines, line) || !line.starts_with(kDamagePrefix)) return std::nullopt;
  list.damage = line.substr(sizeof(kDamagePrefix) - 1);
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    ListedFile file;
    std::string rest;
    if (!(fields >> file.name >> file.digest.size >> file.digest.crc) || (fields >> rest) ||
        !IsStoreFileName(file.name)) {
      return std::nullopt;
    }
    list.files.push_back(std::move(file));
  }
  return list;
}

const ListedFile* Find(const FileList& list, const std::string& name) {
  for (const ListedFile& file : list.files) {
    if (file.name == name) return &file;
  }
  return nullptr;
}

// --- The work folder.

// Whether the work folder of the store at `path` is one that a repair made: it names itself so,
// or a kill came before it could and it is empty.
leveldb::Status OwnWork(FolderEnv* env, const std::string& path, bool* own) {
  *own = false;
  const std::string work = path + "/" + kRepairFolderName;
  EntryKind kind = EntryKind::kMissing;
  leveldb::Status status = KindOf(env, work, kOwnerName, &kind);
  if (!status.ok()) return status;
  if (kind == EntryKind::kFile) {
    std::string text;
    status = leveldb::ReadFileToString(env, work + "/" + kOwnerName, &text);
    if (!status.ok()) return status;
    *own = text == kOwnerText;
    return status;
  }
  if (kind != EntryKind::kMissing) return status;
  std::vector<std::string> children;
  status = env->List(work, &children);
  if (!status.ok()) return status;
  *own = children.empty();
  return status;
}

// Removes what a repair that never became whole built (everything there is the repair's own:
// links, copies and files it made), or moves aside what took its folder's name.
leveldb::Status ClearWork(FolderEnv* env, const std::string& path) {
  EntryKind kind = EntryKind::kMissing;
  leveldb::Status status = KindOf(env, path, kRepairFolderName, &kind);
  if (!status.ok() || kind == EntryKind::kMissing) return status;
  if (kind != EntryKind::kFolder) return MoveAside(env, path, kRepairFolderName);
  bool own = false;
  status = OwnWork(env, path, &own);
  if (!status.ok()) return status;
  if (!own) return MoveAside(env, path, kRepairFolderName);
  return RemoveFolder(env, path + "/" + kRepairFolderName);
}

// --- The repaired store made whole, and put in place.

// Where a listed file of a repaired store lies while it is put in place.
enum class Placed { kInWork, kInPlace };

// Whether the work folder of the store at `path` holds a list that describes a whole repaired
// store that the folders hold: CURRENT, the manifest that it names and every table and log that
// the manifest names live, each either still in the work folder or already in the store's
// folder, with the size and checksum that the list gives. `where` receives where each lies.
leveldb::Status DescribesAWholeStore(FolderEnv* env, const std::string& path, const FileList& list,
                                     std::map<std::string, Placed>* where, bool* whole) {
  *whole = false;
  where->clear();
  const std::string work = path + "/" + kRepairFolderName;
  for (const ListedFile& file : list.files) {
    for (const Placed placed : {Placed::kInWork, Placed::kInPlace}) {
      const std::string& folder = placed == Placed::kInWork ? work : path;
      EntryKind kind = EntryKind::kMissing;
      leveldb::Status status = KindOf(env, folder, file.name, &kind);
      if (!status.ok()) return status;
      if (kind != EntryKind::kFile) continue;
      Digest digest;
      status = DigestOf(env, folder + "/" + file.name, &digest);
      if (!status.ok()) return status;
      if (digest == file.digest) {
        (*where)[file.name] = placed;
        break;
      }
    }
    if (!where->contains(file.name)) return leveldb::Status::OK();
  }
  // The files make a store: CURRENT names a listed manifest, which names only listed files.
  const auto folder_of = [&](const std::string& name) {
    return (*where)[name] == Placed::kInWork ? work : path;
  };
  if (!where->contains("CURRENT")) return leveldb::Status::OK();
  std::string current;
  leveldb::Status status =
      leveldb::ReadFileToString(env, folder_of("CURRENT") + "/CURRENT", &current);
  if (!status.ok()) return status;
  if (current.empty() || current.back() != '\n') return status;
  current.pop_back();
  if (!current.starts_with("MANIFEST-") || !where->contains(current)) return status;
  ManifestFiles manifest;
  status = ReadManifestFiles(env, folder_of(current) + "/" + current, &manifest);
  if (!status.ok()) return status;
  if (!manifest.whole) return status;
  for (const uint64_t number : manifest.tables) {
    const bool listed = std::any_of(list.files.begin(), list.files.end(), [&](const ListedFile& f) {
      return IsTableOrLogName(f.name) && !f.name.ends_with(".log") &&
             StoreFileNumber(f.name) == number;
    });
    if (!listed) return status;
  }
  *whole = true;
  return status;
}

// Puts the whole repaired store of the work folder in place. Each step is judged from what the
// folders hold, so that a start after a kill at any point makes the rest: a listed file that the
// work folder no longer holds, and that the store's folder holds as listed, was put in place
// already. Nothing of the damaged store is removed: a file that the repaired store holds as the
// same file stays, and every other goes to the lost folder. `put` receives the repair once its
// list is read, and what it sets aside as it goes. A list that does not describe a whole store
// that the folders hold is not applied: the work folder is moved aside and the store is left as
// it is, its mark still owing the repair.
leveldb::Status PutInPlace(FolderEnv* env, const std::string& path,
                           std::optional<FinishedRepair>* put) {
  const std::string work = path + "/" + kRepairFolderName;
  std::string text;
  leveldb::Status status = leveldb::ReadFileToString(env, work + "/" + kFileListName, &text);
  if (!status.ok()) return status;
  const std::optional<FileList> parsed = Parse(text);
  std::map<std::string, Placed> where;
  bool whole = false;
  if (parsed) {
    status = DescribesAWholeStore(env, path, *parsed, &where, &whole);
    if (!status.ok()) return status;
  }
  if (!whole) return MoveAside(env, path, kRepairFolderName);
  const FileList& list = *parsed;
  put->emplace().damage = list.damage;
  std::vector<std::string>* set_aside = &(*put)->set_aside;
  status = EnsurePrivateFolder(env, path, kLostFolderName);
  if (!status.ok()) return status;
  const std::string lost = path + "/" + kLostFolderName;

  // The damaged store's files that the repaired one does not hold as the same file go aside.
  std::vector<std::string> names;
  status = env->List(path, &names);
  if (!status.ok()) return status;
  std::erase_if(names, [](const std::string& name) { return !IsStoreFileName(name); });
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    EntryKind kind = EntryKind::kMissing;
    status = KindOf(env, path, name, &kind);
    if (!status.ok()) return status;
    if (kind == EntryKind::kMissing) continue;
    const ListedFile* listed = Find(list, name);
    if (kind == EntryKind::kFile && listed != nullptr) {
      // Put in place already, or the same file as the repaired store's: the link or the copy in
      // the work folder is the repair's own.
      if (where[name] == Placed::kInPlace) continue;
      bool same = false;
      status = env->SameInode(path + "/" + name, work + "/" + name, &same);
      Digest digest;
      if (status.ok() && !same) status = DigestOf(env, path + "/" + name, &digest);
      if (!status.ok()) return status;
      if (same || digest == listed->digest) {
        status = env->RemoveFile(work + "/" + name);
        if (!status.ok()) return status;
        where[name] = Placed::kInPlace;
        continue;
      }
    }
    // Under a store's name but a link or a folder, or a file that the repaired store does not
    // keep: moved, never followed nor removed.
    std::string to;
    status = FreeName(env, lost, name, &to);
    if (status.ok()) status = env->RenameFile(path + "/" + name, lost + "/" + to);
    if (!status.ok()) return status;
    // The user's data is private; a link is moved as it is, and what it points at left alone.
    if (kind == EntryKind::kFile) KeepExistingFilePrivate(lost + "/" + to);
    set_aside->push_back(name);
  }
  // The moves are on the disk before the repaired store's files take the names.
  status = env->SyncFolder(lost);
  if (status.ok()) status = env->SyncFolder(path);
  if (!status.ok()) return status;
  // The repaired store's take their place, CURRENT last.
  for (const ListedFile& file : list.files) {
    if (where[file.name] != Placed::kInWork) continue;
    status = env->RenameFile(work + "/" + file.name, path + "/" + file.name);
    if (!status.ok()) return status;
  }
  if (list.keeps_mark) {
    EntryKind kind = EntryKind::kMissing;
    status = KindOf(env, work, kRepairMarkName, &kind);
    if (status.ok() && kind == EntryKind::kFile) {
      status = env->RenameFile(work + "/" + kRepairMarkName, path + "/" + kRepairMarkName);
    }
  } else {
    status = WriteRepairMark(env, path, RepairMark());
  }
  if (!status.ok()) return status;
  // Every move is on the disk before the list that tells a later start what is left goes.
  status = env->SyncFolder(path);
  if (!status.ok()) return status;
  // The repaired store is in place. What is left of the work folder is the repair's own; should
  // it not go now, the next start removes it.
  ClearWork(env, path);
  return leveldb::Status::OK();
}

// Writes the repaired store's list of files into its work folder, which makes it whole: every
// file that the list names, the mark that the store is to keep, and the folders that hold them
// are on the disk first, and the list is renamed into its name last.
leveldb::Status CommitRepair(FolderEnv* env, const std::string& path, const RepairMark& left,
                             const std::string& damage) {
  const std::string work = path + "/" + kRepairFolderName;
  FileList list;
  list.keeps_mark = left.owed != RepairMark::Owed::kNothing;
  list.damage = damage;
  // The repaired store is what its CURRENT names: the manifest, and the tables and logs it names.
  std::string current;
  leveldb::Status status = leveldb::ReadFileToString(env, work + "/CURRENT", &current);
  if (!status.ok()) return status;
  if (current.empty() || current.back() != '\n' || !current.starts_with("MANIFEST-")) {
    return leveldb::Status::Corruption(work + "/CURRENT", "the repair wrote no CURRENT file");
  }
  current.pop_back();
  ManifestFiles manifest;
  status = ReadManifestFiles(env, work + "/" + current, &manifest);
  if (!status.ok()) return status;
  if (!manifest.whole) {
    return leveldb::Status::Corruption(work + "/" + current, "the repair wrote no whole manifest");
  }
  std::vector<std::string> files;
  status = StoreFilesIn(env, work, &files);
  if (!status.ok()) return status;
  std::vector<std::string> names = {current};
  for (const std::string& name : files) {
    const std::optional<uint64_t> number = StoreFileNumber(name);
    if (!IsTableOrLogName(name) || !number) continue;
    // The logs that leveldb's open would read: from the manifest's log on, and the one before.
    const bool live = name.ends_with(".log")
                          ? *number >= manifest.log_number || (manifest.prev_log_number != 0 &&
                                                               *number == manifest.prev_log_number)
                          : manifest.tables.contains(*number);
    if (live) names.push_back(name);
  }
  names.push_back("CURRENT");
  for (const std::string& name : names) {
    ListedFile file{name, {}};
    status = env->SyncFile(work + "/" + name);
    if (status.ok()) status = DigestOf(env, work + "/" + name, &file.digest);
    if (!status.ok()) return status;
    list.files.push_back(std::move(file));
  }
  // The mark that the store keeps lies in the work folder until it is put in place too.
  status = WriteRepairMark(env, work, left);
  if (status.ok()) status = env->SyncFolder(work + "/" + kLostFolderName);
  const std::string list_file = std::string(kFileListName) + ".new";
  if (status.ok()) status = WriteFileSynced(env, work + "/" + list_file, Format(list));
  if (status.ok()) status = env->SyncFolder(work);
  if (status.ok()) status = env->RenameFile(work + "/" + list_file, work + "/" + kFileListName);
  if (status.ok()) status = env->SyncFolder(work);
  return status;
}

// Whether the work folder holds a list of files: a repaired store on its way into place (or one
// whose list is to be checked and, if it does not hold, moved aside).
leveldb::Status HoldsAList(FolderEnv* env, const std::string& path, bool* holds) {
  *holds = false;
  EntryKind kind = EntryKind::kMissing;
  leveldb::Status status = KindOf(env, path, kRepairFolderName, &kind);
  if (!status.ok() || kind != EntryKind::kFolder) return status;
  bool own = false;
  status = OwnWork(env, path, &own);
  if (!status.ok() || !own) return status;
  status = KindOf(env, path + "/" + kRepairFolderName, kFileListName, &kind);
  *holds = status.ok() && kind == EntryKind::kFile;
  return status;
}

// --- What a repair of an earlier version left.

// Puts back what a repair of an earlier version left part way, as that version did before it
// repaired again: it changed the store in place, and named each file in the mark before it moved
// it into the lost folder. What it moved comes back where nothing holds its name; nothing else
// changes, and nothing is removed. Only the store's own names are taken, and only plain files,
// never through a link. Each step is judged from what the folders hold, so that a start after a
// kill anywhere makes the rest; the mark's lines go once every file is handled.
leveldb::Status PutBackEarlierRepair(FolderEnv* env, const std::string& path) {
  RepairMark mark;
  leveldb::Status status = ReadRepairMark(env, path, &mark);
  if (!status.ok() || mark.earlier_moved.empty()) return status;
  const std::string lost = path + "/" + kLostFolderName;
  EntryKind lost_kind = EntryKind::kMissing;
  status = KindOf(env, path, kLostFolderName, &lost_kind);
  if (!status.ok()) return status;
  if (lost_kind == EntryKind::kFolder) {
    for (const std::string& name : mark.earlier_moved) {
      if (!IsStoreFileName(name)) continue;
      EntryKind in_lost = EntryKind::kMissing, in_store = EntryKind::kMissing;
      status = KindOf(env, lost, name, &in_lost);
      if (status.ok()) status = KindOf(env, path, name, &in_store);
      if (!status.ok()) return status;
      if (in_lost != EntryKind::kFile || in_store != EntryKind::kMissing) continue;
      status = env->RenameFile(lost + "/" + name, path + "/" + name);
      if (!status.ok()) return status;
    }
    status = env->SyncFolder(lost);
    if (status.ok()) status = env->SyncFolder(path);
    if (!status.ok()) return status;
  }
  // The store is as that version found it, but for what it made, and owes the repair that it
  // did not end.
  mark.owed = RepairMark::Owed::kRepair;
  mark.earlier_moved.clear();
  return WriteRepairMark(env, path, mark);
}

// Whether the store at `path` has something of an earlier repair to finish or clear.
leveldb::Status LeftByARepair(FolderEnv* env, const std::string& path, bool* left) {
  *left = false;
  EntryKind kind = EntryKind::kMissing;
  leveldb::Status status = KindOf(env, path, kRepairFolderName, &kind);
  if (!status.ok()) return status;
  if (kind != EntryKind::kMissing) {
    *left = true;
    return status;
  }
  RepairMark mark;
  status = ReadRepairMark(env, path, &mark);
  *left = status.ok() && !mark.earlier_moved.empty();
  return status;
}

// Finishes or clears what an earlier repair left in the work folder; the LOCK is held.
leveldb::Status FinishRepairLocked(FolderEnv* env, const std::string& path,
                                   std::optional<FinishedRepair>* put) {
  leveldb::Status status = PutBackEarlierRepair(env, path);
  if (!status.ok()) return status;
  bool holds = false;
  status = HoldsAList(env, path, &holds);
  if (!status.ok()) return status;
  return holds ? PutInPlace(env, path, put) : ClearWork(env, path);
}

// The repair's answer when a failure of the system met it: nothing of it is kept.
leveldb::Status GivenUp(const leveldb::Status& failure) {
  return leveldb::Status::IOError("the repair met a failure of the system and was given up",
                                  failure.ToString());
}

// --- The cleaning of damaged logs.

// Sets aside every log of the store at `path` whose records do not all pass their checksums, and
// puts in its place a new log of the records that do, numbered above every file of the store:
// leveldb's repair reads logs without their checksums and would take a changed byte for data (a
// changed sequence number makes two records of one key alike, and leveldb's memory table aborts
// the process on them). An error when a log could not be read, cleaned or set aside: the repair
// must not run over it.
leveldb::Status CleanDamagedLogs(FolderEnv* env, const std::string& path) {
  std::vector<std::string> files;
  leveldb::Status status = StoreFilesIn(env, path, &files);
  if (!status.ok()) return status;
  uint64_t next_number = 0;
  for (const std::string& name : files) {
    if (const std::optional<uint64_t> number = StoreFileNumber(name)) {
      next_number = std::max(next_number, *number + 1);
    }
  }
  for (const std::string& name : files) {
    if (!name.ends_with(".log") || !StoreFileNumber(name)) continue;
    LogRecords log;
    status = ReadLogFile(env, path + "/" + name, &log);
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

RepairInProgress::RepairInProgress(FolderEnv* env, std::string path, leveldb::FileLock* lock)
    : env_(env), path_(std::move(path)), work_(path_ + "/" + kRepairFolderName), lock_(lock) {}

RepairInProgress::~RepairInProgress() {
  // A work folder with a list (this one's, or an earlier one's that this could not finish
  // putting in place) stays for the next start to finish; anything else of the work folder goes.
  bool holds = false;
  if (!put_ && HoldsAList(env_, path_, &holds).ok() && !holds) ClearWork(env_, path_);
  env_->UnlockFile(lock_);
}

leveldb::Status RepairInProgress::Begin(const std::string& path, const Options& options,
                                        const std::string& reason,
                                        std::unique_ptr<RepairInProgress>* repair) {
  repair->reset();
  FolderEnv* env = options.env();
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
  made->reason_ = mark.reason;

  // From here every call goes through the watch: after a failure of the system, none reaches the
  // disk.
  const std::string& work = made->work_;
  WatchedEnv watched(env, work);
  status = watched.CreateDir(work);
  EntryKind kind = EntryKind::kMissing;
  if (status.ok()) status = KindOf(&watched, path, kRepairFolderName, &kind);
  // (An Env whose folders are only names has none until a file is made in it.)
  if (status.ok() && kind != EntryKind::kFolder && kind != EntryKind::kMissing) {
    status = leveldb::Status::IOError(work, "is not a folder");
  }
  if (status.ok()) status = WriteFileSynced(&watched, work + "/" + kOwnerName, kOwnerText);
  if (!status.ok()) return status;
  KeepExistingDirectoryPrivate(work);
  std::vector<std::string> files;
  status = StoreFilesIn(&watched, path, &files);
  for (size_t i = 0; status.ok() && i < files.size(); ++i) {
    status = LinkOrCopy(&watched, path + "/" + files[i], work + "/" + files[i]);
  }
  if (status.ok()) status = watched.CreateDir(work + "/" + kLostFolderName);
  if (!status.ok()) return status;

  // Files that a compaction or a flush replaced hold no data of the store, but records that it
  // deleted since: leveldb's repair, which takes every table and log for data, would bring them
  // back.
  std::vector<std::string> replaced;
  status = ReplacedFiles(&watched, work, &replaced);
  for (size_t i = 0; status.ok() && i < replaced.size(); ++i) {
    status = watched.RenameFile(work + "/" + replaced[i],
                                work + "/" + kLostFolderName + "/" + replaced[i]);
  }
  // leveldb's repair runs only over a folder whose replaced files and damaged logs are set aside.
  if (status.ok()) status = CleanDamagedLogs(&watched, work);
  if (!watched.first_system_failure().ok()) return GivenUp(watched.first_system_failure());
  if (!status.ok()) return status;
  leveldb::Options repair_options = options.leveldb_options();
  repair_options.env = &watched;
  // A flipped byte that still decompresses is found by the block checksum alone.
  repair_options.paranoid_checks = true;
  status = leveldb::RepairDB(work, repair_options);
  if (!watched.first_system_failure().ok()) return GivenUp(watched.first_system_failure());
  if (!status.ok()) return status;
  *repair = std::move(made);
  return leveldb::Status::OK();
}

leveldb::Status RepairInProgress::Put(const RepairMark& left, std::vector<std::string>* set_aside) {
  if (set_aside != nullptr) set_aside->clear();
  if (put_) return leveldb::Status::InvalidArgument(path_, "the repair is in place already");
  leveldb::Status status = CommitRepair(env_, path_, left, reason_);
  if (!status.ok()) return status;
  put_ = true;
  std::optional<FinishedRepair> done;
  status = PutInPlace(env_, path_, &done);
  if (set_aside != nullptr && done) *set_aside = std::move(done->set_aside);
  if (status.ok() && !done) {
    // Its own list did not hold when it was read back: the disk changed a file meanwhile.
    return leveldb::Status::Corruption(path_, "the repaired store changed before it was in place");
  }
  return status;
}

leveldb::Status FinishRepair(const std::string& path, const Options& options,
                             std::optional<FinishedRepair>* finished) {
  std::optional<FinishedRepair> put;
  if (finished == nullptr) finished = &put;
  finished->reset();
  FolderEnv* env = options.env();
  leveldb::Status status = SetAsideForeignLock(env, path);
  if (!status.ok()) return status;
  bool left = false;
  status = LeftByARepair(env, path, &left);
  if (!status.ok() || !left) return status;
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
  return repair->Put(RepairMark{RepairMark::Owed::kRebuild, repair->reason()}, set_aside);
}

}  // namespace syncer::db
