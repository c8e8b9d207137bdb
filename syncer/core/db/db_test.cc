#include "syncer/core/db/db.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "gtest/gtest.h"
#include "leveldb/env.h"
#include "syncer/core/db/file_copies.h"
#include "syncer/core/db/log_file.h"
#include "syncer/core/db/repair.h"
#include "syncer/core/db/repair_commit.h"
#include "syncer/core/db/repair_file_list.h"
#include "syncer/core/db/repair_mark.h"
#include "syncer/core/db/repair_work.h"
#include "syncer/core/db/store_folder.h"
#include "testing/commit_copy.h"
#include "testing/fault_env.h"
#include "testing/lock_probe.h"
#include "testing/private_files.h"
#include "testing/store_copy.h"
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

  // A store of one table of `count` keys "k0".. with values of random bytes, which leveldb keeps
  // uncompressed, so that a byte changed on the disk is a byte changed in a value.
  std::map<std::string, std::string> MakeRandomTable(int count) {
    std::map<std::string, std::string> values;
    std::mt19937 random(7);
    {
      std::unique_ptr<DB> db = OpenNew();
      for (int i = 0; i < count; ++i) {
        std::string value(100, '\0');
        for (char& c : value) c = static_cast<char>(random());
        const std::string key = "k" + std::to_string(i);
        EXPECT_TRUE(db->Put(WriteOptions(), key, value).ok());
        values[key] = value;
      }
    }
    OpenNew();  // Turns the log into the table.
    return values;
  }

  // MakeTwoTables, then a third life whose writes wait in the log, and the larger table cut in
  // half; the store is marked as it marks itself when it meets the damage.
  void MakeDamagedStore() {
    MakeTwoTables();
    {
      std::unique_ptr<DB> db = OpenNew();
      for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(db->Put(WriteOptions(), "c" + std::to_string(i), "v").ok());
      }
    }
    testing::DamageTable(path_, testing::TableDamage::kLargestCutInHalf);
    ASSERT_TRUE(
        WriteRepairMark(FolderEnv::Disk(), path_, {RepairMark::Owed::kRepair, "test"}).ok());
  }

  // Repairs the store, copying its folder to `copy` as a kill right after the repair's commit would
  // have left it.
  void RepairCopyingAtCommit(const std::string& copy) {
    testing::FaultInjectingEnv disk(leveldb::Env::Default());
    Options options;
    options.set_env(&disk);
    const testing::CopyAfterCommit copying(&disk, path_, copy);
    ASSERT_TRUE(RepairDB(path_, options, "test").ok());
    ASSERT_TRUE(copying.made());
  }

  // The names of the store's files, and of what a repair set aside, with their sizes.
  std::map<std::string, uintmax_t> Files() {
    std::map<std::string, uintmax_t> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path_)) {
      const std::string name = entry.path().lexically_relative(path_).string();
      if (!entry.is_regular_file() || !IsDataFileName(entry.path().filename().string())) continue;
      files[name] = entry.file_size();
    }
    return files;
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
  namespace fs = std::filesystem;
  // What is set aside is the user's: as private as the store's own folder.
  EXPECT_EQ(fs::status(path_ + "/lost").permissions() & fs::perms::all, fs::perms::owner_all);
  for (const std::string& name : set_aside) {
    EXPECT_EQ(fs::status(path_ + "/lost/" + name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
  std::unique_ptr<DB> db;
  ASSERT_TRUE(DB::Open(Options(), path_, &db).ok());
  EXPECT_EQ(Read(*db, "a1"), "(none)");
  EXPECT_EQ(Read(*db, "b1"), std::string(100, 'v'));
  EXPECT_TRUE(db->FirstDamage().ok());
}

// The kernel's lock of a file belongs to the process, and closing any descriptor of the file lets
// it go. No attempt of the process on a store that it holds, whatever the spelling of its folder,
// opens the LOCK: each is refused as in use and changes nothing, and another process still finds
// the store held.
TEST_F(DbTest, EveryOtherAttemptOfTheProcessOnAHeldStoreIsRefusedAndTheLockStays) {
  namespace fs = std::filesystem;
  MakeTwoTables();
  const std::string lock = path_ + "/LOCK";
  const std::string link = path_ + ".link";
  fs::create_directory_symlink(path_, link);
  const fs::path folder(path_);
  const std::string doubled = folder.parent_path().string() + "//" + folder.filename().string();
  const auto open = [](const std::string& path) {
    std::unique_ptr<DB> db;
    return DB::Open(Options(), path, &db);
  };
  const struct {
    const char* what;
    std::string path;  // The folder as the attempt spells it.
    std::function<leveldb::Status(const std::string&)> attempt;
  } kAttempts[] = {
      {"an open", path_, open},
      {"an open of the folder spelled with two slashes", doubled, open},
      {"an open through a link to the folder", link, open},
      {"a start's lock", path_,
       [](const std::string& path) {
         std::unique_ptr<StoreLock> taken;
         return StoreLock::Take(Options(), path, &taken);
       }},
      {"a repair", link, [](const std::string& path) { return RepairDB(path, Options(), "test"); }},
      {"a wipe", doubled, [](const std::string& path) { return DestroyDB(path, Options()); }},
  };
  for (const bool start_lock : {false, true}) {
    SCOPED_TRACE(start_lock ? "held by a start's lock, a DB under it" : "held by a DB alone");
    Options options;
    std::unique_ptr<StoreLock> held;
    if (start_lock) ASSERT_TRUE(StoreLock::Take(options, path_, &held).ok());
    std::unique_ptr<DB> db;
    ASSERT_TRUE(DB::Open(options, path_, &db).ok());
    for (const auto& attempt : kAttempts) {
      SCOPED_TRACE(attempt.what);
      const std::map<std::string, uintmax_t> before = Files();
      const leveldb::Status refused = attempt.attempt(attempt.path);
      EXPECT_TRUE(refused.IsIOError()) << refused.ToString();
      EXPECT_NE(refused.ToString().find("lock " + attempt.path + "/LOCK: already held by process"),
                std::string::npos)
          << refused.ToString();
      EXPECT_EQ(Files(), before);
      EXPECT_TRUE(fs::exists(path_ + "/CURRENT"));
      EXPECT_EQ(testing::LockOfAnotherProcess(lock), testing::kLockHeld);
    }
    EXPECT_EQ(Read(*db, "b1"), std::string(100, 'v'));
    EXPECT_TRUE(db->Put(WriteOptions(), "after", "the attempts").ok());
    db.reset();
    held.reset();
    EXPECT_EQ(testing::LockOfAnotherProcess(lock), testing::kLockFree);
  }
  fs::remove(link);
}

// A keep holds the process's lock of a store from one user to the next: another process finds the
// store held between them, and a user of this process opens it under the keep, one at a time.
TEST_F(DbTest, AKeepHoldsTheLockFromOneUserOfTheProcessToTheNext) {
  const std::string lock = path_ + "/LOCK";
  std::unique_ptr<DB> db = OpenNew();
  ASSERT_TRUE(db->Put(WriteOptions(), "k", "v").ok());
  std::unique_ptr<StoreKeep> keep;
  ASSERT_TRUE(StoreKeep::Take(Options(), path_, &keep).ok());
  db.reset();
  EXPECT_EQ(testing::LockOfAnotherProcess(lock), testing::kLockHeld);

  std::unique_ptr<StoreLock> start;
  ASSERT_TRUE(StoreLock::Take(Options(), path_, &start).ok()) << "a start under the keep";
  std::unique_ptr<DB> second;
  EXPECT_TRUE(DB::Open(Options(), path_, &second).IsIOError()) << "one user at a time";
  start.reset();
  db = OpenNew();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(Read(*db, "k"), "v");
  std::unique_ptr<StoreKeep> another;
  ASSERT_TRUE(StoreKeep::Take(Options(), path_, &another).ok()) << "keeps do not use the store";
  db.reset();
  keep.reset();
  EXPECT_EQ(testing::LockOfAnotherProcess(lock), testing::kLockHeld);
  another.reset();
  EXPECT_EQ(testing::LockOfAnotherProcess(lock), testing::kLockFree);

  // A keep of a store that nothing of the process holds takes the lock itself.
  ASSERT_TRUE(StoreKeep::Take(Options(), path_, &keep).ok());
  EXPECT_EQ(testing::LockOfAnotherProcess(lock), testing::kLockHeld);
}

// A wipe removes the store's files only once its listing of the folder holds: one that failed
// fails the wipe, which removes nothing. The LOCK stays: removed, it would let a program that
// opened it before the removal and one that makes it anew both hold the store.
TEST_F(DbTest, AWipeWhoseListingFailsFailsAndRemovesNothing) {
  MakeTwoTables();
  const std::map<std::string, uintmax_t> before = Files();
  testing::FaultInjectingEnv disk(leveldb::Env::Default());
  disk.SetFaultErrno(EIO);
  disk.SetFault(testing::FaultInjectingEnv::kList, true);
  Options options;
  options.set_env(&disk);
  const leveldb::Status failed = DestroyDB(path_, options);
  EXPECT_TRUE(failed.IsIOError()) << failed.ToString();
  EXPECT_EQ(Files(), before);
  EXPECT_TRUE(std::filesystem::exists(path_ + "/CURRENT"));

  disk.SetFault(testing::FaultInjectingEnv::kList, false);
  ASSERT_TRUE(DestroyDB(path_, options).ok());
  EXPECT_TRUE(Files().empty());
  EXPECT_FALSE(std::filesystem::exists(path_ + "/CURRENT"));
  EXPECT_TRUE(std::filesystem::exists(path_ + "/LOCK"));
  // A folder that does not exist holds nothing to wipe.
  EXPECT_TRUE(DestroyDB(path_ + ".missing", Options()).ok());
}

// A byte that the disk changed may leave its block readable: only the block's checksum tells, and
// a read that trusted the block would give the changed value. Read, scanned or met by a
// compaction and then a write, it is damage, and the store is marked for repair at once.
TEST_F(DbTest, AChangedByteIsDamageWhereverItIsMetAndMarksTheStoreAtOnce) {
  const std::map<std::string, std::string> values = MakeRandomTable(300);
  const std::vector<std::filesystem::path> tables = testing::TableFiles(path_);
  ASSERT_EQ(tables.size(), 1u);
  {
    // A third of the way in lies a value: the index and the footer are at the end.
    std::fstream table(tables[0], std::ios::in | std::ios::out | std::ios::binary);
    table.seekg(static_cast<std::streamoff>(std::filesystem::file_size(tables[0]) / 3));
    const char byte = static_cast<char>(table.peek() ^ 0x01);
    table.seekp(static_cast<std::streamoff>(std::filesystem::file_size(tables[0]) / 3));
    table.put(byte);
  }
  enum class Way { kRead, kScan, kWrite };
  for (const Way way : {Way::kRead, Way::kScan, Way::kWrite}) {
    SCOPED_TRACE(static_cast<int>(way));
    ASSERT_TRUE(WriteRepairMark(FolderEnv::Disk(), path_, RepairMark()).ok());
    int told = 0;
    // As the user's store is opened: leveldb's own reads verify too.
    Options options;
    options.set_paranoid_checks(true);
    std::unique_ptr<DB> db;
    ASSERT_TRUE(DB::Open(options, path_, &db).ok());
    db->set_damage_listener([&](const leveldb::Status& damage, const leveldb::Status& marked) {
      ++told;
      EXPECT_TRUE(damage.IsCorruption()) << damage.ToString();
      EXPECT_TRUE(marked.ok()) << marked.ToString();
    });
    bool failed = false;
    if (way == Way::kRead) {
      for (const auto& [key, value] : values) {
        std::string read;
        const leveldb::Status status = db->Get(ReadOptions(), key, &read);
        failed |= !status.ok();
        if (status.ok()) EXPECT_EQ(read, value) << key << " was read as the disk changed it";
      }
    } else if (way == Way::kScan) {
      std::unique_ptr<leveldb::Iterator> it = db->NewIterator(ReadOptions());
      for (it->SeekToFirst(); it->Valid(); it->Next()) {
        const auto expected = values.find(it->key().ToString());
        if (expected != values.end()) EXPECT_EQ(it->value().ToString(), expected->second);
      }
      failed = !it->status().ok();
    } else {
      // The compaction keeps its error, and leveldb gives it to every write from then on.
      db->CompactAll();
      leveldb::WriteBatch batch;
      batch.Put("after", "1");
      failed = !db->Write(WriteOptions(), &batch).ok();
    }
    EXPECT_TRUE(failed);
    EXPECT_TRUE(db->FirstDamage().IsCorruption()) << db->FirstDamage().ToString();
    EXPECT_EQ(told, 1);
    RepairMark mark;
    ASSERT_TRUE(ReadRepairMark(FolderEnv::Disk(), path_, &mark).ok());
    EXPECT_EQ(mark.owed, RepairMark::Owed::kRepair);
    EXPECT_EQ(mark.reason, db->FirstDamage().ToString());
  }

  // The repair finds the changed block by its checksum too, and sets it aside: what stays reads
  // as it was written, and nothing read meets damage again.
  ASSERT_TRUE(RepairDB(path_, Options(), "test").ok());
  std::unique_ptr<DB> db;
  ASSERT_TRUE(DB::Open(Options(), path_, &db).ok());
  int kept = 0;
  for (const auto& [key, value] : values) {
    std::string read;
    const leveldb::Status status = db->Get(ReadOptions(), key, &read);
    EXPECT_TRUE(status.ok() || status.IsNotFound()) << status.ToString();
    if (!status.ok()) continue;
    EXPECT_EQ(read, value) << key;
    ++kept;
  }
  EXPECT_GT(kept, 250);
  EXPECT_LT(kept, 300);
  EXPECT_TRUE(db->FirstDamage().ok()) << db->FirstDamage().ToString();
}

// The mark is written at once, when the disk allows it; when it did not, once more as the store
// closes, so that the next start still knows to repair.
TEST_F(DbTest, AMarkThatCouldNotBeWrittenIsTriedAgainAsTheStoreCloses) {
  MakeTwoTables();
  testing::DamageTable(path_, testing::TableDamage::kNewestCutInHalf);
  testing::FaultInjectingEnv disk(leveldb::Env::Default());
  Options options;
  options.set_env(&disk);
  std::unique_ptr<DB> db;
  ASSERT_TRUE(DB::Open(options, path_, &db).ok());
  leveldb::Status marked;
  db->set_damage_listener(
      [&](const leveldb::Status&, const leveldb::Status& status) { marked = status; });
  disk.SetFaultErrno(ENOSPC);
  disk.SetFault(testing::FaultInjectingEnv::kFileCreation, true);
  std::string value;
  EXPECT_FALSE(db->Get(ReadOptions(), "b1", &value).ok());
  disk.SetFault(testing::FaultInjectingEnv::kFileCreation, false);
  EXPECT_TRUE(IsSystemFailure(marked, path_)) << marked.ToString();
  RepairMark mark;
  ASSERT_TRUE(ReadRepairMark(&disk, path_, &mark).ok());
  EXPECT_EQ(mark.owed, RepairMark::Owed::kNothing);
  db.reset();
  ASSERT_TRUE(ReadRepairMark(&disk, path_, &mark).ok());
  EXPECT_EQ(mark.owed, RepairMark::Owed::kRepair);
}

// leveldb's repair sets aside every file it fails to read or to write a table from, whatever the
// reason. A failure of the system during the repair leaves the store as it was, since the repair
// runs on a store built beside it; the repair stays owed, and once the system is well it keeps
// every sound file.
TEST_F(DbTest, ARepairThatMeetsAFailureOfTheSystemLeavesTheStoreAsItWas) {
  using Fault = testing::FaultInjectingEnv::Fault;
  const struct {
    const char* what;
    Fault fault;
    const char* suffix;
    int error;
  } kCases[] = {
      {"no room for the table made from the log", Fault::kWrite, ".ldb", ENOSPC},
      {"a disk that cannot read a table", Fault::kRead, ".ldb", EIO},
      {"a table the disk will not open", Fault::kOpenFile, ".ldb", ESTALE},
      {"a log the disk will not read", Fault::kReadLog, ".log", ETIMEDOUT},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(path_);
    MakeTwoTables();
    {
      // The last life's writes wait in the log.
      std::unique_ptr<DB> db = OpenNew();
      for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(db->Put(WriteOptions(), "c" + std::to_string(i), "v").ok());
    }
    const std::map<std::string, uintmax_t> before = Files();
    testing::FaultInjectingEnv disk(leveldb::Env::Default());
    Options options;
    options.set_env(&disk);
    disk.SetFaultErrno(c.error);
    disk.SetFaultFileSuffix(c.suffix);
    disk.SetFault(c.fault, true);
    std::vector<std::string> set_aside = {"untouched"};
    const leveldb::Status failed = RepairDB(path_, options, "test", &set_aside);
    disk.SetFault(c.fault, false);
    EXPECT_TRUE(IsSystemFailure(failed, path_)) << failed.ToString();
    EXPECT_TRUE(set_aside.empty());
    RepairMark mark;
    ASSERT_TRUE(ReadRepairMark(FolderEnv::Disk(), path_, &mark).ok());
    EXPECT_EQ(mark.owed, RepairMark::Owed::kRepair);
    // Every file is where it was, as it was, and the repair left nothing of its own.
    EXPECT_EQ(Files(), before);
    EXPECT_FALSE(std::filesystem::exists(path_ + "/" + kRepairFolderName));

    // No table, and no log but the one whose records are in a table now; the manifests are
    // replaced.
    ASSERT_TRUE(RepairDB(path_, Options(), "test", &set_aside).ok());
    std::erase_if(set_aside, [](const std::string& name) { return !IsTableOrLogName(name); });
    EXPECT_EQ(set_aside, std::vector<std::string>{"000011.log"});
    std::unique_ptr<DB> db;
    ASSERT_TRUE(DB::Open(Options(), path_, &db).ok());
    EXPECT_EQ(Read(*db, "a99"), std::string(100, 'v'));
    EXPECT_EQ(Read(*db, "b39"), std::string(100, 'v'));
    EXPECT_EQ(Read(*db, "c19"), "v");
    ASSERT_TRUE(ReadRepairMark(FolderEnv::Disk(), path_, &mark).ok());
    EXPECT_EQ(mark.owed, RepairMark::Owed::kRebuild) << "the rebuild is the opener's to make";
  }
}

TEST(RepairMarkTest, ReadsWhatItWroteAndOwesNothingWithoutAFile) {
  const std::string path = ::testing::TempDir() + "orva_repair_mark_" + std::to_string(getpid());
  std::filesystem::create_directories(path);
  FolderEnv* env = FolderEnv::Disk();
  RepairMark mark;
  ASSERT_TRUE(ReadRepairMark(env, path, &mark).ok());
  EXPECT_EQ(mark.owed, RepairMark::Owed::kNothing);
  const RepairMark written{RepairMark::Owed::kRebuild, "Corruption: a\nb"};
  ASSERT_TRUE(WriteRepairMark(env, path, written).ok());
  ASSERT_TRUE(ReadRepairMark(env, path, &mark).ok());
  EXPECT_EQ(mark.owed, RepairMark::Owed::kRebuild);
  EXPECT_EQ(mark.reason, "Corruption: a b");
  // A wipe's mark keeps the name of the repair whose work folder the wipe removes.
  ASSERT_TRUE(WriteRepairMark(env, path, {RepairMark::Owed::kWipe, "a wipe", "0123abcd"}).ok());
  ASSERT_TRUE(ReadRepairMark(env, path, &mark).ok());
  EXPECT_EQ(mark.owed, RepairMark::Owed::kWipe);
  EXPECT_EQ(mark.repair, "0123abcd");
  // A mark that cannot be read as one was still written for damage.
  std::ofstream(path + "/" + kRepairMarkName) << "garbage";
  ASSERT_TRUE(ReadRepairMark(env, path, &mark).ok());
  EXPECT_EQ(mark.owed, RepairMark::Owed::kRepair);
  ASSERT_TRUE(WriteRepairMark(env, path, RepairMark()).ok());
  EXPECT_FALSE(std::filesystem::exists(path + "/" + kRepairMarkName));
  std::filesystem::remove_all(path);
}

// A folder that the store sets aside goes private to the user, whole, or not at all: a listing or a
// look-up that fails part way leaves it where it was, and the next try makes it private and moves
// it.
TEST(MoveAsideTest, AFolderSetAsideIsPrivateWholeOrStaysWhereItWas) {
  namespace fs = std::filesystem;
  const fs::path folder =
      fs::path(::testing::TempDir()) / ("orva_move_aside_test_" + std::to_string(getpid()));
  const fs::path work = folder / kRepairFolderName;
  testing::FaultInjectingEnv disk(leveldb::Env::Default());
  disk.SetFaultErrno(EACCES);
  int failed = 0;
  for (const auto fault :
       {testing::FaultInjectingEnv::kList, testing::FaultInjectingEnv::kLookUp}) {
    for (int position = 0;; ++position) {
      SCOPED_TRACE((fault == testing::FaultInjectingEnv::kList ? "listing " : "look-up ") +
                   std::to_string(position));
      fs::remove_all(folder);
      fs::create_directories(work / "lost");
      std::ofstream(work / "000005.ldb") << "a table";
      std::ofstream(work / "lost" / "000004.log") << "a log";
      fs::permissions(work / "lost", fs::perms::all);
      disk.SetFaultWindow(fault, position, 1);
      const int before = disk.Operations(fault);
      const leveldb::Status status = MoveAside(&disk, folder.string(), kRepairFolderName);
      const bool met = disk.Operations(fault) - before > position;
      disk.SetFault(fault, false);
      if (status.ok()) {
        EXPECT_FALSE(fs::exists(work));
        EXPECT_EQ(testing::NotPrivate(folder / (std::string(kRepairFolderName) + ".aside")),
                  std::vector<std::string>());
      } else {
        ++failed;
        EXPECT_TRUE(IsSystemFailure(status, folder.string())) << status.ToString();
        EXPECT_TRUE(fs::exists(work / "lost" / "000004.log"));
        EXPECT_FALSE(fs::exists(folder / (std::string(kRepairFolderName) + ".aside")));
        ASSERT_TRUE(MoveAside(&disk, folder.string(), kRepairFolderName).ok());
        EXPECT_EQ(testing::NotPrivate(folder / (std::string(kRepairFolderName) + ".aside")),
                  std::vector<std::string>());
      }
      if (!met) break;
    }
  }
  EXPECT_GE(failed, 4);
  fs::remove_all(folder);
}

// A link under the mark's new file is never written through: one that lay there before the write
// is set aside and the mark written, and one put there at the moment a racer aims for, between
// the clearing of the name and the making of the file, fails the write, which the next one mends.
TEST(RepairMarkTest, NeverWritesThroughALinkUnderItsNewFile) {
  namespace fs = std::filesystem;
  const std::string path = ::testing::TempDir() + "orva_mark_link_" + std::to_string(getpid());
  fs::remove_all(path);
  fs::create_directories(path);
  const std::string outside = path + ".outside";
  std::ofstream(outside) << "the user's own file";
  const std::string temporary = path + "/" + kRepairMarkName + ".new";
  testing::FaultInjectingEnv disk(leveldb::Env::Default());
  bool link_at_making = false;
  disk.SetOnOperation([&](testing::FaultInjectingEnv::Fault fault, const std::string& file) {
    if (link_at_making && fault == testing::FaultInjectingEnv::kFileCreation && file == temporary) {
      ASSERT_EQ(symlink(outside.c_str(), temporary.c_str()), 0) << std::strerror(errno);
    }
  });
  const auto reason = [&] {
    RepairMark mark;
    EXPECT_TRUE(ReadRepairMark(&disk, path, &mark).ok());
    EXPECT_EQ(mark.owed, RepairMark::Owed::kRepair);
    return mark.reason;
  };

  ASSERT_EQ(symlink(outside.c_str(), temporary.c_str()), 0) << std::strerror(errno);
  EXPECT_TRUE(WriteRepairMark(&disk, path, {RepairMark::Owed::kRepair, "over a link"}).ok());
  EXPECT_EQ(reason(), "over a link");

  link_at_making = true;
  const leveldb::Status status =
      WriteRepairMark(&disk, path, {RepairMark::Owed::kRepair, "through a link"});
  link_at_making = false;
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(reason(), "over a link");

  EXPECT_TRUE(WriteRepairMark(&disk, path, {RepairMark::Owed::kRepair, "after a link"}).ok());
  EXPECT_EQ(reason(), "after a link");
  std::ifstream in(outside);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == "the user's own file")
      << "a mark was written through the link";
  fs::remove_all(path);
  fs::remove(outside);
}

// leveldb's repair reads logs without their checksums, and would take a changed byte of a log for
// data. The repair leaves out the record that fails its checksum and keeps every other one.
TEST_F(DbTest, ARepairTakesNoRecordOfALogThatFailsItsChecksum) {
  std::map<std::string, std::string> values;
  {
    std::unique_ptr<DB> db = OpenNew();
    for (int i = 0; i < 40; ++i) {
      const std::string key = "k" + std::to_string(i);
      values[key] = "the value of " + key + std::string(80, '.');
      ASSERT_TRUE(db->Put(WriteOptions(), key, values[key]).ok());
    }
  }
  std::filesystem::path log;
  for (const auto& entry : std::filesystem::directory_iterator(path_)) {
    if (entry.path().extension() == ".log" && std::filesystem::file_size(entry.path()) > 0) {
      log = entry.path();
    }
  }
  ASSERT_FALSE(log.empty());
  {
    std::fstream file(log, std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t at = bytes.find(values["k20"]);
    ASSERT_NE(at, std::string::npos);
    file.seekp(static_cast<std::streamoff>(at + 4));
    file.put('$');
  }
  std::vector<std::string> set_aside;
  ASSERT_TRUE(RepairDB(path_, Options(), "test", &set_aside).ok());
  EXPECT_NE(std::find(set_aside.begin(), set_aside.end(), log.filename().string()),
            set_aside.end());
  std::unique_ptr<DB> db;
  ASSERT_TRUE(DB::Open(Options(), path_, &db).ok());
  for (const auto& [key, value] : values) {
    EXPECT_EQ(Read(*db, key), key == "k20" ? "(none)" : value) << key;
  }
}

// A compaction leaves the tables it replaced in the folder while a read holds them, and a kill
// leaves them there. Their records are older versions, and a deletion that the compaction
// applied is not in the table that replaced them: leveldb's repair would bring the deleted record
// back. The manifest names the live tables; the repair sets the others aside.
TEST_F(DbTest, ARepairLeavesOutTheTablesThatACompactionReplaced) {
  enum class Loss { kCut, kDeleted };
  for (const Loss loss : {Loss::kCut, Loss::kDeleted}) {
    SCOPED_TRACE(loss == Loss::kCut ? "cut" : "deleted");
    std::filesystem::remove_all(path_);
    ASSERT_TRUE(OpenNew()->Put(WriteOptions(), "gone", "an old version").ok());
    {
      std::unique_ptr<DB> db = OpenNew();
      leveldb::WriteBatch batch;
      batch.Delete("gone");
      for (int i = 0; i < 20; ++i) batch.Put("kept" + std::to_string(i), "v");
      ASSERT_TRUE(db->Write(WriteOptions(), &batch).ok());
    }
    // The next open makes a table of the deletion, and a compaction replaces both tables while
    // a walk holds them.
    const std::string copy = path_ + ".as-killed";
    {
      std::unique_ptr<DB> db = OpenNew();
      std::unique_ptr<leveldb::Iterator> walk = db->NewIterator(ReadOptions());
      walk->SeekToFirst();
      db->CompactAll();
      walk.reset();
      std::filesystem::remove_all(copy);
      testing::CopyStoreFolder(path_, copy);
    }
    // The newest table that holds "gone" holds its deletion.
    std::filesystem::path deletion;
    for (const std::filesystem::path& table : testing::TableFiles(copy)) {
      const std::vector<std::string> keys = testing::TableKeys(table);
      if (std::find(keys.begin(), keys.end(), "gone") != keys.end()) deletion = table;
    }
    ASSERT_FALSE(deletion.empty());
    ASSERT_GE(testing::TableFiles(copy).size(), 3u) << "the replaced tables are gone already";
    // The copy is the folder that a kill left; then the disk loses CURRENT and the deletion's
    // table.
    std::filesystem::remove(copy + "/CURRENT");
    if (loss == Loss::kCut) {
      std::filesystem::resize_file(copy + "/" + deletion.filename().string(), 100);
    } else {
      std::filesystem::remove(copy + "/" + deletion.filename().string());
    }
    ASSERT_TRUE(RepairDB(copy, Options(), "test").ok());
    std::unique_ptr<DB> db;
    ASSERT_TRUE(DB::Open(Options(), copy, &db).ok());
    EXPECT_EQ(Read(*db, "gone"), "(none)") << "a deleted record came back";
    EXPECT_EQ(Read(*db, "kept19"), "v");
    db.reset();
    std::filesystem::remove_all(copy);
  }
}

// A length in a manifest that the disk changed to reach past the file's end makes the rest of it
// look like a record that a kill cut short, which leveldb reads as the end; a manifest that the
// disk cut between two records reads as whole. Whatever the lost edits named live is no replaced
// table: the repair keeps every table. (A cut-short last edit after a compaction leaves the
// records that an open needs before it: only its being cut short tells that the live tables it
// named are missing from what was read.)
// leveldb's repair reads logs without their checksums: a log whose second write took the first
// one's sequence number makes two records of one key alike, and leveldb's memory table aborts the
// process on them. The repair cleans such a log first; when the disk refuses the clean copy, it is
// given up as a failure of the system, never run over the damaged log.
TEST_F(DbTest, ARepairThatCannotCleanADamagedLogIsGivenUpBeforeLeveldbReadsIt) {
  {
    std::unique_ptr<DB> db = OpenNew();
    ASSERT_TRUE(db->Put(WriteOptions(), "k", "first").ok());
    ASSERT_TRUE(db->Put(WriteOptions(), "k", "second").ok());
  }
  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(path_)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".log") && std::filesystem::file_size(entry.path()) > 0) log = entry.path();
  }
  ASSERT_FALSE(log.empty());
  {
    // Each record: a 7-byte header, then the batch's sequence number in 8 bytes.
    std::fstream file(log, std::ios::in | std::ios::out | std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t second = 7 + (static_cast<uint8_t>(data[4]) |
                               static_cast<size_t>(static_cast<uint8_t>(data[5])) << 8);
    ASSERT_LT(second + 15, data.size());
    file.seekp(static_cast<std::streamoff>(second + 7));
    file.write(data.data() + 7, 8);
  }

  testing::FaultInjectingEnv disk(leveldb::Env::Default());
  Options options;
  options.set_env(&disk);
  disk.SetFaultErrno(ENOSPC);
  disk.SetFaultFileSuffix(".log");
  disk.SetFault(testing::FaultInjectingEnv::kWrite, true);
  const leveldb::Status refused = RepairDB(path_, options, "test");
  disk.SetFault(testing::FaultInjectingEnv::kWrite, false);
  EXPECT_TRUE(IsSystemFailure(refused, path_)) << refused.ToString();

  ASSERT_TRUE(RepairDB(path_, options, "test").ok());
  std::unique_ptr<DB> db;
  ASSERT_TRUE(DB::Open(options, path_, &db).ok());
  EXPECT_EQ(Read(*db, "k"), "first");
}

