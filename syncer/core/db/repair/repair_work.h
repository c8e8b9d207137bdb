// The work folder in which a repair builds the repaired store, inside the store's own folder
// (repair.h), and its upkeep: a work folder names the repair that made it in a file of its own,
// and only the one of the repair that the store's mark names (RepairMark::repair) is the store's
// own, to be removed; anything else under its name (another program's folder, one saved from an
// earlier repair and put back, another store's, one of an earlier version) is moved aside.
//
// Thread safety: stateless; the store's LOCK keeps two writers of the folder apart.
#ifndef SYNCER_CORE_DB_REPAIR_REPAIR_WORK_H_
#define SYNCER_CORE_DB_REPAIR_REPAIR_WORK_H_

#include <string>

#include "leveldb/status.h"

namespace syncer::db {

class FolderEnv;

// Makes the work folder of the store at `path`, which must not exist, and has it name the repair
// `repair` (RepairMark::repair) as its maker.
leveldb::Status MakeWorkFolder(FolderEnv* env, const std::string& path, const std::string& repair);
// Whether the work folder of the store at `path` is the one that the repair `repair` made (the
// one that the store's mark names, for a work folder to be the store's own): it names that repair
// as its maker, or a kill came before it could and it is empty. Never for an empty `repair`.
leveldb::Status OwnWork(FolderEnv* env, const std::string& path, const std::string& repair,
                        bool* own);
// Removes what the repair `repair` left in the work folder, which never became whole or has been
// put in place (everything there is the repair's own: links, copies and files it made; the file
// that names its maker goes last), or moves aside whatever else holds the folder's name.
leveldb::Status ClearWork(FolderEnv* env, const std::string& path, const std::string& repair);
// Whether the work folder is the one that `repair` made and holds a list of files: a repaired
// store on its way into place (or one whose list is to be checked and, if it does not hold, moved
// aside).
leveldb::Status HoldsAList(FolderEnv* env, const std::string& path, const std::string& repair,
                           bool* holds);

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_REPAIR_REPAIR_WORK_H_
