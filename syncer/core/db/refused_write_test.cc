// A write that the system refused costs no other write: every write answered OK is kept, and the
// store takes writes again once the disk does, without a restart.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "leveldb/db.h"
#include "leveldb/write_batch.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/repair_mark.h"
#include "syncer/core/db/store_env.h"
#include "testing/fake_clock.h"
#include "testing/fault_env.h"
#include "testing/lock_probe.h"
#include "testing/log_capture.h"
#include "testing/scratch_dir.h"

namespace syncer::db {
namespace {

using testing::FaultInjectingEnv;

constexpr char kPath[] = "/store";

// A value of about a kilobyte, so that a few dozen records fill one of the log's 32 KB blocks.
std::string ValueOf(int i) {
  return std::string(1000, static_cast<char>('a' + i % 26)) + std::to_string(i);
}
std::string KeyOf(int i) { return "key" + std::to_string(100000 + i); }

// leveldb as installed, with nothing of the store's in between: one append of the log that
// fails, then writes that succeed, and the next open reads the log as damaged from the torn
// record on. A record is a header appended, its payload appended, a flush.
TEST(RefusedWriteTest, LeveldbFramesTheRecordsAfterAFailedAppendInsideTheTornOne) {
  const struct {
    int appends_before;  // Of the first record: 0 fails its header, 1 its payload.
    const char* open_says;
  } kCases[] = {{0, "bad record length"}, {1, "checksum mismatch"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.open_says);
    std::unique_ptr<FaultInjectingEnv> env = FaultInjectingEnv::InMemory();
    leveldb::Options options;
    options.env = env.get();
    options.create_if_missing = true;
    options.paranoid_checks = true;
    leveldb::DB* raw = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(options, kPath, &raw).ok());
    std::unique_ptr<leveldb::DB> db(raw);
    env->SetFaultFileSuffix(".log");
    env->SetFaultWindow(FaultInjectingEnv::kWrite, c.appends_before, 1);
    EXPECT_TRUE(db->Put(leveldb::WriteOptions(), KeyOf(0), ValueOf(0)).IsIOError());
    int answered = 0;
    for (int i = 1; i <= 100; ++i) {
      answered += db->Put(leveldb::WriteOptions(), KeyOf(i), ValueOf(i)).ok();
    }
    EXPECT_EQ(answered, 100) << "leveldb keeps no error for a failed append";
    db.reset();

    const leveldb::Status status = leveldb::DB::Open(options, kPath, &raw);
    EXPECT_TRUE(status.IsCorruption()) << status.ToString();
    EXPECT_NE(status.ToString().find(c.open_says), std::string::npos) << status.ToString();
    delete raw;
    options.paranoid_checks = false;
    ASSERT_TRUE(leveldb::DB::Open(options, kPath, &raw).ok());
    db.reset(raw);
    int kept = 0;
    std::string value;
    for (int i = 1; i <= 100; ++i) kept += db->Get(leveldb::ReadOptions(), KeyOf(i), &value).ok();
    EXPECT_LT(kept, 100) << "answered writes framed inside the torn record are lost";

    // A failed sync, on the other hand, leveldb keeps: it refuses every write after it.
    env->SetFault(FaultInjectingEnv::kSync, true);
    leveldb::WriteOptions synced;
    synced.sync = true;
    EXPECT_FALSE(db->Put(synced, "a", "1").ok());
    env->SetFault(FaultInjectingEnv::kSync, false);
    EXPECT_FALSE(db->Put(leveldb::WriteOptions(), "b", "2").ok());
  }
}

// How the disk fails: which operation, on which files, with which error, and how the fault ends.
struct DiskFault {
  const char* name;
  FaultInjectingEnv::Fault fault;
  const char* files;
  int error;
  int every;     // One operation in `every` fails; 0 for a window instead.
  int after;     // A window: operations let through first,
  int failures;  // and the failures that follow before the disk heals.
};

constexpr DiskFault kDiskFaults[] = {
    {"one log append in 7", FaultInjectingEnv::kWrite, ".log", EIO, 7, 0, 0},
    {"a full disk for the log", FaultInjectingEnv::kWrite, ".log", ENOSPC, 0, 40, 30},
    {"one table write in 5", FaultInjectingEnv::kWrite, ".ldb", EIO, 5, 0, 0},
    {"a full disk for the tables", FaultInjectingEnv::kWrite, ".ldb", ENOSPC, 0, 10, 200},
    {"one table sync in 2", FaultInjectingEnv::kSync, ".ldb", EIO, 2, 0, 0},
    {"one manifest write in 3", FaultInjectingEnv::kWrite, "MANIFEST-", EIO, 3, 0, 0},
    {"a manifest that cannot be synced", FaultInjectingEnv::kSync, "MANIFEST-", ENOSPC, 0, 2, 6},
    {"a full disk", FaultInjectingEnv::kWrite, "", ENOSPC, 0, 60, 150},
    // Opening the store again writes a table too, and fails: no database is open for a while.
    {"tables that cannot be created", FaultInjectingEnv::kFileCreation, ".ldb", EIO, 0, 1, 6},
};

class RefusedWriteRun {
 public:
  explicit RefusedWriteRun(const DiskFault& fault) : fault_(fault) {
    options_.set_create_if_missing(true);
    options_.set_paranoid_checks(true);
    options_.set_env(env_.get());
    options_.set_clock(&clock_);
    EXPECT_TRUE(DB::Open(options_, kPath, &db_).ok());
  }

