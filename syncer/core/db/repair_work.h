// The work folder in which a repair builds the repaired store, inside the store's own folder
// (repair.h), and its upkeep: a work folder names itself in a file of its own, and only one that
// a repair made is removed; anything else under its name is moved aside.
//
// Thread safety: stateless; the store's LOCK keeps two writers of the folder apart.
#ifndef SYNCER_CORE_DB_REPAIR_WORK_H_
#define SYNCER_CORE_DB_REPAIR_WORK_H_

#include <string>

#include "leveldb/status.h"

namespace syncer::db {

class FolderEnv;

// Makes the work folder of the store at `path`, which must not exist, and has it name itself.
leveldb::Status MakeWorkFolder(FolderEnv* env, const std::string& path);
// Whether the work folder of the store at `path` is one that a repair made: it names itself so,
// or a kill came before it could and it is empty.
leveldb::Status OwnWork(FolderEnv* env, const std::string& path, bool* own);
// Removes what a repair that never became whole built (everything there is the repair's own:
// links, copies and files it made), or moves aside what took its folder's name.
leveldb::Status ClearWork(FolderEnv* env, const std::string& path);
// Whether the work folder is a repair's own and holds a list of files: a repaired store on its way
// into place (or one whose list is to be checked and, if it does not hold, moved aside).
leveldb::Status HoldsAList(FolderEnv* env, const std::string& path, bool* holds);

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_REPAIR_WORK_H_
