// The repair of a damaged store, made safe to kill, safe against a power cut and safe against
// failures of the system.
//
// leveldb's repair reads every table and log of the store, keeps what it can read, and moves
// every file that it could not read (or has replaced) into a "lost" folder. It cannot tell why a
// read failed: a disk that is full or does not answer looks to it like a damaged file, and it
// would set aside a sound file, and every edit in it, for good. And it changes the store's files
// in place as it goes, so a kill part way leaves neither the damaged store nor a repaired one.
// So here the repair builds the repaired store beside the damaged one, in a work folder inside the
// store's own (on the same disk), and changes nothing of the damaged store until the result is
// whole. Its steps:
//   1. Under the store's LOCK, what an earlier repair left is finished or cleared (FinishRepair,
//      repair_commit.h),
//      and the mark says that the store owes a repair, which it names by a new random name
//      (repair_mark.h).
//   2. The work folder is made, naming that repair in a file of its own (REPAIR-OWNER), the
//      damaged store's CURRENT and the manifest that it names are noted with their checksums, and
//      the store's tables, logs, manifests and CURRENT are linked into the work folder (copied
//      where the disk cannot link).
//   3. The tables and logs that a compaction or a flush replaced are set aside in it: leveldb's
//      repair would take them for data and bring back what was deleted since (store_manifest.h).
//   4. A log whose records do not all pass their checksums is set aside, and a new log of the
//      records that do takes its place: leveldb's repair reads logs without them.
//   5. leveldb's repair runs there, reading with every checksum verified. It puts every table in
//      level 0, where a read takes the tables by their numbers, which need not follow their
//      records: each key that a read would answer with an older record than its newest is written
//      again above them (read_order.h).
//   6. The commit: every file of the repaired store (CURRENT, the manifest it names, the tables
//      and logs that manifest names), the mark the store is to keep, and the folders are synced;
//      then the list of those files, each with its size and checksum, with the repair's name and
//      the damaged store's CURRENT and manifest as step 2 noted them, is written and renamed into
//      its name in the work folder. That rename is the one step that makes the repair whole.
//   7. The putting in place, which every start finishes from what the folders hold. It begins
//      only for the repair that the store's mark owes (the list names it), once the list
//      describes a whole store that the folders hold, and while the store beside it is still the
//      damaged store that step 2 noted; the mark then says that it has begun, on the disk before
//      anything moves, and a later start goes on from there. Every file of the damaged store
//      that the repaired store does not hold as the same file goes to the store's lost folder
//      (private to the user; nothing of the damaged store is removed), the repaired store's files
//      take their place, CURRENT last, the mark says that the rebuild of that repair is owed, and
//      the work folder goes.
// Steps 2 to 5 go through a watch: a failure of the system anywhere in them gives the repair up,
// no later call of it reaches the disk, the work folder is removed, and the damaged store is as
// it was, its mark still owing the repair. Any other work folder (one that the repair of the
// mark did not make: another program's, one saved from an earlier repair and put back, another
// store's, an earlier version's; a list that the disk changed, a file of it that is missing or
// changed, a damaged store that changed since) is moved aside whole, private to the user, and the
// store is opened as it is; a store whose mark owes a repair is then repaired again from what it
// holds.
//
// Nothing of the folder is taken on trust: only the store's own names are linked or moved
// (store_folder.h), a link is never followed, and a "lost", a LOCK or a work folder that is not
// what the store makes there is moved aside, not removed. Only "does not exist" says that a file
// is not there: any other failure of a listing or a look-up stops the work (folder_env.h).
//
// Thread safety: a repair holds the store's LOCK from its start until it is put in place or
// given up, which keeps it and any instance that opens the store apart.
#ifndef SYNCER_CORE_DB_REPAIR_REPAIR_H_
#define SYNCER_CORE_DB_REPAIR_REPAIR_H_

#include <memory>
#include <string>
#include <vector>

#include "leveldb/status.h"
#include "syncer/core/db/repair/repair_file_list.h"
#include "syncer/core/db/repair_mark.h"

namespace leveldb {
class FileLock;
}  // namespace leveldb

namespace syncer::db {

class FolderEnv;
class Options;

// The folder, inside the store's, into which a repair moves the files it sets aside.
inline constexpr char kLostFolderName[] = "lost";
// The folder, inside the store's, in which a repair builds the repaired store.
inline constexpr char kRepairFolderName[] = "REPAIR-WORK";

// One repair of the store at a path, from the copy built beside it to its putting in place.
class RepairInProgress {
 public:
  // Takes the store's LOCK (a store that another program or another user of this process holds
  // is left alone, with the lock's IO error), makes steps 1 to 5 for `reason` (kept when empty
  // and the mark has one). A failure of the system, or a repair that fails, leaves the store as
  // it was and is returned: IsSystemFailure judges the first so.
  static leveldb::Status Begin(const std::string& path, const Options& options,
                               const std::string& reason,
                               std::unique_ptr<RepairInProgress>* repair);
  // Without Put, the work folder goes, and the store is as it was; the LOCK is let go.
  ~RepairInProgress();
  RepairInProgress(const RepairInProgress&) = delete;
  RepairInProgress& operator=(const RepairInProgress&) = delete;

  // What the repair is for, as its mark says.
  const std::string& reason() const { return reason_; }

  // Steps 6 and 7, leaving `left` as the store's mark. `set_aside` (may be null) receives the
  // names of the damaged store's files that went into the lost folder. An error before the
  // commit leaves the store as it was; one after it, part way through the putting in place,
  // leaves the rest to the next start, which finishes it (FinishRepair).
  leveldb::Status Put(const RepairMark& left, std::vector<std::string>* set_aside);

 private:
  RepairInProgress(FolderEnv* env, std::string path, leveldb::FileLock* lock);

  FolderEnv* const env_;
  const std::string path_;
  const std::string work_;
  leveldb::FileLock* lock_;
  std::string reason_;
  // The repair's name, as its mark and its work folder give it; empty until the mark names it.
  std::string repair_;
  // The damaged store's CURRENT and manifest as the repair read them (CurrentAndManifest).
  std::vector<ListedFile> damaged_;
  bool put_ = false;
};

// The whole repair of the store at `path`, which leaves the rebuild owed in the mark.
// `set_aside` as in RepairInProgress::Put.
leveldb::Status RepairDB(const std::string& path, const Options& options, const std::string& reason,
                         std::vector<std::string>* set_aside = nullptr);

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_REPAIR_REPAIR_H_