TEST_F(DbTest, ARepairOfAManifestThatLooksCutShortSetsNoTableAside) {
  // The header offsets of the live manifest's fragments: a masked checksum, a length in two
  // bytes, a type.
  const auto fragments = [](const std::string& manifest) {
    std::ifstream file(manifest, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    std::vector<size_t> offsets;
    for (size_t at = 0; at + 7 <= data.size();) {
      offsets.push_back(at);
      at += 7 + (static_cast<uint8_t>(data[at + 4]) | static_cast<uint8_t>(data[at + 5]) << 8);
    }
    return offsets;
  };
  enum class Loss { kFirstLength, kLastLength, kCutAfterTheFirst, kLastEditZeroed };
  for (const Loss loss :
       {Loss::kFirstLength, Loss::kLastLength, Loss::kCutAfterTheFirst, Loss::kLastEditZeroed}) {
    SCOPED_TRACE(loss == Loss::kFirstLength        ? "the first edit's length"
                 : loss == Loss::kLastLength       ? "the last edit's length"
                 : loss == Loss::kCutAfterTheFirst ? "cut after the first edit"
                                                   : "the last edit zeroed");
    std::filesystem::remove_all(path_);
    MakeTwoTables();
    if (loss == Loss::kLastLength || loss == Loss::kLastEditZeroed) {
      // The live manifest's last edit is a compaction's, whose table now holds every key.
      std::unique_ptr<DB> db = OpenNew();
      ASSERT_TRUE(db->Put(WriteOptions(), "d0", "v").ok());
      db->CompactAll();
    }
    std::string current;
    ASSERT_TRUE(
        leveldb::ReadFileToString(leveldb::Env::Default(), path_ + "/CURRENT", &current).ok());
    const std::string manifest = path_ + "/" + current.substr(0, current.size() - 1);
    const std::vector<size_t> offsets = fragments(manifest);
    ASSERT_GE(offsets.size(), 2u);
    if (loss == Loss::kCutAfterTheFirst) {
      std::filesystem::resize_file(manifest, offsets[1]);
    } else if (loss == Loss::kLastEditZeroed) {
      // Zeros to the end read as the room a file was given past its last write, and the edits
      // before them as a whole manifest.
      const auto size = static_cast<size_t>(std::filesystem::file_size(manifest));
      std::fstream file(manifest, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(static_cast<std::streamoff>(offsets.back()));
      file << std::string(size - offsets.back(), '\0');
    } else {
      std::fstream file(manifest, std::ios::in | std::ios::out | std::ios::binary);
      const size_t header = loss == Loss::kFirstLength ? offsets.front() : offsets.back();
      file.seekp(static_cast<std::streamoff>(header + 5));
      file.put('\x80');
    }
    ASSERT_TRUE(RepairDB(path_, Options(), "test").ok());
    std::unique_ptr<DB> db;
    ASSERT_TRUE(DB::Open(Options(), path_, &db).ok());
    EXPECT_EQ(Read(*db, "a0"), std::string(100, 'v'));
    EXPECT_EQ(Read(*db, "b39"), std::string(100, 'v'));
  }
}

// The state of the store's folder as a kill would leave it: copied at every removal or rename of a
// file of the store's, before it is made.
class FolderCopies {
 public:
  // Copies `path` into `copies`-<n> at the `at`th step from now (every step when `at` is 0).
  FolderCopies(testing::FaultInjectingEnv* env, const std::string& path, int at)
      : env_(env), path_(path) {
    env->SetOnFileGone([this, at](const std::string&) {
      ++steps_;
      if (at != 0 && steps_ != at) return;
      const std::string copy = path_ + ".killed-" + std::to_string(steps_);
      std::filesystem::remove_all(copy);
      testing::CopyStoreFolder(path_, copy);
      copies_.push_back(copy);
    });
  }
  ~FolderCopies() {
    env_->SetOnFileGone(nullptr);
    for (const std::string& copy : copies_) std::filesystem::remove_all(copy);
  }
  int steps() const { return steps_; }
  const std::vector<std::string>& copies() const { return copies_; }

 private:
  testing::FaultInjectingEnv* const env_;
  const std::string path_;
  int steps_ = 0;
  std::vector<std::string> copies_;
};

// What a start makes of the folder `path`: it finishes what a repair left, repairs what is owed
// or fails to open for damage, and opens the store.
std::unique_ptr<DB> StartAt(const std::string& path) {
  EXPECT_TRUE(FinishRepair(path, Options()).ok());
  RepairMark mark;
  EXPECT_TRUE(ReadRepairMark(FolderEnv::Disk(), path, &mark).ok());
  std::unique_ptr<DB> db;
  if (mark.owed != RepairMark::Owed::kRepair && DB::Open(Options(), path, &db).ok()) return db;
  db.reset();
  const leveldb::Status repaired = RepairDB(path, Options(), "test");
  EXPECT_TRUE(repaired.ok()) << repaired.ToString();
  EXPECT_TRUE(DB::Open(Options(), path, &db).ok());
  return db;
}

// The store's keys, with a digest of their values, or what failed.
std::string Contents(DB* db) {
  if (db == nullptr) return "(no store)";
  std::string keys;
  size_t digest = 0;
  std::unique_ptr<leveldb::Iterator> it = db->NewIterator(ReadOptions());
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    keys += it->key().ToString() + " ";
    digest = digest * 31 + std::hash<std::string>()(it->value().ToString());
  }
  if (!it->status().ok()) keys += "(failed: " + it->status().ToString() + ")";
  return keys + std::to_string(digest);
}

// What the whole repair of the store at `path` keeps, made on a copy of it.
std::string WholeRepairOf(const std::string& path) {
  const std::string whole = path + ".whole";
  std::filesystem::copy(path, whole, std::filesystem::copy_options::recursive);
  std::string contents;
  {
    std::unique_ptr<DB> db = StartAt(whole);
    contents = Contents(db.get());
  }
  std::filesystem::remove_all(whole);
  return contents;
}

// A kill at any step of a repair leaves the damaged store as it was, its mark owing the repair,
// or the repaired one on its way into place: the next start keeps what the whole repair keeps.
TEST_F(DbTest, ARepairKilledAtAnyStepKeepsWhatTheWholeRepairKeeps) {
  MakeDamagedStore();
  const std::map<std::string, uintmax_t> damaged = Files();
  const std::string expected = WholeRepairOf(path_);
  ASSERT_NE(expected.find("c19 "), std::string::npos) << expected;
  ASSERT_NE(expected.find("b39 "), std::string::npos) << expected;
  ASSERT_EQ(expected.find("a0 "), std::string::npos) << expected;

  testing::FaultInjectingEnv disk(leveldb::Env::Default());
  Options options;
  options.set_env(&disk);
  int steps = 0;
  {
    FolderCopies copies(&disk, path_, 0);
    ASSERT_TRUE(RepairDB(path_, options, "test").ok());
    steps = copies.steps();
    for (const std::string& killed : copies.copies()) {
      SCOPED_TRACE(killed);
      // As it was, with its mark, or with the repaired store's list of files in place.
      const bool put = std::filesystem::exists(killed + "/" + kRepairFolderName + "/REPAIR-FILES");
      RepairMark mark;
      ASSERT_TRUE(ReadRepairMark(FolderEnv::Disk(), killed, &mark).ok());
      if (!put && mark.owed == RepairMark::Owed::kRepair) {
        std::map<std::string, uintmax_t> files;
        for (const auto& entry : std::filesystem::directory_iterator(killed)) {
          if (entry.is_regular_file() && IsDataFileName(entry.path().filename().string())) {
            files[entry.path().filename().string()] = entry.file_size();
          }
        }
        std::map<std::string, uintmax_t> top = damaged;
        std::erase_if(top,
                      [](const auto& file) { return file.first.find('/') != std::string::npos; });
        EXPECT_EQ(files, top);
      }
      std::unique_ptr<DB> db = StartAt(killed);
      EXPECT_EQ(Contents(db.get()), expected);
      // The work folder was the repair's own at every step: nothing of it is left, nor set aside.
      EXPECT_FALSE(std::filesystem::exists(killed + "/" + kRepairFolderName));
      EXPECT_FALSE(std::filesystem::exists(killed + "/" + kRepairFolderName + ".aside"));
    }
  }
  EXPECT_GT(steps, 10);
}

// The released version's repair named neither itself nor the damaged store: not in its list,
// nor in its work folder's owner file, nor in its mark. A kill right after its commit leaves a
// work folder that no mark of this version owes: the start moves it aside whole and leaves the
// store as it is, its mark still owing the repair, which the next start makes again from the
// damaged store, keeping what the whole repair keeps.
TEST_F(DbTest, ARepairThatTheReleasedVersionCommittedIsMadeAgainFromTheDamagedStore) {
  namespace fs = std::filesystem;
  MakeDamagedStore();
  const std::map<std::string, uintmax_t> damaged = Files();
  const std::string expected = WholeRepairOf(path_);
  const std::string killed = path_ + ".killed";
  ASSERT_NO_FATAL_FAILURE(RepairCopyingAtCommit(killed));
  const std::string work = killed + "/" + kRepairFolderName;
  // The files as the released version wrote them: each without the lines that name the repair
  // and the damaged store.
  const auto released = [](const std::string& file, const std::string& checksum) {
    std::ifstream in(file);
    std::string text, line;
    while (std::getline(in, line)) {
      if (line.starts_with("repair ") || line.starts_with("damaged ") || line == "placing" ||
          (!checksum.empty() && line.starts_with(checksum))) {
        continue;
      }
      text += line + "\n";
    }
    if (!checksum.empty()) text += checksum + std::to_string(Crc32c(text)) + "\n";
    std::ofstream(file, std::ios::trunc) << text;
  };
  released(work + "/REPAIR-FILES", "checksum ");
  released(work + "/REPAIR-OWNER", "");
  released(killed + "/" + kRepairMarkName, "");

  ASSERT_TRUE(FinishRepair(killed, Options()).ok());
  EXPECT_FALSE(fs::exists(work));
  EXPECT_TRUE(fs::exists(work + ".aside/REPAIR-FILES"));
  std::map<std::string, uintmax_t> files;
  for (const auto& entry : fs::directory_iterator(killed)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && IsDataFileName(name)) files[name] = entry.file_size();
  }
  std::map<std::string, uintmax_t> top = damaged;
  std::erase_if(top, [](const auto& file) { return file.first.find('/') != std::string::npos; });
  EXPECT_EQ(files, top);
  RepairMark mark;
  ASSERT_TRUE(ReadRepairMark(FolderEnv::Disk(), killed, &mark).ok());
  EXPECT_EQ(mark.owed, RepairMark::Owed::kRepair);
  EXPECT_EQ(Contents(StartAt(killed).get()), expected);
  fs::remove_all(killed);
}