  // Writes with the fault on, compacting now and then so that tables and manifests are written,
  // but not in the last quarter, so that the log that the open reads holds writes made through
  // the fault; then the fault ends.
  void WriteThroughTheFault() {
    env_->SetFaultErrno(fault_.error);
    env_->SetFaultFileSuffix(fault_.files);
    if (fault_.every > 0) {
      env_->SetFaultEvery(fault_.fault, fault_.every);
    } else {
      env_->SetFaultWindow(fault_.fault, fault_.after, fault_.failures);
    }
    for (int i = 0; i < 400; ++i) {
      Write(i);
      if (i % 40 == 39 && i < 300) db_->CompactAll();
      clock_.Advance(std::chrono::milliseconds(300));
    }
    env_->SetFault(fault_.fault, false);
  }

  // Once the disk is well, a write is answered OK within the longest wait between tries.
  void ExpectWritesTakenAgain() {
    bool taken = false;
    for (int i = 400; i < 420 && !taken; ++i) {
      taken = Write(i);
      clock_.Advance(kLongestWriteRetry / 4);
    }
    EXPECT_TRUE(taken) << "no write is taken once the disk is well";
    EXPECT_FALSE(db_->RefusesWrites());
    EXPECT_GT(refused_, 0) << "the fault never met a write";
  }

  // Every write answered OK is there after the store is opened again, no refused one came back
  // (the writes after it were made without it), and nothing was damage.
  void ExpectAnsweredWritesKept() {
    EXPECT_TRUE(db_->FirstDamage().ok()) << db_->FirstDamage().ToString();
    db_.reset();
    RepairMark mark;
    ASSERT_TRUE(ReadRepairMark(env_.get(), kPath, &mark).ok());
    EXPECT_EQ(mark.owed, RepairMark::Owed::kNothing);
    const leveldb::Status status = DB::Open(options_, kPath, &db_);
    ASSERT_TRUE(status.ok()) << status.ToString();
    int lost = 0;
    for (const auto& [key, value] : answered_) {
      std::string held;
      if (!db_->Get(ReadOptions(), key, &held).ok() || held != value) ++lost;
    }
    EXPECT_EQ(lost, 0) << "of " << answered_.size() << " answered writes";
    int back = 0;
    for (const std::string& key : refused_keys_) {
      std::string held;
      back += db_->Get(ReadOptions(), key, &held).ok();
    }
    EXPECT_EQ(back, 0) << "of " << refused_keys_.size() << " keys of refused writes";
  }

 private:
  bool Write(int i) {
    // A batch of two records, as most of the store's writes are.
    leveldb::WriteBatch batch;
    batch.Put(KeyOf(i), ValueOf(i));
    batch.Put(KeyOf(i) + "/index", std::to_string(i));
    const leveldb::Status status = db_->Write(WriteOptions(), &batch);
    if (!status.ok()) {
      ++refused_;
      refused_keys_.push_back(KeyOf(i));
      EXPECT_TRUE(status.IsIOError()) << status.ToString();
      return false;
    }
    answered_[KeyOf(i)] = ValueOf(i);
    answered_[KeyOf(i) + "/index"] = std::to_string(i);
    return true;
  }

