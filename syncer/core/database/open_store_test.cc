// Starts of a store while the system fails or another instance starts: one call of the store's
// folder that fails once, at each position of a plain start, of one that repairs, and of one that
// finishes a repair that a kill left whole, with the start going on after it and with a kill
// right after it; one failed read of each marker and switch that a start decides on; and a
// second instance, a wipe and a repair at each step of a repairing start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "leveldb/db.h"
#include "leveldb/env.h"
#include "leveldb/iterator.h"
#include "leveldb/write_batch.h"
#include "proto/rollouts.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/settings.h"
#include "syncer/core/database/database.h"
#include "syncer/core/database/preferences.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/db/refused_writes.h"
#include "syncer/core/db/repair/destroy_db.h"
#include "syncer/core/db/repair/repair.h"
#include "syncer/core/db/repair/repair_work.h"
#include "syncer/core/db/repair_mark.h"
#include "syncer/core/db/store_env.h"
#include "syncer/core/db/store_failure.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/store/storage.h"
#include "testing/commit_copy.h"
#include "testing/fake_clock.h"
#include "testing/fault_env.h"
#include "testing/lock_probe.h"
#include "testing/log_capture.h"
#include "testing/long_form.h"
#include "testing/power_cut_env.h"
#include "testing/private_files.h"
#include "testing/scratch_dir.h"
#include "testing/start_switches.h"
#include "testing/store_copy.h"
#include "testing/store_files.h"

namespace syncer {
namespace {

namespace fs = std::filesystem;
using testing::FaultInjectingEnv;

constexpr int64_t kStartUsec = 1'700'000'000'000'000;

// The failures of the system that a call of the folder meets: too many open files, a disk that
// fails, no rights, a network folder that went away.
constexpr int kSystemErrors[] = {EMFILE, EIO, EACCES, ESTALE};

// The kinds of call that fail, and their names in a failure's trace.
struct FailingCall {
  FaultInjectingEnv::Fault fault;
  const char* name;
};
constexpr FailingCall kFailingCalls[] = {
    {FaultInjectingEnv::kList, "listing"},    {FaultInjectingEnv::kLookUp, "look-up"},
    {FaultInjectingEnv::kOpenFile, "open"},   {FaultInjectingEnv::kReadLog, "read from the start"},
    {FaultInjectingEnv::kRead, "table read"},
};

// In the short form, about this many positions of each kind of call in each start are tried,
// spread over all of them; the long form tries every one.
constexpr int kShortFormPositions = 12;

// The files of a folder and what they hold, folders inside it too; links by what they name. A
// file that goes meanwhile (a compaction of the open store ends) is left out.
std::map<std::string, std::string> Contents(const std::string& path) {
  std::map<std::string, std::string> contents;
  if (!fs::exists(path)) return contents;
  std::error_code gone;
  for (auto it = fs::recursive_directory_iterator(path, gone);
       !gone && it != fs::recursive_directory_iterator(); it.increment(gone)) {
    const std::string name = it->path().lexically_relative(path).string();
    if (it->is_symlink(gone)) {
      contents[name] = "-> " + fs::read_symlink(it->path(), gone).string();
    } else if (it->is_regular_file(gone)) {
      const std::uintmax_t size = fs::file_size(it->path(), gone);
      if (!gone) contents[name] = std::to_string(size);
    }
    gone.clear();
  }
  return contents;
}

void CopyFolder(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  testing::CopyStoreFolder(from, to);
}

// Answered edits of one life of a store: threads made offline and not yet uploaded, noted in
// `edits` with their titles.
void WriteOfflineEdits(Database* database, int life, std::map<std::string, std::string>* edits) {
  for (int e = 0; e < 20; ++e) {
    Thread edit;
    edit.set_id(ID::NewTempThreadId("abc"));
    edit.set_title("Offline " + std::to_string(life) + "." + std::to_string(e));
    edit.add_dirty(Thread::kTitleFieldNumber);
    Changes changes(Source_Type_LOCAL);
    ASSERT_TRUE(database->Write(edit, &changes));
    (*edits)[edit.id()] = edit.title();
  }
}

class StoreStartTest : public ::testing::Test {
 protected:
  // Opens the store as the bridge does and loads it; false when either fails.
  bool Start(std::unique_ptr<Database>* database, std::optional<Database::StoreRepair>* repair,
             const std::string& user = "user1") {
    *database = std::make_unique<Database>(std::nullopt, &clock_);
    (*database)->set_env(&disk_);
    const bool opened = (*database)->Open(user, dir_.path(), settings::kProductionApiBaseUrl, false,
                                          true, nullptr, nullptr);
    Payload payload;
    const bool started = opened && (*database)->EnableThumbnailParcels() &&
                         (*database)->InitializeObjectsWithRepair(&payload);
    if (repair != nullptr) *repair = (*database)->last_repair();
    return started;
  }

  // A store of two tables and a log, each holding answered edits: threads made offline and not
  // yet uploaded.
  void MakeStore() {
    for (int life = 0; life < 3; ++life) {
      std::unique_ptr<Database> database;
      ASSERT_TRUE(Start(&database, nullptr));
      WriteOfflineEdits(database.get(), life, &edits_);
    }
    for (const auto& [name, size] : Contents(path_)) {
      if (name.ends_with(".ldb")) sound_tables_.insert(name);
    }
    ASSERT_GE(sound_tables_.size(), 2u);
  }