// A copy of a repair's committed work folder, put back once that repair is in place while its
// rebuild is still owed (the mark names the repair still), is neither put in place again nor
// removed: it goes aside whole, and what the store holds since (here a write after the repair)
// stays.
TEST_F(DbTest, ACopyOfAWorkFolderPutInPlaceAlreadyGoesAsideAndTheStoreKeepsItsLaterWrites) {
  namespace fs = std::filesystem;
  MakeDamagedStore();
  const std::string saved = path_ + ".committed";
  ASSERT_NO_FATAL_FAILURE(RepairCopyingAtCommit(saved));
  {
    std::unique_ptr<DB> db;
    ASSERT_TRUE(DB::Open(Options(), path_, &db).ok());
    ASSERT_TRUE(db->Put(WriteOptions(), "late", "kept").ok());
  }
  const std::string work = path_ + "/" + kRepairFolderName;
  fs::copy(saved + "/" + kRepairFolderName, work, fs::copy_options::recursive);
  ASSERT_TRUE(FinishRepair(path_, Options()).ok());
  EXPECT_FALSE(fs::exists(work));
  EXPECT_TRUE(fs::exists(work + ".aside/REPAIR-FILES"));
  RepairMark mark;
  ASSERT_TRUE(ReadRepairMark(FolderEnv::Disk(), path_, &mark).ok());
  EXPECT_EQ(mark.owed, RepairMark::Owed::kRebuild);
  std::unique_ptr<DB> db;
  ASSERT_TRUE(DB::Open(Options(), path_, &db).ok());
  EXPECT_EQ(Read(*db, "late"), "kept");
  EXPECT_EQ(Read(*db, "c19"), "v");
  db.reset();
  fs::remove_all(saved);
}

