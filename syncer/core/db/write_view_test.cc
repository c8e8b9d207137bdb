#include "syncer/core/db/write_view.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "leveldb/write_batch.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/repair/destroy_db.h"
#include "testing/fault_env.h"
#include "testing/fault_store.h"

namespace syncer::db {
namespace {

class WriteViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "orva_write_view_test_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
            std::to_string(getpid());
    ASSERT_TRUE(DestroyDB(path_, Options()).ok());
    Options options;
    options.set_create_if_missing(true);
    ASSERT_TRUE(DB::Open(options, path_, &db_).ok());
    for (const char* key : {"p/a", "p/c", "p/e", "q/a"}) {
      ASSERT_TRUE(db_->Put(WriteOptions(), key, std::string("old ") + key).ok());
    }
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(path_);
  }

  std::string Read(const WriteView& view, const std::string& key) {
    std::string value;
    const leveldb::Status status = view.Get(key, &value);
    return status.IsNotFound() ? "(none)" : value;
  }
  std::vector<std::string> ScanAll(const WriteView& view, const std::string& prefix,
                                   size_t limit = 100) {
    std::vector<std::string> seen;
    EXPECT_TRUE(view.Scan(ReadOptions(), prefix,
                          [&](const leveldb::Slice& key, const leveldb::Slice& value) {
                            seen.push_back(key.ToString() + "=" + value.ToString());
                            return seen.size() < limit;
                          })
                    .ok());
    return seen;
  }

  std::string path_;
  std::unique_ptr<DB> db_;
};

TEST_F(WriteViewTest, ReadsTheBatchOverTheCommittedStore) {
  leveldb::WriteBatch batch;
  WriteView view(db_.get(), &batch);
  view.Put("p/a", "new a");
  view.Put("p/a", "newer a");
  view.Delete("p/c");
  view.Put("p/b", "new b");
  view.Delete("p/x");

  EXPECT_EQ(Read(view, "p/a"), "newer a");
  EXPECT_EQ(Read(view, "p/b"), "new b");
  EXPECT_EQ(Read(view, "p/c"), "(none)");
  EXPECT_EQ(Read(view, "p/e"), "old p/e");
  EXPECT_EQ(ScanAll(view, "p/"),
            (std::vector<std::string>{"p/a=newer a", "p/b=new b", "p/e=old p/e"}));
  EXPECT_EQ(ScanAll(view, "p/", 2), (std::vector<std::string>{"p/a=newer a", "p/b=new b"}));

  // Nothing is committed until the batch is; then the store holds what the view showed.
  std::string value;
  EXPECT_TRUE(db_->Get(ReadOptions(), "p/b", &value).IsNotFound());
  ASSERT_TRUE(db_->Write(WriteOptions(), view.batch()).ok());
  EXPECT_TRUE(db_->Get(ReadOptions(), "p/c", &value).IsNotFound());
  EXPECT_TRUE(db_->Get(ReadOptions(), "p/a", &value).ok());
  EXPECT_EQ(value, "newer a");
}

TEST_F(WriteViewTest, ScansPendingKeysAfterTheLastCommittedOne) {
  leveldb::WriteBatch batch;
  WriteView view(db_.get(), &batch);
  view.Put("p/z", "z");
  view.Put("q/b", "b");
  EXPECT_EQ(ScanAll(view, "p/"),
            (std::vector<std::string>{"p/a=old p/a", "p/c=old p/c", "p/e=old p/e", "p/z=z"}));
  EXPECT_EQ(ScanAll(view, "q/"), (std::vector<std::string>{"q/a=old q/a", "q/b=b"}));
}