  // Whether the started store holds every answered edit, and lost/ no sound table.
  void ExpectEverythingKept(Database* database, const std::string& what) {
    for (const auto& [id, title] : edits_) {
      Thread stored;
      EXPECT_TRUE(database->LoadObject(id, &stored, false) && stored.title() == title)
          << what << ": the edit " << id << " is gone";
    }
    ExpectNoSoundTableSetAside(what);
  }

  void ExpectNoSoundTableSetAside(const std::string& what) {
    for (const auto& [name, size] : Contents(path_)) {
      const std::string file = fs::path(name).filename().string();
      EXPECT_FALSE(name.starts_with(std::string(db::kLostFolderName) + "/") &&
                   sound_tables_.contains(file))
          << what << " set aside the sound table " << name;
    }
  }

  // Makes `path_` the store that a start of `kind` begins from.
  enum class Kind { kPlain, kRepairing, kFinishing };
  void Prepare(Kind kind) {
    CopyFolder(pristine_, path_);
    if (kind == Kind::kPlain) return;
    ASSERT_TRUE(db::WriteRepairMark(db::FolderEnv::Disk(), path_,
                                    {db::RepairMark::Owed::kRepair, "a test's repair"})
                    .ok());
    if (kind == Kind::kRepairing) return;
    // A kill right after the repair became whole: the folder as the first step of its putting in
    // place found it.
    const std::string whole = path_ + ".whole";
    {
      const testing::CopyAfterCommit copy(&disk_, path_, whole);
      db::Options options;
      options.set_env(&disk_);
      ASSERT_TRUE(db::RepairDB(path_, options, "").ok());
      ASSERT_TRUE(copy.made());
    }
    fs::remove_all(path_);
    fs::rename(whole, path_);
  }

  // Puts beside the store what a wipe finds there besides its files: the mark and the work
  // folder of a repair that a kill cut short, the work folder the store's own (`own_work`) or not
  // (another program's, under the same name), what an earlier repair set aside in lost/, and
  // files that the store makes for its own work and that a kill left.
  void AddWhatAWipeMeets(bool own_work) {
    const std::string repair = db::NewRepairName();
    ASSERT_TRUE(db::WriteRepairMark(db::FolderEnv::Disk(), path_,
                                    {db::RepairMark::Owed::kRepair, "a test's repair", repair})
                    .ok());
    ASSERT_TRUE(
        db::MakeWorkFolder(db::FolderEnv::Disk(), path_, own_work ? repair : db::NewRepairName())
            .ok());
    const std::string work = path_ + "/" + db::kRepairFolderName;
    fs::copy_file(path_ + "/" + *sound_tables_.begin(), work + "/" + *sound_tables_.begin());
    fs::create_directory(path_ + "/" + db::kLostFolderName);
    std::ofstream(path_ + "/" + kLostFile) << "set aside by an earlier repair";
    for (const std::string& own : OwnWorkFiles()) {
      std::ofstream(path_ + "/" + own) << "left by a kill";
    }
  }

  // Whether the started store is an empty one, with nothing of the old store readable, and the
  // folder holds what a wipe leaves: no work of the store's own, another's work folder aside,
  // and lost/ as it was.
  void ExpectWiped(Database* database, bool own_work, const std::string& what) {
    for (const auto& [id, title] : edits_) {
      Thread stored;
      EXPECT_FALSE(database->LoadObject(id, &stored, false)) << what << ": the edit " << id;
    }
    const std::map<std::string, std::string> contents = Contents(path_);
    for (const auto& [name, size] : contents) {
      EXPECT_FALSE(name.starts_with(std::string(db::kRepairFolderName) + "/"))
          << what << " left " << name;
    }
    EXPECT_EQ(fs::exists(path_ + "/" + db::kRepairFolderName + ".aside"), !own_work) << what;
    for (const std::string& own : OwnWorkFiles()) {
      EXPECT_FALSE(contents.contains(own)) << what << " left " << own;
    }
    EXPECT_FALSE(contents.contains(db::kRepairMarkName)) << what;
    EXPECT_TRUE(contents.contains(kLostFile)) << what;
  }

  // The files that the store makes for its own work in its folder: a probe of the disk, a log's
  // cut and the mark's new file.
  static std::vector<std::string> OwnWorkFiles() {
    return {db::kProbeName, db::StoreEnv::kCutName, std::string(db::kRepairMarkName) + ".new"};
  }
  static constexpr char kLostFile[] = "lost/000099.ldb";