// A failure of the system after the repaired store became whole (here a folder that another
// program makes where a repaired table is to go) stops the putting in place part way; every
// later repair or start, failing the same way or not, finishes it and keeps what the whole repair
// keeps.
TEST_F(DbTest, ARepairStoppedWhileItIsPutInPlaceIsFinishedByTheNextStart) {
  MakeDamagedStore();
  const std::string expected = WholeRepairOf(path_);

  testing::FaultInjectingEnv disk(leveldb::Env::Default());
  Options options;
  options.set_env(&disk);
  const std::string work = path_ + "/" + kRepairFolderName + "/";
  int blocked = 0;
  disk.SetOnFileGone([&](const std::string& file) {
    const std::string name = file.substr(file.rfind('/') + 1);
    if (!file.starts_with(work) || !name.ends_with(".ldb") ||
        std::filesystem::exists(std::filesystem::symlink_status(path_ + "/" + name))) {
      return;
    }
    ++blocked;
    std::filesystem::create_directories(path_ + "/" + name + "/blocked");
  });
  for (int attempt = 0; attempt < 2; ++attempt) {
    const leveldb::Status stopped = RepairDB(path_, options, "test");
    EXPECT_TRUE(IsSystemFailure(stopped, path_)) << stopped.ToString();
  }
  disk.SetOnFileGone(nullptr);
  EXPECT_GE(blocked, 2);
  EXPECT_TRUE(std::filesystem::exists(work + "REPAIR-FILES"));
  std::unique_ptr<DB> db = StartAt(path_);
  EXPECT_EQ(Contents(db.get()), expected);
}

