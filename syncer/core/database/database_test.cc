#include "syncer/core/database/database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "proto/api.pb.h"
#include "proto/rollouts.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/settings.h"
#include "syncer/core/checksum/checksum.h"
#include "syncer/core/database/preferences.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/db/prefix_scan.h"
#include "syncer/core/db/repair/repair.h"
#include "syncer/core/db/repair_mark.h"
#include "syncer/core/db/store_failure.h"
#include "syncer/core/indexes/local_indexes.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/payload.h"
#include "syncer/core/records/record_helpers.h"
#include "syncer/core/records/type.h"
#include "syncer/core/store/storage.h"
#include "testing/commit_copy.h"
#include "testing/fake_clock.h"
#include "testing/fault_env.h"
#include "testing/fault_store.h"
#include "testing/log_capture.h"
#include "testing/private_files.h"
#include "testing/scratch_dir.h"
#include "testing/store_copy.h"
#include "testing/table_damage.h"

namespace syncer {
namespace {

using testing::ScratchDir;

constexpr int64_t kSecond = 1'000'000;
constexpr int64_t kStartUsec = 1'700'000'000 * kSecond;

std::shared_ptr<testing::LogCapture> Log() {
  static const std::shared_ptr<testing::LogCapture> capture = testing::LogCapture::Install();
  return capture;
}

bool OpenOnDisk(Database* database, const std::string& directory, leveldb::Status* open_status,
                leveldb::Status* repair_status, bool create_if_missing = true) {
  return database->Open("user1", directory, settings::kProductionApiBaseUrl, false,
                        create_if_missing, open_status, repair_status);
}

TEST(DatabaseTest, NamesTheFolderAndTheServiceDomainFromTheApiAddress) {
  const struct {
    std::string url;
    bool development;
    std::string domain;
  } kCases[] = {
      {"http://10.0.0.7:8080/", true, settings::kDefaultServiceDomain},
      {"https://api.x.example/?q=localhost", true, settings::kDefaultServiceDomain},
      {"https://host.dev.orva.example", true, settings::kDefaultServiceDomain},
      {"http://10.0.0.7:8080/api", false, settings::kDefaultServiceDomain},
      {"https://api.acme-corp.example/", false, "acme-corp.example"},
      {"https://acme.example", false, "acme.example"},
      {"https://api.acme.example/v2", false, settings::kDefaultServiceDomain},
      {"https://API.acme.example", false, settings::kDefaultServiceDomain},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Database::IsDevelopmentHost(c.url), c.development) << c.url;
    EXPECT_EQ(Database::StorePath("u", "/d", c.url), c.development ? "/d/u.local.2.0" : "/d/u.2.0")
        << c.url;
    EXPECT_EQ(Database::ServiceDomain(c.url), c.domain) << c.url;
  }
}

TEST(DatabaseTest, RepairsACorruptStoreAndReportsTheFirstFailure) {
  ScratchDir dir;
  {
    Database database;
    ASSERT_TRUE(OpenOnDisk(&database, dir.path(), nullptr, nullptr));
    ASSERT_TRUE(database.preferences()->Put("kept", "1"));
  }
  const std::string path =
      Database::StorePath("user1", dir.path(), settings::kProductionApiBaseUrl);
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    if (entry.path().filename().string().rfind("MANIFEST-", 0) == 0) {
      std::ofstream(entry.path(), std::ios::trunc) << "not a manifest";
    }
  }
  Log()->Clear();
  Database database;
  leveldb::Status open_status;
  leveldb::Status repair_status = leveldb::Status::NotFound("untouched");
  ASSERT_TRUE(OpenOnDisk(&database, dir.path(), &open_status, &repair_status));
  EXPECT_TRUE(open_status.IsCorruption()) << open_status.ToString();
  EXPECT_TRUE(repair_status.ok());
  EXPECT_TRUE(Log()->Contains("SYNCER Repaired DB at " + path));
  EXPECT_EQ(database.preferences()->Get("kept"), "1");
}

// Repairing a store that another instance holds would lose that instance's later writes, and
// repairing a missing store would create one.
TEST(DatabaseTest, NeverRepairsAHeldOrMissingStore) {
  ScratchDir dir;
  Database holder;
  ASSERT_TRUE(OpenOnDisk(&holder, dir.path(), nullptr, nullptr));

  Log()->Clear();
  Database second;
  leveldb::Status open_status;
  leveldb::Status repair_status = leveldb::Status::NotFound("untouched");
  EXPECT_FALSE(OpenOnDisk(&second, dir.path(), &open_status, &repair_status));
  EXPECT_TRUE(open_status.IsIOError()) << open_status.ToString();
  EXPECT_TRUE(repair_status.IsNotFound());
  EXPECT_FALSE(Log()->Contains("Repaired DB"));
  EXPECT_TRUE(holder.preferences()->Put("after", "1"));
  EXPECT_EQ(holder.preferences()->Get("after"), "1");

  ScratchDir empty;
  Database missing;
  EXPECT_FALSE(OpenOnDisk(&missing, empty.path(), &open_status, &repair_status,
                          /*create_if_missing=*/false));
  EXPECT_TRUE(open_status.IsInvalidArgument()) << open_status.ToString();
  EXPECT_TRUE(repair_status.IsNotFound());
  // leveldb makes the folder before it looks, but no store is made in it.
  EXPECT_FALSE(std::filesystem::exists(
      Database::StorePath("user1", empty.path(), settings::kProductionApiBaseUrl) + "/CURRENT"));
}

// Without its CURRENT file a store looks missing to leveldb, which would create an empty one
// over the old tables and then delete them as obsolete: every answered edit would be gone.
TEST(DatabaseTest, RepairsAStoreThatLostItsCurrentFileWithEveryEditInIt) {
  const struct {
    const char* name;
    int sessions;
    bool keep_manifest;
  } kCases[] = {
      // One session's edits lie in its log alone, and the folder holds nothing else of them.
      {"log only", 1, false},
      // Two: in a table too, which the first session's log became when the store opened again.
      {"tables and log", 2, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path =
        Database::StorePath("user1", dir.path(), settings::kProductionApiBaseUrl);
    std::vector<std::string> ids;
    for (int session = 0; session < c.sessions; ++session) {
      Database database;
      ASSERT_TRUE(OpenOnDisk(&database, dir.path(), nullptr, nullptr));
      for (int i = 0; i < 70; ++i) {
        Thread thread;
        thread.set_id(ID::NewId(proto::id::THREAD, "orvA"));
        thread.set_title("Edit " + std::to_string(ids.size()));
        thread.add_dirty(Thread::kTitleFieldNumber);
        Changes changes(Source_Type_LOCAL);
        ASSERT_TRUE(database.storage()->Write(thread, &changes));
        ids.push_back(thread.id());
      }
    }
    std::vector<std::string> data_files;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
      const std::string name = entry.path().filename().string();
      if (name == "CURRENT" || (!c.keep_manifest && name.starts_with("MANIFEST-"))) {
        std::filesystem::remove(entry.path());
      } else if (name.ends_with(".log") || name.ends_with(".ldb")) {
        data_files.push_back(name);
      }
    }
    ASSERT_EQ(data_files.size(), static_cast<size_t>(c.sessions));

    Log()->Clear();
    Database database;
    leveldb::Status open_status;
    leveldb::Status repair_status = leveldb::Status::NotFound("untouched");
    ASSERT_TRUE(OpenOnDisk(&database, dir.path(), &open_status, &repair_status));
    EXPECT_FALSE(open_status.ok());
    EXPECT_TRUE(repair_status.ok()) << repair_status.ToString();
    EXPECT_TRUE(Log()->Contains("SYNCER Repaired DB at " + path));
    for (size_t i = 0; i < ids.size(); ++i) {
      Thread thread;
      ASSERT_TRUE(database.storage()->Read(ids[i], &thread, false)) << i;
      EXPECT_EQ(thread.title(), "Edit " + std::to_string(i));
      EXPECT_EQ(thread.dirty_size(), 1) << "edit " << i << " would not be uploaded";
    }
  }
}

// A store on disk through a disk that fails on demand, opened and loaded as the host starts it.
class StartFixture : public ::testing::Test {
 protected:
  // Opens the store and runs the start-up load; false when either fails. The fault, when given,
  // is switched on between the two.
  bool Start(std::optional<testing::FaultInjectingEnv::Fault> fault, bool repairing,
             std::optional<Database::StoreRepair>* repair = nullptr) {
    database_.reset();
    database_ = std::make_unique<Database>(std::nullopt, &clock_);
    database_->set_env(&disk_);
    if (!database_->Open("user1", dir_.path(), settings::kProductionApiBaseUrl, false, true,
                         nullptr, nullptr)) {
      return false;
    }
    if (fault) disk_.SetFault(*fault, true);
    Payload payload;
    const bool loaded = repairing ? database_->InitializeObjectsWithRepair(&payload)
                                  : database_->InitializeObjects(&payload);
    if (repair != nullptr) *repair = database_->last_repair();
    if (fault) disk_.SetFault(*fault, false);
    return loaded;
  }

  // Two lives of server threads and offline edits, so that the store has a table of each and
  // the first is the larger. `life` adds to what each writes.
  void MakeTwoTables(const std::function<void(int life)>& life = {}) {
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(Start(std::nullopt, true));
      if (i == 2) break;
      proto::api::SyncerResponse response;
      for (int t = 0; t < (i == 0 ? 30 : 10); ++t) {
        Thread* thread = response.mutable_payloads()->add_threads();
        thread->set_id(ID::NewId(proto::id::THREAD, "orvA"));
        thread->set_sequence(1);
        thread->set_part_checksum(0x1000 + t);
        thread->mutable_inbox_record()->set_effective_title("Shared");
        thread->set_inbox_position(t + 1);
      }
      Changes changes(Source_Type_PARTIAL);
      ASSERT_TRUE(database_->ApplySyncerResponse(response, &changes, Source_Type_PARTIAL));
      for (int e = 0; e < (i == 0 ? 30 : 10); ++e) {
        Thread edit;
        edit.set_id(ID::NewTempThreadId("abc"));
        edit.set_title("Offline");
        edit.add_dirty(Thread::kTitleFieldNumber);
        ASSERT_TRUE(database_->Write(edit, &changes));
      }
      if (life) life(i);
    }
    database_.reset();
  }

  // The store's tables and what a repair set aside, by name, with their sizes.
  std::map<std::string, uintmax_t> Tables() {
    std::map<std::string, uintmax_t> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path_)) {
      if (!entry.is_regular_file()) continue;
      const std::string name = entry.path().lexically_relative(path_).string();
      if (name.ends_with(".ldb") || name.starts_with("lost")) files[name] = entry.file_size();
    }
    return files;
  }

  testing::FakeClock clock_{kStartUsec};
  ScratchDir dir_;
  const std::string path_ =
      Database::StorePath("user1", dir_.path(), settings::kProductionApiBaseUrl);
  testing::FaultInjectingEnv disk_{leveldb::Env::Default()};
  std::unique_ptr<Database> database_;
};

// Such a failure says nothing of the files: a repair would set aside every table it could not
// open then.
TEST_F(StartFixture, AFailureOfTheSystemAtTheStartIsReportedAsBeforeAndNotRepaired) {
  MakeTwoTables();
  const std::string marker = Database::IndexUpgradeKey(proto::id::THREAD, 10);
  const struct {
    testing::FaultInjectingEnv::Fault fault;
    int error;
  } kCases[] = {
      {testing::FaultInjectingEnv::kRead, EMFILE},
      {testing::FaultInjectingEnv::kRead, EACCES},
      {testing::FaultInjectingEnv::kWrite, ENOSPC},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::generic_category().message(c.error));
    ASSERT_TRUE(Start(std::nullopt, false));
    // An upgrade that runs again reads every thread and writes its lists. (Whether a read of
    // the markers meets the fault depends on the blocks that the open left in the cache.)
    ASSERT_TRUE(database_->preferences()->Put(marker, ""));
    disk_.SetFaultErrno(c.error);
    const bool before = Start(c.fault, false);
    EXPECT_FALSE(before) << "the failure is to meet the start-up load";
    Log()->Clear();
    std::optional<Database::StoreRepair> repair;
    EXPECT_EQ(Start(c.fault, true, &repair), before);
    EXPECT_FALSE(repair);
    EXPECT_TRUE(database_->ReadDamage().ok()) << database_->ReadDamage().ToString();
    EXPECT_FALSE(Log()->Contains("Repaired DB"));
    database_.reset();
    // Nothing was set aside. (The tables themselves change as leveldb compacts them.)
    for (const auto& [name, size] : Tables()) EXPECT_FALSE(name.starts_with("lost")) << name;
    db::RepairMark mark;
    ASSERT_TRUE(db::ReadRepairMark(&disk_, path_, &mark).ok());
    EXPECT_EQ(mark.owed, db::RepairMark::Owed::kNothing);
  }
  disk_.SetFaultErrno(0);
}

// The same at Open: a store that cannot be opened for want of file descriptors or rights is
// sound, and a repair then would set aside every table it could not open, and every edit in it.
TEST_F(StartFixture, AStoreThatFailsToOpenForAFailureOfTheSystemIsNotRepaired) {
  // A third life's edits wait in the log, which the next Open turns into a table.
  MakeTwoTables();
  ASSERT_TRUE(Start(std::nullopt, true));
  for (int e = 0; e < 10; ++e) {
    Thread edit;
    edit.set_id(ID::NewTempThreadId("abc"));
    edit.set_title("Offline");
    edit.add_dirty(Thread::kTitleFieldNumber);
    Changes changes(Source_Type_LOCAL);
    ASSERT_TRUE(database_->Write(edit, &changes));
  }
  database_.reset();
  const std::map<std::string, uintmax_t> tables = Tables();
  using Fault = testing::FaultInjectingEnv::Fault;
  const struct {
    Fault fault;
    int error;
  } kCases[] = {
      // The open reads CURRENT and the manifest, replays the log and reads the table it made.
      {Fault::kRead, EMFILE},    {Fault::kRead, EACCES},        {Fault::kRead, ENOSPC},
      {Fault::kReadLog, ESTALE}, {Fault::kOpenFile, ETIMEDOUT}, {Fault::kReadLog, EIO},
      {Fault::kOpenFile, ENXIO}, {Fault::kRead, EBUSY},
  };
  for (const auto& [fault, error] : kCases) {
    SCOPED_TRACE(std::generic_category().message(error));
    disk_.SetFaultErrno(error);
    disk_.SetFault(fault, true);
    Log()->Clear();
    Database database(std::nullopt, &clock_);
    database.set_env(&disk_);
    leveldb::Status open_status;
    leveldb::Status repair_status = leveldb::Status::NotFound("untouched");
    EXPECT_FALSE(OpenOnDisk(&database, dir_.path(), &open_status, &repair_status));
    disk_.SetFault(fault, false);
    EXPECT_TRUE(open_status.IsIOError()) << open_status.ToString();
    EXPECT_TRUE(repair_status.IsNotFound()) << repair_status.ToString();
    EXPECT_FALSE(Log()->Contains("Repaired DB"));
    EXPECT_FALSE(Log()->Contains("Unable to repair DB"));
    EXPECT_EQ(Tables(), tables);
  }
  disk_.SetFaultErrno(0);
  std::optional<Database::StoreRepair> repair;
  ASSERT_TRUE(Start(std::nullopt, true, &repair));
  EXPECT_FALSE(repair);
  Payload payload;
  ASSERT_TRUE(database_->InitializeObjects(&payload));
  // The service's threads and the offline edits of all three lives.
  EXPECT_EQ(payload.threads_size(), 40 + 40 + 10);
}

