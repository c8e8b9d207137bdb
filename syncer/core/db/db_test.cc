#include "syncer/core/db/db.h"

#include <unistd.h>

#include <memory>
#include <string>

#include "gtest/gtest.h"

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
  void TearDown() override { DestroyDB(path_, Options()); }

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
  ASSERT_TRUE(RepairDB(path_, Options()).ok());
  std::unique_ptr<DB> db;
  ASSERT_TRUE(DB::Open(Options(), path_, &db).ok());
  EXPECT_EQ(Read(*db, "k"), "v");
  db.reset();

  ASSERT_TRUE(DestroyDB(path_, Options()).ok());
  EXPECT_FALSE(DB::Open(Options(), path_, &db).ok());
}

}  // namespace
}  // namespace syncer::db