// A run of commits reads the covered records once and carries each commit's values to the next
// batch. The store is changed behind the run's back below to show where a read came from.
TEST_F(WriteViewTest, CommittedRecordsCarryARunOfCommits) {
  CommittedRecords committed({"p/"});
  std::vector<std::string> keys = {"p/c", "p/a", "p/b", "q/a"};
  committed.Preload(*db_, keys);
  ASSERT_TRUE(db_->Put(WriteOptions(), "p/a", "behind").ok());
  ASSERT_TRUE(db_->Put(WriteOptions(), "q/a", "behind").ok());

  const std::string long_value(1000, 'x');
  for (const std::string& value : {std::string("first"), long_value, std::string("2")}) {
    leveldb::WriteBatch batch;
    WriteView view(db_.get(), &batch, &committed);
    EXPECT_EQ(Read(view, "q/a"), "behind");  // Not covered: read from the store.
    view.Put("p/b", value);
    view.Delete("p/c");
    ASSERT_TRUE(db_->Write(WriteOptions(), view.batch()).ok());
    committed.Committed(view);
  }
  ASSERT_TRUE(db_->Put(WriteOptions(), "p/b", "behind").ok());
  ASSERT_TRUE(db_->Put(WriteOptions(), "p/c", "behind").ok());

  leveldb::WriteBatch batch;
  WriteView view(db_.get(), &batch, &committed);
  EXPECT_EQ(Read(view, "p/a"), "old p/a");
  EXPECT_EQ(Read(view, "p/b"), "2");
  EXPECT_EQ(Read(view, "p/c"), "(none)");
  // Known to hold this value, or known to be missing: neither goes into the batch.
  const size_t empty = batch.ApproximateSize();
  view.PutIfChanged("p/a", "old p/a");
  view.DeleteIfStored("p/c");
  EXPECT_EQ(batch.ApproximateSize(), empty);
  view.PutIfChanged("p/a", "changed");
  EXPECT_GT(batch.ApproximateSize(), empty);

  // After a failed commit nothing is known: the store is read again.
  committed.Forget();
  leveldb::WriteBatch next;
  WriteView after(db_.get(), &next, &committed);
  EXPECT_EQ(Read(after, "p/a"), "behind");
  EXPECT_EQ(Read(after, "p/c"), "behind");
}

// A preload walk over a store on a fault-injecting disk: a walk steps over a few stored keys
// and seeks past many, and either learns every key it was given or, after a read error, none.
class PreloadTest : public testing::FaultStoreTest {
 protected:
  static std::string Key(int n) {
    char key[16];
    std::snprintf(key, sizeof(key), "p/%03d", n);
    return key;
  }

  // What a view over `committed` reads for `key`.
  std::string Read(CommittedRecords* committed, const std::string& key) {
    leveldb::WriteBatch batch;
    WriteView view(db_.get(), &batch, committed);
    std::string value;
    return view.Get(key, &value).IsNotFound() ? "(none)" : value;
  }
};

TEST_F(PreloadTest, LearnsEachKeyWhereverTheWalkFindsIt) {
  // Stored: every even key up to 98 (the last rewritten again and again), and a few keys of a
  // second space after a run of keys outside the prefixes. Looked up: keys with one stored key
  // before the next, keys with dozens between, keys past the last stored one, a key outside the
  // prefixes, and keys of the second space, which the walk reaches past that run.
  for (int n = 0; n < 100; n += 2) ASSERT_TRUE(db_->Put(WriteOptions(), Key(n), "v" + Key(n)).ok());
  for (int n = 0; n < 20; ++n) ASSERT_TRUE(db_->Put(WriteOptions(), "q/" + Key(n), "q").ok());
  for (const char* key : {"r/1", "r/3"}) {
    ASSERT_TRUE(db_->Put(WriteOptions(), key, std::string("v") + key).ok());
  }
  Open();  // The records move into a table, as most of a large store is.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(db_->Put(WriteOptions(), Key(98), "vp/098").ok());
  const std::vector<std::string> keys = {Key(7),  Key(3),  Key(4),  Key(5),  Key(60),
                                         Key(62), Key(97), Key(98), Key(99), "q/1",
                                         "r/1",   "r/2",   "r/3",   "r/4"};
  CommittedRecords committed({"p/", "r/"});
  committed.Preload(*db_, keys);
  // Changed behind the run's back: a key that was learned reads as the walk found it.
  for (const std::string& key : keys) ASSERT_TRUE(db_->Put(WriteOptions(), key, "behind").ok());
  const struct {
    std::string key, expected;
  } kCases[] = {{Key(3), "(none)"},  {Key(4), "vp/004"},  {Key(5), "(none)"},  {Key(7), "(none)"},
                {Key(60), "vp/060"}, {Key(62), "vp/062"}, {Key(97), "(none)"}, {Key(98), "vp/098"},
                {Key(99), "(none)"}, {"q/1", "behind"},   {"r/1", "vr/1"},     {"r/2", "(none)"},
                {"r/3", "vr/3"},     {"r/4", "(none)"}};
  for (const auto& c : kCases) EXPECT_EQ(Read(&committed, c.key), c.expected) << c.key;
}