// What lies beside the store's folder, with the bytes and modes of every file: a start changes
// none of it.
std::map<std::string, std::string> Outside(const std::string& dir, const std::string& store) {
  std::map<std::string, std::string> files;
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path() == store) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string name = it->path().lexically_relative(dir).string();
    const fs::file_status status = fs::symlink_status(it->path());
    std::string held = std::to_string(static_cast<int>(status.permissions()));
    if (fs::is_symlink(status)) {
      held += " -> " + fs::read_symlink(it->path()).string();
    } else if (fs::is_regular_file(status)) {
      std::ifstream in(it->path(), std::ios::binary);
      held +=
          " " + std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    files[name] = held;
  }
  return files;
}

// Whatever the store's folder holds besides the store is input: a name, a link or a mark that
// the store did not write is never followed out of the folder, never parsed by throwing, and never
// makes a start fail for good; a start with a damaged table repairs it and keeps every object of
// the sound one.
TEST_F(StartFixture, WhateverTheFolderHoldsNoStartFollowsItOutOrFailsForGood) {
  namespace fs = std::filesystem;
  MakeTwoTables();
  const std::string pristine = dir_.path() + "/pristine";
  fs::copy(path_, pristine, fs::copy_options::recursive);
  const std::string outside = dir_.path() + "/outside";
  fs::create_directories(outside + "/folder");
  std::ofstream(outside + "/secret") << "the user's other file";
  std::ofstream(outside + "/folder/kept") << "kept";
  fs::permissions(outside + "/secret", fs::perms::owner_read | fs::perms::owner_write |
                                           fs::perms::group_read | fs::perms::others_read);
  const auto plant_file = [&](const std::string& name, const std::string& text) {
    return [=, this] { std::ofstream(path_ + "/" + name) << text; };
  };
  const auto plant_link = [&](const std::string& name, const std::string& target) {
    return [=, this] {
      fs::remove(path_ + "/" + name);
      fs::create_symlink(target, path_ + "/" + name);
    };
  };
  const struct {
    const char* what;
    std::function<void()> plant;
    const char* moved_aside;  // A name that the planted entry must still be found under.
  } kCases[] = {
      {"nothing planted", [] {}, nullptr},
      {"a plain file named lost", plant_file("lost", "not a folder"), "lost.aside"},
      {"lost, a link to a folder outside", plant_link("lost", outside + "/folder"), "lost.aside"},
      {"lost, a link to a file outside", plant_link("lost", outside + "/secret"), "lost.aside"},
      {"REPAIR-OWED.new, a link to a file outside",
       plant_link(std::string(db::kRepairMarkName) + ".new", outside + "/secret"), nullptr},
      {"the mark, a link to a file outside", plant_link(db::kRepairMarkName, outside + "/secret"),
       nullptr},
      {"the mark, a folder", [this] { fs::create_directory(path_ + "/" + db::kRepairMarkName); },
       "REPAIR-OWED.aside"},
      {"an earlier version's mark naming files outside and a live table",
       plant_file(db::kRepairMarkName,
                  "owes repair\nreason test\ncreated ../../outside/secret\nmoved "
                  "../../outside/folder/kept\ncreated ..\ncreated 000005.ldb\n"),
       nullptr},
      {"a stray MANIFEST-old", plant_file("MANIFEST-old", "stray"), "MANIFEST-old"},
      {"a table numbered past 64 bits", plant_file("1234567890123456789012345.ldb", "stray"),
       "1234567890123456789012345.ldb"},
      {"a manifest numbered past 64 bits", plant_file("MANIFEST-99999999999999999999999", "x"),
       "MANIFEST-99999999999999999999999"},
      {"a table, a link to a file outside", plant_link("000900.ldb", outside + "/secret"), nullptr},
      {"CURRENT's manifest, a link outside", plant_link("MANIFEST-000900", outside + "/secret"),
       nullptr},
      {"the repair's work folder, a link to a folder outside",
       plant_link(db::kRepairFolderName, outside + "/folder"), "REPAIR-WORK.aside"},
      {"the repair's work folder, a plain file", plant_file(db::kRepairFolderName, "x"),
       "REPAIR-WORK.aside"},
      {"LOCK, a link to a file outside", plant_link("LOCK", outside + "/folder/not-yet"),
       "LOCK.aside"},
      {"a folder named as the repair's work folder, holding another program's file",
       [this] {
         fs::create_directory(path_ + "/" + db::kRepairFolderName);
         std::ofstream(path_ + "/" + db::kRepairFolderName + "/notes.txt") << "notes";
       },
       "REPAIR-WORK.aside/notes.txt"},
      {"a work folder whose list of files the disk changed",
       [this] {
         fs::create_directory(path_ + "/" + db::kRepairFolderName);
         std::ofstream(path_ + "/" + db::kRepairFolderName + "/REPAIR-OWNER")
             << "the work folder of a repair of the store that holds it\n";
         std::ofstream(path_ + "/" + db::kRepairFolderName + "/REPAIR-FILES")
             << "no mark\n../../outside/secret\nCURRENT\nchecksum 12\n";
       },
       nullptr},
  };
  std::optional<size_t> threads_kept;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(path_);
    fs::copy(pristine, path_, fs::copy_options::recursive);
    testing::DamageTable(path_, testing::TableDamage::kNewestCutInHalf);
    c.plant();
    const std::map<std::string, std::string> before = Outside(dir_.path(), path_);
    // Two starts: the first repairs, the second finds nothing left to do.
    for (int start = 0; start < 2; ++start) {
      std::optional<Database::StoreRepair> repair;
      ASSERT_TRUE(Start(std::nullopt, true, &repair))
          << "start " << start << ": " << database_->start_failure().ToString();
      EXPECT_EQ(repair.has_value(), start == 0);
      Payload payload;
      ASSERT_TRUE(database_->InitializeObjects(&payload));
      if (!threads_kept) threads_kept = payload.threads_size();
      EXPECT_EQ(static_cast<size_t>(payload.threads_size()), *threads_kept);
    }
    database_.reset();
    EXPECT_GT(*threads_kept, 0u);
    EXPECT_EQ(Outside(dir_.path(), path_), before);
    if (c.moved_aside != nullptr) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(path_ + "/" + c.moved_aside))) << c.moved_aside;
      // What the store set aside is the user's, as lost/ is: no other account reads it.
      const std::string top = fs::path(c.moved_aside).begin()->string();
      if (top.ends_with(".aside")) {
        EXPECT_EQ(testing::NotPrivate(path_ + "/" + top), std::vector<std::string>()) << top;
      }
    }
    EXPECT_EQ(fs::status(path_ + "/" + db::kLostFolderName).permissions() & fs::perms::all,
              fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path_ + "/" + db::kRepairFolderName)));
  }
}

// A table may hold objects without their list entries, dirty marks and checksums, or the other
// way round: here the store lost one thread's object, another's list entries and an edit's mark
// before the table went bad. The repaired store's lists, marks and checksums are those of the
// objects that stayed.
TEST_F(StartFixture, ARepairRebuildsTheListsMarksAndChecksumsFromTheObjectsThatStayed) {
  std::string unlisted, gone;
  Thread edit;
  edit.set_id(ID::NewTempThreadId("abc"));
  edit.set_title("Unmarked");
  edit.add_dirty(Thread::kTitleFieldNumber);
  MakeTwoTables([&](int life) {
    if (life != 0) return;
    Changes changes(Source_Type_LOCAL);
    ASSERT_TRUE(database_->Write(edit, &changes));
    std::vector<std::pair<std::string, std::string>> entries;
    database_->ReadIndexEntries("Thread/all", &entries);
    ASSERT_GE(entries.size(), 2u);
    unlisted = entries[0].first;
    gone = entries[1].first;
    leveldb::WriteBatch batch;
    batch.Delete(IndexKey("Thread/all", entries[0].second, unlisted));
    batch.Delete(ObjectKey(gone));
    batch.Delete(DirtyKey(edit.id()));
    ASSERT_TRUE(database_->db()->Write(db::WriteOptions(), &batch).ok());
    EXPECT_FALSE(database_->VerifyChecksums(nullptr, ""));
  });
  testing::DamageTable(path_, testing::TableDamage::kNewestCutInHalf);

  std::optional<Database::StoreRepair> repair;
  ASSERT_TRUE(Start(std::nullopt, true, &repair));
  ASSERT_TRUE(repair);
  std::vector<std::pair<std::string, std::string>> entries;
  database_->ReadIndexEntries("Thread/all", &entries);
  std::set<std::string> listed;
  for (const auto& [id, sort_key] : entries) listed.insert(id);
  EXPECT_EQ(listed.size(), 29u);
  EXPECT_TRUE(listed.contains(unlisted));
  EXPECT_FALSE(listed.contains(gone));
  std::string mark;
  EXPECT_TRUE(database_->db()->Get(db::ReadOptions(), DirtyKey(edit.id()), &mark).ok())
      << "the edit would never be uploaded";
  uint64_t root_xor = 0;
  EXPECT_TRUE(database_->VerifyChecksums(&root_xor, ""));
  EXPECT_EQ(root_xor, database_->XorRootChecksums());
}

