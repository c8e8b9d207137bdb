/*
 * Records damage on disk as a repair mark or, when that write fails, as unmarked damage under the
 * same reason text.
 */
#include "syncer/core/db/damage_marking.h"

#include <string>

#include "syncer/core/db/folder_env.h"
#include "syncer/core/db/repair_mark.h"
#include "syncer/core/db/unmarked_damage.h"

namespace syncer::db {

leveldb::Status MarkDamage(FolderEnv* env, const std::string& path, const leveldb::Status& damage) {
  RepairMark mark;
  mark.owed = RepairMark::Owed::kRepair;
  mark.reason = damage.ToString();
  leveldb::Status marked = WriteRepairMark(env, path, mark);
  if (marked.ok()) {
    ForgetUnmarkedDamage(path);
  } else {
    KeepUnmarkedDamage(env, path, mark.reason);
  }
  // OK means only that the mark was written, not that the store is undamaged.
  return marked;
}

}  // namespace syncer::db
