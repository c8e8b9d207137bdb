// What a repair of an earlier version of the program left. That version changed the store in
// place and named in the mark each file before it moved it into the lost folder (and each file it
// made). A start puts back where nothing holds its name what it moved, before anything else, and
// removes nothing: no name that a mark holds makes the store remove a file.
//
// Thread safety: stateless; the caller holds the store's LOCK.
#ifndef SYNCER_CORE_DB_REPAIR_EARLIER_REPAIR_H_
#define SYNCER_CORE_DB_REPAIR_EARLIER_REPAIR_H_

#include <string>

#include "leveldb/status.h"

namespace syncer::db {

class FolderEnv;

// Puts back what the mark of the store at `path` names as moved, and leaves the mark owing the
// repair without those lines; nothing when it names none.
leveldb::Status PutBackEarlierRepair(FolderEnv* env, const std::string& path);

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_REPAIR_EARLIER_REPAIR_H_