// A store on disk that may have lost its oldest table, which held most of its objects, while the
// newer table kept records that counted them; leveldb's repair has mended it. Each root is a case:
//   kept_   the thread and a message stayed; the message of the highest sequence went with the
//           others, and so did every member, though a tombstone had rewritten their group since.
//           The service had set a checksum marker on its messages, which goes with them.
//   whole_  everything stayed: a message edited offline, whose mark is gone, and a load marker.
//   sheet_  the spreadsheet's thread and two rows went, one of them in the bucket of a row that
//           stayed; a row with a local edit stayed.
//   folder_ the folder and one of its objects went.
//   guest_  a guest thread that lost nothing, whose root record lost its flag when a message
//           was folded after the thread.
//   gone_   every object went; a tombstone of the service had rewritten its records since.
// A store made with the surviving objects alone, through the store's writes, is what the
// rebuild must make of it.
class RepairRebuildTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kPart = 0x5eed0000;

  // Every record under these spaces, by key.
  static constexpr const char* kRebuiltSpaces[] = {
      kObjectSpace,       kChunkSpace, kChecksumObjectSpace, kChecksumRowSpace, kChecksumGroupSpace,
      kChecksumRootSpace, kIndexSpace, kDirtySpace,          kDirtyChunkSpace};

  std::unique_ptr<Database> OpenAt(const std::string& directory) {
    auto database = std::make_unique<Database>(std::nullopt, &clock_);
    database->set_env(&disk_);
    EXPECT_TRUE(database->Open("user1", directory, settings::kProductionApiBaseUrl, false, true,
                               nullptr, nullptr));
    return database;
  }

  static Thread MakeThread(const std::string& id, uint64_t part, int64_t sequence) {
    Thread thread;
    thread.set_id(id);
    thread.set_sequence(sequence);
    thread.set_part_checksum(part);
    thread.set_inbox_position(sequence);
    thread.mutable_inbox_record()->set_effective_title("Shared");
    return thread;
  }
  static Message MakeMessage(const std::string& thread_id, uint64_t part, int64_t sequence) {
    Message message;
    message.set_id(ID::NewId(proto::id::MESSAGE, thread_id.substr(0, 3) + "A"));
    message.set_root_id(thread_id);
    message.set_thread_id(thread_id);
    message.set_sequence(sequence);
    message.set_part_checksum(part);
    message.set_text("Hello");
    return message;
  }
  // One row of cells, each (part checksum, sequence).
  static CellChunk MakeRow(const std::string& thread_id, const std::string& row_id,
                           const std::vector<std::pair<uint64_t, int64_t>>& cells) {
    CellChunk chunk;
    chunk.set_thread_id(thread_id);
    CellChunk::Row* row = chunk.add_rows();
    row->set_row_id(row_id);
    for (size_t i = 0; i < cells.size(); ++i) {
      CellChunk::Cell* cell = row->add_cells();
      cell->set_col_id("col" + std::to_string(i));
      Section* section = cell->mutable_cell_section();
      section->set_id("s:" + row_id + ";" + cell->col_id());
      section->set_part_checksum(cells[i].first);
      section->set_sequence(cells[i].second);
    }
    return chunk;
  }

  static void Write(Database* database, const google::protobuf::Message& object) {
    Changes changes(Source_Type_LOCAL);
    ASSERT_TRUE(database->Write(object, &changes));
  }
  static void WriteChunk(Database* database, const CellChunk& chunk) {
    Lock lock(database->storage()->mutex());
    leveldb::WriteBatch batch;
    Changes changes(Source_Type_LOCAL);
    ASSERT_TRUE(database->storage()->WriteObjects({}, {&chunk}, &batch, &changes));
  }
  static void Apply(Database* database, const proto::api::SyncerResponse& response) {
    Changes changes(Source_Type_PARTIAL);
    ASSERT_TRUE(database->ApplySyncerResponse(response, &changes, Source_Type_PARTIAL));
  }
  // The server's marker of one sort on the messages of `root_id`, pointing at new metadata.
  static proto::api::RootData Markers(const std::string& root_id, bool load, int64_t sequence) {
    proto::api::RootData root;
    root.set_root_id(root_id);
    proto::api::GroupData* group = root.add_group_data();
    group->set_id_type(proto::id::MESSAGE);
    if (load) {
      group->set_load_object_marker_sequence(sequence);
    } else {
      group->set_checksum_marker_sequence(sequence);
    }
    root.add_root_metadata()->set_modality(sequence);
    return root;
  }

  void MakeStore(bool lose_oldest_table) {
    std::filesystem::remove_all(path_);
    // The first life: the table that may go, the larger one.
    std::unique_ptr<Database> database = OpenAt(dir_.path());
    Write(database.get(), MakeThread(kept_, kPart + 1, 1));
    Write(database.get(), MakeMessage(kept_, kPart + 2, 50));
    for (int i = 0; i < 40; ++i) Write(database.get(), MakeMessage(kept_, kPart + 10 + i, 2 + i));
    for (const int64_t sequence : {1, 4}) {
      ThreadMember member;
      member.set_id(ID::NewId(proto::id::THREAD_MEMBER, kept_.substr(0, 3) + "A"));
      member.set_root_id(kept_);
      member.set_sequence(sequence);
      member.set_part_checksum(kPart + 60 + sequence);
      Write(database.get(), member);
    }
    Write(database.get(), MakeThread(sheet_, kPart + 100, 1));
    WriteChunk(database.get(), MakeRow(sheet_, kRowA, {{kPart + 101, 4}, {kPart + 102, 6}}));
    WriteChunk(database.get(), MakeRow(sheet_, kRowB, {{kPart + 103, 7}}));
    Folder folder;
    folder.set_id(folder_);
    folder.set_sequence(1);
    folder.set_part_checksum(kPart + 200);
    Write(database.get(), folder);
    FolderObject filed;
    filed.set_id(ID::NewId(proto::id::FOLDER_OBJECT, folder_.substr(0, 3) + "A"));
    filed.set_root_id(folder_);
    filed.set_sequence(2);
    filed.set_part_checksum(kPart + 201);
    Write(database.get(), filed);
    Write(database.get(), MakeThread(gone_, kPart + 300, 1));
    Write(database.get(), MakeMessage(gone_, kPart + 301, 1));
    Write(database.get(), MakeMessage(gone_, kPart + 302, 5));
    Thread edit;
    edit.set_id(ID::NewTempThreadId("abc"));
    edit.set_title("Offline");
    edit.add_dirty(Thread::kTitleFieldNumber);
    Write(database.get(), edit);

    // The second life, whose table stays.
    database.reset();
    database = OpenAt(dir_.path());
    Write(database.get(), MakeThread(kept_, kPart + 3, 3));
    Write(database.get(), MakeMessage(kept_, kPart + 4, 3));
    Write(database.get(), MakeThread(whole_, kPart + 400, 1));
    Write(database.get(), MakeMessage(whole_, kPart + 401, 2));
    Message edited = MakeMessage(whole_, kPart + 402, 3);
    Write(database.get(), edited);
    edited.set_text("Edited offline");
    edited.add_dirty(Message::kTextFieldNumber);
    Write(database.get(), edited);
    WriteChunk(database.get(), MakeRow(sheet_, kRowC, {{kPart + 104, 8}}));
    CellChunk row = MakeRow(sheet_, kRowD, {{kPart + 105, 9}});
    WriteChunk(database.get(), row);
    row.mutable_rows(0)->mutable_cells(0)->mutable_cell_section()->add_dirty(
        Section::kContentFieldNumber);
    WriteChunk(database.get(), row);
    filed.set_id(ID::NewId(proto::id::FOLDER_OBJECT, folder_.substr(0, 3) + "A"));
    filed.set_sequence(3);
    filed.set_part_checksum(kPart + 202);
    Write(database.get(), filed);
    Thread guest = MakeThread(guest_, kPart + 500, 1);
    guest.set_is_guest(true);
    Write(database.get(), guest);
    Write(database.get(), MakeMessage(guest_, kPart + 501, 2));
    // Tombstones of what is older than sequence 2.
    proto::api::SyncerResponse tombstones;
    for (const auto& [root, kind] :
         {std::pair(gone_, proto::id::MESSAGE), std::pair(kept_, proto::id::THREAD_MEMBER)}) {
      proto::id::GroupTombstone* cut = tombstones.add_group_tombstones();
      cut->set_root_id(root);
      cut->set_group_id_type(kind);
      cut->set_tombstone_type(proto::id::GroupTombstone::MAX_SEQUENCE);
      cut->set_sequence(2);
    }
    Apply(database.get(), tombstones);
    for (const proto::api::RootData& root : markers_) {
      proto::api::SyncerResponse response;
      *response.add_group_marker_updates() = root;
      Apply(database.get(), response);
    }
    edit.set_id(ID::NewTempThreadId("abc"));
    Write(database.get(), edit);
    // The checksum pass found every root equal to the service's.
    Changes promoted(Source_Type_CHECKSUM);
    ASSERT_TRUE(database->checksum()->PromoteFreshRoots(&promoted, database->storage()->mutex()));
    for (const std::string& root : {kept_, whole_, sheet_, folder_, guest_, gone_}) {
      ASSERT_TRUE(database->MarkRootIdChecksummed(root));
    }
    // Marks that the objects do not call for, and one that they do, gone.
    leveldb::WriteBatch marks;
    marks.Delete(DirtyKey(edited.id()));
    marks.Put(DirtyKey(ID::NewTempId(proto::id::MESSAGE)), "");
    marks.Put(DirtyChunkKey(sheet_, kRowB), "");
    ASSERT_TRUE(database->db()->Write(db::WriteOptions(), &marks).ok());
    database.reset();
    database = OpenAt(dir_.path());  // The second life's log becomes a table.
    database.reset();

    if (lose_oldest_table) testing::DamageTable(path_, testing::TableDamage::kLargestCutInHalf);
    db::Options options;
    options.set_env(&disk_);
    ASSERT_TRUE(db::RepairDB(path_, options, "test").ok());
    // The tests make the rebuild themselves, and see each of its steps: the mark that would have
    // the next open make it goes.
    ASSERT_TRUE(db::WriteRepairMark(&disk_, path_, db::RepairMark()).ok());
  }

  // A store written with the surviving objects of the store at `directory` alone, through the
  // store's writes, and the server's markers that it had on the roots that lost nothing (a group
  // that lost objects loses its markers). An object with a local edit is written
  // first as the server's version that the edit started from, and the roots after everything
  // under them, so that their flags stand.
  std::map<std::string, std::string> WrittenAfresh(const db::DB& repaired,
                                                   const std::set<std::string>& lost) {
    std::vector<std::unique_ptr<google::protobuf::Message>> children, roots;
    for (db::PrefixScan scan(repaired, db::ReadOptions(), kObjectSpace); scan.Valid();
         scan.Next()) {
      const std::string rest = scan.suffix().ToString();
      const std::string id = rest.substr(rest.find('/') + 1);
      const Type& type = Type::Get(id);
      std::unique_ptr<google::protobuf::Message> object = type.New();
      EXPECT_TRUE(object->ParseFromString(scan.value().ToString())) << id;
      (type.root_id(*object) == id ? roots : children).push_back(std::move(object));
    }
    std::vector<CellChunk> chunks;
    for (db::PrefixScan scan(repaired, db::ReadOptions(), kChunkSpace); scan.Valid(); scan.Next()) {
      EXPECT_TRUE(chunks.emplace_back().ParseFromString(scan.value().ToString()));
    }
    ScratchDir directory;
    std::unique_ptr<Database> fresh = OpenAt(directory.path());
    const auto write = [&](const google::protobuf::Message& object) {
      const Type& type = Type::Get(Type::Get(proto::id::THREAD).id(object));
      if ((type.is_dirty(object) || type.is_pending(object)) && !ID::IsTempId(type.id(object))) {
        std::unique_ptr<google::protobuf::Message> server(object.New());
        server->CopyFrom(object);
        const google::protobuf::Descriptor* descriptor = server->GetDescriptor();
        for (const int field : {Type::kDirtyField, Type::kPendingField}) {
          server->GetReflection()->ClearField(server.get(), descriptor->FindFieldByNumber(field));
        }
        Write(fresh.get(), *server);
      }
      Write(fresh.get(), object);
    };
    for (const auto& child : children) write(*child);
    for (CellChunk& chunk : chunks) {
      if (ChunkHasDirtyCells(chunk)) {
        CellChunk server = chunk;
        for (CellChunk::Row& row : *server.mutable_rows()) {
          for (CellChunk::Cell& cell : *row.mutable_cells()) {
            cell.mutable_cell_section()->clear_dirty();
            cell.mutable_cell_section()->clear_pending();
          }
        }
        WriteChunk(fresh.get(), server);
      }
      WriteChunk(fresh.get(), chunk);
    }
    for (const auto& root : roots) write(*root);
    for (const proto::api::RootData& root : markers_) {
      if (lost.contains(root.root_id())) continue;
      proto::api::SyncerResponse response;
      *response.add_group_marker_updates() = root;
      Apply(fresh.get(), response);
    }
    return Records(*fresh->db(), kRebuiltSpaces);
  }

  template <size_t N>
  static std::map<std::string, std::string> Records(const db::DB& db,
                                                    const char* const (&spaces)[N]) {
    std::map<std::string, std::string> records;
    for (const char* space : spaces) {
      for (db::PrefixScan scan(db, db::ReadOptions(), space); scan.Valid(); scan.Next()) {
        records[scan.key().ToString()] = scan.value().ToString();
      }
    }
    return records;
  }
  static std::map<std::string, std::string> AllRecords(const db::DB& db) {
    return Records(db, {""});
  }

  // Each key whose record differs from `expected`'s, which `source` made, with both records as far
  // as they can be read.
  static std::vector<std::string> Differences(const std::map<std::string, std::string>& actual,
                                              const std::map<std::string, std::string>& expected,
                                              const std::string& source) {
    const auto describe = [](const std::string& key, const std::string* value) -> std::string {
      if (value == nullptr) return "none";
      if (key.starts_with(kChecksumRowSpace)) {
        RowChecksums rows;
        rows.ParseFromString(*value);
        return "{" + rows.ShortDebugString() + "}";
      }
      if (key.starts_with("checksum/")) {
        ChecksumValue record;
        record.ParseFromString(*value);
        return "{" + record.ShortDebugString() + "}";
      }
      return std::to_string(value->size()) + " bytes";
    };
    std::set<std::string> keys;
    for (const auto& [key, value] : actual) keys.insert(key);
    for (const auto& [key, value] : expected) keys.insert(key);
    std::vector<std::string> differences;
    for (const std::string& key : keys) {
      const auto a = actual.find(key);
      const auto e = expected.find(key);
      const std::string* av = a == actual.end() ? nullptr : &a->second;
      const std::string* ev = e == expected.end() ? nullptr : &e->second;
      if (av != nullptr && ev != nullptr && *av == *ev) continue;
      differences.push_back(key + ": " + describe(key, av) + " where " + source + " has " +
                            describe(key, ev));
    }
    return differences;
  }

  static constexpr char kRowA[] = "x9kAPq7Lm2B";
  static constexpr char kRowC[] = "x9kAPq7Lzzz";  // In the bucket of kRowA.
  static constexpr char kRowB[] = "b7kAPq7Lm2B";
  static constexpr char kRowD[] = "d7kAPq7Lm2B";

  testing::FakeClock clock_{kStartUsec};
  ScratchDir dir_;
  const std::string path_ =
      Database::StorePath("user1", dir_.path(), settings::kProductionApiBaseUrl);
  testing::FaultInjectingEnv disk_{leveldb::Env::Default()};
  const std::string kept_ = ID::NewId(proto::id::THREAD, "kepA");
  const std::string whole_ = ID::NewId(proto::id::THREAD, "whoA");
  const std::string sheet_ = ID::NewId(proto::id::THREAD, "shtA");
  const std::string folder_ = ID::NewId(proto::id::FOLDER, "fldA");
  const std::string guest_ = ID::NewId(proto::id::THREAD, "gstA");
  const std::string gone_ = ID::NewId(proto::id::THREAD, "gonA");
  const std::vector<proto::api::RootData> markers_ = {Markers(kept_, false, 9),
                                                      Markers(whole_, true, 7)};
};

