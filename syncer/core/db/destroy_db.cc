#include "syncer/core/db/destroy_db.h"

#include <string>
#include <string_view>
#include <vector>

#include "leveldb/env.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/folder_env.h"
#include "syncer/core/db/refused_writes.h"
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
  std::vector<std::string> names;
  status = env->List(path, &names);
  for (const std::string& name : names) {
    if (!status.ok()) break;
    if (IsWipedName(name)) status = env->RemoveFile(path + "/" + name);
  }
  if (status.ok()) {
    ForgetUnmarkedDamage(path);
    status = WriteRepairMark(env, path, RepairMark());
    ClearOwnName(env, path, kProbeName);
    ClearOwnName(env, path, StoreEnv::kCutName);
  }
  env->UnlockFile(lock);
  return status;
}

}  // namespace syncer::db