  const DiskFault fault_;
  std::unique_ptr<FaultInjectingEnv> env_ = FaultInjectingEnv::InMemory();
  testing::FakeClock clock_{1'700'000'000'000'000};
  Options options_;
  std::unique_ptr<DB> db_;
  std::map<std::string, std::string> answered_;
  int refused_ = 0;
  std::vector<std::string> refused_keys_;
};

TEST(RefusedWriteTest, EveryAnsweredWriteIsKeptAndWritesAreTakenOnceTheDiskIsWell) {
  for (const DiskFault& fault : kDiskFaults) {
    SCOPED_TRACE(fault.name);
    RefusedWriteRun run(fault);
    run.WriteThroughTheFault();
    run.ExpectWritesTakenAgain();
    run.ExpectAnsweredWritesKept();
  }
}

// A store over a disk in memory whose faults a test switches, its waits on a fake clock.
struct FaultyStore {
  FaultyStore() {
    options.set_create_if_missing(true);
    options.set_env(env.get());
    options.set_clock(&clock);
    EXPECT_TRUE(DB::Open(options, kPath, &db).ok());
  }

  std::unique_ptr<FaultInjectingEnv> env = FaultInjectingEnv::InMemory();
  testing::FakeClock clock{1'700'000'000'000'000};
  Options options;
  std::unique_ptr<DB> db;
};

// A store in the folder `path` of the system's disk, through a fault-injecting Env over it. Open
// opens it and writes one record; the Env's hooks are set before.
struct StoreOnDisk {
  explicit StoreOnDisk(std::string folder) : path(std::move(folder)) {
    options.set_create_if_missing(true);
    options.set_env(&env);
    options.set_clock(&clock);
  }
  void Open() {
    ASSERT_TRUE(DB::Open(options, path, &db).ok());
    ASSERT_TRUE(db->Put(WriteOptions(), "kept", "1").ok());
  }

