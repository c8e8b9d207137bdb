// The repair of a damaged store, made safe to kill and safe against failures of the system.
//
// leveldb's repair reads every table and log of the store, keeps what it can read, and moves
// every file that it could not read (or has replaced) into the store's "lost" folder. It cannot
// tell why a read failed: a disk that is full or does not answer looks to it like a damaged file,
// and it would set aside a sound file, and every edit in it, for good. And a kill part way leaves
// files moved, logs turned into tables, and the old manifest still in charge. So here:
//   - the store's repair mark (repair_mark.h) is on disk before the repair begins, and names each
//     file before it is moved; a repair that finds moves of an unfinished one puts them back first;
//   - the tables and logs that a compaction or a flush replaced are set aside first: leveldb's
//     repair would take them for data and bring back what was deleted since (store_manifest.h);
//   - the repair reads with every checksum verified, so that a flipped byte is set aside too: a
//     log whose records do not all pass their checksums is set aside, and a new log of the
//     records that do takes its place (leveldb's repair reads logs without them);
//   - every file operation of the repair is watched: when one fails for a failure of the system,
//     or the repair fails, every file it moved is put back and the status says so; the mark still
//     owes the repair, which the next start makes once the system is well;
//   - when it succeeds, the mark owes the rebuild of what the store keeps beside its objects.
//
// Thread safety: stateless; the store's LOCK keeps a repair and any instance that opens the store
// apart.
#ifndef SYNCER_CORE_DB_REPAIR_H_
#define SYNCER_CORE_DB_REPAIR_H_

#include <string>
#include <vector>

#include "leveldb/status.h"

namespace syncer::db {

class Options;

// The folder, inside the store's, into which a repair moves the files it sets aside.
inline constexpr char kLostFolderName[] = "lost";

// Repairs the store at `path` as above, holding the store's LOCK: a store that another instance
// holds is left alone, with the lock's IO error. `reason` is kept in the mark. `set_aside` (may be
// null) receives the names of the files that a successful repair moved into the lost folder,
// where they stay, readable by their owner only. A failure that undid the repair is an IO error
// that IsSystemFailure judges so.
leveldb::Status RepairDB(const std::string& path, const Options& options, const std::string& reason,
                         std::vector<std::string>* set_aside = nullptr);

// Whether the folder `path` holds a store's data (a MANIFEST, a table or a write-ahead log) while
// its CURRENT file, which names the live MANIFEST, is gone. Opening such a folder with
// create_if_missing would start an empty store there, and leveldb would then delete the old
// tables as obsolete. False for a missing or empty folder, and for one that holds only leveldb's
// info log and lock.
bool LostCurrentFile(const std::string& path, const Options& options);

// Whether the folder `path` holds any of a store's data files.
bool HoldsStoreData(const std::string& path, const Options& options);

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_REPAIR_H_
