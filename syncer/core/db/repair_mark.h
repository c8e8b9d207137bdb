// What a store still owes of its repair, kept in a small file of its own in the store's folder.
//
// Damage met while the engine runs cannot be mended then: the store is in use, and leveldb may
// refuse every write from the moment a compaction met the damage. So the mark lives beside
// leveldb's files, not among its records, and outlives a kill: it is written before a repair
// begins and names each file before the repair moves it aside, it says that the rebuild is owed
// once leveldb's repair has ended, and it goes only when the rebuild has ended too. A start that
// finds it finishes what it says.
//
// Thread safety: stateless; the store's LOCK, or the one DB that holds the store, keeps two
// writers apart.
#ifndef SYNCER_CORE_DB_REPAIR_MARK_H_
#define SYNCER_CORE_DB_REPAIR_MARK_H_

#include <string>
#include <vector>

#include "leveldb/status.h"

namespace leveldb {
class Env;
}  // namespace leveldb

namespace syncer::db {

struct RepairMark {
  enum class Owed {
    kNothing,
    // The files are damaged: leveldb's repair, then the rebuild.
    kRepair,
    // leveldb's repair has ended; the lists, marks and checksums are still to be made again.
    kRebuild,
  };

  Owed owed = Owed::kNothing;
  // The damage that called for the repair, as met.
  std::string reason;
  // While a repair runs: the files it may have moved into the lost folder, named before each
  // move, and the tables it may have made, named before each is made. A repair that finds them
  // puts the moved files back and removes the made ones, whose records all came from files that
  // go back, before it repairs again.
  std::vector<std::string> moved;
  std::vector<std::string> created;
};

// The mark's name in the store's folder; leveldb neither reads nor removes it (nor does its
// repair).
inline constexpr char kRepairMarkName[] = "REPAIR-OWED";

// Reads the mark of the store at `path` through `env`; a store without one owes nothing. A mark
// that cannot be parsed owes a repair: it was written only for damage.
leveldb::Status ReadRepairMark(leveldb::Env* env, const std::string& path, RepairMark* mark);
// Replaces the mark as a whole (a new file renamed over the old), so that a kill leaves the old
// or the new one. A mark that owes nothing removes the file.
leveldb::Status WriteRepairMark(leveldb::Env* env, const std::string& path, const RepairMark& mark);

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_REPAIR_MARK_H_
