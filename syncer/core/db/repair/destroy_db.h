// The wipe of a store, which a start makes when asked to begin the store anew, or when it finds
// a wipe that was cut short. It lies beside the repair since it clears the repair's work too.
//
// Thread safety: stateless; the store's LOCK keeps a wipe and every other user of the store apart.
#ifndef SYNCER_CORE_DB_REPAIR_DESTROY_DB_H_
#define SYNCER_CORE_DB_REPAIR_DESTROY_DB_H_

#include <string>

#include "leveldb/status.h"

namespace syncer::db {

class Options;

// Removes the store at `path`: its tables, logs, manifests, CURRENT, leveldb's info logs, the work
// folder of its own repair, the files it makes for its own work and its repair mark, under its
// LOCK, which stays (removed, it would let a program that opened it before the removal and one
// that made it anew both hold the store), as does what its repairs set aside (its lost folder,
// and what it moved aside, such as a work folder that is not its own, moved aside here too).
// A store that another program holds, or that anything else of this process uses (a StoreKeep
// alone does not stop it), is left as it is, with the lock's IOError. Only a folder that does not
// exist is wiped already: a listing or a look-up that failed before the first removal fails the
// wipe, which changed nothing. Before it removes anything the mark says, synced, that the store
// owes the wipe (RepairMark::Owed::kWipe): a wipe that a kill or a failure of the system stopped
// after that is finished by the next wipe, or by the next start (Database::Open) before anything
// else, and never repaired back.
leveldb::Status DestroyDB(const std::string& path, const Options& options);

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_REPAIR_DESTROY_DB_H_
