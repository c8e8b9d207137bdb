#include "desktop/start_failure.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "leveldb/env.h"
#include "leveldb/status.h"
#include "syncer/core/base/settings.h"
#include "syncer/core/database/database.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/repair.h"
#include "syncer/core/db/store_failure.h"
#include "testing/fault_env.h"
#include "testing/scratch_dir.h"

namespace syncer {
namespace {

using Cause = StartFailure::Cause;

// What the user reads must say the cause and what to do, and keep the system's own words.
void ExpectDescribed(const leveldb::Status& failure, const std::string& store, Cause cause,
                     const std::string& advice) {
  SCOPED_TRACE(failure.ToString());
  const StartFailure described = DescribeStartFailure(failure, store);
  EXPECT_EQ(described.cause, cause);
  EXPECT_NE(described.text.find(advice), std::string::npos) << described.text;
  EXPECT_NE(described.text.find(failure.ToString()), std::string::npos)
      << "the system's own words are kept: " << described.text;
}

// The statuses as leveldb words each failure of the system.
TEST(StartFailureTest, NamesTheCauseAndWhatTheUserCanDo) {
  const std::string store = "/home/ada/.orva/usrA.2.0";
  const struct {
    leveldb::Status failure;
    Cause cause;
    const char* advice;
  } kCases[] = {
      {leveldb::Status::IOError(store + "/000012.ldb", "No space left on device"), Cause::kDiskFull,
       "free some space"},
      {leveldb::Status::IOError("lock " + store + "/LOCK", "Resource temporarily unavailable"),
       Cause::kInUse, "close it"},
      {leveldb::Status::IOError("lock " + store + "/LOCK", "already held by process"),
       Cause::kInUse, "close it"},
      {leveldb::Status::IOError(store + "/CURRENT", "Permission denied"), Cause::kNoAccess,
       "rights to the folder"},
      {leveldb::Status::IOError(store + "/000005.log", "Too many open files"), Cause::kTooManyFiles,
       "close some programs"},
      {leveldb::Status::IOError(store + "/MANIFEST-000004", "Stale file handle"), Cause::kDiskFails,
       "network folder"},
      {leveldb::Status::IOError(store + "/000007.ldb", "Input/output error"), Cause::kDiskFails,
       "check the disk"},
      // The LOCK's open, and its lock, that the disk failed: no program holds the store.
      {leveldb::Status::IOError(store + "/LOCK", "Input/output error"), Cause::kDiskFails,
       "check the disk"},
      {leveldb::Status::IOError("lock " + store + "/LOCK", "Input/output error"), Cause::kDiskFails,
       "check the disk"},
      {leveldb::Status::IOError("lock " + store + "/LOCK", "No locks available"), Cause::kDiskFails,
       "network folder"},
      {leveldb::Status::IOError("lock " + store + "/LOCK", "Permission denied"), Cause::kInUse,
       "close it"},
      // The store's folder, which the start could not make.
      {leveldb::Status::IOError(store, "Read-only file system"), Cause::kNoAccess,
       "mount it for writing"},
      {leveldb::Status::IOError(store, "Permission denied"), Cause::kNoAccess,
       "right to write in that folder"},
      {leveldb::Status::IOError(store, "No space left on device"), Cause::kDiskFull,
       "free some space"},
      {leveldb::Status::InvalidArgument(store, "does not exist (create_if_missing is false)"),
       Cause::kLostCurrent, "next start"},
      {leveldb::Status::Corruption(store + "/000009.ldb", "checksum mismatch"), Cause::kDamaged,
       "lost folder"},
      {leveldb::Status::NotSupported("odd"), Cause::kOther, "start again"},
  };
  for (const auto& c : kCases) ExpectDescribed(c.failure, store, c.cause, c.advice);
  EXPECT_EQ(DescribeStartFailure(leveldb::Status::OK(), store).cause, Cause::kNone);
}

// The repair's own status when a full disk stopped it, as the start passes it on.
TEST(StartFailureTest, ARepairThatAFullDiskStoppedAsksForSpace) {
  testing::ScratchDir dir;
  const std::string store = dir.path() + "/usrA.2.0";
  {
    db::Options options;
    options.set_create_if_missing(true);
    std::unique_ptr<db::DB> db;
    ASSERT_TRUE(db::DB::Open(options, store, &db).ok());
    ASSERT_TRUE(db->Put(db::WriteOptions(), "key", "value").ok());
  }
  testing::FaultInjectingEnv disk(leveldb::Env::Default());
  db::Options options;
  options.set_env(&disk);
  // The mark goes down; the tables that the repair writes find no room.
  disk.SetFaultErrno(ENOSPC);
  disk.SetFaultFileSuffix(".ldb");
  disk.SetFault(testing::FaultInjectingEnv::kFileCreation, true);
  const leveldb::Status failed = db::RepairDB(store, options, "test");
  ASSERT_TRUE(db::IsSystemFailure(failed, store)) << failed.ToString();
  ExpectDescribed(failed, store, Cause::kDiskFull, "free some space");
}

// A store's folder that the start cannot make or use, made so on the disk: each as the store's
// open says it, which names the folder's own failure. The folders without rights stop only a user
// who is not root, and are tried only then (the preloaded faults of orva_host_test.cc fail the
// same calls for root too).
TEST(StartFailureTest, NamesAStoreFolderThatCannotBeMadeOrUsed) {
  testing::ScratchDir dir;
  const std::string plain = dir.path() + "/plain";
  std::ofstream(plain) << "not a folder";
  std::filesystem::create_directories(dir.path() + "/data");
  const std::string user = "usrAAAAAAAA";
  const auto store_in = [&](const std::string& data_folder) {
    return Database::StorePath(user, data_folder, settings::kProductionApiBaseUrl);
  };
  // The store's own folder, where the data folder holds a file of its name.
  std::ofstream(store_in(dir.path() + "/data")) << "not a folder";
  // A data folder that this user may not write in, and a store's folder that this user may not
  // write in, which holds no LOCK yet.
  const std::string closed = dir.path() + "/closed";
  std::filesystem::create_directories(closed);
  const std::string read_only = dir.path() + "/read-only";
  std::filesystem::create_directories(store_in(read_only));
  for (const std::string& folder : {closed, store_in(read_only)}) {
    std::filesystem::permissions(
        folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  }
  const bool rights_hold = geteuid() != 0;
  const struct {
    std::string data_folder;
    Cause cause;
    const char* advice;
    const char* said;
  } kCases[] = {
      {dir.path() + "/missing/Orva", Cause::kNoDataFolder, "make that folder",
       "No such file or directory"},
      {plain, Cause::kNotAFolder, "move that file away", "Not a directory"},
      {plain + "/Orva", Cause::kNotAFolder, "move that file away", "Not a directory"},
      {dir.path() + "/data", Cause::kNotAFolder, "move that file away", "Not a directory"},
      {closed, Cause::kNoAccess, "right to write in that folder", "Permission denied"},
      {read_only, Cause::kNoAccess, "rights to the folder", "Permission denied"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.data_folder);
    if (c.cause == Cause::kNoAccess && !rights_hold) continue;
    Database database;
    ASSERT_FALSE(database.Open(user, c.data_folder, settings::kProductionApiBaseUrl, false, true,
                               nullptr, nullptr));
    ExpectDescribed(database.start_failure(), database.path(), c.cause, c.advice);
    EXPECT_NE(database.start_failure().ToString().find(c.said), std::string::npos)
        << database.start_failure().ToString();
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/missing")) << "a start makes no data folder";
  EXPECT_TRUE(std::filesystem::is_empty(store_in(read_only)));
  for (const std::string& folder : {closed, store_in(read_only)}) {
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  }

  // The open words a store's folder that could not be made in a data folder that is there (no
  // rights to it, a disk mounted read-only) as it words a missing data folder.
  const std::string store = dir.path() + "/usrA.2.0";
  ExpectDescribed(leveldb::Status::NotFound(store + "/LOCK", "No such file or directory"), store,
                  Cause::kFolderNotMade, "right to write in that folder");
}

}  // namespace
}  // namespace syncer