  testing::FakeClock clock_{kStartUsec};
  testing::ScratchDir dir_;
  const std::string path_ =
      Database::StorePath("user1", dir_.path(), settings::kProductionApiBaseUrl);
  const std::string pristine_ = dir_.path() + "/pristine";
  FaultInjectingEnv disk_{leveldb::Env::Default()};
  std::map<std::string, std::string> edits_;  // Title by thread id.
  std::set<std::string> sound_tables_;
};

// A listing, a look-up, an open or a read that fails once as the system fails, anywhere in a
// start, is never taken for a missing file nor for damage: the start either succeeds with every
// answered edit, or fails as for a failure of the system and changes nothing (sets nothing
// aside); a kill right after the failed call changes that in nothing. The next start on a well
// disk opens the store with every answered edit, and nothing sound is set aside.
TEST_F(StoreStartTest, OneFailedCallNeverCostsAnEditNorSetsASoundFileAside) {
  MakeStore();
  CopyFolder(path_, pristine_);
  const bool long_form = testing::LongForm();
  int starts = 0;
  for (const Kind kind : {Kind::kPlain, Kind::kRepairing, Kind::kFinishing}) {
    const char* kind_name = kind == Kind::kPlain       ? "a plain start"
                            : kind == Kind::kRepairing ? "a repairing start"
                                                       : "a finishing start";
    for (const FailingCall& call : kFailingCalls) {
      // How many calls of the kind a start of this kind makes on a well disk.
      Prepare(kind);
      const int before = disk_.Operations(call.fault);
      {
        std::unique_ptr<Database> database;
        ASSERT_TRUE(Start(&database, nullptr)) << kind_name;
      }
      const int calls = disk_.Operations(call.fault) - before;
      const int stride = long_form ? 1 : std::max(1, calls / kShortFormPositions);
      for (int position = 1; position <= calls; position += stride) {
        for (const bool killed : {false, true}) {
          const int error = kSystemErrors[(position + killed) % std::size(kSystemErrors)];
          const std::string what = std::string(kind_name) + ", the " + call.name + " " +
                                   std::to_string(position) + " of " + std::to_string(calls) +
                                   " failing with " + std::generic_category().message(error) +
                                   (killed ? ", then a kill" : "");
          SCOPED_TRACE(what);
          Prepare(kind);
          const std::map<std::string, std::string> lost_before = [&] {
            std::map<std::string, std::string> lost;
            for (const auto& [name, size] : Contents(path_)) {
              if (name.starts_with(db::kLostFolderName)) lost[name] = size;
            }
            return lost;
          }();
          const std::string killed_copy = path_ + ".killed";
          fs::remove_all(killed_copy);
          disk_.SetFaultErrno(error);
          disk_.SetFaultWindow(call.fault, position - 1, 1);
          if (killed) {
            disk_.SetOnFault([&](FaultInjectingEnv::Fault, const std::string&) {
              if (!fs::exists(killed_copy)) CopyFolder(path_, killed_copy);
            });
          }
          std::unique_ptr<Database> database;
          std::optional<Database::StoreRepair> repair;
          const bool started = Start(&database, &repair);
          const leveldb::Status failure = database->start_failure();
          database.reset();
          disk_.SetOnFault(nullptr);
          disk_.SetFault(call.fault, false);
          disk_.SetFaultErrno(0);
          ++starts;
          if (!started) {
            EXPECT_TRUE(db::IsSystemFailure(failure, path_)) << failure.ToString();
            EXPECT_FALSE(db::IsStoreDamage(failure, path_)) << failure.ToString();
          }
          if (killed) {
            if (!fs::exists(killed_copy)) continue;  // The start made no such call.
            fs::remove_all(path_);
            fs::rename(killed_copy, path_);
          } else if (!started) {
            std::map<std::string, std::string> lost_after;
            for (const auto& [name, size] : Contents(path_)) {
              if (name.starts_with(db::kLostFolderName)) lost_after[name] = size;
            }
            // Only a repair that became whole before the failure puts anything aside: the
            // next start finishes putting it in place.
            const bool committed =
                (repair && repair->status.ok()) ||
                fs::exists(path_ + "/" + db::kRepairFolderName + "/REPAIR-FILES");
            if (kind != Kind::kFinishing && !committed) {
              EXPECT_EQ(lost_after, lost_before) << "set aside";
            }
          }
          ASSERT_TRUE(Start(&database, nullptr)) << database->start_failure().ToString();
          ExpectEverythingKept(database.get(), what);
          if (HasFailure()) return;
        }
      }
    }
  }
  EXPECT_GT(starts, 100);
}

// A read of a marker or a switch that fails for the system says nothing of whether it is set:
// the start stops as for a failure of the system before it decides anything on it. No fix runs
// (no saved snapshot of a document is purged, no migrated manifest of an element is taken for
// one to migrate, no list is rebuilt and no kind resynced), no first download of parcels is
// queued, and the user's flags stay. The next start, on a well disk, runs normally and runs none
// of them again.
TEST_F(StoreStartTest, AFailedReadOfAMarkerOrASwitchRunsNothingOnIt) {
  static const std::shared_ptr<testing::LogCapture> log = testing::LogCapture::Install();
  const std::string document_id = ID::NewId(proto::id::DOCUMENT, "orvA");
  const std::string manifest_key = ParcelKey(Parcel::ELEMENT_RESOURCE_MANIFEST, "cfgA");
  {
    std::unique_ptr<Database> database;
    ASSERT_TRUE(Start(&database, nullptr));
    // A store whose thread members had their first rebuild, so that the second runs too.
    ASSERT_TRUE(
        database->preferences()->Put(Database::IndexUpgradeKey(proto::id::THREAD_MEMBER, 1), "1"));
  }
  {
    std::unique_ptr<Database> database;
    ASSERT_TRUE(Start(&database, nullptr));
    Changes changes(Source_Type_LOCAL);
    for (int i = 0; i < 2; ++i) {
      LocalDocumentSnapshot snapshot;
      snapshot.set_dom("saved on this device " + std::to_string(i));
      ASSERT_TRUE(
          database->storage()->SaveLocalDocumentSnapshot(document_id, snapshot, "1", &changes));
      clock_.Advance(std::chrono::seconds(1));
    }
    proto::rollouts::RolloutState flags;
    flags.set_partial_eventual_sync(true);
    database->preferences()->SetRolloutState(flags, &changes);
    // An element's manifest as the migration left it: a second migration would take it for text
    // it cannot parse, and drop it.
    Parcel manifest;
    manifest.set_type(Parcel::ELEMENT_RESOURCE_MANIFEST);
    manifest.set_key("cfgA");
    ElementResourceManifest files;
    files.set_initial_height(240);
    manifest.set_data(files.SerializeAsString());
    leveldb::WriteBatch batch;
    batch.Put(manifest_key, manifest.SerializeAsString());
    // Each preference in a block of its own, so that a read of one meets its own block.
    const std::string filler(5000, 'f');
    batch.Put(PreferenceKey("!"), filler);
    for (const std::string& name : testing::StartSwitches())
      batch.Put(PreferenceKey(name + "~"), filler);
    ASSERT_TRUE(database->db()->Write(db::WriteOptions(), &batch).ok());
    database->db()->CompactAll();
  }
  CopyFolder(path_, pristine_);

  const auto expect_nothing_run = [&](Database* database, const std::string& what) {
    for (const char* line : {"Upgrading indexes", "Forcing resync", "Downloading parcels"}) {
      EXPECT_FALSE(log->Contains(line)) << what << ": " << line;
    }
    if (database == nullptr) return;
    LocalDocumentSnapshots snapshots;
    database->storage()->GetLocalDocumentSnapshots(document_id, &snapshots);
    EXPECT_EQ(snapshots.snapshots_size(), 2) << what << ": saved snapshots were purged";
    std::string manifest;
    EXPECT_TRUE(database->db()->Get(db::ReadOptions(), manifest_key, &manifest).ok())
        << what << ": the migrated manifest is gone";
    proto::rollouts::RolloutState flags;
    EXPECT_TRUE(database->preferences()->GetRolloutState(&flags) && flags.partial_eventual_sync())
        << what << ": the user's flags are gone";
  };
  for (const std::string& name : testing::StartSwitches()) {
    for (const int error : {EIO, ESTALE}) {
      const std::string what =
          "the read of " + name + " failing with " + std::generic_category().message(error);
      SCOPED_TRACE(what);
      CopyFolder(pristine_, path_);
      log->Clear();
      disk_.SetFaultErrno(error);
      disk_.SetReadFaultAtKey(PreferenceKey(name), 1, std::this_thread::get_id());
      std::unique_ptr<Database> database;
      EXPECT_FALSE(Start(&database, nullptr)) << "the start went on after the failed read";
      EXPECT_EQ(disk_.ReadFaultsAtKey(), 1) << "the start did not read it";
      disk_.SetReadFaultAtKey("", 0);
      disk_.SetFaultErrno(0);
      const leveldb::Status failure = database->start_failure();
      EXPECT_TRUE(db::IsSystemFailure(failure, path_)) << failure.ToString();
      EXPECT_NE(failure.ToString().find(std::generic_category().message(error)), std::string::npos)
          << "the start's failure does not say what failed: " << failure.ToString();
      expect_nothing_run(nullptr, what);
      database.reset();

      log->Clear();
      ASSERT_TRUE(Start(&database, nullptr)) << database->start_failure().ToString();
      expect_nothing_run(database.get(), what + ", then a start on a well disk");
      if (HasFailure()) return;
    }
  }
}

// A second instance that starts while the first repairs, at any step of its start (the store
// meets damage at the start-up load, is closed, marked and opened again to be repaired, rebuilt
// and loaded), finds the store in use and changes nothing: the first holds the LOCK from its
// first change to its last, and its repair ends as it would alone. So do a wipe and a repair of
// the same process, and none of the three lets the LOCK go, as another process finds.
TEST_F(StoreStartTest, ASecondInstanceDuringARepairFindsTheStoreInUseAndChangesNothing) {
  MakeStore();
  // A table cut short, which the open does not read and the start-up load meets.
  std::string damaged;
  for (const auto& [name, size] : Contents(path_)) {
    if (name.ends_with(".ldb")) damaged = name;
  }
  fs::resize_file(path_ + "/" + damaged, fs::file_size(path_ + "/" + damaged) / 2);
  sound_tables_.erase(damaged);
  int seconds = 0;
  // The first call of the start looks the LOCK up, before it takes it; every later one is made
  // under it.
  bool locked = false;
  const auto second_start = [&](const std::string& file) {
    if (!locked) {
      locked = file == path_ + "/LOCK";
      return;
    }
    const std::map<std::string, std::string> before = Contents(path_);
    Database second(std::nullopt, &clock_);
    leveldb::Status open_status;
    EXPECT_FALSE(second.Open("user1", dir_.path(), settings::kProductionApiBaseUrl, false, true,
                             &open_status, nullptr))
        << "a second instance opened the store at " << file;
    EXPECT_TRUE(db::IsSystemFailure(second.start_failure(), path_))
        << second.start_failure().ToString();
    EXPECT_NE(second.start_failure().ToString().find("lock " + path_ + "/LOCK"), std::string::npos)
        << second.start_failure().ToString();
    EXPECT_FALSE(Database::WipeDatabase(path_)) << "a wipe at " << file;
    const leveldb::Status repaired = db::RepairDB(path_, db::Options(), "a second repair");
    EXPECT_TRUE(repaired.IsIOError())
        << "a second repair at " << file << ": " << repaired.ToString();
    EXPECT_EQ(Contents(path_), before) << "a second instance changed the store at " << file;
    EXPECT_EQ(testing::LockOfAnotherProcess(path_ + "/LOCK"), testing::kLockHeld) << "at " << file;
    ++seconds;
  };
  disk_.SetOnFileGone(second_start);
  disk_.SetOnOperation([&](FaultInjectingEnv::Fault fault, const std::string& file) {
    if (fault == FaultInjectingEnv::kLookUp || fault == FaultInjectingEnv::kList ||
        fault == FaultInjectingEnv::kFileCreation) {
      second_start(file);
    }
  });
  std::unique_ptr<Database> database;
  std::optional<Database::StoreRepair> repair;
  const bool started = Start(&database, &repair);
  disk_.SetOnFileGone(nullptr);
  disk_.SetOnOperation(nullptr);
  ASSERT_TRUE(started) << database->start_failure().ToString();
  ASSERT_TRUE(repair.has_value()) << "the start made no repair";
  EXPECT_GT(seconds, 20);
  ExpectNoSoundTableSetAside("the repairing start");
  database.reset();
  // The next start finds nothing owed: no repair of a sound store.
  ASSERT_TRUE(Start(&database, &repair));
  EXPECT_FALSE(repair.has_value());
}

// A committed work folder that is not the one that the store's mark owes changes nothing and
// costs nothing: one saved from an earlier repair of the store and put back after more edits,
// another user's, and another user's together with that user's mark, whether the store owes
// nothing or a repair. The start moves it aside, whole and private to the user, and opens the
// store as it is, or repairs it from what it holds; every answered edit is read, and nothing of
// the live store goes to lost/.
TEST_F(StoreStartTest, AWorkFolderThatTheMarkDoesNotOweChangesNothingAndLosesNothing) {
  MakeStore();
  // `user`'s store as a kill right after the commit of its repair would have left it.
  const auto save_committed_work = [&](const std::string& user, const std::string& saved) {
    const std::string store =
        Database::StorePath(user, dir_.path(), settings::kProductionApiBaseUrl);
    ASSERT_TRUE(db::WriteRepairMark(db::FolderEnv::Disk(), store,
                                    {db::RepairMark::Owed::kRepair, "a test's repair"})
                    .ok());
    const testing::CopyAfterCommit copy(&disk_, store, saved);
    std::unique_ptr<Database> database;
    std::optional<Database::StoreRepair> repair;
    ASSERT_TRUE(Start(&database, &repair, user));
    ASSERT_TRUE(repair && repair->status.ok());
    ASSERT_TRUE(copy.made());
  };
  const std::string stale = dir_.path() + "/stale";
  const std::string foreign = dir_.path() + "/foreign";
  ASSERT_NO_FATAL_FAILURE(save_committed_work("user1", stale));
  // Edits answered after that repair, in two more lives.
  for (int life = 3; life < 5; ++life) {
    std::unique_ptr<Database> database;
    ASSERT_TRUE(Start(&database, nullptr));
    WriteOfflineEdits(database.get(), life, &edits_);
  }
  {
    std::unique_ptr<Database> database;
    ASSERT_TRUE(Start(&database, nullptr, "user2"));
    std::map<std::string, std::string> others;
    WriteOfflineEdits(database.get(), 0, &others);
  }
  ASSERT_NO_FATAL_FAILURE(save_committed_work("user2", foreign));
  // The live tables: a compaction that the last close cut short may have left its output, which
  // holds nothing of the store's.
  sound_tables_.clear();
  const testing::StoreFiles live(path_);
  ASSERT_TRUE(live.error().empty()) << live.error();
  for (const std::string& file : live.files()) {
    if (file.ends_with(".ldb")) sound_tables_.insert(file);
  }
  CopyFolder(path_, pristine_);

  const struct {
    const char* what;
    const std::string& saved;  // Whose work folder (and mark) is put in.
    bool with_its_mark;
  } kCases[] = {
      {"a stale work folder", stale, false},
      {"another user's work folder", foreign, false},
      {"another user's work folder and mark", foreign, true},
  };
  for (const auto& c : kCases) {
    for (const bool owes : {false, true}) {
      if (c.with_its_mark && owes) continue;
      const std::string what =
          std::string(c.what) + (owes ? ", the store owing a repair" : ", the store sound");
      SCOPED_TRACE(what);
      CopyFolder(pristine_, path_);
      if (owes) {
        ASSERT_TRUE(db::WriteRepairMark(db::FolderEnv::Disk(), path_,
                                        {db::RepairMark::Owed::kRepair, "damage met"})
                        .ok());
      }
      CopyFolder(c.saved + "/" + db::kRepairFolderName, path_ + "/" + db::kRepairFolderName);
      if (c.with_its_mark) {
        fs::copy_file(c.saved + "/" + db::kRepairMarkName, path_ + "/" + db::kRepairMarkName,
                      fs::copy_options::overwrite_existing);
      }
      const std::map<std::string, std::string> before = Contents(path_);
      std::unique_ptr<Database> database;
      std::optional<Database::StoreRepair> repair;
      ASSERT_TRUE(Start(&database, &repair)) << database->start_failure().ToString();
      ExpectEverythingKept(database.get(), what);
      EXPECT_EQ(repair.has_value(), owes || c.with_its_mark);
      database.reset();
      if (!repair) {
        // Nothing was set aside: the store was opened as it is.
        for (const auto& [name, size] : Contents(path_)) {
          const auto found = before.find(name);
          EXPECT_FALSE(name.starts_with(db::kLostFolderName) &&
                       (found == before.end() || found->second != size))
              << "set aside " << name;
        }
      }
      const std::string aside = path_ + "/" + db::kRepairFolderName + ".aside";
      EXPECT_FALSE(fs::exists(path_ + "/" + db::kRepairFolderName));
      EXPECT_TRUE(fs::exists(aside + "/REPAIR-FILES"));
      EXPECT_EQ(testing::NotPrivate(aside), std::vector<std::string>());
      // The start after it finds nothing owed.
      ASSERT_TRUE(Start(&database, &repair));
      EXPECT_FALSE(repair.has_value());
      ExpectEverythingKept(database.get(), what + ", the start after it");
      if (HasFailure()) return;
    }
  }
}

// Every record of the open store, by key.
std::map<std::string, std::string> Records(Database* database) {
  std::map<std::string, std::string> records;
  std::unique_ptr<leveldb::Iterator> it = database->db()->NewIterator(db::ReadOptions());
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    records[it->key().ToString()] = it->value().ToString();
  }
  EXPECT_TRUE(it->status().ok()) << it->status().ToString();
  return records;
}

// A wipe says first, synced, that the store owes it, and a start that finds it owed finishes it
// before anything else: a kill between any two steps of a wipe, and the start after it, leave an
// empty store with nothing of the old one readable, where a start once repaired what was left
// back into a part of the store. The wipe takes the work folder of the store's own repair with
// it, and the files of its own work; another program's work folder goes aside, and lost/ stays.
// A kill before the mark is on the disk leaves the whole old store.
TEST_F(StoreStartTest, AWipeThatAKillCutShortIsFinishedByTheNextStart) {
  MakeStore();
  CopyFolder(path_, pristine_);
  for (const bool own_work : {true, false}) {
    SCOPED_TRACE(own_work ? "the store's own work folder" : "another program's work folder");
    CopyFolder(pristine_, path_);
    ASSERT_NO_FATAL_FAILURE(AddWhatAWipeMeets(own_work));
    struct Kill {
      std::string copy;
      std::string step;
      bool owes_wipe;
    };
    std::vector<Kill> kills;
    disk_.SetOnFileGone([&](const std::string& file) {
      db::RepairMark mark;
      ASSERT_TRUE(db::ReadRepairMark(db::FolderEnv::Disk(), path_, &mark).ok());
      const std::string copy = dir_.path() + "/killed" + std::to_string(kills.size());
      CopyFolder(path_, copy);
      kills.push_back({copy, file, mark.owed == db::RepairMark::Owed::kWipe});
    });
    db::Options options;
    options.set_env(&disk_);
    const leveldb::Status wiped = db::DestroyDB(path_, options);
    disk_.SetOnFileGone(nullptr);
    ASSERT_TRUE(wiped.ok()) << wiped.ToString();
    kills.push_back({path_ + ".done", "the end", false});
    CopyFolder(path_, kills.back().copy);

    int owed = 0;
    for (const Kill& kill : kills) {
      const std::string what = "a kill before the removal of " + kill.step;
      SCOPED_TRACE(what);
      fs::remove_all(path_);
      fs::rename(kill.copy, path_);
      owed += kill.owes_wipe;
      const bool begun = kill.owes_wipe || kill.step == "the end";
      std::unique_ptr<Database> database;
      std::optional<Database::StoreRepair> repair;
      ASSERT_TRUE(Start(&database, &repair)) << database->start_failure().ToString();
      if (begun) {
        EXPECT_FALSE(repair.has_value()) << "the start repaired what the wipe left";
        ExpectWiped(database.get(), own_work, what);
      } else {
        ExpectEverythingKept(database.get(), what);
      }
      if (HasFailure()) return;
    }
    // Every file of the store, the work folder's and the store's own work.
    EXPECT_GT(owed, static_cast<int>(sound_tables_.size()) + 6);
  }
}

// A failure of the system at any call of a wipe fails it: before the mark says that the store
// owes the wipe, the store is as it was; after, the next wipe or start finishes it, and a start
// that cannot finish it either fails as for a failure of the system and changes nothing. No start
// after it repairs back a part of the store.
TEST_F(StoreStartTest, AWipeThatTheSystemStoppedIsFinishedByTheNextWipeOrStart) {
  MakeStore();
  CopyFolder(path_, pristine_);
  const auto prepare = [&] {
    CopyFolder(pristine_, path_);
    AddWhatAWipeMeets(true);
  };
  db::Options options;
  options.set_env(&disk_);
  const FailingCall kWipeCalls[] = {
      {FaultInjectingEnv::kLookUp, "look-up"}, {FaultInjectingEnv::kList, "listing"},
      {FaultInjectingEnv::kSync, "sync"},      {FaultInjectingEnv::kFileCreation, "file's making"},
      {FaultInjectingEnv::kRemove, "removal"},
  };
  int owed = 0;
  for (const FailingCall& call : kWipeCalls) {
    ASSERT_NO_FATAL_FAILURE(prepare());
    const int before = disk_.Operations(call.fault);
    ASSERT_TRUE(db::DestroyDB(path_, options).ok());
    const int calls = disk_.Operations(call.fault) - before;
    ASSERT_GT(calls, 0) << call.name;
    for (int position = 1; position <= calls; ++position) {
      const int error = kSystemErrors[position % std::size(kSystemErrors)];
      const std::string what = std::string("the ") + call.name + " " + std::to_string(position) +
                               " of " + std::to_string(calls) + " failing with " +
                               std::generic_category().message(error);
      SCOPED_TRACE(what);
      ASSERT_NO_FATAL_FAILURE(prepare());
      // (The mark's new file that a kill left is the store's own, and may go before the mark.)
      const auto contents = [&] {
        std::map<std::string, std::string> contents = Contents(path_);
        contents.erase(std::string(db::kRepairMarkName) + ".new");
        return contents;
      };
      const std::map<std::string, std::string> unwiped = contents();
      disk_.SetFaultErrno(error);
      disk_.SetFaultWindow(call.fault, position - 1, 1);
      const leveldb::Status failed = db::DestroyDB(path_, options);
      disk_.SetFault(call.fault, false);
      ASSERT_FALSE(failed.ok());
      EXPECT_TRUE(db::IsSystemFailure(failed, path_)) << failed.ToString();
      db::RepairMark mark;
      ASSERT_TRUE(db::ReadRepairMark(db::FolderEnv::Disk(), path_, &mark).ok());
      if (mark.owed != db::RepairMark::Owed::kWipe) {
        // Before the mark, or at the sync of its removal, the wipe's last step.
        const std::map<std::string, std::string> left = contents();
        const bool ended = left.size() == 2 && left.contains("LOCK") && left.contains(kLostFile);
        if (!ended) EXPECT_EQ(left, unwiped) << "a wipe that failed before its mark changed it";
        std::unique_ptr<Database> database;
        ASSERT_TRUE(Start(&database, nullptr)) << database->start_failure().ToString();
        if (ended) {
          ExpectWiped(database.get(), true, what);
        } else {
          ExpectEverythingKept(database.get(), what);
        }
        if (HasFailure()) return;
        continue;
      }
      ++owed;
      // A start on a disk that still fails finishes nothing and changes nothing.
      const std::map<std::string, std::string> cut_short = Contents(path_);
      disk_.SetFault(FaultInjectingEnv::kList, true);
      std::unique_ptr<Database> database;
      EXPECT_FALSE(Start(&database, nullptr));
      disk_.SetFault(FaultInjectingEnv::kList, false);
      EXPECT_TRUE(db::IsSystemFailure(database->start_failure(), path_))
          << database->start_failure().ToString();
      database.reset();
      EXPECT_EQ(Contents(path_), cut_short);
      if (position % 2 == 0) ASSERT_TRUE(db::DestroyDB(path_, options).ok());
      std::optional<Database::StoreRepair> repair;
      ASSERT_TRUE(Start(&database, &repair)) << database->start_failure().ToString();
      EXPECT_FALSE(repair.has_value()) << "the start repaired what the wipe left";
      ExpectWiped(database.get(), true, what);
      if (HasFailure()) return;
    }
  }
  disk_.SetFaultErrno(0);
  EXPECT_GT(owed, 10);
}

// A disk of leveldb's own that lists a folder's newest files first, as a disk's own order may.
class NewestFirstListing : public leveldb::EnvWrapper {
 public:
  NewestFirstListing() : EnvWrapper(leveldb::Env::Default()) {}
  leveldb::Status GetChildren(const std::string& folder, std::vector<std::string>* names) override {
    leveldb::Status status = target()->GetChildren(folder, names);
    std::sort(names->rbegin(), names->rend());
    return status;
  }
};

// An earlier version's repair left every table in level 0 in the order of leveldb's repair, in
// which the table of the older of two logs could come first: a read of the store took its older
// record of an edit for the newest. The first start of this version merges those tables once,
// before anything reads them.
TEST_F(StoreStartTest, AStoreThatAnEarlierVersionRepairedReadsTheNewestVersionOfEachEdit) {
  const std::string id = ID::NewTempThreadId("abc");
  const auto edit = [&](const std::string& title) {
    std::unique_ptr<Database> database;
    ASSERT_TRUE(Start(&database, nullptr));
    Thread thread;
    thread.set_id(id);
    thread.set_title(title);
    thread.add_dirty(Thread::kTitleFieldNumber);
    Changes changes(Source_Type_LOCAL);
    ASSERT_TRUE(database->Write(thread, &changes));
  };
  const auto newest_log = [&] {
    std::string newest;
    for (const auto& [name, size] : Contents(path_)) {
      if (name.ends_with(".log") && name.find('/') == std::string::npos && name > newest) {
        newest = name;
      }
    }
    return newest;
  };
  edit("older");
  const std::string first_life = dir_.path() + "/first-life";
  CopyFolder(path_, first_life);
  // The next life turns that log into a table and writes a newer version in a log of its own; a
  // kill before the table was recorded leaves both logs.
  edit("newer");
  const std::string newer_log = newest_log();
  fs::copy_file(path_ + "/" + newer_log, first_life + "/" + newer_log);
  fs::remove_all(path_);
  fs::rename(first_life, path_);
  NewestFirstListing listing;
  leveldb::Options options;
  options.env = &listing;
  ASSERT_TRUE(leveldb::RepairDB(path_, options).ok());

  std::unique_ptr<Database> database;
  ASSERT_TRUE(Start(&database, nullptr));
  Thread stored;
  ASSERT_TRUE(database->LoadObject(id, &stored, false));
  EXPECT_EQ(stored.title(), "newer");
}

// A power cut at any step of a repairing start, with everything that the disk had not synced
// lost, leaves either the damaged store, its mark still owing the repair, or the whole repair on
// its way into place: the next start keeps every answered edit that the whole repair keeps, never
// fewer.
TEST(PowerCutTest, APowerCutAtAnyStepOfARepairKeepsTheDamagedStoreOrTheWholeRepair) {
  testing::FakeClock clock{kStartUsec};
  const std::string directory = "/disk";
  const std::string path = Database::StorePath("user1", directory, settings::kProductionApiBaseUrl);
  testing::PowerCutEnv disk;
  ASSERT_TRUE(disk.CreateDir(directory).ok());
  const auto start = [&](testing::PowerCutEnv* env) {
    auto database = std::make_unique<Database>(std::nullopt, &clock);
    database->set_env(env);
    Payload payload;
    const bool started = database->Open("user1", directory, settings::kProductionApiBaseUrl, false,
                                        true, nullptr, nullptr) &&
                         database->InitializeObjectsWithRepair(&payload);
    EXPECT_TRUE(started) << database->start_failure().ToString();
    return started ? std::move(database) : nullptr;
  };
  std::map<std::string, std::string> edits;
  for (int life = 0; life < 3; ++life) {
    std::unique_ptr<Database> database = start(&disk);
    ASSERT_NE(database, nullptr);
    WriteOfflineEdits(database.get(), life, &edits);
    if (life == 2) {
      // What a repair can leave, which the rebuild mends: an object gone while its list entry
      // and dirty mark stay.
      const std::string gone = edits.begin()->first;
      edits.erase(gone);
      leveldb::WriteBatch batch;
      batch.Delete(ObjectKey(gone));
      ASSERT_TRUE(database->db()->Write(db::WriteOptions(), &batch).ok());
    }
  }
  // The store as the disk holds it, a table of it cut short, and the mark that damage met while
  // the engine ran leaves.
  disk.SyncEverything();
  std::vector<std::string> names;
  ASSERT_TRUE(disk.List(path, &names).ok());
  std::string table;
  for (const std::string& name : names) {
    if (name.ends_with(".ldb")) table = name;
  }
  ASSERT_FALSE(table.empty());
  const std::string bytes = disk.Read(path + "/" + table);
  disk.Overwrite(path + "/" + table, bytes.substr(0, bytes.size() / 2));
  ASSERT_TRUE(db::WriteRepairMark(&disk, path, {db::RepairMark::Owed::kRepair, "a test"}).ok());
  disk.SyncEverything();

  const auto kept = [&](Database* database) {
    std::set<std::string> ids;
    for (const auto& [id, title] : edits) {
      Thread stored;
      if (database->LoadObject(id, &stored, false) && stored.title() == title) ids.insert(id);
    }
    return ids;
  };
  std::set<std::string> whole;
  std::map<std::string, std::string> whole_records;
  {
    const std::unique_ptr<testing::PowerCutEnv> alone = disk.AfterACut();
    std::unique_ptr<Database> database = start(alone.get());
    ASSERT_NE(database, nullptr);
    whole = kept(database.get());
    whole_records = Records(database.get());
  }
  ASSERT_FALSE(whole.empty());
  ASSERT_LT(whole.size(), edits.size()) << "the damage cost no edit";

  // What a power cut before each change would leave; it changes only with a sync.
  std::mutex cuts_mutex;
  std::vector<std::unique_ptr<testing::PowerCutEnv>> cuts;
  int last_syncs = -1;
  disk.SetOnStep([&] {
    const std::lock_guard<std::mutex> lock(cuts_mutex);
    if (disk.syncs() == last_syncs) return;
    last_syncs = disk.syncs();
    cuts.push_back(disk.AfterACut());
  });
  {
    std::unique_ptr<Database> database = start(&disk);
    ASSERT_NE(database, nullptr);
    EXPECT_EQ(kept(database.get()), whole);
  }
  disk.SetOnStep(nullptr);
  cuts.push_back(disk.AfterACut());
  ASSERT_GT(cuts.size(), 10u);
  for (size_t i = 0; i < cuts.size(); ++i) {
    SCOPED_TRACE("a power cut after sync " + std::to_string(i) + " of " +
                 std::to_string(cuts.size()));
    std::unique_ptr<Database> database = start(cuts[i].get());
    ASSERT_NE(database, nullptr);
    const std::set<std::string> after = kept(database.get());
    for (const std::string& id : whole) {
      EXPECT_TRUE(after.contains(id))
          << "the edit " << id << " that the whole repair keeps is gone";
    }
    // The rebuild after the repair too: the store holds, key for key, what the whole start left.
    EXPECT_EQ(Records(database.get()), whole_records);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace syncer
