// The commit of a repair and the putting in place of its result (steps 6 and 7 of repair.h).
// The commit writes the repaired store's list of files into the work folder once every file it
// names is on the disk; from then on every start finishes putting it in place from what the
// folders hold, judging each step from them, so that a kill or a power cut at any point leaves
// the rest to the next start. Nothing of the damaged store is removed: what the repaired store
// does not hold as the same file goes to the lost folder.
//
// Thread safety: stateless; the caller holds the store's LOCK.
#ifndef SYNCER_CORE_DB_REPAIR_COMMIT_H_
#define SYNCER_CORE_DB_REPAIR_COMMIT_H_

#include <optional>
#include <string>

#include "leveldb/status.h"
#include "syncer/core/db/repair.h"
#include "syncer/core/db/repair_mark.h"

namespace syncer::db {

class FolderEnv;

// Writes the list of the repaired store in the work folder of the store at `path`, with `left`
// as the mark that the store is to keep and `damage` as what called for the repair.
leveldb::Status CommitRepair(FolderEnv* env, const std::string& path, const RepairMark& left,
                             const std::string& damage);
// Puts the whole repaired store of the work folder in place. `put` receives the repair once its
// list is read and holds, and what it sets aside as it goes. A list that does not describe a
// whole store that the folders hold is not applied: the work folder is moved aside, `put` stays
// empty, and the store is left as it is, its mark still owing the repair.
leveldb::Status PutInPlace(FolderEnv* env, const std::string& path,
                           std::optional<FinishedRepair>* put);
// Finishes or clears what an earlier repair left (an earlier version's too); the LOCK is held.
leveldb::Status FinishRepairLocked(FolderEnv* env, const std::string& path,
                                   std::optional<FinishedRepair>* put);

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_REPAIR_COMMIT_H_
