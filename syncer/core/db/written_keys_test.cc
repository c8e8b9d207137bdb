// A DB answers "never written" only for keys that it holds no record of: every write that may
// have put a key counts it, and an open again underneath stops the count.
#include "syncer/core/db/written_keys.h"

#include <cerrno>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "leveldb/write_batch.h"
#include "syncer/core/db/db.h"
#include "testing/fake_clock.h"
#include "testing/fault_env.h"

namespace syncer::db {
namespace {

using testing::FaultInjectingEnv;

constexpr char kPath[] = "/store";

class WrittenKeysTest : public ::testing::Test {
 protected:
  WrittenKeysTest() : env_(FaultInjectingEnv::InMemory()), clock_(1'700'000'000'000'000) {}

  // Opens the store counting `spaces`.
  void Open(std::vector<std::string> spaces) {
    db_.reset();
    Options options;
    options.set_create_if_missing(true);
    options.set_env(env_.get());
    options.set_clock(&clock_);
    options.set_counted_spaces(std::move(spaces));
    ASSERT_TRUE(DB::Open(options, kPath, &db_).ok());
  }

  std::string Read(const std::string& key) const {
    std::string value;
    const leveldb::Status status = db_->Get(ReadOptions(), key, &value);
    return status.ok() ? value : status.IsNotFound() ? "(none)" : status.ToString();
  }

  std::unique_ptr<FaultInjectingEnv> env_;
  testing::FakeClock clock_;
  std::unique_ptr<DB> db_;
};

TEST_F(WrittenKeysTest, KnowsOnlyTheKeysItNeverWroteInSpacesEmptyAtOpen) {
  Open({});
  ASSERT_TRUE(db_->Put(WriteOptions(), "full/1", "v").ok());
  // "gone/" holds only a deleted key: it is empty.
  ASSERT_TRUE(db_->Put(WriteOptions(), "gone/1", "v").ok());
  leveldb::WriteBatch removal;
  removal.Delete("gone/1");
  ASSERT_TRUE(db_->Write(WriteOptions(), &removal).ok());
  Open({"c/", "d/", "full/", "gone/", ""});
  ASSERT_TRUE(db_->Put(WriteOptions(), "c/put", "1").ok());
  leveldb::WriteBatch batch;
  batch.Put("c/batch", "2");
  batch.Put("d/batch", "3");
  batch.Delete("c/deleted");
  batch.Put("x/batch", "4");
  batch.Put("c/put then deleted", "5");
  batch.Delete("c/put then deleted");
  ASSERT_TRUE(db_->Write(WriteOptions(), &batch).ok());
  const struct {
    const char* key;
    bool never_written;
    const char* read;
  } kCases[] = {
      {"c/put", false, "1"},         {"c/batch", false, "2"},
      {"d/batch", false, "3"},       {"c/put then deleted", false, "(none)"},
      {"c/deleted", true, "(none)"}, {"c/other", true, "(none)"},
      {"d/other", true, "(none)"},   {"gone/1", true, "(none)"},
      {"full/1", false, "v"},        {"full/2", false, "(none)"},
      {"x/batch", false, "4"},       {"c", false, "(none)"},
      {"", false, "(none)"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(db_->NeverWritten(c.key), c.never_written) << c.key;
    EXPECT_EQ(Read(c.key), c.read) << c.key;
  }
  // A snapshot taken before a write does not hold it, but a key of it is no longer unwritten.
  const std::unique_ptr<Snapshot> before = db_->GetSnapshot();
  ASSERT_TRUE(db_->Put(WriteOptions(), "c/other", "6").ok());
  EXPECT_FALSE(db_->NeverWritten("c/other"));
  EXPECT_EQ(Read("c/other"), "6");
}

// However many keys were counted, one never written reads as such: a key mistaken for written
// costs the read-ahead a seek, and with short fingerprints the share of such keys grows with the
// store (32 bits would mistake about 60 of these million).
TEST_F(WrittenKeysTest, AKeyNeverWrittenReadsAsSuchHoweverManyAreCounted) {
  Open({"c/"});
  constexpr int kWritten = 250'000;
  constexpr int kPerBatch = 5'000;
  for (int first = 0; first < kWritten; first += kPerBatch) {
    leveldb::WriteBatch batch;
    for (int i = first; i < first + kPerBatch; ++i) batch.Put("c/written/" + std::to_string(i), "");
    ASSERT_TRUE(db_->Write(WriteOptions(), &batch).ok());
  }
  EXPECT_FALSE(db_->NeverWritten("c/written/0"));
  EXPECT_FALSE(db_->NeverWritten("c/written/" + std::to_string(kWritten - 1)));
  int mistaken = 0;
  for (int i = 0; i < 1'000'000; ++i)
    mistaken += db_->NeverWritten("c/other/" + std::to_string(i)) ? 0 : 1;
  EXPECT_EQ(mistaken, 0);
}

// A write that leveldb was handed may be in its log though it failed, and the next open replays
// what the log holds: such a key stays counted.
TEST_F(WrittenKeysTest, AWriteThatFailedStaysCounted) {
  Open({"c/"});
  env_->SetFaultErrno(ENOSPC);
  env_->SetFaultFileSuffix(".log");
  env_->SetFaultWindow(FaultInjectingEnv::kWrite, 1, 1);
  EXPECT_FALSE(db_->Put(WriteOptions(), "c/refused", "1").ok());
  EXPECT_FALSE(db_->NeverWritten("c/refused"));
  EXPECT_TRUE(db_->NeverWritten("c/other"));
  ASSERT_TRUE(db_->Put(WriteOptions(), "c/taken", "3").ok());
  EXPECT_EQ(Read("c/taken"), "3");
  EXPECT_TRUE(db_->NeverWritten("c/other"));
}

// leveldb keeps a failed table write as an error that only an open clears. While the store is
// closed for that open, another program may take its lock and write it: nothing is counted from
// then on.
TEST_F(WrittenKeysTest, AnOpenAgainInTheProcessStopsTheCount) {
  Open({"c/"});
  ASSERT_TRUE(db_->Put(WriteOptions(), "c/kept", "1").ok());
  EXPECT_TRUE(db_->NeverWritten("c/other"));
  env_->SetFaultErrno(ENOSPC);
  env_->SetFaultFileSuffix(".ldb");
  env_->SetFault(FaultInjectingEnv::kWrite, true);
  db_->CompactAll();
  EXPECT_TRUE(db_->Put(WriteOptions(), "c/refused", "2").IsIOError());
  env_->SetFault(FaultInjectingEnv::kWrite, false);
  clock_.Advance(kLongestWriteRetry);
  ASSERT_TRUE(db_->Put(WriteOptions(), "c/taken", "3").ok());
  EXPECT_FALSE(db_->NeverWritten("c/other"));
  EXPECT_FALSE(db_->NeverWritten("c/written while closed"));
  EXPECT_EQ(Read("c/kept"), "1");
  EXPECT_EQ(Read("c/taken"), "3");
}

// A table that could not be read at open may hold keys of the space.
TEST_F(WrittenKeysTest, ASpaceThatCouldNotBeReadAtOpenIsNotCounted) {
  Open({});
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(db_->Put(WriteOptions(), "z/" + std::to_string(i), "v").ok());
  db_->CompactAll();
  env_->SetFaultFileSuffix(".ldb");
  env_->SetFault(FaultInjectingEnv::kRead, true);
  Open({"c/"});
  env_->SetFault(FaultInjectingEnv::kRead, false);
  EXPECT_FALSE(db_->NeverWritten("c/other"));
}

}  // namespace
}  // namespace syncer::db
