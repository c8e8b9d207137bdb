#include "syncer/core/db/repair/earlier_repair.h"

#include "syncer/core/db/folder_env.h"
#include "syncer/core/db/repair/repair.h"
#include "syncer/core/db/repair_mark.h"
#include "syncer/core/db/store_folder.h"

namespace syncer::db {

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

}  // namespace syncer::db