TEST_F(RepairRebuildTest, TheRepairedStoreHoldsWhatItsSurvivingObjectsMake) {
  const struct {
    const char* name;
    bool lose_oldest_table;
    std::set<std::string> lost;
  } kCases[] = {
      {"the oldest table lost", true, {kept_, sheet_, folder_, gone_}},
      // As after a read error of the system taken for damage: the rebuild still mends what was
      // wrong before (the marks, the guest's flag) and changes nothing else.
      {"nothing lost", false, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MakeStore(c.lose_oldest_table);
    std::unique_ptr<Database> database = OpenAt(dir_.path());
    // Loaded before the rebuild, so that what it deletes must also leave the set in memory.
    database->checksum()->LoadSafeRootIds();
    ASSERT_TRUE(database->RebuildAfterRepair());

    uint64_t root_xor = 0;
    EXPECT_TRUE(database->VerifyChecksums(&root_xor, ""));
    EXPECT_EQ(root_xor ^ database->checksum()->ReadRootChecksum(guest_),
              database->XorRootChecksums())
        << "a guest root is left out of the sum";
    for (const std::string& difference :
         Differences(Records(*database->db(), kRebuiltSpaces),
                     WrittenAfresh(*database->db(), c.lost), "a store of its objects")) {
      ADD_FAILURE() << difference;
    }
    // A root that lost something is no longer safe to open, and fresh for the checksum pass to
    // make safe again, unless nothing of it is left.
    std::string value;
    for (const std::string& root : {kept_, whole_, sheet_, folder_, guest_, gone_}) {
      const bool lost = c.lost.contains(root);
      EXPECT_EQ(database->db()->Get(db::ReadOptions(), ChecksumSafeKey(root), &value).ok(), !lost)
          << root;
      EXPECT_EQ(database->IsRootIdChecksummed(root), !lost) << root;
      EXPECT_EQ(database->db()->Get(db::ReadOptions(), ChecksumFreshKey(root), &value).ok(),
                lost && root != gone_)
          << root;
    }
  }
}

// The write that stores a new object under its server id takes out its copy under the temporary
// id and maps the one id to the other. A repair can bring the copy back from a table that a
// compaction had replaced: the rebuild takes it out, with what it would call for, or a read of the
// temporary id would give the old copy and its old edit would go up again. An edit that read the
// copy before the map was written writes it again after: that copy, newer than the map, stays.
TEST_F(RepairRebuildTest, ACopyUnderATemporaryIdWrittenBeforeItsMapIsTakenOut) {
  std::unique_ptr<Database> database = OpenAt(dir_.path());
  Write(database.get(), MakeThread(whole_, kPart + 1, 1));
  const auto map = [&](const Message& copy, const Message& uploaded) {
    leveldb::WriteBatch batch;
    batch.Put(TempIdKey(copy.id()), uploaded.id());
    ASSERT_TRUE(database->db()->Write(db::WriteOptions(), &batch).ok());
  };
  const auto copy_of = [](const Message& uploaded, const std::string& text) {
    Message copy = uploaded;
    copy.set_id(ID::NewTempId(proto::id::MESSAGE));
    copy.set_text(text);
    copy.add_dirty(Message::kTextFieldNumber);
    return copy;
  };
  Message uploaded = MakeMessage(whole_, kPart + 2, 5);
  uploaded.set_text("The newest text");
  Write(database.get(), uploaded);
  const Message stale = copy_of(uploaded, "An older edit");
  Write(database.get(), stale);
  map(stale, uploaded);
  Message answered = MakeMessage(whole_, kPart + 3, 6);
  Write(database.get(), answered);
  const Message edited_after = copy_of(answered, "An edit after the answer");
  map(edited_after, answered);
  Write(database.get(), edited_after);
  // A copy under a temporary id that nothing maps is an edit not yet uploaded.
  Message unsent = MakeMessage(whole_, kPart + 4, 0);
  unsent.set_id(ID::NewTempId(proto::id::MESSAGE));
  unsent.add_dirty(Message::kTextFieldNumber);
  Write(database.get(), unsent);

  ASSERT_TRUE(database->RebuildAfterRepair());
  std::string value;
  EXPECT_TRUE(database->db()->Get(db::ReadOptions(), ObjectKey(stale.id()), &value).IsNotFound());
  EXPECT_TRUE(database->db()->Get(db::ReadOptions(), DirtyKey(stale.id()), &value).IsNotFound());
  Message read;
  ASSERT_TRUE(database->LoadObject(stale.id(), &read, true));
  EXPECT_EQ(read.text(), "The newest text");
  for (const Message* kept : {&edited_after, static_cast<const Message*>(&unsent)}) {
    EXPECT_TRUE(database->LoadObject(kept->id(), &read, false)) << kept->text();
    EXPECT_EQ(read.text(), kept->text());
    EXPECT_TRUE(database->db()->Get(db::ReadOptions(), DirtyKey(kept->id()), &value).ok())
        << kept->text();
  }
}

// A run stopped at any of its writes, by a disk that fills there, and run again on a sound disk
// ends in the store that one whole run makes.
TEST_F(RepairRebuildTest, ARunStoppedPartWayEndsAsAWholeRunWhenRunAgain) {
  MakeStore(true);
  ScratchDir copies;
  const std::string start = copies.path() + "/start";
  std::filesystem::copy(path_, start, std::filesystem::copy_options::recursive);
  const auto restore = [&] {
    std::filesystem::remove_all(path_);
    std::filesystem::copy(start, path_, std::filesystem::copy_options::recursive);
  };
  std::unique_ptr<Database> database = OpenAt(dir_.path());
  ASSERT_TRUE(database->RebuildAfterRepair());
  const std::map<std::string, std::string> whole = AllRecords(*database->db());

  std::set<std::map<std::string, std::string>> stops;
  disk_.SetFaultErrno(ENOSPC);
  for (int writes = 0;; ++writes) {
    SCOPED_TRACE("writes before the disk fills: " + std::to_string(writes));
    database.reset();
    restore();
    database = OpenAt(dir_.path());
    disk_.SetFaultAfter(testing::FaultInjectingEnv::kWrite, writes);
    const bool finished = database->RebuildAfterRepair();
    disk_.SetFault(testing::FaultInjectingEnv::kWrite, false);
    if (!finished) {
      database.reset();
      database = OpenAt(dir_.path());
      stops.insert(AllRecords(*database->db()));
      ASSERT_TRUE(database->RebuildAfterRepair());
    }
    for (const std::string& difference :
         Differences(AllRecords(*database->db()), whole, "one whole run")) {
      ADD_FAILURE() << difference;
    }
    if (finished) break;
    ASSERT_LT(writes, 1000) << "the run never finishes";
  }
  disk_.SetFaultErrno(0);
  // A stop before each commit that changes records (the lists and marks, the roots, the records
  // of lost objects): six. A refused commit leaves nothing, so the whole run's store is none.
  EXPECT_GE(stops.size(), 6u);
}

// A repair is followed by the rebuild whatever stops the start between the two: a repaired store
// put in place without it (db::RepairDB alone, and the start never run) owes it in its mark; a
// disk that is full while the rebuild writes gives the repair up, which the next start makes
// whole.
TEST_F(StartFixture, TheRebuildAfterARepairIsOwedUntilItHasEnded) {
  enum class Stop { kNone, kAfterTheRepair, kFullDiskInTheRebuild };
  for (const Stop stop : {Stop::kNone, Stop::kAfterTheRepair, Stop::kFullDiskInTheRebuild}) {
    SCOPED_TRACE(static_cast<int>(stop));
    std::filesystem::remove_all(path_);
    Thread edit;
    edit.set_id(ID::NewTempThreadId("abc"));
    edit.set_title("Unmarked");
    edit.add_dirty(Thread::kTitleFieldNumber);
    std::string gone;
    MakeTwoTables([&](int life) {
      if (life != 0) return;
      Changes changes(Source_Type_LOCAL);
      ASSERT_TRUE(database_->Write(edit, &changes));
      std::vector<std::pair<std::string, std::string>> entries;
      database_->ReadIndexEntries("Thread/all", &entries);
      gone = entries[1].first;
      // What a repair leaves: an object gone while its list entry and checksums stayed, and an
      // edit without its dirty mark.
      leveldb::WriteBatch batch;
      batch.Delete(ObjectKey(gone));
      batch.Delete(DirtyKey(edit.id()));
      ASSERT_TRUE(database_->db()->Write(db::WriteOptions(), &batch).ok());
    });
    const std::string damaged = testing::DamageTable(path_, testing::TableDamage::kNewestCutInHalf);

    if (stop == Stop::kAfterTheRepair) {
      db::Options options;
      options.set_env(&disk_);
      ASSERT_TRUE(db::RepairDB(path_, options, "test").ok());
    } else if (stop == Stop::kFullDiskInTheRebuild) {
      // The load meets the damage and the repair succeeds; the rebuild's writes find no room.
      disk_.SetFaultErrno(ENOSPC);
      disk_.SetFaultFileSuffix(".log");
      disk_.SetOnFileGone([&](const std::string& file) {
        if (file.ends_with(db::kRepairMarkName + std::string(".new"))) {
          disk_.SetFault(testing::FaultInjectingEnv::kWrite, true);
        }
      });
      EXPECT_FALSE(Start(std::nullopt, true));
      disk_.SetOnFileGone(nullptr);
      disk_.SetFault(testing::FaultInjectingEnv::kWrite, false);
      disk_.SetFaultFileSuffix("");
      disk_.SetFaultErrno(0);
      EXPECT_TRUE(db::IsSystemFailure(database_->start_failure(), path_))
          << database_->start_failure().ToString();
      // The repaired store is in place, owing its rebuild; only the damaged table is set aside.
      db::RepairMark mark;
      ASSERT_TRUE(db::ReadRepairMark(&disk_, path_, &mark).ok());
      EXPECT_EQ(mark.owed, db::RepairMark::Owed::kRebuild);
      EXPECT_FALSE(std::filesystem::exists(path_ + "/" + db::kRepairFolderName));
      for (const auto& [name, size] : Tables()) {
        if (name.starts_with("lost/") && name.ends_with(".ldb")) EXPECT_EQ(name, "lost/" + damaged);
      }
    }

    ASSERT_TRUE(Start(std::nullopt, true));
    std::string value;
    EXPECT_TRUE(database_->db()->Get(db::ReadOptions(), DirtyKey(edit.id()), &value).ok())
        << "the edit would never be uploaded";
    std::vector<std::pair<std::string, std::string>> entries;
    database_->ReadIndexEntries("Thread/all", &entries);
    for (const auto& entry : entries) EXPECT_NE(entry.first, gone);
    uint64_t root_xor = 0;
    EXPECT_TRUE(database_->VerifyChecksums(&root_xor, "")) << "checksums still count what is gone";
    EXPECT_EQ(root_xor, database_->XorRootChecksums());
    db::RepairMark mark;
    ASSERT_TRUE(db::ReadRepairMark(&disk_, path_, &mark).ok());
    EXPECT_EQ(mark.owed, db::RepairMark::Owed::kNothing);
    // Nothing is owed any more: the next start repairs nothing.
    std::optional<Database::StoreRepair> repair;
    ASSERT_TRUE(Start(std::nullopt, true, &repair));
    EXPECT_FALSE(repair);
  }
}

// A kill right after the step that makes the repaired store whole leaves it to the next start to
// put in place: that start reports the repair as the killed one would have, with its log line.
TEST_F(StartFixture, ARepairThatTheNextStartPutsInPlaceIsReportedByThatStart) {
  namespace fs = std::filesystem;
  MakeTwoTables();
  const std::string damaged = testing::DamageTable(path_, testing::TableDamage::kNewestCutInHalf);
  const std::string killed = path_ + ".killed";
  std::optional<Database::StoreRepair> whole;
  {
    const testing::CopyAfterCommit copy(&disk_, path_, killed);
    ASSERT_TRUE(Start(std::nullopt, true, &whole));
    database_.reset();
    ASSERT_TRUE(copy.made());
  }
  ASSERT_TRUE(whole);
  fs::remove_all(path_);
  fs::rename(killed, path_);

  Log()->Clear();
  std::optional<Database::StoreRepair> repair;
  ASSERT_TRUE(Start(std::nullopt, true, &repair));
  ASSERT_TRUE(repair);
  EXPECT_TRUE(repair->status.ok()) << repair->status.ToString();
  EXPECT_EQ(repair->damage, whole->damage);
  EXPECT_EQ(repair->set_aside, whole->set_aside);
  EXPECT_NE(std::find(repair->set_aside.begin(), repair->set_aside.end(), damaged),
            repair->set_aside.end());
  EXPECT_TRUE(Log()->Contains("SYNCER Repaired DB at " + path_ + ", setting aside in lost/: "))
      << "the repair goes unreported";
  EXPECT_FALSE(fs::exists(path_ + "/" + db::kRepairFolderName));
  // Whole, it owes nothing more: the start after it reports nothing.
  ASSERT_TRUE(Start(std::nullopt, true, &repair));
  EXPECT_FALSE(repair);
}

// A store that fails to open for damage (a table gone, a manifest gone) is repaired at the open,
// and rebuilt there too.
TEST_F(StartFixture, AStoreThatFailsToOpenForDamageIsRepairedAndRebuiltAtTheOpen) {
  enum class Loss { kTable, kManifest };
  for (const Loss loss : {Loss::kTable, Loss::kManifest}) {
    SCOPED_TRACE(loss == Loss::kTable ? "table" : "manifest");
    std::filesystem::remove_all(path_);
    MakeTwoTables();
    const std::filesystem::path newest = testing::TableFiles(path_).back();
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      const std::string name = entry.path().filename().string();
      if (loss == Loss::kManifest ? name.starts_with("MANIFEST-") : entry.path() == newest) {
        std::filesystem::remove(entry.path());
      }
    }
    Database database(std::nullopt, &clock_);
    database.set_env(&disk_);
    leveldb::Status open_status;
    ASSERT_TRUE(OpenOnDisk(&database, dir_.path(), &open_status, nullptr));
    EXPECT_TRUE(open_status.IsCorruption()) << open_status.ToString();
    ASSERT_TRUE(database.last_repair());
    uint64_t root_xor = 0;
    EXPECT_TRUE(database.VerifyChecksums(&root_xor, ""));
    EXPECT_EQ(root_xor, database.XorRootChecksums());
    db::RepairMark mark;
    ASSERT_TRUE(db::ReadRepairMark(&disk_, path_, &mark).ok());
    EXPECT_EQ(mark.owed, db::RepairMark::Owed::kNothing);
  }
}

// A failure of the system while the repair runs: no room for the table that the repair makes of
// a log, or a disk that fails as the repair reads the tables. Nothing is set aside, the start
// fails as for a failure of the system, and once the system is well the next start repairs with
// every edit of a sound file kept.
TEST_F(StartFixture, AFailureOfTheSystemInTheRepairSetsNothingAsideAndTheNextStartRepairs) {
  using Fault = testing::FaultInjectingEnv::Fault;
  const testing::FaultInjectingEnv::Failure kCases[] = {
      {"no room for the log's table", Fault::kWrite, ".ldb", ENOSPC},
      {"a read error", Fault::kRead, ".ldb", EIO},
      {"a stale file handle", Fault::kOpenFile, ".ldb", ESTALE},
      {"a disk that does not answer", Fault::kRead, ".ldb", ETIMEDOUT},
      {"no such device", Fault::kOpenFile, ".ldb", ENXIO},
      {"a busy device", Fault::kRead, ".ldb", EBUSY},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(path_);
    MakeTwoTables();
    // The last edits wait in the log, and the store has lost its CURRENT file: the repair must
    // make a table of the log.
    std::vector<std::string> edits;
    ASSERT_TRUE(Start(std::nullopt, false));
    for (int e = 0; e < 20; ++e) {
      Thread edit;
      edit.set_id(ID::NewTempThreadId("abc"));
      edit.set_title("In the log");
      edit.add_dirty(Thread::kTitleFieldNumber);
      Changes changes(Source_Type_LOCAL);
      ASSERT_TRUE(database_->Write(edit, &changes));
      edits.push_back(edit.id());
    }
    database_.reset();
    std::filesystem::remove(path_ + "/CURRENT");
    const std::map<std::string, uintmax_t> tables = Tables();

    disk_.Fail(c);
    EXPECT_FALSE(Start(std::nullopt, true));
    disk_.Heal(c);
    EXPECT_TRUE(db::IsSystemFailure(database_->start_failure(), path_))
        << database_->start_failure().ToString();
    EXPECT_EQ(Tables(), tables) << "a sound file was set aside";

    std::optional<Database::StoreRepair> repair;
    ASSERT_TRUE(Start(std::nullopt, true, &repair));
    ASSERT_TRUE(repair);
    for (const std::string& name : repair->set_aside) {
      EXPECT_FALSE(name.ends_with(".ldb")) << name;
    }
    Payload payload;
    ASSERT_TRUE(database_->InitializeObjects(&payload));
    EXPECT_EQ(payload.threads_size(), 40 + 40 + 20);
    for (const std::string& id : edits) {
      Thread thread;
      ASSERT_TRUE(database_->storage()->Read(id, &thread, false)) << id;
      EXPECT_EQ(thread.dirty_size(), 1);
    }
  }
}

// What the start must not forget about a store it repaired at the load: the thumbnail parcels
// stay on, and a repaired store that still meets damage is no store to start on.
TEST_F(StartFixture, ARepairAtTheLoadKeepsParcelsOnAndRefusesAStoreThatStillMeetsDamage) {
  MakeTwoTables();
  testing::DamageTable(path_, testing::TableDamage::kNewestCutInHalf);
  {
    Database database(std::nullopt, &clock_);
    database.set_env(&disk_);
    ASSERT_TRUE(OpenOnDisk(&database, dir_.path(), nullptr, nullptr));
    database.EnableThumbnailParcels();
    Payload payload;
    ASSERT_TRUE(database.InitializeObjectsWithRepair(&payload));
    ASSERT_TRUE(database.last_repair());
    EXPECT_TRUE(database.storage()->parcels_enabled());
  }

  // The disk damages what it reads once the rebuild has ended and the load begins again.
  std::filesystem::remove_all(path_);
  MakeTwoTables();
  testing::DamageTable(path_, testing::TableDamage::kNewestCutInHalf);
  disk_.SetFaultFileSuffix(".ldb");
  disk_.SetOnFileGone([&](const std::string& file) {
    if (file.ends_with(db::kRepairMarkName)) {
      disk_.SetFault(testing::FaultInjectingEnv::kCorruptRead, true);
    }
  });
  EXPECT_FALSE(Start(std::nullopt, true));
  disk_.SetOnFileGone(nullptr);
  disk_.SetFault(testing::FaultInjectingEnv::kCorruptRead, false);
  disk_.SetFaultFileSuffix("");
  EXPECT_TRUE(database_->start_failure().IsCorruption()) << database_->start_failure().ToString();
  db::RepairMark mark;
  ASSERT_TRUE(db::ReadRepairMark(&disk_, path_, &mark).ok());
  EXPECT_EQ(mark.owed, db::RepairMark::Owed::kRepair) << "the next start repairs again";
}

