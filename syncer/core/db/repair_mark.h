// What a store still owes of its repair, kept in a small file of its own in the store's folder.
//
// Damage met while the engine runs cannot be mended then: the store is in use, and leveldb may
// refuse every write from the moment a compaction met the damage. So the mark lives beside
// leveldb's files, not among its records, and outlives a kill: it is written when damage is met
// and before a repair begins, and goes only once the repaired store is in place and rebuilt. A
// store that a repair put in place without its rebuild (db::RepairDB alone) owes the rebuild. A
// start that finds the mark finishes what it says. The mark names no file: a repair changes
// nothing of the store until its result is whole (repair.h). It names the repair that it owes,
// by a name that the repair makes as it begins and writes into its work folder too: a work folder
// is put in place only when it is the one that the mark names (repair_commit.h).
//
// Thread safety: stateless; the store's LOCK, or the one DB that holds the store, keeps two
// writers apart.
#ifndef SYNCER_CORE_DB_REPAIR_MARK_H_
#define SYNCER_CORE_DB_REPAIR_MARK_H_

#include <string>
#include <vector>

#include "leveldb/status.h"
#include "syncer/core/db/folder_env.h"

namespace syncer::db {

struct RepairMark {
  enum class Owed {
    kNothing,
    // The files are damaged: the repair, then the rebuild.
    kRepair,
    // The repaired store is in place; the lists, marks and checksums are still to be made again.
    kRebuild,
    // A wipe has begun (DestroyDB): what is left of the store and of its own work is to go, and
    // nothing of it is to be repaired back. A version that does not know this mark reads it as
    // one that owes a repair, and repairs what the wipe left, as it did with any wipe cut short.
    kWipe,
  };

  Owed owed = Owed::kNothing;
  // The damage that called for the repair, as met.
  std::string reason;
  // The name of the repair that the mark owes (kRepair), or whose result it put in place
  // (kRebuild), or that the store's mark named when its wipe began (kWipe), whose work folder
  // the wipe removes; NewRepairName made it as the repair began. Empty when no repair has begun
  // since the damage was met, and in a mark of an earlier version: such a mark owes a repair that
  // has no work folder yet.
  std::string repair = {};
  // Whether the putting in place of that repair has begun: its list was found to describe a whole
  // store and the store's folder to hold the damaged store that it was built from, and from then
  // on files of both move. Written before the first of them moves, so that a later start goes on
  // with it although the damaged store's CURRENT and manifest may be in lost/ already.
  bool placing = false;
  // What a repair of an earlier version of the program named as it went: it changed the store in
  // place, naming each file before it moved it into the lost folder. Read as they stand, never
  // written: a start puts back those that the store's folder lacks before anything else
  // (FinishRepair), and the mark's next write leaves them out. That version also named the files
  // it made; those lines are read as nothing, for no name read from the folder makes the store
  // remove a file.
  std::vector<std::string> earlier_moved = {};
};

// The mark's name in the store's folder; leveldb neither reads nor removes it (nor does its
// repair).
inline constexpr char kRepairMarkName[] = "REPAIR-OWED";

// A new name for a repair that begins: 128 bits from the system's source of random bytes, in
// hex. No two repairs share one, of this store or of another, and a name cannot be guessed.
std::string NewRepairName();

// Reads the mark of the store at `path` through `env`; a store without one owes nothing. A mark
// that cannot be parsed owes a repair: it was written only for damage or for a wipe, and a
// repair keeps what a wipe would remove. So does a mark that is not
// a plain file (a link, a folder), which is not read.
// A mark that cannot be looked up or read is an error: it is read again at the next start.
leveldb::Status ReadRepairMark(FolderEnv* env, const std::string& path, RepairMark* mark);
// Replaces the mark as a whole (a new file renamed over the old, the folder synced), so that a
// kill or a power cut leaves the old or the new one. A mark that owes nothing removes the file,
// and the new file that a kill may have left. Neither writes through a link.
leveldb::Status WriteRepairMark(FolderEnv* env, const std::string& path, const RepairMark& mark);

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_REPAIR_MARK_H_
