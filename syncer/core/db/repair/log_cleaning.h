// The cleaning of a store's damaged logs before leveldb's repair reads them (step 4 of repair.h).
// leveldb's repair reads logs without their checksums and would take a changed byte for data (a
// changed sequence number makes two records of one key alike, and leveldb's memory table aborts
// the process on them).
//
// Thread safety: stateless; the caller holds the store's LOCK.
#ifndef SYNCER_CORE_DB_REPAIR_LOG_CLEANING_H_
#define SYNCER_CORE_DB_REPAIR_LOG_CLEANING_H_

#include <string>

#include "leveldb/status.h"

namespace syncer::db {

class FolderEnv;

// Sets aside, into the lost folder inside `path`, every log of the store at `path` whose records
// do not all pass their checksums, and puts in its place a new log of the records that do,
// numbered above every file of the store. An error when a log could not be read, cleaned or set
// aside: the repair must not run over it.
leveldb::Status CleanDamagedLogs(FolderEnv* env, const std::string& path);

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_REPAIR_LOG_CLEANING_H_