  const std::string path;
  FaultInjectingEnv env{leveldb::Env::Default()};
  testing::FakeClock clock{1'700'000'000'000'000};
  Options options;
  std::unique_ptr<DB> db;
};

// A record that reached the log whole though its write was refused (the flush after it failed)
// is no write of the store: the writes after it are made without it. Neither the open of the
// next start nor an open again in the process (after an error that leveldb keeps: here a table
// it could not make) may read it back from the old log.
TEST(RefusedWriteTest, ARefusedRecordWholeInTheLogIsNotReadBackByALaterOpen) {
  for (const bool opened_again : {false, true}) {
    SCOPED_TRACE(opened_again ? "opened again in the process" : "a new log begun");
    FaultyStore store;
    FaultInjectingEnv* const env = store.env.get();
    testing::FakeClock& clock = store.clock;
    std::unique_ptr<DB>& db = store.db;
    ASSERT_TRUE(db->Put(WriteOptions(), "group", "G0").ok());

    // The header and the payload are appended, the flush fails.
    env->SetFaultFileSuffix(".log");
    env->SetFaultWindow(FaultInjectingEnv::kWrite, 2, 1);
    leveldb::WriteBatch refused;
    refused.Put("object/x", "x");
    refused.Put("group", "G0+x");
    ASSERT_TRUE(db->Write(WriteOptions(), &refused).IsIOError());
    // (A read would take up writes at once, so none comes before the table fault.)
    if (opened_again) {
      env->SetFaultFileSuffix(".ldb");
      env->SetFault(FaultInjectingEnv::kFileCreation, true);
      db->CompactAll();
      clock.Advance(kLongestWriteRetry);
      EXPECT_TRUE(db->Put(WriteOptions(), "refused", "r").IsIOError());
      env->SetFault(FaultInjectingEnv::kFileCreation, false);
    }

    clock.Advance(kLongestWriteRetry);
    leveldb::WriteBatch later;
    later.Put("object/y", "y");
    later.Put("group", "G0+y");
    ASSERT_TRUE(db->Write(WriteOptions(), &later).ok());
    std::string value;
    EXPECT_TRUE(db->Get(ReadOptions(), "object/x", &value).IsNotFound());
    db.reset();
    ASSERT_TRUE(DB::Open(store.options, kPath, &db).ok());
    EXPECT_TRUE(db->Get(ReadOptions(), "object/x", &value).IsNotFound())
        << "the refused record came back";
    ASSERT_TRUE(db->Get(ReadOptions(), "group", &value).ok());
    EXPECT_EQ(value, "G0+y");
    EXPECT_TRUE(db->FirstDamage().ok()) << db->FirstDamage().ToString();
  }
}

// leveldb keeps a failed table write as an error that only an open clears; the store opens it
// again in this process, but not under an iterator or snapshot, which read the database open now.
TEST(RefusedWriteTest, AStoreThatKeepsAnErrorIsOpenedAgainOnceNoViewIsAlive) {
  FaultyStore store;
  FaultInjectingEnv* const env = store.env.get();
  testing::FakeClock& clock = store.clock;
  std::unique_ptr<DB>& db = store.db;
  ASSERT_TRUE(db->Put(WriteOptions(), "kept", "1").ok());
  for (const bool snapshot_alive : {false, true}) {
    SCOPED_TRACE(snapshot_alive ? "a snapshot alive" : "an iterator alive");
    std::unique_ptr<Snapshot> snapshot;
    std::unique_ptr<leveldb::Iterator> iterator;
    if (snapshot_alive) {
      snapshot = db->GetSnapshot();
    } else {
      iterator = db->NewIterator(ReadOptions());
    }
    env->SetFaultErrno(ENOSPC);
    env->SetFaultFileSuffix(".ldb");
    env->SetFault(FaultInjectingEnv::kWrite, true);
    db->CompactAll();
    EXPECT_TRUE(db->Put(WriteOptions(), "refused", "2").IsIOError());
    env->SetFault(FaultInjectingEnv::kWrite, false);
    clock.Advance(kLongestWriteRetry);
    EXPECT_TRUE(db->Put(WriteOptions(), "while viewed", "3").IsIOError());
    std::string value;
    EXPECT_TRUE(db->Get(ReadOptions(), "kept", &value).ok()) << "reads go on";
    if (iterator) {
      iterator->SeekToFirst();
      EXPECT_TRUE(iterator->Valid());
    }
    snapshot.reset();
    iterator.reset();
    EXPECT_TRUE(db->Put(WriteOptions(), "taken", "4").ok());
    EXPECT_TRUE(db->Get(ReadOptions(), "kept", &value).ok());
    EXPECT_TRUE(db->Get(ReadOptions(), "refused", &value).IsNotFound());
  }
}

// A store opened again in the process to clear an error that leveldb keeps holds its LOCK from
// the close to the open: another program cannot take it in between.
TEST(RefusedWriteTest, AStoreOpenedAgainKeepsItsLockBetweenTheCloseAndTheOpen) {
  testing::ScratchDir dir;
  StoreOnDisk store(dir.path() + "/store");
  const std::string& path = store.path;
  FaultInjectingEnv& env = store.env;
  // What another process is told once the store is closed to be opened again, as leveldb's open
  // sets its old info log aside, before it takes the LOCK.
  std::atomic<bool> reopening{false};
  std::string told;
  env.SetOnFileGone([&](const std::string& file) {
    if (reopening.load() && file == path + "/LOG" && told.empty()) {
      told = testing::LockOfAnotherProcess(path + "/LOCK");
    }
  });
  ASSERT_NO_FATAL_FAILURE(store.Open());
  std::unique_ptr<DB>& db = store.db;
  env.SetFaultErrno(ENOSPC);
  env.SetFaultFileSuffix(".ldb");
  env.SetFault(FaultInjectingEnv::kWrite, true);
  db->CompactAll();
  EXPECT_TRUE(db->Put(WriteOptions(), "refused", "2").IsIOError());
  env.SetFault(FaultInjectingEnv::kWrite, false);
  store.clock.Advance(kLongestWriteRetry);
  reopening = true;
  EXPECT_TRUE(db->Put(WriteOptions(), "taken", "3").ok());
  reopening = false;
  EXPECT_EQ(told, testing::kLockHeld);
  db.reset();
  EXPECT_EQ(testing::LockOfAnotherProcess(path + "/LOCK"), testing::kLockFree);
}

// The system's time is set back a day while the store waits to try its disk again: the next try
// still comes once its wait has passed, not once the clock has caught up, and the write is taken.
TEST(RefusedWriteTest, AClockSetBackDoesNotPutTheNextTryOff) {
  FaultyStore store;
  FaultInjectingEnv* const env = store.env.get();
  std::unique_ptr<DB>& db = store.db;
  ASSERT_TRUE(db->Put(WriteOptions(), "kept", "1").ok());
  env->SetFaultErrno(ENOSPC);
  env->SetFaultFileSuffix(".ldb");
  env->SetFault(FaultInjectingEnv::kWrite, true);
  db->CompactAll();
  EXPECT_TRUE(db->Put(WriteOptions(), "refused", "2").IsIOError());
  EXPECT_TRUE(db->Put(WriteOptions(), "still refused", "3").IsIOError())
      << "the disk is still full";
  env->SetFault(FaultInjectingEnv::kWrite, false);
  store.clock.SetTimeBy(-std::chrono::hours(24));
  store.clock.Advance(kLongestWriteRetry);
  EXPECT_TRUE(db->Put(WriteOptions(), "taken", "4").ok()) << "the store waits for the clock";
}

// A try to take up writes that failed is not made again before its wait has passed, however many
// writes come meanwhile; the wait doubles after each failed try, and the first write after it
// tries again.
TEST(RefusedWriteTest, ATryThatFailedIsNotMadeAgainBeforeItsWait) {
  FaultyStore store;
  FaultInjectingEnv* const env = store.env.get();
  std::unique_ptr<DB>& db = store.db;
  ASSERT_TRUE(db->Put(WriteOptions(), "kept", "1").ok());
  int tries = 0;  // Each try opens leveldb again, which reads CURRENT.
  env->SetOnOperation([&](FaultInjectingEnv::Fault fault, const std::string& file) {
    if (fault == FaultInjectingEnv::kOpenFile && file.ends_with("/CURRENT")) ++tries;
  });
  env->SetFaultErrno(ENOSPC);
  env->SetFaultFileSuffix(".ldb");
  env->SetFault(FaultInjectingEnv::kFileCreation, true);
  db->CompactAll();
  EXPECT_TRUE(db->Put(WriteOptions(), "refused", "r").IsIOError());
  // The waits after the first, second and third failed tries: 1 s, 2 s, 4 s.
  int expected = 0;
  for (const std::chrono::seconds wait :
       {std::chrono::seconds(0), kFirstWriteRetry, 2 * kFirstWriteRetry, 4 * kFirstWriteRetry}) {
    store.clock.Advance(wait);
    ++expected;
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(db->Put(WriteOptions(), "while full", "r").IsIOError());
      // Half the wait passes: still no new try.
      if (i == 10) store.clock.Advance(kFirstWriteRetry / 2);
    }
    EXPECT_EQ(tries, expected) << "after a wait of " << wait.count() << " s";
  }
  env->SetFault(FaultInjectingEnv::kFileCreation, false);
  store.clock.Advance(kLongestWriteRetry);
  EXPECT_TRUE(db->Put(WriteOptions(), "taken", "2").ok());
  env->SetOnOperation(nullptr);
}

// A try that the disk's room stops says in its log line how much room it waits for, which the user
// has to free: a file the size of the store's logs, and kReopenRoomMargin more.
TEST(RefusedWriteTest, ATryThatFindsNoRoomSaysHowMuchItWaitsFor) {
  static const std::shared_ptr<testing::LogCapture> log = testing::LogCapture::Install();
  log->Clear();
  FaultyStore store;
  FaultInjectingEnv* const env = store.env.get();
  std::unique_ptr<DB>& db = store.db;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(db->Put(WriteOptions(), KeyOf(i), ValueOf(i)).ok());
  // leveldb keeps the error of a table that it could not make: the try opens it again, first
  // probing the disk's room, which the disk refuses.
  env->SetFaultErrno(ENOSPC);
  env->SetFaultFileSuffix(".ldb");
  env->SetFault(FaultInjectingEnv::kFileCreation, true);
  db->CompactAll();
  EXPECT_TRUE(db->Put(WriteOptions(), "refused", "r").IsIOError());
  env->SetFault(FaultInjectingEnv::kFileCreation, false);
  env->SetFaultFileSuffix(kProbeName);
  env->SetFault(FaultInjectingEnv::kWrite, true);
  uint64_t logs = 0;
  std::vector<std::string> names;
  ASSERT_TRUE(env->GetChildren(kPath, &names).ok());
  for (const std::string& name : names) {
    uint64_t size = 0;
    if (name.ends_with(".log") && env->GetFileSize(std::string(kPath) + "/" + name, &size).ok()) {
      logs += size;
    }
  }
  ASSERT_GT(logs, 100'000u);
  EXPECT_TRUE(db->Put(WriteOptions(), "while full", "r").IsIOError());
  const auto kib = [](uint64_t bytes) { return std::to_string((bytes + 1023) / 1024) + " KiB"; };
  const std::string said = "needs " + kib(logs + kReopenRoomMargin) +
                           " free on its disk (its logs' " + kib(logs) + " and " +
                           kib(kReopenRoomMargin) + " more)";
  bool told = false;
  for (const std::string& text : log->texts()) {
    told = told || (text.find("still takes no write") != std::string::npos &&
                    text.find(said) != std::string::npos &&
                    text.find("No space left on device") != std::string::npos);
  }
  EXPECT_TRUE(told) << said;

  env->SetFault(FaultInjectingEnv::kWrite, false);
  store.clock.Advance(kLongestWriteRetry);
  EXPECT_TRUE(db->Put(WriteOptions(), "taken", "2").ok()) << "the disk has room again";
}

// The probe of the disk's room and the cut of a log are the store's own files: whatever holds
// their names, a folder or a link to a file outside the store, put there before the store opened
// or while it runs, is moved aside and never written through, and once the disk is well the store
// takes writes again.
TEST(RefusedWriteTest, TheProbeAndTheCutNeverWriteThroughWhatHoldsTheirNames) {
  namespace fs = std::filesystem;
  enum class Planted { kFolder, kLink, kLinkWhileOpen };
  for (const Planted planted : {Planted::kFolder, Planted::kLink, Planted::kLinkWhileOpen}) {
    SCOPED_TRACE(static_cast<int>(planted));
    testing::ScratchDir dir;
    const std::string path = dir.path() + "/store";
    const std::string outside = dir.path() + "/outside";
    std::ofstream(outside) << "the user's own file";
    const auto plant = [&] {
      for (const char* name : {"WRITE-PROBE", StoreEnv::kCutName}) {
        const std::string file = path + "/" + name;
        if (planted == Planted::kFolder) {
          fs::create_directories(file + "/inside");
        } else {
          fs::create_symlink(outside, file);
        }
      }
    };
    fs::create_directories(path);
    if (planted != Planted::kLinkWhileOpen) plant();
    StoreOnDisk store(path);
    ASSERT_NO_FATAL_FAILURE(store.Open());
    FaultInjectingEnv& env = store.env;
    testing::FakeClock& clock = store.clock;
    std::unique_ptr<DB>& db = store.db;
    if (planted == Planted::kLinkWhileOpen) plant();

    // A record whole in the log though its write was refused, which the log's cut takes out,
    // and a table that leveldb could not make, after which the store probes the disk's room and
    // opens leveldb again.
    env.SetFaultFileSuffix(".log");
    env.SetFaultWindow(FaultInjectingEnv::kWrite, 2, 1);
    ASSERT_TRUE(db->Put(WriteOptions(), "refused", "r").IsIOError());
    env.SetFaultFileSuffix(".ldb");
    env.SetFault(FaultInjectingEnv::kFileCreation, true);
    db->CompactAll();
    clock.Advance(kLongestWriteRetry);
    EXPECT_TRUE(db->Put(WriteOptions(), "refused too", "r").IsIOError());
    env.SetFault(FaultInjectingEnv::kFileCreation, false);
    clock.Advance(kLongestWriteRetry);
    EXPECT_TRUE(db->Put(WriteOptions(), "taken", "2").ok()) << "the disk is well again";
    std::string value;
    EXPECT_TRUE(db->Get(ReadOptions(), "refused", &value).IsNotFound());
    db.reset();

    std::ifstream in(outside);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == "the user's own file")
        << "the file outside the store was written through a link";
    for (const char* name : {"WRITE-PROBE", StoreEnv::kCutName}) {
      const fs::path aside = path + "/" + name + ".aside";
      EXPECT_EQ(fs::symlink_status(aside).type(),
                planted == Planted::kFolder ? fs::file_type::directory : fs::file_type::symlink)
          << name << " was not moved aside";
      EXPECT_FALSE(fs::exists(fs::symlink_status(path + "/" + name))) << name << " was left";
    }
  }
}

}  // namespace
}  // namespace syncer::db