// The workgroup members are read from the store at the start, into a table kept while the store
// is open: a walk of them that a failure of the system cut short stops the start as a walk of the
// start-up kinds does, and nothing is repaired. The next start, on a well disk, goes on.
TEST_F(StartFixture, AWalkOfTheWorkgroupMembersCutShortStopsTheStart) {
  ASSERT_TRUE(Start(std::nullopt, true));
  // Three members, the middle one in a block of its own between two large ones, so that only the
  // walk of the members reads that block.
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(ID::NewId(proto::id::WORKGROUP_MEMBER, "orvA"));
  std::sort(ids.begin(), ids.end());
  Changes changes(Source_Type_PARTIAL);
  WorkgroupMember member;
  for (const std::string& id : ids) {
    member.set_id(id);
    member.set_workgroup_id(ID::NewId(proto::id::WORKGROUP, "orvA"));
    member.set_user_id("user1");
    member.set_email_address(id == ids[1] ? "" : std::string(5000, 'e'));
    ASSERT_TRUE(database_->Write(member, &changes));
  }
  member.set_id(ids[1]);
  database_->db()->CompactAll();
  database_.reset();

  database_ = std::make_unique<Database>(std::nullopt, &clock_);
  database_->set_env(&disk_);
  ASSERT_TRUE(database_->Open("user1", dir_.path(), settings::kProductionApiBaseUrl, false, true,
                              nullptr, nullptr));
  disk_.SetFaultErrno(EIO);
  disk_.SetReadFaultAtKey(ObjectKey(member.id()), 1, std::this_thread::get_id());
  Payload payload;
  EXPECT_FALSE(database_->InitializeObjectsWithRepair(&payload)) << "went on without the member";
  EXPECT_EQ(disk_.ReadFaultsAtKey(), 1);
  disk_.SetReadFaultAtKey("", 0);
  disk_.SetFaultErrno(0);
  EXPECT_TRUE(db::IsSystemFailure(database_->start_failure(), path_))
      << database_->start_failure().ToString();
  EXPECT_FALSE(database_->last_repair());

  std::optional<Database::StoreRepair> repair;
  ASSERT_TRUE(Start(std::nullopt, true, &repair)) << database_->start_failure().ToString();
  EXPECT_FALSE(repair);
  WorkgroupMember stored;
  EXPECT_TRUE(database_->storage()->Read(member.id(), &stored, false));
}

TEST(DatabaseTest, KeepsTheStoreFolderToItsOwner) {
  ScratchDir dir;
  const std::string path =
      Database::StorePath("user1", dir.path(), settings::kProductionApiBaseUrl);
  const auto mode = [&] {
    return std::filesystem::status(path).permissions() & std::filesystem::perms::all;
  };
  {
    Database database;
    ASSERT_TRUE(OpenOnDisk(&database, dir.path(), nullptr, nullptr));
    EXPECT_EQ(mode(), std::filesystem::perms::owner_all);
  }
  // A folder that an earlier version left open to others is closed when the store opens.
  std::filesystem::permissions(path,
                               std::filesystem::perms::group_read |
                                   std::filesystem::perms::others_read |
                                   std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  Database database;
  ASSERT_TRUE(OpenOnDisk(&database, dir.path(), nullptr, nullptr));
  EXPECT_EQ(mode(), std::filesystem::perms::owner_all);
}

TEST(DatabaseTest, WipesBeforeOpeningWhenAsked) {
  ScratchDir dir;
  {
    Database database;
    ASSERT_TRUE(OpenOnDisk(&database, dir.path(), nullptr, nullptr));
    database.preferences()->Put("gone", "1");
  }
  {
    // A wipe that the system stopped (its listing failed) fails the start: the old store is not
    // what was asked for.
    testing::FaultInjectingEnv disk(leveldb::Env::Default());
    disk.SetFaultWindow(testing::FaultInjectingEnv::kList, 0, 1);
    Database database;
    database.set_env(&disk);
    EXPECT_FALSE(database.Open("user1", dir.path(), settings::kProductionApiBaseUrl, true, true,
                               nullptr, nullptr));
    EXPECT_NE(database.start_failure().ToString().find("injected fault"), std::string::npos)
        << database.start_failure().ToString();
  }
  {
    Database database;
    ASSERT_TRUE(OpenOnDisk(&database, dir.path(), nullptr, nullptr));
    EXPECT_EQ(database.preferences()->Get("gone"), "1") << "the failed wipe changed the store";
  }
  Log()->Clear();
  Database database;
  ASSERT_TRUE(database.Open("user1", dir.path(), settings::kProductionApiBaseUrl, true, true,
                            nullptr, nullptr));
  EXPECT_TRUE(Log()->Contains("Destroying old database files at: "));
  EXPECT_EQ(database.preferences()->Get("gone"), "");
}

// A store in memory, with a fake clock, as the database opens it.
class DatabaseFixture : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  void Reopen() {
    database_.reset();
    database_ = std::make_unique<Database>(std::nullopt, &clock_);
    database_->set_env(env_.get());
    ASSERT_TRUE(database_->Open(kUser, "/mem", settings::kProductionApiBaseUrl, false, true,
                                nullptr, nullptr));
  }

  Thread MakeThread(int64_t sequence, uint64_t part_checksum) {
    Thread thread;
    thread.set_id(thread_id_);
    thread.set_sequence(sequence);
    thread.set_part_checksum(part_checksum);
    thread.mutable_inbox_record()->set_effective_title("Roadmap");
    return thread;
  }

  bool Apply(const proto::api::SyncerResponse& response, Source_Type source = Source_Type_PARTIAL) {
    Changes changes(source);
    return database_->ApplySyncerResponse(response, &changes, source);
  }

  std::string Pref(const std::string& name) { return database_->preferences()->Get(name); }

  // A message of the fixture's thread, as the service sends it.
  Message ThreadMessage(const std::string& id, int64_t sequence, const std::string& text) {
    Message made;
    made.set_id(id);
    made.set_root_id(thread_id_);
    made.set_thread_id(thread_id_);
    made.set_sequence(sequence);
    made.set_text(text);
    made.set_part_checksum(std::hash<std::string>()(text) | 1);
    return made;
  }

  // The tombstone of the thread's messages in `answer`: of all, or of those below `bound`.
  proto::id::GroupTombstone* AddMessageTombstone(proto::api::SyncerResponse* answer,
                                                 std::optional<int64_t> bound) {
    proto::id::GroupTombstone* tombstone = answer->add_group_tombstones();
    tombstone->set_root_id(thread_id_);
    tombstone->set_group_id_type(proto::id::MESSAGE);
    tombstone->set_tombstone_type(bound ? proto::id::GroupTombstone::MAX_SEQUENCE
                                        : proto::id::GroupTombstone::ALL);
    if (bound) tombstone->set_sequence(*bound);
    return tombstone;
  }

  static constexpr char kUser[] = "user1";
  testing::FakeClock clock_{kStartUsec};
  std::unique_ptr<testing::FaultInjectingEnv> env_ = testing::FaultInjectingEnv::InMemory();
  std::unique_ptr<Database> database_;
  const std::string thread_id_ = ID::NewId(proto::id::THREAD, "orvA");
};

// An answer whose tombstone the store refused, or whose checksums of what it drops the store
// could not read, is not stored: its cursor stays where it was and the message it drops stays
// until the answer comes again, once writes are taken and the disk reads.
TEST_F(DatabaseFixture, AnAnswerWhoseTombstoneTheStoreRefusedIsNotStored) {
  proto::api::SyncerResponse first;
  *first.mutable_payloads()->add_threads() = MakeThread(1, 5);
  const std::string message_id = ID::NewId(proto::id::MESSAGE, "orvA");
  *first.mutable_payloads()->add_messages() = ThreadMessage(message_id, 2, "dropped");
  ASSERT_TRUE(Apply(first));

  proto::api::SyncerResponse answer;
  AddMessageTombstone(&answer, std::nullopt);
  answer.mutable_payloads()->set_backlog_updated_usec(1234);
  // The tombstone's write is refused; the store takes the writes after it once a new log began.
  env_->SetFaultWindow(testing::FaultInjectingEnv::kWrite, 0, 1);
  EXPECT_FALSE(Apply(answer));
  env_->SetFault(testing::FaultInjectingEnv::kWrite, false);
  EXPECT_EQ(Pref("backlog_updated_usec"), "");
  Message stored;
  EXPECT_TRUE(database_->LoadObject(message_id, &stored, false));

  // The message's checksum in a block of its own, which the disk then fails.
  clock_.Advance(std::chrono::minutes(2));
  leveldb::WriteBatch filler;
  filler.Put(ChecksumObjectKey(message_id) + "~", std::string(5000, 'f'));
  ASSERT_TRUE(database_->db()->Write(db::WriteOptions(), &filler).ok());
  database_->db()->CompactAll();
  Reopen();
  env_->SetReadFaultAtKey(ChecksumObjectKey(message_id), 1 << 20);
  EXPECT_FALSE(Apply(answer)) << "an answer was stored over a checksum that could not be read";
  EXPECT_GT(env_->ReadFaultsAtKey(), 0);
  env_->SetReadFaultAtKey("", 0);
  EXPECT_EQ(Pref("backlog_updated_usec"), "");
  EXPECT_TRUE(database_->LoadObject(message_id, &stored, false));

  EXPECT_TRUE(Apply(answer));
  EXPECT_EQ(Pref("backlog_updated_usec"), "1234");
  EXPECT_FALSE(database_->LoadObject(message_id, &stored, false));
}

// The service's copy of an object made here is stored only once the copy made here is known to
// be answered: while that copy waits for its upload, and also while it cannot be read.
TEST_F(DatabaseFixture, StoresNoCopyOfAnObjectMadeHereWhoseCopyCouldNotBeRead) {
  Thread made;
  made.set_id(ID::NewTempThreadId("abc"));
  made.set_title("Made offline");
  made.add_dirty(Thread::kTitleFieldNumber);
  Changes changes(Source_Type_LOCAL);
  ASSERT_TRUE(database_->Write(made, &changes));
  leveldb::WriteBatch filler;
  filler.Put(ObjectKey(made.id()) + "~", std::string(5000, 'f'));
  ASSERT_TRUE(database_->db()->Write(db::WriteOptions(), &filler).ok());
  database_->db()->CompactAll();
  Reopen();

  proto::api::SyncerResponse answer;
  Thread named = MakeThread(1, 0x77);
  named.set_temp_id(made.id());
  *answer.mutable_payloads()->add_threads() = named;
  env_->SetReadFaultAtKey(ObjectKey(made.id()), 1 << 20);
  EXPECT_FALSE(Apply(answer)) << "stored beside a copy that could not be read";
  EXPECT_GT(env_->ReadFaultsAtKey(), 0);
  env_->SetReadFaultAtKey("", 0);
  Thread stored;
  EXPECT_FALSE(database_->LoadObject(thread_id_, &stored, false));
  EXPECT_TRUE(Apply(answer));
  EXPECT_FALSE(database_->LoadObject(thread_id_, &stored, false)) << "stored beside the edit";
  ASSERT_TRUE(database_->LoadObject(made.id(), &stored, false));
  EXPECT_EQ(stored.title(), "Made offline");
}

TEST_F(DatabaseFixture, KeepsPreferencesAndTheRolloutState) {
  Preferences* preferences = database_->preferences();
  EXPECT_EQ(preferences->Get("never"), "");
  EXPECT_TRUE(preferences->Put("a/b", "x"));
  std::map<std::string, std::string> all;
  preferences->GetAll(&all);
  EXPECT_EQ(all["a/b"], "x");

  proto::rollouts::RolloutState state;
  state.set_partial_eventual_sync(true);
  Changes changes(Source_Type_PARTIAL);
  preferences->SetRolloutState(state, &changes);
  EXPECT_TRUE(changes.data().rollout_state().partial_eventual_sync());
  EXPECT_FALSE(preferences->EnableRolloutFlag("partial_eventual_sync"));  // Already on.
  EXPECT_FALSE(preferences->EnableRolloutFlag("no_such_flag"));
  EXPECT_TRUE(preferences->EnableRolloutFlag("local_document_snapshots"));
  Reopen();
  proto::rollouts::RolloutState read;
  database_->preferences()->GetRolloutState(&read);
  EXPECT_TRUE(read.partial_eventual_sync());
  EXPECT_TRUE(read.local_document_snapshots());

  // A stored state that does not parse reads as the empty state.
  database_->preferences()->Put("rollout_state", "\xff\xff\xff");
  Reopen();
  database_->preferences()->GetRolloutState(&read);
  EXPECT_FALSE(read.partial_eventual_sync());
}

// An upload names the secret path of each thread whose edits it carries, without which the
// service refuses those of a thread shared by link: a thread that could not be read stops the
// upload, and its claim is given back whole.
TEST_F(DatabaseFixture, UploadsNoEditWhoseThreadCouldNotBeRead) {
  proto::api::SyncerResponse response;
  Thread thread = MakeThread(1, 0x1234);
  thread.set_secret_path("shared-by-link");
  *response.mutable_payloads()->add_threads() = thread;
  ASSERT_TRUE(Apply(response));
  Message edit;
  edit.set_id(ID::NewTempId(proto::id::MESSAGE));
  edit.set_thread_id(thread_id_);
  edit.set_root_id(thread_id_);
  edit.set_text("Sent offline");
  edit.add_dirty(Message::kIdFieldNumber);
  Changes changes(Source_Type_LOCAL);
  ASSERT_TRUE(database_->Write(edit, &changes));
  // The thread in a block of its own, between two large records that sort around it.
  const std::string thread_key = ObjectKey(thread_id_);
  leveldb::WriteBatch filler;
  filler.Put(thread_key.substr(0, thread_key.size() - 1), std::string(5000, 'f'));
  filler.Put(thread_key + "~", std::string(5000, 'f'));
  ASSERT_TRUE(database_->db()->Write(db::WriteOptions(), &filler).ok());
  database_->db()->CompactAll();
  Reopen();

  env_->SetReadFaultAtKey(thread_key, 1 << 20);
  proto::api::SavePayloadsRequest request;
  EXPECT_FALSE(database_->SavePayloads(&request, &changes));
  EXPECT_GT(env_->ReadFaultsAtKey(), 0);
  env_->SetReadFaultAtKey("", 0);
  Message stored;
  ASSERT_TRUE(database_->LoadObject(edit.id(), &stored, false));
  EXPECT_EQ(stored.dirty_size(), 1) << "the claim was not given back";
  EXPECT_EQ(stored.pending_size(), 0);

  request.Clear();
  ASSERT_TRUE(database_->SavePayloads(&request, &changes));
  ASSERT_EQ(request.secret_paths_size(), 1);
  EXPECT_EQ(request.secret_paths(0).secret_path(), "shared-by-link");
}