// An open that a kill stopped as it switched manifests (at the rename of CURRENT) leaves a newer
// manifest that names a newer log, while CURRENT names the old one: the last life's log, and the
// table made from it, are the store's. A repair then keeps them, as leveldb's own does.
TEST_F(DbTest, ARepairAfterAKillAtTheSwitchOfManifestsKeepsTheLastLife) {
  MakeTwoTables();
  {
    std::unique_ptr<DB> db = OpenNew();
    for (int i = 0; i < 10; ++i)
      ASSERT_TRUE(db->Put(WriteOptions(), "t" + std::to_string(i), "v").ok());
  }
  testing::FaultInjectingEnv disk(leveldb::Env::Default());
  Options options;
  options.set_env(&disk);
  std::string killed;
  disk.SetOnFileGone([&](const std::string& file) {
    if (!killed.empty() || file.find(".dbtmp") == std::string::npos) return;
    killed = path_ + ".killed";
    testing::CopyStoreFolder(path_, killed);
  });
  {
    std::unique_ptr<DB> db;
    ASSERT_TRUE(DB::Open(options, path_, &db).ok());
  }
  disk.SetOnFileGone(nullptr);
  ASSERT_FALSE(killed.empty()) << "no rename of CURRENT was seen";
  ASSERT_TRUE(RepairDB(killed, Options(), "test").ok());
  std::unique_ptr<DB> db;
  ASSERT_TRUE(DB::Open(Options(), killed, &db).ok());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Read(*db, "t" + std::to_string(i)), "v") << i;
  EXPECT_EQ(Read(*db, "a0"), std::string(100, 'v'));
  db.reset();
  std::filesystem::remove_all(killed);
}

