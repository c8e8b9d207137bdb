/*
 * Makes, recognises and clears the work folder that a repair keeps inside a store's folder.
 * MakeWorkFolder leaves an owner file naming the repair, and OwnWork later compares that file with
 * the name its caller gives. ClearWork and HoldsAList both rest on that answer: the first removes
 * a folder that is the repair's own and moves anything else aside, the second looks for a file
 * list only in a folder of its own.
 */
#include "syncer/core/db/repair/repair_work.h"

#include <vector>

#include "leveldb/env.h"
#include "platform/files.h"
#include "syncer/core/db/folder_env.h"
#include "syncer/core/db/repair/repair.h"
#include "syncer/core/db/repair/repair_file_list.h"
#include "syncer/core/db/store_folder.h"

namespace syncer::db {
namespace {

// The file by which a work folder names the repair that made it, and what it holds: a line that
// an earlier version wrote alone, and the repair's name.
constexpr char kOwnerName[] = "REPAIR-OWNER";
constexpr char kOwnerText[] = "the work folder of a repair of the store that holds it\n";
constexpr char kOwnerRepairPrefix[] = "repair ";

// For the repair "r7" the text is the kOwnerText line, then "repair r7" and a newline. OwnWork
// compares the whole text, so a file with the first line alone matches no repair.
std::string OwnerText(const std::string& repair) {
  return std::string(kOwnerText) + kOwnerRepairPrefix + repair + "\n";
}

}  // namespace

leveldb::Status MakeWorkFolder(FolderEnv* env, const std::string& path, const std::string& repair) {
  const std::string work = path + "/" + kRepairFolderName;
  leveldb::Status status = env->CreateDir(work);
  EntryKind kind = EntryKind::kMissing;
  if (status.ok()) status = KindOf(env, path, kRepairFolderName, &kind);
  // (An Env whose folders are only names has none until a file is made in it.)
  if (status.ok() && kind != EntryKind::kFolder && kind != EntryKind::kMissing) {
    status = leveldb::Status::IOError(work, "is not a folder");
  }
  if (status.ok()) status = WriteFileSynced(env, work + "/" + kOwnerName, OwnerText(repair));
  if (status.ok()) KeepExistingDirectoryPrivate(work);
  return status;
}

// An empty repair name matches no owner file. On failure own stays false, so callers must check
// the status before taking false as an answer.
leveldb::Status OwnWork(FolderEnv* env, const std::string& path, const std::string& repair,
                        bool* own) {
  *own = false;
  const std::string work = path + "/" + kRepairFolderName;
  EntryKind kind = EntryKind::kMissing;
  leveldb::Status status = KindOf(env, work, kOwnerName, &kind);
  if (!status.ok()) return status;
  if (kind == EntryKind::kFile) {
    std::string text;
    status = leveldb::ReadFileToString(env, work + "/" + kOwnerName, &text);
    if (!status.ok()) return status;
    *own = !repair.empty() && text == OwnerText(repair);
    return status;
  }
  // Something other than a file under the owner's name leaves own false with an OK status, so
  // ClearWork moves the folder aside.
  if (kind != EntryKind::kMissing) return status;
  // MakeWorkFolder creates the folder before its owner file, so a stop between the two leaves it
  // empty. An empty folder therefore counts as own, whatever the repair's name.
  std::vector<std::string> children;
  status = env->List(work, &children);
  if (!status.ok()) return status;
  *own = children.empty();
  return status;
}

leveldb::Status ClearWork(FolderEnv* env, const std::string& path, const std::string& repair) {
  EntryKind kind = EntryKind::kMissing;
  leveldb::Status status = KindOf(env, path, kRepairFolderName, &kind);
  // Nothing there is success, so clearing can be repeated.
  if (!status.ok() || kind == EntryKind::kMissing) return status;
  if (kind != EntryKind::kFolder) return MoveAside(env, path, kRepairFolderName);
  bool own = false;
  status = OwnWork(env, path, repair, &own);
  if (!status.ok()) return status;
  if (!own) return MoveAside(env, path, kRepairFolderName);
  return RemoveFolder(env, path + "/" + kRepairFolderName, kOwnerName);
}

leveldb::Status HoldsAList(FolderEnv* env, const std::string& path, const std::string& repair,
                           bool* holds) {
  *holds = false;
  EntryKind kind = EntryKind::kMissing;
  leveldb::Status status = KindOf(env, path, kRepairFolderName, &kind);
  if (!status.ok() || kind != EntryKind::kFolder) return status;
  bool own = false;
  status = OwnWork(env, path, repair, &own);
  if (!status.ok() || !own) return status;
  // A missing list gives OK with holds false; only a failed lookup gives an error.
  status = KindOf(env, path + "/" + kRepairFolderName, kFileListName, &kind);
  *holds = status.ok() && kind == EntryKind::kFile;
  return status;
}

}  // namespace syncer::db
