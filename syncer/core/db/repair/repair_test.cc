#include "syncer/core/db/repair/repair.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "gtest/gtest.h"
#include "leveldb/env.h"
#include "leveldb/write_batch.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/log_file.h"
#include "syncer/core/db/repair/destroy_db.h"
#include "syncer/core/db/repair/file_copies.h"
#include "syncer/core/db/repair/repair_commit.h"
#include "syncer/core/db/repair/repair_file_list.h"
#include "syncer/core/db/repair/repair_work.h"
#include "syncer/core/db/repair_mark.h"
#include "syncer/core/db/store_folder.h"
#include "testing/commit_copy.h"
#include "testing/db_fixture.h"
#include "testing/fault_env.h"
#include "testing/store_copy.h"
#include "testing/table_damage.h"

namespace syncer::db {
namespace {

class RepairTest : public DbTest {
 protected:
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
};

TEST_F(RepairTest, DestroysAndRepairs) {
  ASSERT_TRUE(OpenNew()->Put(WriteOptions(), "k", "v").ok());
  ASSERT_TRUE(RepairDB(path_, Options(), "test").ok());
  std::unique_ptr<DB> db;
  ASSERT_TRUE(DB::Open(Options(), path_, &db).ok());
  EXPECT_EQ(Read(*db, "k"), "v");
  db.reset();

  ASSERT_TRUE(DestroyDB(path_, Options()).ok());
  EXPECT_FALSE(DB::Open(Options(), path_, &db).ok());
}

// leveldb's own repair takes no lock: it would rebuild the files of a store that another
// instance has open.
TEST_F(RepairTest, RepairsOnlyAStoreThatNoOneHoldsAndNamesWhatItSetAside) {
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

// leveldb's repair sets aside every file it fails to read or to write a table from, whatever the
// reason. A failure of the system during the repair leaves the store as it was, since the repair
// runs on a store built beside it; the repair stays owed, and once the system is well it keeps
// every sound file.
TEST_F(RepairTest, ARepairThatMeetsAFailureOfTheSystemLeavesTheStoreAsItWas) {
  using Fault = testing::FaultInjectingEnv::Fault;
  const testing::FaultInjectingEnv::Failure kCases[] = {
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
    disk.Fail(c);
    std::vector<std::string> set_aside = {"untouched"};
    const leveldb::Status failed = RepairDB(path_, options, "test", &set_aside);
    disk.Heal(c);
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

// leveldb's repair reads logs without their checksums, and would take a changed byte of a log for
// data. The repair leaves out the record that fails its checksum and keeps every other one.
TEST_F(RepairTest, ARepairTakesNoRecordOfALogThatFailsItsChecksum) {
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

// A disk that lists a folder by the names of its files, the newest or the oldest first.
class SortedListingDisk : public testing::FaultInjectingEnv {
 public:
  explicit SortedListingDisk(bool newest_first)
      : FaultInjectingEnv(leveldb::Env::Default()), newest_first_(newest_first) {}
  leveldb::Status List(const std::string& folder, std::vector<std::string>* names) override {
    leveldb::Status status = FaultInjectingEnv::List(folder, names);
    std::sort(names->begin(), names->end());
    if (newest_first_) std::reverse(names->begin(), names->end());
    return status;
  }

 private:
  const bool newest_first_;
};

// A kill right after the store began a new log, before the table of the old log's records was
// written, leaves two logs, each with a version of a record. leveldb's repair makes a table of
// each log, numbered in the order in which the folder lists the logs (or, for a log that failed
// its checksum, in which its clean copy was made), and puts every table in level 0, where a read
// takes the table of the highest number for the newest. Every read of the repaired store finds
// the newest record of each key.
TEST_F(RepairTest, ARepairedStoreReadsTheNewestVersionOfEachRecordWhateverItsTablesAreNumbered) {
  const struct {
    const char* what;
    bool newest_listed_first;
    bool older_log_damaged;
  } kCases[] = {
      {"the folder lists the newer log first", true, false},
      {"the older log failed its checksum: its clean copy is the newest file", false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    namespace fs = std::filesystem;
    fs::remove_all(path_);
    const auto newest_log = [&] {
      std::string newest;
      for (const auto& entry : fs::directory_iterator(path_)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".log") && (newest.empty() || name > newest)) newest = name;
      }
      return newest;
    };
    {
      std::unique_ptr<DB> db = OpenNew();
      ASSERT_TRUE(db->Put(WriteOptions(), "k", "older").ok());
      ASSERT_TRUE(db->Put(WriteOptions(), "deleted", "older").ok());
      ASSERT_TRUE(db->Put(WriteOptions(), "damaged", std::string(100, 'd')).ok());
    }
    const std::string older_log = newest_log();
    const std::string first_life = path_ + ".first";
    fs::remove_all(first_life);
    testing::CopyStoreFolder(path_, first_life);
    // The next life turns that log into a table and writes a newer version in a log of its own.
    {
      std::unique_ptr<DB> db = OpenNew();
      ASSERT_TRUE(db->Put(WriteOptions(), "k", "newer").ok());
      leveldb::WriteBatch deletion;
      deletion.Delete("deleted");
      ASSERT_TRUE(db->Write(WriteOptions(), &deletion).ok());
    }
    const std::string newer_log = newest_log();
    fs::copy_file(path_ + "/" + newer_log, first_life + "/" + newer_log);
    fs::remove_all(path_);
    fs::rename(first_life, path_);
    if (c.older_log_damaged) {
      std::fstream file(path_ + "/" + older_log, std::ios::in | std::ios::out | std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      const size_t at = bytes.find(std::string(100, 'd'));
      ASSERT_NE(at, std::string::npos);
      file.seekp(static_cast<std::streamoff>(at + 4));
      file.put('$');
    }

    SortedListingDisk disk(c.newest_listed_first);
    Options options;
    options.set_env(&disk);
    ASSERT_TRUE(RepairDB(path_, options, "test").ok());
    std::unique_ptr<DB> db;
    ASSERT_TRUE(DB::Open(Options(), path_, &db).ok());
    EXPECT_EQ(Read(*db, "k"), "newer");
    EXPECT_EQ(Read(*db, "deleted"), "(none)");
    EXPECT_EQ(Read(*db, "damaged"), c.older_log_damaged ? "(none)" : std::string(100, 'd'));
  }
}

// A compaction leaves the tables it replaced in the folder while a read holds them, and a kill
// leaves them there. Their records are older versions, and a deletion that the compaction
// applied is not in the table that replaced them: leveldb's repair would bring the deleted record
// back. The manifest names the live tables; the repair sets the others aside.
TEST_F(RepairTest, ARepairLeavesOutTheTablesThatACompactionReplaced) {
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
TEST_F(RepairTest, ARepairThatCannotCleanADamagedLogIsGivenUpBeforeLeveldbReadsIt) {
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

TEST_F(RepairTest, ARepairOfAManifestThatLooksCutShortSetsNoTableAside) {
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
TEST_F(RepairTest, ARepairKilledAtAnyStepKeepsWhatTheWholeRepairKeeps) {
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
TEST_F(RepairTest, ARepairThatTheReleasedVersionCommittedIsMadeAgainFromTheDamagedStore) {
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
TEST_F(RepairTest, ACopyOfAWorkFolderPutInPlaceAlreadyGoesAsideAndTheStoreKeepsItsLaterWrites) {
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
TEST_F(RepairTest, ARepairStoppedWhileItIsPutInPlaceIsFinishedByTheNextStart) {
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
TEST_F(RepairTest, ARepairAfterAKillAtTheSwitchOfManifestsKeepsTheLastLife) {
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
TEST_F(RepairTest, AStartPutsBackWhatTheRepairOfAnEarlierVersionLeftInTheLostFolder) {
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
TEST_F(RepairTest, AWorkFolderWhoseListDescribesNoWholeStoreGoesAsideAndTheStoreStaysAsItIs) {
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
TEST_F(RepairTest, AnEarlierVersionsLinesOfWhatItMadeRemoveNothing) {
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

}  // namespace
}  // namespace syncer::db
