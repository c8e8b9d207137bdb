// The Env of a repair in its work folder. leveldb's repair cannot tell a failure of the system
// from damage, and goes on over whatever it could not read: it sets a sound table aside, or
// writes a manifest from a table that it half read. So every call of the repair goes through
// this Env, which notes the first failure of the system in any of them (store_failure.h),
// whatever leveldb makes of it, and from then on fails every call with it without reaching the
// disk: leveldb's repair then ends with an error, and the repair is given up.
//
// Thread safety: thread-safe, as leveldb's Envs are.
#ifndef SYNCER_CORE_DB_REPAIR_WATCHED_ENV_H_
#define SYNCER_CORE_DB_REPAIR_WATCHED_ENV_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "leveldb/status.h"
#include "platform/mutex.h"
#include "syncer/core/db/folder_env.h"

namespace syncer::db {

// Keeps the first failure of the system among the results handed to it.
class FailureWatch {
 public:
  // Of the store in the folder `path`, which tells damage of its files from the rest.
  explicit FailureWatch(std::string path) : path_(std::move(path)) {}

  // Hands `status` back, noting it first when it is the first failure of the system.
  const leveldb::Status& Note(const leveldb::Status& status);
  // The first failure of the system; OK while none came.
  leveldb::Status first() const;

 private:
  const std::string path_;
  mutable Mutex mutex_;
  leveldb::Status first_;  // Guarded by mutex_.
};

class WatchedEnv final : public FolderEnv {
 public:
  // Over `target`, not owned, for the work of the store in the folder `path`.
  WatchedEnv(FolderEnv* target, const std::string& path) : FolderEnv(target), watch_(path) {}

  leveldb::Status first_system_failure() const { return watch_.first(); }

  leveldb::Status NewSequentialFile(const std::string& file,
                                    leveldb::SequentialFile** result) override;
  leveldb::Status NewRandomAccessFile(const std::string& file,
                                      leveldb::RandomAccessFile** result) override;
  leveldb::Status NewWritableFile(const std::string& file, leveldb::WritableFile** result) override;
  leveldb::Status NewAppendableFile(const std::string& file,
                                    leveldb::WritableFile** result) override;
  leveldb::Status NewExclusiveFile(const std::string& file,
                                   leveldb::WritableFile** result) override;
  leveldb::Status GetFileSize(const std::string& file, uint64_t* size) override;
  // leveldb moves its info log aside whether there is one or not, and ignores the answer: a rename
  // of a name that the system says is free is no failure.
  leveldb::Status RenameFile(const std::string& from, const std::string& to) override;
  leveldb::Status RemoveFile(const std::string& file) override;
  // leveldb's repair makes the lost folder, which the work folder may already hold: a folder
  // there is no failure.
  leveldb::Status CreateDir(const std::string& dir) override;
  leveldb::Status RemoveDir(const std::string& dir) override;
  leveldb::Status LookUp(const std::string& path, EntryKind* kind) override;
  leveldb::Status List(const std::string& folder, std::vector<std::string>* names) override;
  // A disk that cannot link is no failure: the file is copied instead.
  leveldb::Status Link(const std::string& from, const std::string& to) override;
  leveldb::Status SyncFile(const std::string& path) override;
  leveldb::Status SyncFolder(const std::string& path) override;
  leveldb::Status SameInode(const std::string& a, const std::string& b, bool* same) override;

 private:
  // The first failure when there was one; else `operation`, noted.
  template <typename Operation>
  leveldb::Status Call(const Operation& operation);
  // The file that `open` opens, through Call, in a `Watched` of its own.
  template <typename Watched, typename File, typename Opener>
  leveldb::Status Open(File** result, const Opener& open);

  FailureWatch watch_;
};

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_REPAIR_WATCHED_ENV_H_