// The repair of an earlier version of the program changed the store in place: it named each file
// in the mark, then moved it into the lost folder or made it. A kill part way left sound files in
// lost/; a start puts them back before it repairs, whatever step a kill stopped that at. What
// that repair named as made is not removed (no name read from the folder removes a file: one of
// them names a live table of the store), and nothing the mark names outside the store changes.
TEST_F(DbTest, AStartPutsBackWhatTheRepairOfAnEarlierVersionLeftInTheLostFolder) {
  namespace fs = std::filesystem;
  MakeTwoTables();
  {
    std::unique_ptr<DB> db = OpenNew();
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(db->Put(WriteOptions(), "c" + std::to_string(i), "v").ok());
    }
  }
  const std::string sound = path_ + ".sound";
  fs::rename(path_, sound);
  std::string expected;
  {
    const std::string copy = path_ + ".copy";
    fs::copy(sound, copy, fs::copy_options::recursive);
    expected = Contents(StartAt(copy).get());
    fs::remove_all(copy);
  }
  ASSERT_NE(expected.find("a99 "), std::string::npos) << expected;
  const std::string beside = path_ + ".beside";

  // Where a kill stopped that version's repair: as it read the tables (a table begun from the
  // log, the log and the larger table, which the disk failed to read, moved aside, the manifest
  // named and not yet moved), or as it put its own manifest and CURRENT in place.
  for (const bool installing : {false, true}) {
    SCOPED_TRACE(installing ? "installing its manifest" : "reading the tables");
    fs::remove_all(path_);
    fs::copy(sound, path_, fs::copy_options::recursive);
    const std::string table = testing::TableFiles(path_).front().filename().string();
    const std::string live_table = testing::TableFiles(path_).back().filename().string();
    ASSERT_NE(table, live_table);
    std::string log, manifest;
    for (const auto& entry : fs::directory_iterator(path_)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".log")) log = name;
      if (name.starts_with("MANIFEST-")) manifest = name;
    }
    fs::create_directory(path_ + "/lost");
    fs::rename(path_ + "/" + log, path_ + "/lost/" + log);
    fs::rename(path_ + "/" + table, path_ + "/lost/" + table);
    std::ofstream(path_ + "/000090.ldb") << "half a table";
    std::ofstream(beside) << "kept";
    std::string lines = "moved " + log + "\nmoved " + table + "\nmoved " + manifest +
                        "\ncreated 000090.ldb\ncreated " + live_table + "\ncreated ../" +
                        fs::path(beside).filename().string() + "\n";
    if (installing) {
      fs::rename(path_ + "/" + manifest, path_ + "/lost/" + manifest);
      std::ofstream(path_ + "/MANIFEST-000001") << "its manifest";
      std::ofstream(path_ + "/CURRENT") << "MANIFEST-000001\n";
      lines += "created MANIFEST-000001\ncreated CURRENT\n";
    }
    std::ofstream(path_ + "/" + kRepairMarkName) << "owes repair\nreason test\n" << lines;

    testing::FaultInjectingEnv disk(leveldb::Env::Default());
    Options options;
    options.set_env(&disk);
    {
      FolderCopies copies(&disk, path_, 0);
      ASSERT_TRUE(FinishRepair(path_, options).ok());
      EXPECT_GE(copies.steps(), installing ? 4 : 3);
      for (const std::string& killed : copies.copies()) {
        SCOPED_TRACE(killed);
        EXPECT_EQ(Contents(StartAt(killed).get()), expected);
      }
    }
    for (const std::string& name : {log, table, manifest, live_table}) {
      EXPECT_EQ(fs::status(path_ + "/" + name).type(), fs::file_type::regular) << name;
    }
    for (const char* made : {"000090.ldb", "MANIFEST-000001", "CURRENT"}) {
      EXPECT_EQ(fs::exists(path_ + "/" + made),
                installing || made != std::string("MANIFEST-000001"))
          << made;
    }
    EXPECT_TRUE(fs::exists(beside));
    RepairMark mark;
    ASSERT_TRUE(ReadRepairMark(FolderEnv::Disk(), path_, &mark).ok());
    EXPECT_EQ(mark.owed, RepairMark::Owed::kRepair);
    EXPECT_TRUE(mark.earlier_moved.empty());
    EXPECT_EQ(Contents(StartAt(path_).get()), expected);
  }
  fs::remove_all(sound);
  fs::remove(beside);
}

