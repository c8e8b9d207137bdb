// Tells damage of a store's files from failures of the system, by what a failed status says.
//
// Damage is what the store's files say: a Corruption (a checksum that does not match, a block
// that does not decompress, a manifest that names missing files), or a table or log that is cut
// short, emptied or missing. A repair mends it by setting the damaged part aside. Everything else
// (no room, no rights, too many open files, a disk that does not answer or gives read errors, a
// store held by another program) is a failure of the system: the files are sound, and a repair
// would set aside every file it then failed to read, so it is reported and never repaired.
//
// Thread safety: stateless; any thread may call it.
#ifndef SYNCER_CORE_DB_STORE_FAILURE_H_
#define SYNCER_CORE_DB_STORE_FAILURE_H_

#include <string_view>

#include "leveldb/status.h"

namespace syncer::db {

// Whether `status` is damage of the files of the store in the folder `path`. False for OK and for
// a missing key.
bool IsStoreDamage(const leveldb::Status& status, std::string_view path);

// Whether `status` is a failure of the system: not OK, not a missing key or file, and no damage of
// the store at `path`.
bool IsSystemFailure(const leveldb::Status& status, std::string_view path);

// leveldb's names of the files that hold a store's records: "<number>.ldb" and "<number>.sst"
// (tables, in the newer and the older name) and "<number>.log".
bool IsTableOrLogName(std::string_view name);
// Those, and the manifests, "MANIFEST-<number>".
bool IsDataFileName(std::string_view name);

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_STORE_FAILURE_H_
