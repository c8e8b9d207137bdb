#include "desktop/start_failure.h"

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

// A data folder that the store's folder cannot be made in: each as the store's open says it.
TEST(StartFailureTest, NamesADataFolderThatIsMissingOrLiesUnderAPlainFile) {
  testing::ScratchDir dir;
  const std::string plain = dir.path() + "/plain";
  std::ofstream(plain) << "not a folder";
  std::filesystem::create_directories(dir.path() + "/data");
  const std::string user = "usrAAAAAAAA";
  // The store's own folder, where the data folder holds a file of its name.
  std::ofstream(Database::StorePath(user, dir.path() + "/data", settings::kProductionApiBaseUrl))
      << "not a folder";
  const struct {
    std::string data_folder;
    Cause cause;
    const char* advice;
  } kCases[] = {
      {dir.path() + "/missing/Orva", Cause::kNoDataFolder, "make that folder"},
      {plain, Cause::kNotAFolder, "move that file away"},
      {plain + "/Orva", Cause::kNotAFolder, "move that file away"},
      {dir.path() + "/data", Cause::kNotAFolder, "move that file away"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.data_folder);
    Database database;
    ASSERT_FALSE(database.Open(user, c.data_folder, settings::kProductionApiBaseUrl, false, true,
                               nullptr, nullptr));
    ExpectDescribed(database.start_failure(), database.path(), c.cause, c.advice);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/missing")) << "a start makes no data folder";

  // The open words a store's folder that could not be made in a data folder that is there (no
  // rights to it, a disk mounted read-only) as it words a missing data folder.
  const std::string store = dir.path() + "/usrA.2.0";
  ExpectDescribed(leveldb::Status::NotFound(store + "/LOCK", "No such file or directory"), store,
                  Cause::kFolderNotMade, "right to write in that folder");
}

}  // namespace
}  // namespace syncer