// A rollout state that could not be read is not the empty state: nothing is cached on it, and no
// flag is turned on over it, which would store the state without the user's other flags.
using PreferencesTest = testing::FaultStoreTest;

TEST_F(PreferencesTest, ARolloutStateThatCouldNotBeReadIsNeitherCachedNorRewritten) {
  {
    Preferences preferences(db_.get());
    proto::rollouts::RolloutState state;
    state.set_partial_eventual_sync(true);
    Changes changes(Source_Type_PARTIAL);
    preferences.SetRolloutState(state, &changes);
  }
  Open();
  env_->SetReadFaultAtKey(PreferenceKey("rollout_state"), 1 << 20);
  Preferences preferences(db_.get());
  proto::rollouts::RolloutState read;
  EXPECT_FALSE(preferences.GetRolloutState(&read));
  EXPECT_FALSE(preferences.EnableRolloutFlag("local_document_snapshots"));
  EXPECT_GT(env_->ReadFaultsAtKey(), 0);
  env_->SetReadFaultAtKey("", 0);
  ASSERT_TRUE(preferences.GetRolloutState(&read));
  EXPECT_TRUE(read.partial_eventual_sync());
  EXPECT_TRUE(preferences.EnableRolloutFlag("local_document_snapshots"));
  Open();
  Preferences reopened(db_.get());
  ASSERT_TRUE(reopened.GetRolloutState(&read));
  EXPECT_TRUE(read.partial_eventual_sync());
  EXPECT_TRUE(read.local_document_snapshots());
}

TEST_F(DatabaseFixture, FillsRequestsFromTheStoredCursors) {
  proto::api::PartialRequest partial;
  database_->FillPartialRequest(&partial);
  EXPECT_FALSE(partial.has_min_updated_usec());
  EXPECT_TRUE(partial.use_recipe3());
  EXPECT_TRUE(database_->Empty());

  database_->preferences()->Put("min_updated_usec", "-5");
  database_->preferences()->Put("update_checkpoint_usec", "x12");
  database_->preferences()->Put("update_checkpoint_version",
                                std::to_string((int64_t{1} << 32) + 1));
  database_->FillPartialRequest(&partial);
  EXPECT_EQ(partial.min_updated_usec(), -5);
  proto::api::UpdateRequest update;
  database_->FillUpdateRequest(&update);
  EXPECT_EQ(update.checkpoint_usec(), 0);
  EXPECT_TRUE(update.has_checkpoint_usec());
  EXPECT_EQ(update.checkpoint_version(), 1);
  proto::api::BacklogRequest backlog;
  database_->FillBacklogRequest(&backlog);
  EXPECT_TRUE(backlog.use_element_index());
  EXPECT_FALSE(backlog.has_backlog_updated_usec());
  EXPECT_FALSE(database_->Empty());
  EXPECT_FALSE(database_->ChecksumsDiffer());
}

// A request is made only from what the store could read: without its cursor it would ask the
// service for everything from the first download on, and without a root's checksums or its
// secret path for the whole root again, or be refused; marks that could not be read are no store
// without edits.
TEST_F(DatabaseFixture, MakesNoRequestFromACursorOrAChecksumThatCouldNotBeRead) {
  for (const char* cursor : {"min_updated_usec", "update_checkpoint_usec",
                             "update_checkpoint_version", "backlog_updated_usec"}) {
    ASSERT_TRUE(database_->preferences()->Put(cursor, "12"));
  }
  proto::api::SyncerResponse response;
  Thread thread = MakeThread(1, 0x1234);
  thread.set_secret_path("shared-by-link");
  *response.mutable_payloads()->add_threads() = thread;
  ASSERT_TRUE(Apply(response));
  Message message = ThreadMessage(ID::NewId(proto::id::MESSAGE, "orvA"), 1, "Draft");
  *response.mutable_payloads()->add_messages() = message;
  ASSERT_TRUE(Apply(response));
  const std::string marked = ID::NewTempThreadId("abc");
  leveldb::WriteBatch batch;
  batch.Put(DirtyKey(marked), "");
  // Each record that a case fails in a block of its own, ended by a large one that no case reads,
  // so that a case's failed read is the only one of its request.
  const std::string filler(5000, 'f');
  for (const std::string& cursor : {"min_updated_usec", "update_checkpoint_usec",
                                    "update_checkpoint_version", "backlog_updated_usec"}) {
    batch.Put(PreferenceKey(cursor + "~"), filler);
  }
  for (const std::string& after :
       {ObjectKey(thread_id_) + "~", ObjectKey(message.id()) + "~", std::string("checksum/group0"),
        ChecksumObjectKey(message.id()) + "~", std::string("checksum/root0"),
        std::string("dchunk0"), DirtyKey(marked) + "~"}) {
    batch.Put(after, filler);
  }
  ASSERT_TRUE(database_->db()->Write(db::WriteOptions(), &batch).ok());

  // Each case makes its request: true when it is made, with `holds` telling whether it holds what
  // was read.
  const struct {
    const char* what;
    std::string failing;
    std::function<bool(bool* holds)> fill;
  } kCases[] = {
      {"partial", PreferenceKey("min_updated_usec"),
       [&](bool* holds) {
         proto::api::PartialRequest request;
         const bool made = database_->FillPartialRequest(&request);
         *holds = request.min_updated_usec() == 12;
         return made;
       }},
      {"update", PreferenceKey("update_checkpoint_usec"),
       [&](bool* holds) {
         proto::api::UpdateRequest request;
         const bool made = database_->FillUpdateRequest(&request);
         *holds = request.checkpoint_usec() == 12 && request.checkpoint_version() == 12;
         return made;
       }},
      {"backlog", PreferenceKey("backlog_updated_usec"),
       [&](bool* holds) {
         proto::api::BacklogRequest request;
         const bool made = database_->FillBacklogRequest(&request);
         *holds = request.backlog_updated_usec() == 12;
         return made;
       }},
      {"restore", PreferenceKey("min_updated_usec"),
       [&](bool* holds) {
         proto::api::RestoreVersionRequest request;
         const bool made = database_->FillRestoreVersionRequest(&request, message.id());
         *holds = request.min_updated_usec() == 12 && request.secret_path() == "shared-by-link";
         return made;
       }},
      {"restore's thread", ObjectKey(thread_id_),
       [&](bool* holds) {
         proto::api::RestoreVersionRequest request;
         const bool made = database_->FillRestoreVersionRequest(&request, message.id());
         *holds = request.secret_path() == "shared-by-link";
         return made;
       }},
      {"checksum's groups", ChecksumGroupKey(thread_id_, proto::id::MESSAGE),
       [&](bool* holds) {
         proto::api::ChecksumRequest request;
         const bool made = database_->FillChecksumRequest(&request, thread_id_);
         *holds = request.root_data_size() == 1 && request.root_data(0).group_data_size() == 2;
         return made;
       }},
      {"checksum's thread", ObjectKey(thread_id_),
       [&](bool* holds) {
         proto::api::ChecksumRequest request;
         const bool made = database_->FillChecksumRequest(&request, thread_id_);
         *holds = request.secret_path() == "shared-by-link";
         return made;
       }},
      {"checksum", ChecksumRootKey(thread_id_),
       [&](bool* holds) {
         proto::api::ChecksumRequest request;
         const bool made = database_->FillChecksumRequest(&request, thread_id_);
         *holds = request.root_data_size() == 1 && request.root_data(0).checksum() != 0 &&
                  request.root_data(0).group_data_size() == 2 &&
                  request.secret_path() == "shared-by-link";
         return made;
       }},
      {"element data", ChecksumObjectKey(message.id()),
       [&](bool* holds) {
         google::protobuf::RepeatedPtrField<std::string> ids;
         ids.Add()->assign(message.id());
         google::protobuf::RepeatedPtrField<proto::api::ElementData> data;
         const bool made = database_->FillElementData(thread_id_, ids, &data);
         *holds = data.size() == 1;
         return made;
       }},
      {"every root", ChecksumRootKey(thread_id_),
       [&](bool* holds) {
         proto::api::ChecksumRequest request;
         const bool made = database_->AddRootChecksums(&request);
         *holds = request.root_data_size() == 1;
         return made;
       }},
  };
  // Each read of the case goes to its table's block: the first after the records moved there.
  database_->db()->CompactAll();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Reopen();
    env_->SetReadFaultAtKey(c.failing, 1 << 20);
    bool holds = false;
    EXPECT_FALSE(c.fill(&holds)) << "made without what could not be read";
    EXPECT_GT(env_->ReadFaultsAtKey(), 0) << "nothing read " << c.failing;
    env_->SetReadFaultAtKey("", 0);
    EXPECT_TRUE(c.fill(&holds));
    EXPECT_TRUE(holds);
  }

  // Marks that could not be read are no store without edits.
  Reopen();
  env_->SetReadFaultAtKey(DirtyKey(marked), 1 << 20);
  EXPECT_TRUE(database_->IsDirty());
  EXPECT_GT(env_->ReadFaultsAtKey(), 0);
  env_->SetReadFaultAtKey("", 0);
  EXPECT_TRUE(database_->IsDirty());
}

TEST_F(DatabaseFixture, MovesTheCursorsByTheSourceAndTheEmptiness) {
  proto::api::SyncerResponse response;
  response.mutable_payloads()->set_min_updated_usec(10);
  response.mutable_payloads()->set_update_checkpoint_usec(20);
  response.mutable_payloads()->set_backlog_updated_usec(30);
  response.set_compound_recipe3_checksum(0);
  // An empty store takes the cursors only from a partial answer.
  for (Source_Type source : {Source_Type_CHECKSUM, Source_Type_BACKLOG, Source_Type_BULK_PAYLOAD}) {
    EXPECT_TRUE(Apply(response, source));
    EXPECT_EQ(Pref("min_updated_usec"), "") << source;
    EXPECT_EQ(Pref("update_checkpoint_usec"), "") << source;
  }
  EXPECT_EQ(Pref("backlog_updated_usec"), "30");
  EXPECT_EQ(Pref("compound_recipe3_checksum"), "");
  EXPECT_TRUE(Apply(response, Source_Type_PARTIAL));
  EXPECT_EQ(Pref("min_updated_usec"), "10");
  EXPECT_EQ(Pref("update_checkpoint_usec"), "20");
  response.mutable_payloads()->set_min_updated_usec(11);
  response.set_compound_recipe3_checksum(77);
  EXPECT_TRUE(Apply(response, Source_Type_CHECKSUM));
  EXPECT_EQ(Pref("min_updated_usec"), "11");
  EXPECT_EQ(Pref("compound_recipe3_checksum"), "77");
  EXPECT_TRUE(database_->ChecksumsDiffer());
}

// A backlog cursor stored past a failed write would skip those changes for good.
TEST_F(DatabaseFixture, KeepsEveryCursorWhenThePayloadFailsToWrite) {
  proto::api::SyncerResponse first;
  *first.mutable_payloads()->add_threads() = MakeThread(1, 0x1111);
  ASSERT_TRUE(Apply(first));
  // Twice reopened, the thread is in a table file that no open instance has read yet, so the
  // next read of it goes to the disk.
  Reopen();
  database_.reset();
  env_->SetFault(testing::FaultInjectingEnv::kRead, true);
  Reopen();

  proto::api::SyncerResponse second;
  *second.mutable_payloads()->add_threads() = MakeThread(2, 0x2222);
  second.mutable_payloads()->set_backlog_updated_usec(30);
  second.mutable_payloads()->set_min_updated_usec(40);
  EXPECT_FALSE(Apply(second));
  env_->SetFault(testing::FaultInjectingEnv::kRead, false);
  EXPECT_EQ(Pref("backlog_updated_usec"), "");
  EXPECT_EQ(Pref("min_updated_usec"), "");
  Thread stored;
  ASSERT_TRUE(database_->LoadObject(thread_id_, &stored, false));
  EXPECT_EQ(stored.sequence(), 1);
}

