// What a user reads when the engine cannot start: the cause of the failure, named from what the
// store's open said, and what the user can do about it. A failure of the system names the system's
// reason (a full disk, a store held by another program, no rights, a disk mounted read-only, too
// many open files, a disk that fails or does not answer, a data folder that is missing or lies
// under a plain file), the store's folder's own when the folder could not be made; damage that
// could not be repaired says so.
//
// Thread safety: stateless; any thread may call it. It looks at the disk only to tell a missing
// data folder from a store's folder that went, or a link there to nothing, which the system words
// alike.
#ifndef DESKTOP_START_FAILURE_H_
#define DESKTOP_START_FAILURE_H_

#include <string>

namespace leveldb {
class Status;
}  // namespace leveldb

namespace syncer {

struct StartFailure {
  enum class Cause {
    kNone,           // The start succeeded.
    kDiskFull,       // The disk (or the user's quota) has no room.
    kInUse,          // Another program, or another copy of this one, holds the store.
    kNoAccess,       // No rights to the store's folder (or to make it), or a disk that takes no
                     // writes.
    kTooManyFiles,   // The system or the process has too many files open.
    kDiskFails,      // The disk fails or does not answer (a network folder away).
    kNoDataFolder,   // The data folder does not exist, so the store's folder could not be made.
    kFolderNotMade,  // The data folder is there, but the store's folder is missing from it.
    kNotAFolder,     // A plain file lies in the path to the store where a folder should be:
                     // the user must move it, and waiting does not mend it.
    kLostCurrent,    // The store lost the file that names its state; its repair is still owed.
    kDamaged,        // The store's files are damaged and the repair did not mend them.
    kOther,
  };
  Cause cause = Cause::kNone;
  // One sentence for the user: the cause, with the system's own words, and what to do.
  std::string text;
};

// The failure that `failure`, the status of a start of the store at `store_path`, tells of.
StartFailure DescribeStartFailure(const leveldb::Status& failure, const std::string& store_path);

}  // namespace syncer

#endif  // DESKTOP_START_FAILURE_H_
