// The commit of a repair and the putting in place of its result (steps 6 and 7 of repair.h).
// The commit writes the repaired store's list of files into the work folder once every file it
// names is on the disk; from then on every start finishes putting it in place from what the
// folders hold, judging each step from them, so that a kill or a power cut at any point leaves
// the rest to the next start. Nothing of the damaged store is removed: what the repaired store
// does not hold as the same file goes to the lost folder.
//
// A list is put in place only when it is the one that the store's mark owes, and only over the
// damaged store that it was built from: the list names its repair as the mark does, and before
// anything moves, the store's CURRENT and the manifest that CURRENT names are still those that
// the list records. The mark then says that the putting in place has begun (RepairMark::placing),
// on the disk before the first move, and a later start goes on with it from there without that
// check, which the moves themselves would fail. Any other work folder (saved from an earlier
// repair and put back, another store's, one of an earlier version) is moved aside whole, and the
// store is opened as it is.
//
// Thread safety: stateless; FinishRepair takes the store's LOCK, and the other calls are made
// under it.
#ifndef SYNCER_CORE_DB_REPAIR_REPAIR_COMMIT_H_
#define SYNCER_CORE_DB_REPAIR_REPAIR_COMMIT_H_

#include <optional>
#include <string>
#include <vector>

#include "leveldb/status.h"
#include "syncer/core/db/repair/repair_file_list.h"
#include "syncer/core/db/repair_mark.h"

namespace syncer::db {

class FolderEnv;
class Options;

// A repaired store that FinishRepair put in place.
struct FinishedRepair {
  std::string damage;                  // What called for the repair.
  std::vector<std::string> set_aside;  // As in RepairInProgress::Put, of this putting in place.
};

// Finishes putting in place a repaired store that a kill, a power cut or a failure of the system
// cut short, moves aside a work folder that does not hold one, and removes what a repair that
// never became whole left; before that, puts back the files that a repair of an earlier version of
// the program named in the mark (RepairMark::earlier_moved). Takes the store's LOCK for that (a
// LOCK that is a link or a folder is moved aside first); OK at once when there is nothing to
// finish. `finished` (may be null) receives the repaired store that it put in place, if any. The
// store must be closed; every start calls it before it opens the store.
leveldb::Status FinishRepair(const std::string& path, const Options& options,
                             std::optional<FinishedRepair>* finished = nullptr);

// The CURRENT file in `folder` and the manifest that it names, those of them that are plain
// files, with their digests: by them a putting in place knows the damaged store that its repair
// read.
leveldb::Status CurrentAndManifest(FolderEnv* env, const std::string& folder,
                                   std::vector<ListedFile>* files);
// Writes the list of the repaired store in the work folder of the store at `path`: `list` gives
// what called for the repair, its name and the damaged store's files, and receives the repaired
// store's; `left` is the mark that the store is to keep, which names the repair too.
leveldb::Status CommitRepair(FolderEnv* env, const std::string& path, FileList list,
                             RepairMark left);
// Puts the whole repaired store of the work folder in place. `put` receives the repair once its
// list is read and holds, and what it sets aside as it goes. A list that the store's mark does
// not owe, that does not describe a whole store that the folders hold, or (before its putting in
// place has begun) whose damaged store is not the one beside it, is not applied: the work folder
// is moved aside, `put` stays empty, and the store is left as it is. What is left of a work folder
// whose putting in place has ended (the mark names its repair and no longer owes it) is removed,
// unless it still holds a file of the repaired store (a copy saved and put back), which goes aside.
leveldb::Status PutInPlace(FolderEnv* env, const std::string& path,
                           std::optional<FinishedRepair>* put);
// Finishes or clears what an earlier repair left (an earlier version's too); the LOCK is held.
leveldb::Status FinishRepairLocked(FolderEnv* env, const std::string& path,
                                   std::optional<FinishedRepair>* put);

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_REPAIR_REPAIR_COMMIT_H_
