// The store's view of a disk: leveldb's Env for the contents of files, and beside it the calls on
// folders that leveldb's Env lacks or answers without telling a failure from absence.
//
// Only "does not exist" says that a file is not there. leveldb's own FileExists answers false for
// any failure of its look-up, and its listing of a folder ends early, and reports success, when
// the system fails part way: a store that read either as absence would take a disk that does not
// answer for a missing CURRENT (and start an empty store over its own tables) or for a missing
// table (and repair a sound store). So every look-up and listing here returns the system's
// answer, and this Env answers leveldb's FileExists and GetChildren through them: a look-up that
// failed says the file exists (the read that follows fails as the system fails), and a listing
// that failed fails.
//
// The files that the store makes for its own work are made here with NewExclusiveFile, which
// never writes through a link, not even one put there while the program runs.
//
// Over the system's disk the calls are the system's own. Over an Env of another kind (a store in
// memory) they are answered from that Env's calls: it has files and no links, a folder is a name
// that other files' names begin with, and nothing is synced. A FolderEnv over another hands its
// calls on to it, so that a test's Env in between can fail them.
//
// Thread safety: thread-safe, as leveldb's Envs are.
#ifndef SYNCER_CORE_DB_FOLDER_ENV_H_
#define SYNCER_CORE_DB_FOLDER_ENV_H_

#include <string>
#include <vector>

#include "leveldb/env.h"
#include "leveldb/status.h"

namespace syncer::db {

enum class EntryKind { kMissing, kFile, kFolder, kOther };

// leveldb's words for a failed call of the system on `path`: a NotFound when nothing holds the
// name (ENOENT), an IOError otherwise, each naming the path and the system's text for `error`,
// which store_failure.h reads.
leveldb::Status SystemError(const std::string& path, int error);

class FolderEnv : public leveldb::EnvWrapper {
 public:
  // Over `target`, not owned, which must outlive this Env: the folder calls go to it when it is
  // a FolderEnv, to the system when it is leveldb's default Env, and are answered from its own
  // calls otherwise.
  explicit FolderEnv(leveldb::Env* target);

  // The system's disk, for a caller that opens no store (a tool, a test's look at a folder).
  static FolderEnv* Disk();

  // What `path` is, without following a link: a link, a device or a socket is kOther. kMissing
  // only when the system says that nothing holds the name.
  virtual leveldb::Status LookUp(const std::string& path, EntryKind* kind);
  // The names in the folder `folder`, without "." and "..", in no order: all of them, or a
  // failure.
  virtual leveldb::Status List(const std::string& folder, std::vector<std::string>* names);
  // Gives the plain file `from` the second name `to` on the same disk. NotSupported where the
  // disk (or an Env that is not the disk's) cannot link: the caller copies instead.
  virtual leveldb::Status Link(const std::string& from, const std::string& to);
  // Makes the file `path`, which must not exist, for writing: fails (the system's "File exists")
  // when anything holds the name, a link too, so that nothing is written through one.
  virtual leveldb::Status NewExclusiveFile(const std::string& path, leveldb::WritableFile** file);
  // Forces what the file `path` holds to the disk; it is opened without following a link.
  virtual leveldb::Status SyncFile(const std::string& path);
  // Forces the names in the folder `path` (files made, renamed or removed there) to the disk.
  virtual leveldb::Status SyncFolder(const std::string& path);
  // Whether `a` and `b` are one file under two names; false for two files, or where the Env has
  // no links.
  virtual leveldb::Status SameInode(const std::string& a, const std::string& b, bool* same);

  // The disk that this Env's files lie on, as the process's record of the locks it holds tells
  // disks apart (process_locks.h): null for the system's own, and the Env that keeps the files
  // for a disk in memory.
  virtual const void* FileSystem() const;

  // leveldb's calls, answered as said above.
  bool FileExists(const std::string& path) override;
  leveldb::Status GetChildren(const std::string& folder, std::vector<std::string>* names) override;

 private:
  FolderEnv* const below_;  // Where the folder calls go; null when they are answered here.
  const bool disk_;         // Whether they are the system's own calls.
};

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_FOLDER_ENV_H_
