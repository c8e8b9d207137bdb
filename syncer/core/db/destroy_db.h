// The wipe of a store, which a start makes when asked to begin the store anew.
//
// Thread safety: stateless; the store's LOCK keeps a wipe and every other user of the store apart.
#ifndef SYNCER_CORE_DB_DESTROY_DB_H_
#define SYNCER_CORE_DB_DESTROY_DB_H_

#include <string>

#include "leveldb/status.h"

namespace syncer::db {

class Options;

// Removes the store at `path`: its tables, logs, manifests, CURRENT, leveldb's info logs and its
// repair mark, under its LOCK, which stays (removed, it would let a program that opened it before
// the removal and one that made it anew both hold the store), as does what its repairs set aside.
// A store that another program holds, or that anything else of this process uses (a StoreKeep
// alone does not stop it), is left as it is, with the lock's IOError. Only a folder that does not
// exist is wiped already: a listing or a look-up that failed fails the wipe before it removes
// anything.
leveldb::Status DestroyDB(const std::string& path, const Options& options);

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_DESTROY_DB_H_
