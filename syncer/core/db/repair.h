// The repair of a damaged store, made safe to kill and safe against failures of the system.
//
// leveldb's repair reads every table and log of the store, keeps what it can read, and moves
// every file that it could not read (or has replaced) into a "lost" folder. It cannot tell why a
// read failed: a disk that is full or does not answer looks to it like a damaged file, and it
// would set aside a sound file, and every edit in it, for good. And it changes the store's files
// in place as it goes, so a kill part way leaves neither the damaged store nor a repaired one.
// So here the repair builds the repaired store beside the damaged one, in a work folder inside
// the store's own (on the same disk): the store's tables, logs, manifests and CURRENT are linked
// into it (copied where the disk cannot link), and everything runs there:
//   - the tables and logs that a compaction or a flush replaced are set aside first: leveldb's
//     repair would take them for data and bring back what was deleted since (store_manifest.h);
//   - a log whose records do not all pass their checksums is set aside, and a new log of the
//     records that do takes its place (leveldb's repair reads logs without them);
//   - leveldb's repair, reading with every checksum verified, then the opener's rebuild of what
//     the store keeps beside its objects.
// Every file operation is watched: a failure of the system anywhere, or a repair that fails,
// removes the work folder, and the damaged store is as it was, its mark still owing the repair.
// Only a whole result is put in place: its list of files is written into the work folder and
// renamed into its name there, and that rename is the step a kill cannot split. From then on
// every start finishes putting it in place from what the folders hold: the damaged store's files
// that the repaired one does not keep go to the store's lost folder (private to the user), the
// repaired store's files take their place, CURRENT last, and the mark says what is left owed.
//
// Nothing of the folder is taken on trust: only the store's own names are linked or moved
// (store_folder.h), a link is never followed, and a "lost", a LOCK or a work folder that is not
// what the store makes there is moved aside, not removed (a work folder names itself in a file
// of its own, REPAIR-OWNER).
//
// Thread safety: a repair holds the store's LOCK from its start until it is put in place or
// given up, which keeps it and any instance that opens the store apart.
#ifndef SYNCER_CORE_DB_REPAIR_H_
#define SYNCER_CORE_DB_REPAIR_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "leveldb/status.h"
#include "syncer/core/db/repair_mark.h"

namespace leveldb {
class Env;
class FileLock;
}  // namespace leveldb

namespace syncer::db {

class Options;

// The folder, inside the store's, into which a repair moves the files it sets aside.
inline constexpr char kLostFolderName[] = "lost";
// The folder, inside the store's, in which a repair builds the repaired store.
inline constexpr char kRepairFolderName[] = "REPAIR-WORK";

// One repair of the store at a path, from the copy built beside it to its putting in place.
class RepairInProgress {
 public:
  // Takes the store's LOCK (a store that another instance holds is left alone, with the lock's IO
  // error), finishes or removes what an earlier repair left (FinishRepair), marks the store as
  // owing a repair for `reason` (kept when empty and the mark has one), builds the repaired store
  // in the work folder and runs the repair there. A failure of the system, or a repair that
  // fails, leaves the store as it was and is returned: IsSystemFailure judges the first so.
  static leveldb::Status Begin(const std::string& path, const Options& options,
                               const std::string& reason,
                               std::unique_ptr<RepairInProgress>* repair);
  // Without Put, the work folder goes, and the store is as it was; the LOCK is let go.
  ~RepairInProgress();
  RepairInProgress(const RepairInProgress&) = delete;
  RepairInProgress& operator=(const RepairInProgress&) = delete;

  // The folder of the repaired store, which the caller may open (never reusing its logs: they may
  // be the damaged store's own files) and rebuild, and must close before Put.
  const std::string& repaired_path() const { return work_; }

  // Puts the repaired store in place, leaving `left` as the store's mark (nothing once the rebuild
  // is made, kRebuild when it is not). `set_aside` (may be null) receives the names of the damaged
  // store's files that went into the lost folder. An error of the putting in place, part way,
  // leaves it to the next start, which finishes it (FinishRepair).
  leveldb::Status Put(const RepairMark& left, std::vector<std::string>* set_aside);

 private:
  RepairInProgress(leveldb::Env* env, std::string path, leveldb::FileLock* lock);

  leveldb::Env* const env_;
  const std::string path_;
  const std::string work_;
  leveldb::FileLock* lock_;
  bool put_ = false;
};

// A repaired store that FinishRepair put in place.
struct FinishedRepair {
  std::string damage;                  // What called for the repair.
  std::vector<std::string> set_aside;  // As in RepairInProgress::Put, of this putting in place.
};

// Finishes putting in place a repaired store that a kill or a failure of the system cut short,
// and removes what a repair that never became whole left; before that, puts back the files that
// a repair of an earlier version of the program named in the mark (RepairMark::earlier_moved).
// Takes the store's LOCK for that (a LOCK that is a link or a folder is moved aside first); OK
// at once when there is nothing to finish. `finished` (may be null) receives the repaired store
// that it put in place, if any. The store must be closed; every start calls it before it opens
// the store.
leveldb::Status FinishRepair(const std::string& path, const Options& options,
                             std::optional<FinishedRepair>* finished = nullptr);

// The whole repair of the store at `path` without the rebuild, which it leaves owed in the mark.
// `set_aside` as in RepairInProgress::Put.
leveldb::Status RepairDB(const std::string& path, const Options& options, const std::string& reason,
                         std::vector<std::string>* set_aside = nullptr);

// Whether the folder `path` holds a store's data (a MANIFEST, a table or a write-ahead log) while
// its CURRENT file, which names the live MANIFEST, is gone. Opening such a folder with
// create_if_missing would start an empty store there, and leveldb would then delete the old
// tables as obsolete. False for a missing or empty folder, and for one that holds only leveldb's
// info log and lock.
bool LostCurrentFile(const std::string& path, const Options& options);

// Whether the folder `path` holds, under the name of one of a store's files, something that is
// not a plain file (a link, a folder): leveldb would follow it, so the store owes a repair, which
// moves it into the lost folder.
bool HoldsForeignEntries(const std::string& path, const Options& options);

// Whether the folder `path` holds any of a store's data files.
bool HoldsStoreData(const std::string& path, const Options& options);

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_REPAIR_H_
