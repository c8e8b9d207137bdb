#include "syncer/core/db/db.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "gtest/gtest.h"
#include "testing/fault_env.h"
#include "testing/table_damage.h"

namespace syncer::db {
namespace {

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "orva_db_test_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
            std::to_string(getpid());
    ASSERT_TRUE(DestroyDB(path_, Options()).ok());
  }
  // A repair leaves a folder of what it set aside, which DestroyDB keeps.
  void TearDown() override { std::filesystem::remove_all(path_); }

  std::unique_ptr<DB> OpenNew() {
    Options options;
    options.set_create_if_missing(true);
    std::unique_ptr<DB> db;
    EXPECT_TRUE(DB::Open(options, path_, &db).ok());
    return db;
  }

  std::string Read(const DB& db, const std::string& key, const ReadOptions& options = {}) {
    std::string value;
    leveldb::Status status = db.Get(options, key, &value);
    if (status.IsNotFound()) return "(none)";
    EXPECT_TRUE(status.ok()) << status.ToString();
    return value;
  }

  // A store whose keys "a0".."a99" lie in its first table and "b0".."b39" in its second, the
  // smaller and newer one.
  void MakeTwoTables() {
    const struct {
      char prefix;
      int count;
    } kLives[] = {{'a', 100}, {'b', 40}, {'c', 0}};
    for (const auto& life : kLives) {
      std::unique_ptr<DB> db = OpenNew();
      ASSERT_NE(db, nullptr);
      for (int i = 0; i < life.count; ++i) {
        ASSERT_TRUE(
            db->Put(WriteOptions(), life.prefix + std::to_string(i), std::string(100, 'v')).ok());
      }
    }
  }

  std::string path_;
};

TEST_F(DbTest, HandsOutNoDatabaseWhenOpeningFails) {
  std::unique_ptr<DB> db;
  EXPECT_FALSE(DB::Open(Options(), path_, &db).ok()) << "missing, and not to be created";
  EXPECT_EQ(db, nullptr);

  std::unique_ptr<DB> first = OpenNew();
  ASSERT_NE(first, nullptr);
  Options options;
  options.set_create_if_missing(true);
  EXPECT_FALSE(DB::Open(options, path_, &db).ok()) << "locked by the first";
  EXPECT_EQ(db, nullptr);
}

TEST_F(DbTest, WritesPutsAndBatchesAndReadsThemBack) {
  std::unique_ptr<DB> db = OpenNew();
  ASSERT_TRUE(db->Put(WriteOptions(), "a", "1").ok());
  leveldb::WriteBatch batch;
  batch.Put("b", "2");
  batch.Delete("a");
  ASSERT_TRUE(db->Write(WriteOptions(), &batch).ok());

  EXPECT_EQ(Read(*db, "a"), "(none)");
  EXPECT_EQ(Read(*db, "b"), "2");
  ReadOptions uncached;
  uncached.set_fill_cache(false);
  std::unique_ptr<leveldb::Iterator> it = db->NewIterator(uncached);
  it->SeekToFirst();
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->key().ToString() + "=" + it->value().ToString(), "b=2");
  it->Next();
  EXPECT_FALSE(it->Valid());
}

TEST_F(DbTest, SnapshotsSeeTheStoreAsItWasWhenTaken) {
  std::unique_ptr<DB> db = OpenNew();
  ASSERT_TRUE(db->Put(WriteOptions(), "k", "old").ok());
  std::unique_ptr<Snapshot> before = db->GetSnapshot();
  ASSERT_TRUE(db->Put(WriteOptions(), "k", "new").ok());
  std::unique_ptr<Snapshot> after = db->GetSnapshot();
  ASSERT_TRUE(db->Put(WriteOptions(), "k", "newest").ok());

  ReadOptions at_before;
  at_before.set_snapshot(*before);
  ReadOptions at_after;
  at_after.set_snapshot(*after);
  EXPECT_EQ(Read(*db, "k", at_before), "old");
  EXPECT_EQ(Read(*db, "k", at_after), "new");
  EXPECT_EQ(Read(*db, "k"), "newest");

  // Released out of the order they were taken in.
  before.reset();
  EXPECT_EQ(Read(*db, "k", at_after), "new");
  after.reset();
}

TEST_F(DbTest, KeepsTheBloomFilterAliveAfterItsOptionsAreGone) {
  ASSERT_TRUE(OpenNew()->Put(WriteOptions(), "k", "v").ok());
  std::unique_ptr<DB> db;
  {
    Options options;
    options.set_filter_policy_bloom();
    // Reopening turns the log into a table that carries a filter.
    ASSERT_TRUE(DB::Open(options, path_, &db).ok());
  }
  EXPECT_EQ(Read(*db, "k"), "v");
  EXPECT_EQ(Read(*db, "missing"), "(none)");
}

TEST_F(DbTest, DestroysAndRepairs) {
  ASSERT_TRUE(OpenNew()->Put(WriteOptions(), "k", "v").ok());
  ASSERT_TRUE(RepairDB(path_, Options(), "test").ok());
  std::unique_ptr<DB> db;
  ASSERT_TRUE(DB::Open(Options(), path_, &db).ok());
  EXPECT_EQ(Read(*db, "k"), "v");
  db.reset();

  ASSERT_TRUE(DestroyDB(path_, Options()).ok());
  EXPECT_FALSE(DB::Open(Options(), path_, &db).ok());
}