// Where the disk cannot link (here a store in memory), the repair copies the store's files into
// its work folder. Too little room for the copies is a failure of the system: reported, nothing
// changed or set aside, and the repair is made once there is room.
TEST(RepairCopyTest, TooLittleRoomForTheRepairChangesNothingAndTheRepairComesOnceThereIsRoom) {
  const std::unique_ptr<testing::FaultInjectingEnv> disk = testing::FaultInjectingEnv::InMemory();
  const std::string path = "/in-memory/store";
  Options options;
  options.set_env(disk.get());
  options.set_create_if_missing(true);
  for (const char* life : {"a", "b", "c"}) {
    std::unique_ptr<DB> db;
    ASSERT_TRUE(DB::Open(options, path, &db).ok());
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(db->Put(WriteOptions(), life + std::to_string(i), std::string(100, 'v')).ok());
    }
  }
  ASSERT_TRUE(WriteRepairMark(disk.get(), path, {RepairMark::Owed::kRepair, "test"}).ok());
  // The store's files; the mark, which names each repair as it begins, is read on its own.
  const auto files = [&] {
    std::vector<std::string> children;
    EXPECT_TRUE(disk->GetChildren(path, &children).ok());
    std::map<std::string, uint64_t> sizes;
    for (const std::string& name : children) {
      uint64_t size = 0;
      if (disk->GetFileSize(path + "/" + name, &size).ok() && name != "LOG" && name != "LOCK" &&
          name != kRepairMarkName) {
        sizes[name] = size;
      }
    }
    return sizes;
  };
  const std::map<std::string, uint64_t> before = files();
  disk->SetFaultErrno(ENOSPC);
  disk->SetFaultFileSuffix(".ldb");
  disk->SetFault(testing::FaultInjectingEnv::kWrite, true);
  std::vector<std::string> set_aside = {"untouched"};
  const leveldb::Status full = RepairDB(path, options, "test", &set_aside);
  disk->SetFault(testing::FaultInjectingEnv::kWrite, false);
  EXPECT_TRUE(IsSystemFailure(full, path)) << full.ToString();
  EXPECT_TRUE(set_aside.empty());
  EXPECT_EQ(files(), before);
  RepairMark mark;
  ASSERT_TRUE(ReadRepairMark(disk.get(), path, &mark).ok());
  EXPECT_EQ(mark.owed, RepairMark::Owed::kRepair);

  const leveldb::Status repaired = RepairDB(path, options, "test", &set_aside);
  ASSERT_TRUE(repaired.ok()) << repaired.ToString();
  std::unique_ptr<DB> db;
  ASSERT_TRUE(DB::Open(options, path, &db).ok());
  for (const char* life : {"a", "b", "c"}) {
    std::string value;
    EXPECT_TRUE(db->Get(ReadOptions(), life + std::string("29"), &value).ok()) << life;
  }
  ASSERT_TRUE(ReadRepairMark(disk.get(), path, &mark).ok());
  EXPECT_EQ(mark.owed, RepairMark::Owed::kRebuild);
}

