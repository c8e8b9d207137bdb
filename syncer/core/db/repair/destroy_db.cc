#include "syncer/core/db/repair/destroy_db.h"

#include <string>
#include <string_view>
#include <vector>

#include "leveldb/env.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/folder_env.h"
#include "syncer/core/db/refused_writes.h"
#include "syncer/core/db/repair/repair_work.h"
#include "syncer/core/db/repair_mark.h"
#include "syncer/core/db/store_env.h"
#include "syncer/core/db/store_folder.h"
#include "syncer/core/db/store_lock.h"
#include "syncer/core/db/unmarked_damage.h"

namespace syncer::db {
namespace {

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

}  // namespace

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
