/*
 * Tries StoreEnv in two settings: alone over an in-memory disk with a fault set on it, and under a
 * whole store that DB::Open opens in a scratch folder. The first test checks that a file which
 * failed once goes on refusing with the same status. The second cuts a table short beneath the
 * open store and follows the failed read up to IsStoreDamage and FirstDamage.
 */
#include "syncer/core/db/store_env.h"

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/store_failure.h"
#include "testing/fault_env.h"
#include "testing/scratch_dir.h"
#include "testing/table_damage.h"

namespace syncer::db {
namespace {

using testing::FaultInjectingEnv;

// Whatever leveldb does after a failed append, nothing lands after the tear.
TEST(StoreEnvTest, AFileTakesNothingOnceAWriteOfItFailed) {
  const struct {
    FaultInjectingEnv::Fault fault;
    const char* name;
  } kCases[] = {{FaultInjectingEnv::kWrite, "an append"}, {FaultInjectingEnv::kSync, "a sync"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FaultInjectingEnv> disk = FaultInjectingEnv::InMemory();
    StoreEnv env(disk.get());
    ASSERT_TRUE(disk->CreateDir("/store").ok());
    leveldb::WritableFile* raw = nullptr;
    ASSERT_TRUE(env.NewWritableFile("/store/000003.log", &raw).ok());
    std::unique_ptr<leveldb::WritableFile> file(raw);
    ASSERT_TRUE(file->Append("sound").ok());
    disk->SetFaultErrno(ENOSPC);
    // The fault is gone after one failed call, so the refusals further down come from the failure
    // that the file kept, not from the disk.
    disk->SetFaultWindow(c.fault, 0, 1);
    const leveldb::Status failed =
        c.fault == FaultInjectingEnv::kSync ? file->Sync() : file->Append("torn");
    EXPECT_FALSE(failed.ok());
    EXPECT_FALSE(disk->HasFault(c.fault)) << "the disk is well again";
    EXPECT_EQ(file->Append("after").ToString(), failed.ToString());
    EXPECT_EQ(file->Flush().ToString(), failed.ToString());
    EXPECT_EQ(file->Sync().ToString(), failed.ToString());
    // Close still reaches the target's file and gives that file's own answer, not the kept
    // failure.
    EXPECT_TRUE(file->Close().ok());
    std::string held;
    ASSERT_TRUE(leveldb::ReadFileToString(disk.get(), "/store/000003.log", &held).ok());
    EXPECT_EQ(held, "sound");
  }
}

// A table that another program cuts short while the store has it open: a mapped table would end
// the process with SIGBUS at the first read past the new end.
TEST(StoreEnvTest, ATableCutShortUnderTheOpenStoreIsDamageThatNamesIt) {
  testing::ScratchDir dir;
  const std::string path = dir.path() + "/store";
  Options options;
  options.set_create_if_missing(true);
  std::unique_ptr<DB> db;
  ASSERT_TRUE(DB::Open(options, path, &db).ok());
  // The numbers 10000 to 11999 all have five digits, so key order is number order and the last
  // keys lie near the table's end.
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(
        db->Put(WriteOptions(), "key" + std::to_string(10000 + i), std::string(200, 'v')).ok());
  }
  db->CompactAll();
  db.reset();
  ASSERT_TRUE(DB::Open(options, path, &db).ok());
  std::string value;
  ASSERT_TRUE(db->Get(ReadOptions(), "key10000", &value).ok()) << "the table is open";
  const std::vector<std::filesystem::path> tables = testing::TableFiles(path);
  ASSERT_EQ(tables.size(), 1u);
  std::filesystem::resize_file(tables[0], std::filesystem::file_size(tables[0]) / 4);

  leveldb::Status status;
  // Goes from the last key down, since the cut took the table's end. key10000 is left out: its
  // block was read before the cut and may be answered from memory.
  for (int i = 1999; i > 0 && status.ok(); --i) {
    status = db->Get(ReadOptions(), "key" + std::to_string(10000 + i), &value);
  }
  EXPECT_TRUE(IsStoreDamage(status, path)) << status.ToString();
  EXPECT_NE(status.ToString().find(tables[0].filename().string()), std::string::npos)
      << status.ToString();
  EXPECT_EQ(db->FirstDamage().ToString(), status.ToString());
}

}  // namespace
}  // namespace syncer::db