// A work folder is applied only when it is the one that the store's mark owes and its list
// describes a whole store that the folder holds: a list that the checksum passes but names no
// file, that names CURRENT without its manifest, or CURRENT and its manifest without the tables
// that the manifest names (which the putting in place would set aside), that gives a file another
// checksum, or that an older version wrote without any, in the work folder of the repair that the
// mark names, and a list that describes the whole store but names another repair or none, go
// aside with their folder, and the store is opened as it is, every record kept, nothing set aside
// and its repair still owed.
TEST_F(DbTest, AWorkFolderWhoseListDescribesNoWholeStoreGoesAsideAndTheStoreStaysAsItIs) {
  namespace fs = std::filesystem;
  MakeTwoTables();
  const std::string expected = Contents(OpenNew().get());
  // Each case begins from the store as it is here, which the lists describe.
  const std::string pristine = path_ + ".pristine";
  fs::remove_all(pristine);
  fs::copy(path_, pristine, fs::copy_options::recursive);
  std::vector<ListedFile> damaged;
  ASSERT_TRUE(CurrentAndManifest(FolderEnv::Disk(), path_, &damaged).ok());
  ASSERT_EQ(damaged.size(), 2u);
  const ListedFile& current = damaged[0];
  // Every file of the store, CURRENT last: a whole store, in place.
  std::vector<ListedFile> whole;
  std::vector<std::string> names;
  ASSERT_TRUE(StoreFilesIn(FolderEnv::Disk(), path_, &names).ok());
  for (const std::string& name : names) {
    if (name != "CURRENT") whole.push_back({name, {}});
  }
  whole.push_back({"CURRENT", {}});
  for (ListedFile& file : whole) {
    ASSERT_TRUE(DigestOf(FolderEnv::Disk(), path_ + "/" + file.name, &file.digest).ok());
  }
  const std::string repair = NewRepairName();
  const auto listed = [&](std::vector<ListedFile> files, const std::string& name) {
    FileList list;
    list.damage = "test";
    list.repair = name;
    list.damaged = damaged;
    list.files = std::move(files);
    return FormatFileList(list);
  };
  const struct {
    const char* what;
    std::string list;
  } kCases[] = {
      {"naming no file", listed({}, repair)},
      {"naming CURRENT without its manifest", listed({current}, repair)},
      {"naming CURRENT and its manifest without its tables", listed({damaged[1], current}, repair)},
      {"with a wrong checksum of a file",
       listed({{damaged[1].name, {1, 2}}, {"CURRENT", {current.digest.size, 3}}}, repair)},
      {"of an older version", "no mark\ndamage test\nCURRENT\nchecksum 1\n"},
      {"of another repair", listed(whole, NewRepairName())},
      {"naming no repair", listed(whole, "")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string work = path_ + "/" + kRepairFolderName;
    fs::remove_all(path_);
    fs::copy(pristine, path_, fs::copy_options::recursive);
    ASSERT_TRUE(
        WriteRepairMark(FolderEnv::Disk(), path_, {RepairMark::Owed::kRepair, "test", repair})
            .ok());
    ASSERT_TRUE(MakeWorkFolder(FolderEnv::Disk(), path_, repair).ok());
    std::ofstream(work + "/REPAIR-FILES") << c.list;
    const std::map<std::string, uintmax_t> files = Files();
    ASSERT_TRUE(FinishRepair(path_, Options()).ok());
    EXPECT_FALSE(fs::exists(work));
    EXPECT_TRUE(fs::exists(work + ".aside/REPAIR-FILES"));
    EXPECT_EQ(Files(), files);
    RepairMark mark;
    ASSERT_TRUE(ReadRepairMark(FolderEnv::Disk(), path_, &mark).ok());
    EXPECT_EQ(mark.owed, RepairMark::Owed::kRepair);
    EXPECT_EQ(Contents(OpenNew().get()), expected);
  }
  fs::remove_all(pristine);
}

// An earlier version also named in its mark each file that its repair made. Those lines remove
// nothing: here they name every file of the store, its live tables and log among them, and the
// start keeps every record.
TEST_F(DbTest, AnEarlierVersionsLinesOfWhatItMadeRemoveNothing) {
  MakeTwoTables();
  {
    std::unique_ptr<DB> db = OpenNew();
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(db->Put(WriteOptions(), "c" + std::to_string(i), "v").ok());
  }
  const std::string expected = WholeRepairOf(path_);
  ASSERT_NE(expected.find("c19 "), std::string::npos) << expected;
  std::string lines = "owes repair\nreason test\n";
  for (const auto& entry : std::filesystem::directory_iterator(path_)) {
    const std::string name = entry.path().filename().string();
    if (IsStoreFileName(name)) lines += "created " + name + "\n";
  }
  std::ofstream(path_ + "/" + kRepairMarkName) << lines;
  EXPECT_EQ(Contents(StartAt(path_).get()), expected);
}

TEST(LogFileTest, ReadsTheRecordsWhoseChecksumsHoldAndTellsDamageFromACutEnd) {
  const std::string path = ::testing::TempDir() + "orva_log_file_" + std::to_string(getpid());
  FolderEnv* env = FolderEnv::Disk();
  // Small records, and one that spans three blocks.
  std::vector<std::string> records;
  for (int i = 0; i < 50; ++i) records.push_back("record " + std::to_string(i));
  records.push_back(std::string(70000, 'x'));
  records.push_back("after the large one");
  ASSERT_TRUE(WriteLogFile(env, path, records).ok());
  const auto damaged_at = [&](size_t offset, char byte) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    file.put(byte);
  };
  const std::string text = [&] {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }();

  LogRecords log;
  ASSERT_TRUE(ReadLogFile(env, path, &log).ok());
  EXPECT_EQ(log.records, records);
  EXPECT_FALSE(log.damaged);

  // A kill in the middle of the last write: no damage, the cut record was never answered.
  std::filesystem::resize_file(path, text.size() - 5);
  ASSERT_TRUE(ReadLogFile(env, path, &log).ok());
  EXPECT_FALSE(log.damaged);
  EXPECT_EQ(log.records, std::vector<std::string>(records.begin(), records.end() - 1));
  std::filesystem::remove(path);
  ASSERT_TRUE(WriteLogFile(env, path, records).ok());

  // A changed byte in a small record, and one in the middle fragment of the large one.
  damaged_at(text.find("record 7") + 7, '#');
  damaged_at(40000, 'y');
  ASSERT_TRUE(ReadLogFile(env, path, &log).ok());
  EXPECT_TRUE(log.damaged);
  std::vector<std::string> kept = records;
  kept.erase(kept.begin() + 50);
  kept.erase(kept.begin() + 7);
  EXPECT_EQ(log.records, kept);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace syncer::db
