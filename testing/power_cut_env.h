// A disk in memory that a power cut can meet, for the tests of what the store keeps when the
// machine loses power part way through its work. As on a real disk, what a file holds is on the
// disk only once the file was synced, and the names in a folder (files made, linked, renamed or
// removed there, folders made) only once the folder was synced; a power cut leaves every folder
// with the names it had at its last sync, each naming its file with the bytes it had at the
// file's last sync (nothing, for a file never synced). A sync of a MANIFEST- file also syncs its
// folder, as leveldb's own Env does on the system's disk.
//
//   testing::PowerCutEnv disk;
//   options.set_env(&disk);
//   disk.SetOnStep([&] { cuts.push_back(disk.AfterACut()); });  // a cut before every change
//   ... the work ...
//   options.set_env(cuts[7].get());  // the disk after a cut before the 8th change
//
// Files are found by path: "/a/b" is the file b in the folder a, whose folder is the root. Links
// name the same file. Threads and time are the system's.
//
// Thread safety: thread-safe, as leveldb's Envs are.
#ifndef TESTING_POWER_CUT_ENV_H_
#define TESTING_POWER_CUT_ENV_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "leveldb/env.h"
#include "syncer/core/db/folder_env.h"

namespace syncer::testing {

class PowerCutEnv final : public db::FolderEnv {
 public:
  PowerCutEnv();
  ~PowerCutEnv() override;

  // Every file and folder on the disk as it is now, as though each had been synced.
  void SyncEverything();
  // A disk that holds what this one would hold after a power cut now.
  std::unique_ptr<PowerCutEnv> AfterACut() const;
  // Called before every change of the disk (a write, a sync, a file made, linked, renamed or
  // removed, a folder made or removed), on the thread that makes it, without the disk's lock.
  void SetOnStep(std::function<void()> hook);
  // How many syncs were made since the disk was made: what a power cut leaves changes only with
  // one.
  int syncs() const;
  // What the file `path` holds now; empty for a file that does not exist.
  std::string Read(const std::string& path) const;
  // Replaces what the file `path` holds, as synced: damage done to a closed store.
  void Overwrite(const std::string& path, const std::string& data);
  // Copies the folder `folder` of the system's disk, with everything in it (a LOCK as an empty
  // file, never opened), to the same path on this disk, as synced; its parents are made. False when
  // it holds what this disk cannot (a link, a device) or cannot be read.
  bool CopyIn(const std::string& folder);
  // Replaces the folder `folder` of the system's disk with this disk's folder of that path (the
  // same file under two names becomes two files). False when it cannot be written.
  bool CopyOut(const std::string& folder) const;

  leveldb::Status NewSequentialFile(const std::string& file,
                                    leveldb::SequentialFile** result) override;
  leveldb::Status NewRandomAccessFile(const std::string& file,
                                      leveldb::RandomAccessFile** result) override;
  leveldb::Status NewWritableFile(const std::string& file, leveldb::WritableFile** result) override;
  leveldb::Status NewAppendableFile(const std::string& file,
                                    leveldb::WritableFile** result) override;
  leveldb::Status RemoveFile(const std::string& file) override;
  leveldb::Status CreateDir(const std::string& dir) override;
  leveldb::Status RemoveDir(const std::string& dir) override;
  leveldb::Status GetFileSize(const std::string& file, uint64_t* size) override;
  leveldb::Status RenameFile(const std::string& from, const std::string& to) override;
  leveldb::Status LockFile(const std::string& file, leveldb::FileLock** lock) override;
  leveldb::Status UnlockFile(leveldb::FileLock* lock) override;
  leveldb::Status NewLogger(const std::string& file, leveldb::Logger** logger) override;

  leveldb::Status LookUp(const std::string& path, db::EntryKind* kind) override;
  leveldb::Status List(const std::string& folder, std::vector<std::string>* names) override;
  leveldb::Status Link(const std::string& from, const std::string& to) override;
  leveldb::Status NewExclusiveFile(const std::string& path, leveldb::WritableFile** file) override;
  leveldb::Status SyncFile(const std::string& path) override;
  leveldb::Status SyncFolder(const std::string& path) override;
  leveldb::Status SameInode(const std::string& a, const std::string& b, bool* same) override;
  const void* FileSystem() const override { return this; }

  struct Node;

 private:
  class File;

  // Calls the step hook, then takes the disk's lock.
  std::unique_lock<std::mutex> Step();
  // The node at `path`, or null; under mutex_.
  std::shared_ptr<Node> Find(const std::string& path) const;
  // The folder that holds `path` and the name in it; null when the folder does not exist.
  std::shared_ptr<Node> Parent(const std::string& path, std::string* name) const;
  leveldb::Status OpenForReading(const std::string& path, File** result);
  leveldb::Status OpenForWriting(const std::string& path, bool truncate, bool exclusive,
                                 leveldb::WritableFile** result);

  mutable std::mutex mutex_;
  std::shared_ptr<Node> root_;       // Guarded by mutex_.
  std::vector<std::string> locked_;  // Guarded by mutex_.
  int syncs_ = 0;                    // Guarded by mutex_.
  std::function<void()> on_step_;
};

}  // namespace syncer::testing

#endif  // TESTING_POWER_CUT_ENV_H_