TEST(StoreDamageTest, TellsDamageOfTheStoresFilesFromFailuresOfTheSystem) {
  const std::string store = "/home/u/user1.2.0";
  const auto failure = [](const std::string& file, int error) {
    return leveldb::Status::IOError(file, std::generic_category().message(error));
  };
  const struct {
    leveldb::Status status;
    bool damage;
    bool system;
  } kCases[] = {
      // What the files say.
      {leveldb::Status::Corruption("block checksum mismatch"), true, false},
      {leveldb::Status::Corruption(
           "CURRENT points to a non-existent file",
           leveldb::Status::NotFound(store + "/MANIFEST-000004", "No such file or directory")
               .ToString()),
       true, false},
      // A read past the end of a table cut short, or of an emptied one.
      {failure(store + "/000005.ldb", EINVAL), true, false},
      {failure(store + "/000005.sst", EINVAL), true, false},
      // A table that is gone.
      {leveldb::Status::NotFound(store + "/000005.ldb", "No such file or directory"), true, false},
      // The system's, whatever file it names: the disk, the rights, the room, the descriptors.
      {failure(store + "/000007.log", EIO), false, true},
      {failure(store + "/000005.ldb", EIO), false, true},
      {failure(store + "/000005.ldb", ESTALE), false, true},
      {failure(store + "/000005.ldb", ETIMEDOUT), false, true},
      {failure(store + "/000005.ldb", ENXIO), false, true},
      {failure(store + "/000005.ldb", EBUSY), false, true},
      {failure(store + "/000005.ldb", EMFILE), false, true},
      {failure(store + "/000007.log", ENOSPC), false, true},
      {failure(store + "/000005.ldb", EACCES), false, true},
      {failure(store + "/000005.ldb", ENOMEM), false, true},
      {failure(store + "/MANIFEST-000004", ENFILE), false, true},
      {failure(store + "/000008.log", EROFS), false, true},
      {leveldb::Status::IOError(store + "/000005.ldb", "injected fault"), false, true},
      // A Corruption that carries the system's reason is the system's too.
      {leveldb::Status::Corruption(store + "/000005.ldb", "Too many open files"), false, true},
      // Files that are not the store's tables or logs.
      {failure(store + "/MANIFEST-000004", EINVAL), false, true},
      {failure(store + "/LOCK", EINVAL), false, true},
      {failure("/home/u/other.2.0/000005.ldb", EINVAL), false, true},
      {failure(store + ".old/000005.ldb", EINVAL), false, true},
      // A missing key is an answer.
      {leveldb::Status::NotFound(leveldb::Slice()), false, false},
      {leveldb::Status::OK(), false, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(IsStoreDamage(c.status, store), c.damage) << c.status.ToString();
    EXPECT_EQ(IsSystemFailure(c.status, store), c.system) << c.status.ToString();
  }
}

TEST_F(DbTest, NotesTheFirstReadThatMetDamageButNotAFailureOfTheSystem) {
  MakeTwoTables();
  testing::FaultInjectingEnv disk(leveldb::Env::Default());
  disk.SetFaultErrno(EMFILE);
  Options options;
  options.set_env(&disk);
  std::unique_ptr<DB> db;
  ASSERT_TRUE(DB::Open(options, path_, &db).ok());
  disk.SetFault(testing::FaultInjectingEnv::kRead, true);
  std::string value;
  EXPECT_TRUE(db->Get(ReadOptions(), "a1", &value).IsIOError());
  disk.SetFault(testing::FaultInjectingEnv::kRead, false);
  EXPECT_TRUE(db->FirstDamage().ok()) << db->FirstDamage().ToString();
  db.reset();

  const std::string damaged = testing::DamageTable(path_, testing::TableDamage::kNewestCutInHalf);
  ASSERT_TRUE(DB::Open(Options(), path_, &db).ok());
  EXPECT_EQ(Read(*db, "a1"), std::string(100, 'v'));
  EXPECT_EQ(Read(*db, "missing"), "(none)");
  EXPECT_TRUE(db->FirstDamage().ok());
  // A walk that stops at the damage has met it, whether or not its reader asks why.
  {
    std::unique_ptr<leveldb::Iterator> it = db->NewIterator(ReadOptions());
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
    }
  }
  const leveldb::Status first = db->FirstDamage();
  EXPECT_TRUE(first.IsIOError()) << first.ToString();
  EXPECT_NE(first.ToString().find(path_ + "/" + damaged), std::string::npos) << first.ToString();
  EXPECT_FALSE(db->Get(ReadOptions(), "b1", &value).ok());
  EXPECT_EQ(db->FirstDamage().ToString(), first.ToString());
}

// leveldb's own repair takes no lock: it would rebuild the files of a store that another
// instance has open.
TEST_F(DbTest, RepairsOnlyAStoreThatNoOneHoldsAndNamesWhatItSetAside) {
  MakeTwoTables();
  const std::string damaged = testing::DamageTable(path_, testing::TableDamage::kLargestCutInHalf);
  std::vector<std::string> set_aside = {"untouched"};
  {
    std::unique_ptr<DB> holder;
    ASSERT_TRUE(DB::Open(Options(), path_, &holder).ok());
    EXPECT_TRUE(RepairDB(path_, Options(), "test", &set_aside).IsIOError());
    EXPECT_FALSE(std::filesystem::exists(path_ + "/lost"));
  }
  ASSERT_TRUE(RepairDB(path_, Options(), "test", &set_aside).ok());
  EXPECT_NE(std::find(set_aside.begin(), set_aside.end(), damaged), set_aside.end());
  for (const std::string& name : set_aside) {
    EXPECT_TRUE(std::filesystem::exists(path_ + "/lost/" + name)) << name;
  }
  std::unique_ptr<DB> db;
  ASSERT_TRUE(DB::Open(Options(), path_, &db).ok());
  EXPECT_EQ(Read(*db, "a1"), "(none)");
  EXPECT_EQ(Read(*db, "b1"), std::string(100, 'v'));
  EXPECT_TRUE(db->FirstDamage().ok());
}

}  // namespace
}  // namespace syncer::db
