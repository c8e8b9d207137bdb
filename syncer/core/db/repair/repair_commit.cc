#include "syncer/core/db/repair/repair_commit.h"

#include <algorithm>
#include <map>
#include <vector>

#include "leveldb/env.h"
#include "platform/files.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/folder_env.h"
#include "syncer/core/db/repair/earlier_repair.h"
#include "syncer/core/db/repair/file_copies.h"
#include "syncer/core/db/repair/repair.h"
#include "syncer/core/db/repair/repair_file_list.h"
#include "syncer/core/db/repair/repair_work.h"
#include "syncer/core/db/repair/store_manifest.h"
#include "syncer/core/db/store_failure.h"
#include "syncer/core/db/store_folder.h"

namespace syncer::db {
namespace {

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
  const std::optional<std::string> named = ManifestNamedBy(current);
  if (!named || !where->contains(*named)) return status;
  ManifestFiles manifest;
  status = ReadManifestFiles(env, folder_of(*named) + "/" + *named, &manifest);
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

// What is left of the work folder of a repair whose putting in place has ended, a kill having
// come before it went: the repair's own, removed, unless it holds a file of the repaired store
// still (a copy of it saved before and put back since), which is moved aside.
leveldb::Status ClearEndedWork(FolderEnv* env, const std::string& path, const FileList& list) {
  const std::string work = path + "/" + kRepairFolderName;
  for (const ListedFile& file : list.files) {
    EntryKind kind = EntryKind::kMissing;
    leveldb::Status status = KindOf(env, work, file.name, &kind);
    if (!status.ok()) return status;
    if (kind != EntryKind::kMissing) return MoveAside(env, path, kRepairFolderName);
  }
  return ClearWork(env, path, list.repair);
}

}  // namespace

leveldb::Status CurrentAndManifest(FolderEnv* env, const std::string& folder,
                                   std::vector<ListedFile>* files) {
  files->clear();
  // Adds `name` when it is a plain file; `text` (may be null) receives what it holds.
  const auto add = [&](const std::string& name, std::string* text) {
    EntryKind kind = EntryKind::kMissing;
    leveldb::Status status = KindOf(env, folder, name, &kind);
    if (!status.ok() || kind != EntryKind::kFile) return status;
    ListedFile file{name, {}};
    status = DigestOf(env, folder + "/" + name, &file.digest);
    if (status.ok() && text != nullptr) {
      status = leveldb::ReadFileToString(env, folder + "/" + name, text);
    }
    if (status.ok()) files->push_back(std::move(file));
    return status;
  };
  std::string current;
  leveldb::Status status = add("CURRENT", &current);
  if (!status.ok()) return status;
  const std::optional<std::string> manifest = ManifestNamedBy(current);
  return manifest ? add(*manifest, nullptr) : status;
}

// Each step is judged from what the folders hold, so that a start after a kill at any point makes
// the rest: a listed file that the work folder no longer holds, and that the store's folder holds
// as listed, was put in place already. Nothing of the damaged store is removed: a file that the
// repaired store holds as the same file stays, and every other goes to the lost folder.
leveldb::Status PutInPlace(FolderEnv* env, const std::string& path,
                           std::optional<FinishedRepair>* put) {
  const std::string work = path + "/" + kRepairFolderName;
  RepairMark mark;
  leveldb::Status status = ReadRepairMark(env, path, &mark);
  std::string text;
  if (status.ok()) status = leveldb::ReadFileToString(env, work + "/" + kFileListName, &text);
  if (!status.ok()) return status;
  const std::optional<FileList> parsed = ParseFileList(text);
  // Only the repair that the mark names is this store's: any other list was made for another
  // store, or for another state of this one.
  if (!parsed || parsed->repair.empty() || parsed->repair != mark.repair) {
    return MoveAside(env, path, kRepairFolderName);
  }
  const FileList& list = *parsed;
  if (mark.owed != RepairMark::Owed::kRepair) return ClearEndedWork(env, path, list);
  std::map<std::string, Placed> where;
  bool whole = false;
  status = DescribesAWholeStore(env, path, list, &where, &whole);
  if (!status.ok()) return status;
  if (!whole) return MoveAside(env, path, kRepairFolderName);
  if (!mark.placing) {
    // Nothing has moved yet: the store beside the list is the damaged one that the repair read,
    // or the list is not for it.
    std::vector<ListedFile> damaged;
    status = CurrentAndManifest(env, path, &damaged);
    if (!status.ok()) return status;
    if (damaged != list.damaged) return MoveAside(env, path, kRepairFolderName);
    // From the first move on, the damaged store's CURRENT and manifest may be in lost/ already.
    mark.placing = true;
    status = WriteRepairMark(env, path, mark);
    if (!status.ok()) return status;
  }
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
    const ListedFile* listed = FindListed(list, name);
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
  ClearWork(env, path, list.repair);
  return leveldb::Status::OK();
}

// Makes the repair whole: every file that the list names, the mark that the store is to keep,
// and the folders that hold them are on the disk first, and the list is renamed into its name
// last.
leveldb::Status CommitRepair(FolderEnv* env, const std::string& path, FileList list,
                             RepairMark left) {
  const std::string work = path + "/" + kRepairFolderName;
  list.keeps_mark = left.owed != RepairMark::Owed::kNothing;
  list.files.clear();
  // The mark that the store keeps names the repair that it put in place.
  left.repair = list.repair;
  left.placing = false;
  // The repaired store is what its CURRENT names: the manifest, and the tables and logs it names.
  std::string text;
  leveldb::Status status = leveldb::ReadFileToString(env, work + "/CURRENT", &text);
  if (!status.ok()) return status;
  const std::optional<std::string> current = ManifestNamedBy(text);
  if (!current) {
    return leveldb::Status::Corruption(work + "/CURRENT", "the repair wrote no CURRENT file");
  }
  ManifestFiles manifest;
  status = ReadManifestFiles(env, work + "/" + *current, &manifest);
  if (!status.ok()) return status;
  if (!manifest.whole) {
    return leveldb::Status::Corruption(work + "/" + *current, "the repair wrote no whole manifest");
  }
  std::vector<std::string> files;
  status = StoreFilesIn(env, work, &files);
  if (!status.ok()) return status;
  std::vector<std::string> names = {*current};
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
  if (status.ok()) status = WriteFileSynced(env, work + "/" + list_file, FormatFileList(list));
  if (status.ok()) status = env->SyncFolder(work);
  if (status.ok()) status = env->RenameFile(work + "/" + list_file, work + "/" + kFileListName);
  if (status.ok()) status = env->SyncFolder(work);
  return status;
}

// Whether the store at `path` has something of an earlier repair to finish or clear.
namespace {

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

}  // namespace

leveldb::Status FinishRepairLocked(FolderEnv* env, const std::string& path,
                                   std::optional<FinishedRepair>* put) {
  leveldb::Status status = PutBackEarlierRepair(env, path);
  if (!status.ok()) return status;
  // Only a work folder of the repair that the mark names is the store's own.
  RepairMark mark;
  status = ReadRepairMark(env, path, &mark);
  bool holds = false;
  if (status.ok()) status = HoldsAList(env, path, mark.repair, &holds);
  if (!status.ok()) return status;
  return holds ? PutInPlace(env, path, put) : ClearWork(env, path, mark.repair);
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

}  // namespace syncer::db
