#include "syncer/core/db/repair/repair.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "leveldb/db.h"
#include "leveldb/env.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/folder_env.h"
#include "syncer/core/db/repair/file_copies.h"
#include "syncer/core/db/repair/log_cleaning.h"
#include "syncer/core/db/repair/read_order.h"
#include "syncer/core/db/repair/repair_commit.h"
#include "syncer/core/db/repair/repair_file_list.h"
#include "syncer/core/db/repair/repair_work.h"
#include "syncer/core/db/repair/store_manifest.h"
#include "syncer/core/db/repair/watched_env.h"
#include "syncer/core/db/store_folder.h"

namespace syncer::db {
namespace {

// The repair's answer when a failure of the system met it: nothing of it is kept.
leveldb::Status GivenUp(const leveldb::Status& failure) {
  return leveldb::Status::IOError("the repair met a failure of the system and was given up",
                                  failure.ToString());
}

}  // namespace

RepairInProgress::RepairInProgress(FolderEnv* env, std::string path, leveldb::FileLock* lock)
    : env_(env), path_(std::move(path)), work_(path_ + "/" + kRepairFolderName), lock_(lock) {}

RepairInProgress::~RepairInProgress() {
  // Once this repair has made its work folder, what it built goes unless it has a list: that stays
  // for the next start to finish putting in place.
  bool holds = false;
  if (!put_ && !repair_.empty() && HoldsAList(env_, path_, repair_, &holds).ok() && !holds) {
    ClearWork(env_, path_, repair_);
  }
  env_->UnlockFile(lock_);
}

leveldb::Status RepairInProgress::Begin(const std::string& path, const Options& options,
                                        const std::string& reason,
                                        std::unique_ptr<RepairInProgress>* repair) {
  repair->reset();
  FolderEnv* env = options.env();
  leveldb::Status status = SetAsideForeignLock(env, path);
  if (!status.ok()) return status;
  leveldb::FileLock* lock = nullptr;
  status = env->LockFile(path + "/LOCK", &lock);
  if (!status.ok()) return status;
  std::unique_ptr<RepairInProgress> made(new RepairInProgress(env, path, lock));
  std::optional<FinishedRepair> finished;
  status = FinishRepairLocked(env, path, &finished);
  RepairMark mark;
  if (status.ok()) status = ReadRepairMark(env, path, &mark);
  if (status.ok()) {
    // The mark names this repair before its work folder is made: only a work folder of the
    // repair that the mark names is the store's own.
    mark.owed = RepairMark::Owed::kRepair;
    if (mark.reason.empty() || !reason.empty()) mark.reason = reason;
    mark.repair = NewRepairName();
    mark.placing = false;
    status = WriteRepairMark(env, path, mark);
  }
  if (!status.ok()) return status;
  made->reason_ = mark.reason;
  made->repair_ = mark.repair;

  // From here every call goes through the watch: after a failure of the system, none reaches the
  // disk.
  const std::string& work = made->work_;
  WatchedEnv watched(env, work);
  status = MakeWorkFolder(&watched, path, made->repair_);
  // The damaged store as the repair reads it: its putting in place begins only over that store.
  if (status.ok()) status = CurrentAndManifest(&watched, path, &made->damaged_);
  if (!status.ok()) return status;
  std::vector<std::string> files;
  status = StoreFilesIn(&watched, path, &files);
  for (size_t i = 0; status.ok() && i < files.size(); ++i) {
    status = LinkOrCopy(&watched, path + "/" + files[i], work + "/" + files[i]);
  }
  if (status.ok()) status = watched.CreateDir(work + "/" + kLostFolderName);
  if (!status.ok()) return status;

  // Files that a compaction or a flush replaced hold no data of the store, but records that it
  // deleted since: leveldb's repair, which takes every table and log for data, would bring them
  // back.
  std::vector<std::string> replaced;
  status = ReplacedFiles(&watched, work, &replaced);
  for (size_t i = 0; status.ok() && i < replaced.size(); ++i) {
    status = watched.RenameFile(work + "/" + replaced[i],
                                work + "/" + kLostFolderName + "/" + replaced[i]);
  }
  // leveldb's repair runs only over a folder whose replaced files and damaged logs are set aside.
  if (status.ok()) status = CleanDamagedLogs(&watched, work);
  if (!watched.first_system_failure().ok()) return GivenUp(watched.first_system_failure());
  if (!status.ok()) return status;
  leveldb::Options repair_options = options.leveldb_options();
  repair_options.env = &watched;
  // A flipped byte that still decompresses is found by the block checksum alone.
  repair_options.paranoid_checks = true;
  status = leveldb::RepairDB(work, repair_options);
  if (status.ok()) status = PutNewestRecordsFirst(work, repair_options);
  if (!watched.first_system_failure().ok()) return GivenUp(watched.first_system_failure());
  if (!status.ok()) return status;
  *repair = std::move(made);
  return leveldb::Status::OK();
}

leveldb::Status RepairInProgress::Put(const RepairMark& left, std::vector<std::string>* set_aside) {
  if (set_aside != nullptr) set_aside->clear();
  if (put_) return leveldb::Status::InvalidArgument(path_, "the repair is in place already");
  FileList list;
  list.damage = reason_;
  list.repair = repair_;
  list.damaged = damaged_;
  leveldb::Status status = CommitRepair(env_, path_, std::move(list), left);
  if (!status.ok()) return status;
  put_ = true;
  std::optional<FinishedRepair> done;
  status = PutInPlace(env_, path_, &done);
  if (set_aside != nullptr && done) *set_aside = std::move(done->set_aside);
  if (status.ok() && !done) {
    // Its own list did not hold when it was read back: the disk changed a file meanwhile.
    return leveldb::Status::Corruption(path_, "the repaired store changed before it was in place");
  }
  return status;
}

leveldb::Status RepairDB(const std::string& path, const Options& options, const std::string& reason,
                         std::vector<std::string>* set_aside) {
  if (set_aside != nullptr) set_aside->clear();
  std::unique_ptr<RepairInProgress> repair;
  leveldb::Status status = RepairInProgress::Begin(path, options, reason, &repair);
  if (!status.ok()) return status;
  return repair->Put(RepairMark{RepairMark::Owed::kRebuild, repair->reason()}, set_aside);
}

}  // namespace syncer::db
