// The mark that a DB writes as soon as it meets damage of the store's files (db.h), so that the
// next start repairs the store whatever that start reads.
//
// Thread safety: stateless but for the record of unmarked damage, which is thread-safe; the one DB
// that holds the store writes its mark.
#ifndef SYNCER_CORE_DB_DAMAGE_MARKING_H_
#define SYNCER_CORE_DB_DAMAGE_MARKING_H_

#include <string>

#include "leveldb/status.h"

namespace syncer::db {

class FolderEnv;

// Writes the repair mark of the store at `path`, which then owes a repair for `damage`, and
// forgets the unmarked damage kept for it; a mark that the disk refused keeps `damage` as the
// store's unmarked damage instead (unmarked_damage.h). Hands back the status of the mark's write.
leveldb::Status MarkDamage(FolderEnv* env, const std::string& path, const leveldb::Status& damage);

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_DAMAGE_MARKING_H_