// A checksum answer drops a group with a tombstone and sends again what the server still holds
// of it. Each object it sends again is replaced where it lies, never removed first: a write of
// the answer that fails, as a disk that refuses it does, must not leave the store without the
// object, for an answer given earlier (an update that crossed the deletion) to bring back the
// version that it held, and a deleted message to come back to life.
TEST_F(DatabaseFixture, ATombstoneLeavesWhatItsAnswerSendsAgainStoredUntilTheAnswerReplacesIt) {
  const auto message = [&](const std::string& id, int64_t sequence, uint64_t part, bool deleted) {
    Message made;
    made.set_id(id);
    made.set_root_id(thread_id_);
    made.set_thread_id(thread_id_);
    made.set_sequence(sequence);
    made.set_part_checksum(part);
    made.set_text("Hello");
    made.set_deleted(deleted);
    return made;
  };
  // In this order in the store, which the tombstone walks.
  const std::string shard = ID::NewId(proto::id::MESSAGE, "orvA").substr(0, 6);
  const std::string deleted_id = shard + "aaaaa";
  const std::string differing_id = shard + "bbbbb";
  const std::string gone_id = shard + "ccccc";
  proto::api::SyncerResponse stored;
  *stored.mutable_payloads()->add_threads() = MakeThread(1, 0x1111);
  *stored.mutable_payloads()->add_messages() = message(deleted_id, 55, 0x5555, true);
  *stored.mutable_payloads()->add_messages() = message(gone_id, 10, 0x1010, false);
  // Of the server's version, but not as the server holds it: what the checksums found.
  *stored.mutable_payloads()->add_messages() = message(differing_id, 30, 0x3031, false);
  ASSERT_TRUE(Apply(stored));

  proto::api::SyncerResponse repair;
  proto::id::GroupTombstone* tombstone = repair.add_group_tombstones();
  tombstone->set_root_id(thread_id_);
  tombstone->set_group_id_type(proto::id::MESSAGE);
  tombstone->set_tombstone_type(proto::id::GroupTombstone::MAX_SEQUENCE);
  tombstone->set_sequence(56);
  *repair.mutable_payloads()->add_messages() = message(deleted_id, 55, 0x5555, true);
  *repair.mutable_payloads()->add_messages() = message(differing_id, 30, 0x3030, false);
  const auto read = [&](const std::string& id) -> std::optional<Message> {
    Message found;
    if (!database_->LoadObject(id, &found, false)) return std::nullopt;
    return found;
  };

  // One write of the store goes through (three file operations: a log record's header, its
  // bytes and a flush), and the disk refuses the rest.
  env_->SetFaultAfter(testing::FaultInjectingEnv::kWrite, 3);
  EXPECT_FALSE(Apply(repair, Source_Type_CHECKSUM));
  env_->SetFault(testing::FaultInjectingEnv::kWrite, false);
  EXPECT_FALSE(read(gone_id).has_value()) << "the one write was not the removal";
  ASSERT_TRUE(read(deleted_id).has_value());
  EXPECT_TRUE(read(deleted_id)->deleted());
  ASSERT_TRUE(read(differing_id).has_value());

  // The update that crossed the deletion, applied after it.
  proto::api::SyncerResponse earlier;
  *earlier.mutable_payloads()->add_messages() = message(deleted_id, 27, 0x2727, false);
  ASSERT_TRUE(Apply(earlier));
  ASSERT_TRUE(read(deleted_id).has_value());
  EXPECT_TRUE(read(deleted_id)->deleted());
  EXPECT_EQ(read(deleted_id)->sequence(), 55);

  // Taken again whole, the answer leaves the group as the server holds it, the copy that
  // differed replaced though its version is the same.
  ASSERT_TRUE(Apply(repair, Source_Type_CHECKSUM));
  ASSERT_TRUE(read(differing_id).has_value());
  EXPECT_EQ(read(differing_id)->part_checksum(), 0x3030u);
  EXPECT_TRUE(read(deleted_id)->deleted());
  EXPECT_FALSE(read(gone_id).has_value());
  std::unique_ptr<testing::FaultInjectingEnv> expected_env = testing::FaultInjectingEnv::InMemory();
  Database expected(std::nullopt, &clock_);
  expected.set_env(expected_env.get());
  ASSERT_TRUE(
      expected.Open(kUser, "/mem", settings::kProductionApiBaseUrl, false, true, nullptr, nullptr));
  proto::api::SyncerResponse server;
  *server.mutable_payloads()->add_threads() = MakeThread(1, 0x1111);
  *server.mutable_payloads()->add_messages() = message(deleted_id, 55, 0x5555, true);
  *server.mutable_payloads()->add_messages() = message(differing_id, 30, 0x3030, false);
  Changes changes(Source_Type_PARTIAL);
  ASSERT_TRUE(expected.ApplySyncerResponse(server, &changes, Source_Type_PARTIAL));
  EXPECT_EQ(database_->checksum()->ReadRootChecksum(thread_id_),
            expected.checksum()->ReadRootChecksum(thread_id_));
}

// A version of an object that the tombstone tests store, send or expect.
struct Copy {
  int64_t sequence;
  std::string text;
  bool deleted = false;
};

// A checksum answer drops a message group with a tombstone and sends again the copy that the
// service holds. Whether that copy replaces the stored one turns on what the tombstone covers: a
// stored copy below its bound was given out before the answer was made, so the answer's copy is
// the service's later word on it (the service went back, as after a restore); a copy at or above
// the bound may be newer than the answer, which then crossed it. Each case is held against a
// store that took the same answer the plain way: the tombstone's removals, then the payload.
TEST_F(DatabaseFixture, AChecksumAnswerReplacesWhatItsTombstoneCoversAndKeepsWhatCrossedIt) {
  constexpr auto kBelow = proto::id::GroupTombstone::MAX_SEQUENCE;
  constexpr auto kAll = proto::id::GroupTombstone::ALL;
  const struct {
    const char* name;
    Copy stored;
    bool edited_here;
    proto::id::GroupTombstone::TombstoneType tombstone_type;
    int64_t bound;
    Copy sent;
    Copy kept;
    bool as_the_plain_way;
  } kCases[] = {
      {"the service went back", {30, "old"}, false, kBelow, 41, {20, "new"}, {20, "new"}, true},
      {"the same version, differing",
       {30, "old"},
       false,
       kBelow,
       41,
       {30, "new"},
       {30, "new"},
       true},
      {"crossed a newer update",
       {30, "newer"},
       false,
       kBelow,
       25,
       {20, "older"},
       {30, "newer"},
       true},
      {"crossed a deletion",
       {30, "gone", true},
       false,
       kBelow,
       25,
       {20, "older"},
       {30, "gone", true},
       true},
      // No bound, and no request that showed the group (a push): an answer made before the
      // stored copy looks the same as one made after it.
      {"a whole group, an older copy",
       {30, "newer"},
       false,
       kAll,
       0,
       {20, "older"},
       {30, "newer"},
       false},
      {"a whole group, a newer copy", {20, "old"}, false, kAll, 0, {30, "new"}, {30, "new"}, true},
      {"edited here", {30, "local edit"}, true, kBelow, 41, {20, "new"}, {30, "local edit"}, true},
  };
  const std::string id = ID::NewId(proto::id::MESSAGE, thread_id_.substr(0, 3) + "A");
  const auto message = [&](const Copy& copy) {
    Message made = ThreadMessage(id, copy.sequence, copy.text);
    made.set_deleted(copy.deleted);
    return made;
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Two stores, built alike up to the answer.
    struct Store {
      std::unique_ptr<testing::FaultInjectingEnv> env = testing::FaultInjectingEnv::InMemory();
      std::unique_ptr<Database> database;
    };
    Store stores[2];
    for (Store& store : stores) {
      store.database = std::make_unique<Database>(std::nullopt, &clock_);
      store.database->set_env(store.env.get());
      ASSERT_TRUE(store.database->Open(kUser, "/mem", settings::kProductionApiBaseUrl, false, true,
                                       nullptr, nullptr));
      proto::api::SyncerResponse stored;
      *stored.mutable_payloads()->add_threads() = MakeThread(1, 0x1111);
      *stored.mutable_payloads()->add_messages() = message(c.stored);
      Changes changes(Source_Type_PARTIAL);
      ASSERT_TRUE(store.database->ApplySyncerResponse(stored, &changes, Source_Type_PARTIAL));
      if (c.edited_here) {
        Message edit = message(c.stored);
        edit.add_dirty(Message::kTextFieldNumber);
        Changes local(Source_Type_LOCAL);
        ASSERT_TRUE(store.database->storage()->Write(edit, &local));
      }
    }
    proto::api::SyncerResponse answer;
    const proto::id::GroupTombstone* tombstone = AddMessageTombstone(
        &answer, c.tombstone_type == kBelow ? std::optional<int64_t>(c.bound) : std::nullopt);
    *answer.mutable_payloads()->add_messages() = message(c.sent);

    Database* engine = stores[0].database.get();
    Changes changes(Source_Type_CHECKSUM);
    ASSERT_TRUE(engine->ApplySyncerResponse(answer, &changes, Source_Type_CHECKSUM));
    Database* plain = stores[1].database.get();
    Changes plain_changes(Source_Type_CHECKSUM);
    plain->storage()->Tombstone(*tombstone, &plain_changes);
    ASSERT_TRUE(plain->storage()->WritePayload(answer.payloads(), &plain_changes));

    Message kept;
    ASSERT_TRUE(engine->LoadObject(id, &kept, false));
    EXPECT_EQ(kept.sequence(), c.kept.sequence);
    EXPECT_EQ(kept.text(), c.kept.text);
    EXPECT_EQ(kept.deleted(), c.kept.deleted);
    EXPECT_EQ(kept.dirty_size() != 0, c.edited_here);
    Message plainly;
    const bool plain_has = plain->LoadObject(id, &plainly, false);
    EXPECT_EQ(plain_has && plainly.SerializePartialAsString() == kept.SerializePartialAsString() &&
                  plain->checksum()->ReadRootChecksum(thread_id_) ==
                      engine->checksum()->ReadRootChecksum(thread_id_),
              c.as_the_plain_way);
  }
}

// A tombstone of the whole group carries no bound, but the checksum request that it answers
// showed the service the group's highest sequence held here, which the service had given out
// before it was asked. A stored copy at or below it is older than the answer, whose copy then
// replaces it (the service went back, as after a restore) and leaves what the plain way leaves:
// the tombstone's removals, then the payload. A copy above it came after the request and may be
// newer than the answer, which then crossed it: it stays. For a group of messages and one of
// documents, each case against a store that took the same answer the plain way.
TEST_F(DatabaseFixture, AWholeGroupTombstoneReplacesWhatTheRequestShowedAndKeepsWhatCrossedIt) {
  const struct {
    const char* name;
    Copy stored;                 // When the request is made.
    std::optional<Copy> update;  // Written after the request, before the answer.
    bool edited_here;
    Copy sent;
    Copy kept;
    bool as_the_plain_way;
  } kCases[] = {
      {"the service went back", {30, "old"}, std::nullopt, false, {20, "new"}, {20, "new"}, true},
      {"crossed a newer update",
       {20, "older"},
       Copy{30, "newer"},
       false,
       {20, "older"},
       {30, "newer"},
       false},
      {"crossed a deletion",
       {20, "older"},
       Copy{30, "gone", true},
       false,
       {20, "older"},
       {30, "gone", true},
       false},
      {"edited here",
       {30, "local edit"},
       std::nullopt,
       true,
       {20, "new"},
       {30, "local edit"},
       true},
  };
  // The kind's copy of the fixture's thread, with `text` as its message text or document title.
  const auto make = [&](proto::id::Type kind, const std::string& id, const Copy& copy) {
    std::unique_ptr<google::protobuf::Message> made;
    if (kind == proto::id::MESSAGE) {
      auto message = std::make_unique<Message>(ThreadMessage(id, copy.sequence, copy.text));
      message->set_deleted(copy.deleted);
      made = std::move(message);
    } else {
      auto document = std::make_unique<Document>();
      document->set_id(id);
      document->set_root_id(thread_id_);
      document->set_thread_id(thread_id_);
      document->set_sequence(copy.sequence);
      document->set_title(copy.text);
      document->set_deleted(copy.deleted);
      document->set_part_checksum(std::hash<std::string>()(copy.text) | 1);
      made = std::move(document);
    }
    return made;
  };
  const auto payload_with = [](const std::string& id, const google::protobuf::Message& object) {
    proto::api::SyncerResponse response;
    AddObjectToPayload(response.mutable_payloads(), id)->CopyFrom(object);
    return response;
  };
  for (const proto::id::Type kind : {proto::id::MESSAGE, proto::id::DOCUMENT}) {
    const std::string id = ID::NewId(kind, thread_id_.substr(0, 3) + "A");
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(proto::id::Type_Name(kind)) + ": " + c.name);
      // Two stores, built alike up to the answer.
      struct Store {
        std::unique_ptr<testing::FaultInjectingEnv> env = testing::FaultInjectingEnv::InMemory();
        std::unique_ptr<Database> database;
      };
      Store stores[2];
      GroupSequences shown;
      for (Store& store : stores) {
        store.database = std::make_unique<Database>(std::nullopt, &clock_);
        store.database->set_env(store.env.get());
        ASSERT_TRUE(store.database->Open(kUser, "/mem", settings::kProductionApiBaseUrl, false,
                                         true, nullptr, nullptr));
        proto::api::SyncerResponse stored = payload_with(id, *make(kind, id, c.stored));
        *stored.mutable_payloads()->add_threads() = MakeThread(1, 0x1111);
        Changes changes(Source_Type_PARTIAL);
        ASSERT_TRUE(store.database->ApplySyncerResponse(stored, &changes, Source_Type_PARTIAL));
        if (c.edited_here) {
          std::unique_ptr<google::protobuf::Message> edit = make(kind, id, c.stored);
          const google::protobuf::FieldDescriptor* dirty =
              edit->GetDescriptor()->FindFieldByName("dirty");
          const int32_t field = kind == proto::id::MESSAGE
                                    ? static_cast<int32_t>(Message::kTextFieldNumber)
                                    : static_cast<int32_t>(Document::kTitleFieldNumber);
          edit->GetReflection()->AddInt32(edit.get(), dirty, field);
          Changes local(Source_Type_LOCAL);
          ASSERT_TRUE(store.database->storage()->Write(*edit, &local));
        }
        proto::api::ChecksumRequest request;
        store.database->FillChecksumRequest(&request, thread_id_);
        shown = Database::SequencesShownIn(request);
        if (c.update) {
          Changes changes(Source_Type_PARTIAL);
          ASSERT_TRUE(store.database->ApplySyncerResponse(
              payload_with(id, *make(kind, id, *c.update)), &changes, Source_Type_PARTIAL));
        }
      }
      ASSERT_EQ(shown.count({thread_id_, kind}), 1u);
      proto::api::SyncerResponse answer = payload_with(id, *make(kind, id, c.sent));
      proto::id::GroupTombstone* tombstone = answer.add_group_tombstones();
      tombstone->set_root_id(thread_id_);
      tombstone->set_group_id_type(kind);
      tombstone->set_tombstone_type(proto::id::GroupTombstone::ALL);

      Database* engine = stores[0].database.get();
      Changes changes(Source_Type_CHECKSUM);
      ASSERT_TRUE(engine->ApplySyncerResponse(answer, &changes, Source_Type_CHECKSUM, shown));
      Database* plain = stores[1].database.get();
      Changes plain_changes(Source_Type_CHECKSUM);
      plain->storage()->Tombstone(*tombstone, &plain_changes);
      ASSERT_TRUE(plain->storage()->WritePayload(answer.payloads(), &plain_changes));

      std::unique_ptr<google::protobuf::Message> kept = make(kind, id, c.kept);
      kept->Clear();
      ASSERT_TRUE(engine->LoadObject(id, kept.get(), false));
      const Type& type = Type::Get(kind);
      EXPECT_EQ(type.sequence(*kept), c.kept.sequence);
      EXPECT_EQ(type.deleted(*kept), c.kept.deleted);
      EXPECT_EQ(type.is_dirty(*kept), c.edited_here);
      const google::protobuf::FieldDescriptor* text =
          kept->GetDescriptor()->FindFieldByName(kind == proto::id::MESSAGE ? "text" : "title");
      EXPECT_EQ(kept->GetReflection()->GetString(*kept, text), c.kept.text);
      std::unique_ptr<google::protobuf::Message> plainly(kept->New());
      const bool plain_has = plain->LoadObject(id, plainly.get(), false);
      EXPECT_EQ(plain_has &&
                    plainly->SerializePartialAsString() == kept->SerializePartialAsString() &&
                    plain->checksum()->ReadRootChecksum(thread_id_) ==
                        engine->checksum()->ReadRootChecksum(thread_id_),
                c.as_the_plain_way);
    }
  }
}

