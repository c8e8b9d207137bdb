#include "syncer/core/db/db.h"
#include "syncer/core/db/repair/destroy_db.h"
#include "syncer/core/db/store_lock.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "gtest/gtest.h"
#include "leveldb/env.h"
#include "syncer/core/db/log_file.h"
#include "syncer/core/db/repair/repair.h"
#include "syncer/core/db/repair_mark.h"
#include "syncer/core/db/store_folder.h"
#include "testing/db_fixture.h"
#include "testing/fault_env.h"
#include "testing/lock_probe.h"
#include "testing/private_files.h"
#include "testing/table_damage.h"

namespace syncer::db {
namespace {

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