TEST_F(PreloadTest, LearnsNothingWhenATableCannotBeRead) {
  for (int n = 0; n < 4; ++n) ASSERT_TRUE(db_->Put(WriteOptions(), Key(n), "old").ok());
  Open();
  // In the memtable, which the walk still reads while the table fails.
  ASSERT_TRUE(db_->Put(WriteOptions(), Key(9), "new").ok());
  env_->SetFault(testing::FaultInjectingEnv::kRead, true);
  CommittedRecords committed({"p/"});
  const std::vector<std::string> keys = {Key(0), Key(1), Key(5), Key(9)};
  committed.Preload(*db_, keys);
  env_->SetFault(testing::FaultInjectingEnv::kRead, false);
  // Every key is read from the store again: none was taken for missing.
  EXPECT_EQ(Read(&committed, Key(0)), "old");
  EXPECT_EQ(Read(&committed, Key(1)), "old");
  EXPECT_EQ(Read(&committed, Key(5)), "(none)");
  ASSERT_TRUE(db_->Put(WriteOptions(), Key(9), "behind").ok());
  EXPECT_EQ(Read(&committed, Key(9)), "behind");
}

TEST_F(PreloadTest, StopsWhenToldAndLeavesTheRestUnknown) {
  for (int n = 0; n < 6; ++n) ASSERT_TRUE(db_->Put(WriteOptions(), Key(n), "old").ok());
  std::vector<std::string> keys;
  for (int n = 5; n >= 0; --n) keys.push_back(Key(n));
  CommittedRecords committed({"p/"});
  int asked = 0;
  committed.Preload(*db_, keys, [&] { return ++asked > 2; });
  for (const std::string& key : keys) ASSERT_TRUE(db_->Put(WriteOptions(), key, "behind").ok());
  // The walk goes in key order: the first two were learned, the others are read now.
  for (int n = 0; n < 6; ++n) EXPECT_EQ(Read(&committed, Key(n)), n < 2 ? "old" : "behind") << n;
}

// In spaces the store counts, a key it never wrote is learned missing without the walk, even
// after `stop`; every key it did write (alone, in a batch, or in a space that held keys at open
// and is not counted) is walked to and read.
TEST_F(PreloadTest, SkipsOnlyTheKeysThatTheStoreNeverWrote) {
  ASSERT_TRUE(db_->Put(WriteOptions(), "r/1", "vr/1").ok());
  db_.reset();
  Options options;
  options.set_env(env_.get());
  options.set_counted_spaces({"p/", "r/"});
  ASSERT_TRUE(DB::Open(options, "/store", &db_).ok());
  ASSERT_TRUE(db_->Put(WriteOptions(), Key(2), "vp/002").ok());
  leveldb::WriteBatch batch;
  batch.Put(Key(5), "vp/005");
  batch.Put("r/2", "vr/2");
  ASSERT_TRUE(db_->Write(WriteOptions(), &batch).ok());
  const std::vector<std::string> keys = {Key(6), Key(5), Key(2), Key(1), "r/3", "r/2", "r/1"};
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped at once" : "walked through");
    CommittedRecords committed({"p/", "r/"});
    committed.Preload(*db_, keys, [&] { return stopped; });
    for (const std::string& key : keys) {
      ASSERT_TRUE(db_->Put(WriteOptions(), key + (stopped ? "" : "x"), "behind").ok());
    }
    const struct {
      std::string key, walked, stopped;
    } kCases[] = {{Key(1), "(none)", "(none)"}, {Key(2), "vp/002", "behind"},
                  {Key(5), "vp/005", "behind"}, {Key(6), "(none)", "(none)"},
                  {"r/1", "vr/1", "behind"},    {"r/2", "vr/2", "behind"},
                  {"r/3", "(none)", "behind"}};
    for (const auto& c : kCases) {
      EXPECT_EQ(Read(&committed, c.key), stopped ? c.stopped : c.walked) << c.key;
    }
  }
}

}  // namespace
}  // namespace syncer::db