// A newer copy that an update writes after the answer's tombstone and before its payload is at
// or above the tombstone's bound: the payload's older copy does not replace it.
TEST_F(DatabaseFixture, AChecksumAnswerKeepsACopyWrittenBetweenItsTombstoneAndItsPayload) {
  const std::string id = ID::NewId(proto::id::MESSAGE, thread_id_.substr(0, 3) + "A");
  proto::api::SyncerResponse stored;
  *stored.mutable_payloads()->add_threads() = MakeThread(1, 0x1111);
  *stored.mutable_payloads()->add_messages() = ThreadMessage(id, 30, "old");
  ASSERT_TRUE(Apply(stored));
  proto::api::SyncerResponse answer;
  const proto::id::GroupTombstone* tombstone = AddMessageTombstone(&answer, 41);
  *answer.mutable_payloads()->add_messages() = ThreadMessage(id, 20, "restored");

  // The answer's steps, as ApplySyncerResponse takes them, and the update between them.
  Changes changes(Source_Type_CHECKSUM);
  database_->storage()->Tombstone(*tombstone, &changes, {id});
  proto::api::SyncerResponse update;
  *update.mutable_payloads()->add_messages() = ThreadMessage(id, 45, "newer");
  ASSERT_TRUE(Apply(update));
  ASSERT_TRUE(database_->storage()->WritePayload(answer.payloads(), &changes,
                                                 answer.group_tombstones(), {}));
  Message kept;
  ASSERT_TRUE(database_->LoadObject(id, &kept, false));
  EXPECT_EQ(kept.sequence(), 45);
  EXPECT_EQ(kept.text(), "newer");
}

TEST_F(DatabaseFixture, MarksRootsChecksummedAndSkipsTemporaryIds) {
  proto::api::SyncerResponse write;
  *write.mutable_payloads()->add_threads() = MakeThread(1, 0x1234);
  ASSERT_TRUE(Apply(write));
  const uint64_t stored = database_->checksum()->ReadRootChecksum(thread_id_);
  ASSERT_NE(stored, 0u);

  // A temporary root with a matching stored checksum must not reach the mark.
  const std::string temp_id = ID::NewTempThreadId("abc");
  ChecksumValue value;
  value.set_hash(stored);
  leveldb::WriteBatch batch;
  batch.Put(ChecksumRootKey(temp_id), value.SerializeAsString());
  ASSERT_TRUE(database_->db()->Write(db::WriteOptions(), &batch).ok());

  Log()->Clear();
  proto::api::SyncerResponse response;
  for (const std::string& id : {temp_id, thread_id_}) {
    proto::api::RootChecksum* reported = response.add_root_checksums();
    reported->set_id(id);
    reported->set_recipe3_root_checksum(stored);
  }
  Thread temp_thread;
  temp_thread.set_id(temp_id);
  temp_thread.set_recipe3_root_checksum(stored);
  *response.mutable_payloads()->add_threads() = temp_thread;
  Apply(response);
  EXPECT_TRUE(database_->IsRootIdChecksummed(thread_id_));
  EXPECT_FALSE(database_->IsRootIdChecksummed(temp_id));
  EXPECT_FALSE(Log()->Contains("Cannot mark the temporary root"));
}

TEST_F(DatabaseFixture, AnswersFromTheReportedRootChecksumsForFiveMinutes) {
  const std::string folder_id = ID::NewId(proto::id::FOLDER, "orvA");
  proto::api::SyncerResponse response;
  response.add_root_checksums()->set_id(folder_id);  // Checksum 0, none stored: they agree.
  response.add_root_ids_to_destroy(folder_id);
  response.add_root_ids_to_sync(folder_id);
  Apply(response);
  EXPECT_TRUE(database_->RootIdIsChecksummed(folder_id));
  EXPECT_FALSE(database_->IsRootIdChecksummed(folder_id));  // Never marked: not a thread.
  EXPECT_FALSE(database_->RootIdIsChecksummed(thread_id_));

  const proto::api::SyncerResponse nothing;
  const struct {
    int advance_sec;
    bool still_known;
  } kSteps[] = {{250, true}, {51, true}, {10, false}};
  for (const auto& step : kSteps) {
    clock_.Advance(std::chrono::seconds(step.advance_sec));
    Apply(nothing);
    EXPECT_EQ(database_->RootIdIsChecksummed(folder_id), step.still_known) << step.advance_sec;
  }
}

TEST_F(DatabaseFixture, RunsEveryOneTimeFixOnce) {
  ASSERT_TRUE(database_->RunUpgrades());
  for (const char* marker :
       {"perform_index_upgrade_THREAD_10", "perform_index_upgrade_INVITED_COMPANY_MEMBER_2",
        "upgrade_companies_intercept_public_sharing2", "resync_thread_members3",
        "resync_robot_thread_members", "local_document_snapshots_prelaunch_purge",
        "resource_manifest_parcels"}) {
    EXPECT_NE(Pref(marker), "") << marker;
  }
  EXPECT_EQ(Pref("perform_index_upgrade_THREAD_MEMBER_2"), "");

  database_->preferences()->Put("perform_index_upgrade_THREAD_MEMBER_1", "1");
  Log()->Clear();
  ASSERT_TRUE(database_->RunUpgrades());
  EXPECT_NE(Pref("perform_index_upgrade_THREAD_MEMBER_2"), "");
  EXPECT_TRUE(Log()->Contains("Upgrading indexes for THREAD_MEMBER"));
  EXPECT_FALSE(Log()->Contains("Forcing resync"));
}

TEST_F(DatabaseFixture, LoadsTheStartUpKindsAndFindsTheRest) {
  proto::api::SyncerResponse response;
  *response.mutable_payloads()->add_threads() = MakeThread(1, 0x1234);
  Message* message = response.mutable_payloads()->add_messages();
  message->set_id(ID::NewId(proto::id::MESSAGE, "orvA"));
  message->set_thread_id(thread_id_);
  message->set_sequence(1);
  ASSERT_TRUE(Apply(response));
  Reopen();
  Payload payload;
  ASSERT_TRUE(database_->InitializeObjects(&payload));
  EXPECT_EQ(payload.threads_size(), 1);
  EXPECT_EQ(payload.messages_size(), 0);
  Message found;
  EXPECT_TRUE(database_->LoadObject(message->id(), &found, false));
  EXPECT_TRUE(database_->HasObject(message->id(), false));
  Log()->Clear();
  EXPECT_FALSE(database_->HasObject(ID::NewId(proto::id::DOCUMENT, "orvA"), false));
  EXPECT_TRUE(Log()->Contains("Type is not included."));
  Changes changes(Source_Type_CHECKSUM);
  EXPECT_TRUE(database_->InitializeIndexes(payload, &changes));
  EXPECT_TRUE(Log()->Contains("Autocomplete initialized in "));
}

// A list that the in-memory indexes hold answers for its name, even when empty; other names come
// from the store.
TEST_F(DatabaseFixture, ReadsAnInMemoryListBeforeTheStoredOneOfTheSameName) {
  const struct {
    std::string list;
    std::vector<std::string> in_memory;
  } kCases[] = {
      {"Signal/unread", {}},           {"Contact/site", {"a", "b"}},
      {"Contact/sharing", {}},         {"Contact/recent", {"c"}},
      {"Contact/siteInvite", {}},      {"AddressBookContact/affinity", {"d"}},
      {"AddressBookContact/site", {}},
  };
  const std::string stored_list = "Section/" + ID::NewId(proto::id::DOCUMENT, "orvA");
  leveldb::WriteBatch batch;
  for (const auto& c : kCases) batch.Put(IndexKey(c.list, "k", "stored"), "stored");
  batch.Put(IndexKey(stored_list, "k", "stored"), "stored");
  ASSERT_TRUE(database_->db()->Write(db::WriteOptions(), &batch).ok());

  std::vector<std::string> ids;
  for (const auto& c : kCases) {
    database_->ReadIndex(c.list, &ids);
    EXPECT_EQ(ids, std::vector<std::string>{"stored"}) << c.list << " before it is held";
    database_->local_indexes()->SetIndex(
        c.list, nullptr, std::make_shared<const std::vector<std::string>>(c.in_memory));
    ids = {"left over"};
    database_->ReadIndex(c.list, &ids);
    EXPECT_EQ(ids, c.in_memory) << c.list;
  }
  ids = {"left over"};
  database_->ReadIndex(stored_list, &ids);
  EXPECT_EQ(ids, std::vector<std::string>{"stored"});
}

// A spreadsheet row: its section names the thread whose chunk holds the row's cells.
class CellFixture : public DatabaseFixture {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    Section row;
    row.set_id(row_id_);
    row.set_thread_id(thread_id_);
    Section chunkless = row;
    chunkless.set_id(chunkless_row_id_);
    CellChunk chunk;
    // The rows' own ids play no part: every cell of the chunk is the stored row's.
    CellChunk::Row* first = chunk.add_rows();
    first->set_row_id("elsewhere");
    AddCell(first, "c0", 4);
    CellChunk::Row* second = chunk.add_rows();
    AddCell(second, "c1", 5);
    AddCell(second, "c2", 6);
    second->add_cells()->set_col_id("c1");  // A later cell of the same column is never reached.
    ChecksumValue checksum;
    checksum.set_hash(0x11);
    leveldb::WriteBatch batch;
    batch.Put(ObjectKey(row_id_), row.SerializeAsString());
    batch.Put(ObjectKey(chunkless_row_id_), chunkless.SerializeAsString());
    batch.Put(ChunkKey(thread_id_, row_id_), chunk.SerializeAsString());
    batch.Put(ChecksumObjectKey(plain_id_), checksum.SerializeAsString());
    ASSERT_TRUE(database_->db()->Write(db::WriteOptions(), &batch).ok());
  }

  void AddCell(CellChunk::Row* row, const std::string& col_id, uint64_t part_checksum) {
    CellChunk::Cell* cell = row->add_cells();
    cell->set_col_id(col_id);
    cell->mutable_cell_section()->set_id(Cell(row_id_, col_id));
    cell->mutable_cell_section()->set_part_checksum(part_checksum);
  }

  static std::string Cell(const std::string& row_id, const std::string& col_id) {
    return "s:" + row_id + ";" + col_id;
  }

  const std::string row_id_ = ID::NewId(proto::id::SECTION, "orvA");
  const std::string chunkless_row_id_ = ID::NewId(proto::id::SECTION, "orvA");
  const std::string plain_id_ = ID::NewId(proto::id::SECTION, "orvA");
};

TEST_F(CellFixture, LoadsOneCellSectionOfAStoredRow) {
  const struct {
    std::string id;
    uint64_t part_checksum;  // 0: not found, the output untouched.
  } kCases[] = {
      {Cell(row_id_, "c0"), 4},
      {Cell(row_id_, "c1"), 5},
      {Cell(row_id_, "c9"), 0},
      {Cell(chunkless_row_id_, "c1"), 0},
      {Cell(ID::NewId(proto::id::SECTION, "orvA"), "c1"), 0},
      {row_id_, 0},
  };
  for (const auto& c : kCases) {
    Section section;
    section.set_document_id("untouched");
    EXPECT_EQ(database_->LoadCellSection(c.id, &section), c.part_checksum != 0) << c.id;
    if (c.part_checksum == 0) {
      EXPECT_EQ(section.document_id(), "untouched") << c.id;
      continue;
    }
    EXPECT_EQ(section.id(), c.id);
    EXPECT_EQ(section.part_checksum(), c.part_checksum);
    EXPECT_FALSE(section.has_document_id()) << "replaced, not merged";
  }
  Log()->Clear();
  Section section;
  EXPECT_FALSE(database_->LoadCellSection(row_id_, &section));
  EXPECT_TRUE(Log()->Contains("Invalid cell section id: " + row_id_));
}

TEST_F(CellFixture, FillsElementDataFromObjectChecksumsAndCellChunks) {
  google::protobuf::RepeatedPtrField<std::string> ids;
  for (const std::string& id :
       {Cell(row_id_, "c2"), plain_id_, ID::NewId(proto::id::SECTION, "orvA"), Cell(row_id_, "c1"),
        Cell(row_id_, "c2"), Cell(chunkless_row_id_, "c1")}) {
    *ids.Add() = id;
  }
  google::protobuf::RepeatedPtrField<proto::api::ElementData> data;
  data.Add()->set_id("kept");
  database_->FillElementData(thread_id_, ids, &data);
  std::vector<std::pair<std::string, uint64_t>> got;
  for (const auto& entry : data) got.emplace_back(entry.id(), entry.part_checksum());
  const std::vector<std::pair<std::string, uint64_t>> want = {
      {"kept", 0}, {plain_id_, 0x11}, {Cell(row_id_, "c1"), 5}, {Cell(row_id_, "c2"), 6}};
  EXPECT_EQ(got, want);
}

// A fix whose read fails writes nothing, neither lists nor its marker; the next run resumes at
// it and leaves the fixes before it alone.
TEST_F(DatabaseFixture, ResumesAtTheUpgradeWhoseReadFailed) {
  Folder folder;
  folder.set_id(ID::NewId(proto::id::FOLDER, "orvA"));
  proto::api::SyncerResponse response;
  *response.mutable_payloads()->add_folders() = folder;
  ASSERT_TRUE(Apply(response));
  const std::string stale = IndexKey("Folder/stale", "k", folder.id());
  leveldb::WriteBatch batch;
  batch.Put(stale, folder.id());
  ASSERT_TRUE(database_->db()->Write(db::WriteOptions(), &batch).ok());
  // As above: reopened twice, the next reads of those records go to the disk.
  Reopen();
  database_.reset();
  env_->SetFault(testing::FaultInjectingEnv::kRead, true);
  Reopen();
  const std::string thread_marker = Database::IndexUpgradeKey(proto::id::THREAD, 10);
  const std::string folder_marker = Database::IndexUpgradeKey(proto::id::FOLDER, 8);
  ASSERT_TRUE(database_->preferences()->Put(thread_marker, "1"));

  Log()->Clear();
  EXPECT_FALSE(database_->RunUpgrades());
  EXPECT_TRUE(Log()->Contains("Reading the stored FOLDER objects failed"));
  Changes changes(Source_Type_CHECKSUM);
  EXPECT_FALSE(database_->RebuildIndexes(&changes));
  EXPECT_TRUE(Log()->Contains("Reading the stored objects failed"));
  env_->SetFault(testing::FaultInjectingEnv::kRead, false);
  std::string value;
  EXPECT_TRUE(database_->db()->Get(db::ReadOptions(), stale, &value).ok());
  EXPECT_EQ(Pref(folder_marker), "");
  EXPECT_EQ(Pref(Database::IndexUpgradeKey(proto::id::FOLDER_OBJECT, 7)), "");

  Log()->Clear();
  ASSERT_TRUE(database_->RunUpgrades());
  EXPECT_FALSE(Log()->Contains("Upgrading indexes for THREAD"));
  EXPECT_TRUE(Log()->Contains("Upgrading indexes for FOLDER"));
  EXPECT_EQ(Pref(thread_marker), "1");
  EXPECT_NE(Pref(folder_marker), "");
  EXPECT_TRUE(database_->db()->Get(db::ReadOptions(), stale, &value).IsNotFound());
}

}  // namespace
}  // namespace syncer
