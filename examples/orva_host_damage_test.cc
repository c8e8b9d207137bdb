// Damages the store of the console host between its lives and starts it again, as a disk that
// fails, a copy cut short or a file lost leave a desktop client's store. Each round, from a seed
// of its own:
//   - builds a store over several lives: a first sync of the service's threads, then lives of
//     orva-host, online or not, that send, edit and delete messages, rename a thread and write
//     documents, each edit noted once it was answered;
//   - reads which table or log holds each version of each record, then damages one file or two:
//     a table or log cut, bytes zeroed or one bit flipped at a random place, a table deleted, the
//     manifest or CURRENT lost; sometimes it also plants in the store's folder what no store
//     writes there (a plain file or a link named lost, a link named as the mark's new file or as
//     the repair's work folder, a stray manifest name, a table number past 64 bits, a mark of an
//     earlier version whose names step out of lost/ to a table of the store and to a file beside
//     the store); and in some rounds it puts back in the store's folder, after the damage or
//     before the last start, a committed work folder of a repair that the store's mark does not
//     owe: one saved from an earlier repair of the same store (made in this process after the
//     first life, before more edits), or another store's;
//   - starts again, sometimes first through a disk that fails as the system fails (in this
//     process, on a fault-injecting leveldb Env over the real disk), sometimes killing orva-host
//     with SIGKILL at a random change of the store's folder or of a folder in it (the repair's
//     work folder, lost/), so that kills land in leveldb's repair and in the rebuild; in some
//     rounds also a start in this process in which one listing, look-up, open or read fails once
//     (with a kill right after it now and then), one during which a second orva-host starts on
//     the store at a random step and must find it in use, and one cut by a power cut at a random
//     sync, on a disk in memory that drops what was not synced, whose result goes back to the
//     store's folder; and one during which this process itself tries the store at a random step
//     (a wipe and a second engine), each refused and changing nothing, with another process
//     finding the store held after each and a second orva-host finding it in use; and in some
//     rounds a start in this process in which one read of a preference that the start decides
//     on (an upgrade's marker, a first-run switch, the rollout state) fails once, between two
//     starts on a well disk that read every such preference; then
//     starts orva-host until it is ready, reads what a window would read, so that damage the
//     start-up load does not meet is met (and orva-host restarts the engine to repair it), and
//     makes a new edit;
//   - lets the store settle with the service, its checksum loop stepped on a fake clock.
// It checks that a start fails only as for a failure of the system, and never once the system is
// well; that every answered edit whose records lay only in sound files is kept, reaches the
// service, and was never set aside with a sound table; after every start, that lost/ holds no
// sound table, that what each repair of the start reports set aside (orva-host's log line, the
// engine's last_repair()) is in lost/, with the bytes it had before the start when it is the same
// file still (but for a power cut's, whose disk drops a move not yet synced), and that a start
// that failed set nothing aside; that a start that succeeded on a failing disk holds every
// answered edit of a sound file; that a group whose objects a repair lost keeps none of the
// service's markers; that a read of a preference that failed runs no fix or first run again; that
// nothing outside the store's folder changes; that the new edit is answered and kept; and that the
// settled store holds what the service holds, with no repair left owed.
//
// ORVA_LONG=1 runs the long form; ORVA_ROUNDS sets the number of rounds and ORVA_SEED the seed of
// the first, each round using the next seed (testing/long_form.h).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "leveldb/env.h"
#include "proto/api.pb.h"
#include "proto/id.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/application.h"
#include "syncer/app/net/api.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/settings.h"
#include "syncer/core/database/database.h"
#include "syncer/core/database/preferences.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/db/repair/repair.h"
#include "syncer/core/db/repair/repair_file_list.h"
#include "syncer/core/db/repair/repair_work.h"
#include "syncer/core/db/repair/store_manifest.h"
#include "syncer/core/db/repair_mark.h"
#include "syncer/core/db/store_failure.h"
#include "syncer/core/db/store_folder.h"
#include "syncer/core/records/changes.h"
#include "testing/answered_edits.h"
#include "testing/commit_copy.h"
#include "testing/fake_clock.h"
#include "testing/fault_env.h"
#include "testing/folder_changes.h"
#include "testing/host_edits.h"
#include "testing/host_process.h"
#include "testing/lock_probe.h"
#include "testing/long_form.h"
#include "testing/power_cut_env.h"
#include "testing/private_files.h"
#include "testing/settled_store.h"
#include "testing/stand_in_service.h"
#include "testing/start_switches.h"
#include "testing/store_copy.h"
#include "testing/store_files.h"
#include "testing/waiting_delegate.h"

namespace syncer {
namespace {

using testing::AnsweredEdits;
using testing::FaultInjectingEnv;
using testing::HostProcess;
using testing::kHostPatience;

constexpr int64_t kStartUsec = 1'700'000'000'000'000;
// The bearer token that the host sends and the service's HTTP front asks for.
constexpr char kSessionToken[] = "damage-test-token";
// A file of the user's in the host's data folder, beside the store's folder, that no start
// changes.
constexpr char kBesideTheStore[] = "kept-beside-the-store";
// Mixed into a round's seed for what it plants in the store's folder.
constexpr uint32_t kPlantSeedMix = 0x5eed9a17;
// Mixed into a round's seed for the committed work folders that it puts back in the store's
// folder: one saved from an earlier repair of the store, and another store's.
constexpr uint32_t kWorkFolderSeedMix = 0x3e9a1f0d;
// Each of those comes in one round in this many.
constexpr uint32_t kWorkFolderOneIn = 4;
// Mixed into a round's seed for the form of the service's group tombstones.
constexpr uint32_t kTombstoneSeedMix = 0x70b5a11e;
// The seed of the first round when ORVA_SEED does not give one.
constexpr uint32_t kFixedSeed = 20260301;
// A kill lands at a random change of the store's folders among this many: about as many as a
// start that repairs a store of these rounds makes before it is ready (100 to 200 in a sample,
// against 20 to 60 for a start without a repair), so that most kills land in the start, many of
// them in its repair or its rebuild. A constant, so that a seed run alone makes the same choices.
constexpr uint64_t kChangesOfARepairingStart = 150;
// A settled store may meet damage that no read met before; the host would then restart its engine
// to repair it, as the settling does, but never more often than this.
constexpr int kMostSettlingLives = 3;

// The failures of the system that a start may meet, as leveldb words them from errno: a failing
// or full disk, one that does not answer, a store in use, too many open files, no rights.
constexpr int kSystemErrors[] = {EIO, ENOSPC, ESTALE, ETIMEDOUT, ENXIO, EBUSY, EMFILE, EACCES};
// The file operations that fail, and how the round's story names each.
struct SystemFault {
  FaultInjectingEnv::Fault fault;
  const char* operation;
};
constexpr SystemFault kSystemFaults[] = {{FaultInjectingEnv::kOpenFile, "opening"},
                                         {FaultInjectingEnv::kReadLog, "reading a log"},
                                         {FaultInjectingEnv::kRead, "reading a table"},
                                         {FaultInjectingEnv::kWrite, "writing"},
                                         {FaultInjectingEnv::kFileCreation, "creating a file"},
                                         {FaultInjectingEnv::kSync, "syncing"}};
// The files a fault meets: all, or the tables, the logs, CURRENT or the repair mark.
constexpr const char* kFaultSuffixes[] = {"", ".ldb", ".log", "CURRENT", "REPAIR-OWED.new"};

// The calls of a start that fail once, as the system fails them, in the starts that meet one
// failed call, and about how many of each a start that repairs a store of these rounds makes (a
// sample's), among which the failing one is drawn.
struct OneCall {
  FaultInjectingEnv::Fault fault;
  const char* name;
  uint64_t calls;
};
constexpr OneCall kOneCalls[] = {{FaultInjectingEnv::kList, "listing", 20},
                                 {FaultInjectingEnv::kLookUp, "look-up", 200},
                                 {FaultInjectingEnv::kOpenFile, "open", 80},
                                 {FaultInjectingEnv::kReadLog, "read from the start", 80},
                                 {FaultInjectingEnv::kRead, "table read", 300}};
constexpr int kOneCallErrors[] = {EMFILE, EIO, EACCES, ESTALE};
// About how many look-ups, listings and files made a repairing start makes, among which the step
// is drawn at which a second instance starts.
constexpr uint64_t kStepsOfARepairingStart = 250;
// Each start that meets one failed call, a second instance or a power cut comes in one round in
// this many; a kill right after the failed call, in one such start in this many.
constexpr uint32_t kExtraStartOneIn = 3;
// About how many syncs a start that repairs a store of these rounds makes (a sample's), among
// which the power cut is drawn.
constexpr uint64_t kSyncsOfARepairingStart = 40;
// Mixed into a round's seed for the starts that meet one failed call, a second instance or a
// power cut, so that a seed makes the same other choices as without them.
constexpr uint32_t kStartSeedMix = 0x57a27e55;
// Mixed into a round's seed for the start during which this process tries the store itself, so
// that a seed makes the same other choices as without it.
constexpr uint32_t kLockSeedMix = 0x10c4a77e;
// Mixed into a round's seed for the start in which one read of a preference fails, so that a seed
// makes the same other choices as without it; that start comes in one round in kExtraStartOneIn.
constexpr uint32_t kPreferenceSeedMix = 0x9e3fa1c5;

// What orva-host logs once a start's repair has ended.
constexpr char kRepairEnded[] = "its repair: OK";

// What the run counts over its rounds, for the report at its end.
struct RunCounts {
  int rounds = 0;
  int kills = 0;
  // This start had met the damage, or begun the repair that an earlier one owed, and left the
  // repair owed: mostly a kill in leveldb's repair, now and then one between meeting the damage at
  // run time and the restart that repairs it.
  int kills_in_repair = 0;
  int kills_putting_in_place = 0;  // The repaired store was whole, and on its way into place.
  // The repaired store was open for its rebuild in the work folder, or rebuilt there and not yet
  // made whole (or, repaired by db::RepairDB, in place with its rebuild owed).
  int kills_in_rebuild = 0;
  int kills_in_repaired_rounds = 0;  // Kills of rounds whose damage a repair mended.
  int fault_starts = 0;
  int fault_starts_failed = 0;  // Failed, as for a failure of the system.
  int one_call_starts = 0;      // One listing, look-up, open or read failed once.
  int one_call_kills = 0;       // Of those, killed right after the failed call.
  int second_instances = 0;     // Refused while another start repaired.
  // A wipe or a second engine of this process, refused while its own start held the store.
  int lock_attempts = 0;
  int power_cuts = 0;               // Cut at a sync of a start that repaired.
  int preference_starts = 0;        // One read of a preference failed once.
  int preference_reads_failed = 0;  // Of those, the start made the read, and the fault met it.
  // Committed work folders put back that the store's mark did not owe.
  int stale_work_folders = 0;    // Saved from an earlier repair of the same store.
  int foreign_work_folders = 0;  // Another store's.
  int repairs = 0;               // Made by a start and ended, in this process or by orva-host.
  int damage_met_by_reads = 0;   // Damage that a window's reads met, the start having missed it.
  int damage_met_settling = 0;   // Damage that only the compaction or the sync of the settling met.
  // Answered items by where their records lay before the damage (DamageRound::Soundness).
  int sound_items = 0;
  int newest_sound_items = 0;
  int damaged_items = 0;
};

// The repair mark of the store at `path` as a kill left it, and the file that holds it.
struct MarkState {
  db::RepairMark mark;
  bool exists = false;
  ino_t inode = 0;
};

MarkState ReadMarkState(const std::string& path) {
  MarkState state;
  struct stat info {};
  const std::string file = path + "/" + db::kRepairMarkName;
  if (stat(file.c_str(), &info) == 0) {
    state.exists = true;
    state.inode = info.st_ino;
  }
  EXPECT_TRUE(db::ReadRepairMark(db::FolderEnv::Disk(), path, &state.mark).ok());
  return state;
}

// The text of `file` from byte `from` on.
std::string ReadFrom(const std::filesystem::path& file, std::uintmax_t from) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::uintmax_t SizeOf(const std::filesystem::path& file) {
  std::error_code ignored;
  const std::uintmax_t size = std::filesystem::file_size(file, ignored);
  return ignored ? 0 : size;
}

class DamageRound {
 public:
  DamageRound(uint32_t seed, RunCounts* counts)
      : seed_(seed),
        counts_(counts),
        random_(seed),
        plant_random_(seed ^ kPlantSeedMix),
        start_random_(seed ^ kStartSeedMix),
        work_random_(seed ^ kWorkFolderSeedMix),
        lock_random_(seed ^ kLockSeedMix),
        preference_random_(seed ^ kPreferenceSeedMix),
        dir_(std::filesystem::temp_directory_path() / ("orva-damage-" + ID::RandomHex128())),
        data_((dir_ / "data").string()),
        log_(dir_ / "host.log"),
        store_(Database::StorePath(user_id_, data_, settings::kProductionApiBaseUrl)),
        api_(service_.StartHttp(kSessionToken)),
        editor_(&random_, &answered_, thread_id_) {
    std::filesystem::create_directories(data_);
    // In a seeded half of the rounds the service clears a differing group of messages or
    // documents whole. From a generator of its own, so that a seed makes the same other choices.
    if (std::mt19937(seed ^ kTombstoneSeedMix)() % 2 == 0) {
      service_.UseWholeGroupTombstonesFor({proto::id::MESSAGE, proto::id::DOCUMENT});
    }
  }

  ~DamageRound() {
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "round of seed " << seed_ << ":\n" << story_ << "its files are in " << dir_;
    } else {
      std::filesystem::remove_all(dir_);
    }
  }

  void Run() {
    Build();
    if (::testing::Test::HasFailure()) return;
    Damage();
    if (::testing::Test::HasFailure()) return;
    StartAfterDamage();
    if (::testing::Test::HasFailure()) return;
    Settle();
    CheckFiles();
  }

 private:
  enum class StartKind {
    kFaulty,
    kKilled,
    kOneFailedCall,
    kSecondInstance,
    kPowerCut,
    kLockAttempts,
    kFailedPreferenceRead,
  };

  uint64_t Pick(uint64_t n) { return n == 0 ? 0 : random_() % n; }

  void Tell(const std::string& line) { story_ += "  " + line + "\n"; }

  std::string Words(uint64_t count) {
    static constexpr const char* kWords[] = {
        "budget", "Friday",  "draft",    "review", "ship", "über",   "naïve", "plan",
        "launch", "numbers", "café",     "notes",  "call", "agenda", "risk",  "owner",
        "QA",     "Q3",      "deadline", "слайды", "数据", "done",   "next",  "week"};
    std::string text;
    for (uint64_t i = 0; i < count; ++i) {
      if (i > 0) text += ' ';
      text += kWords[Pick(std::size(kWords))];
    }
    return text;
  }

  std::unique_ptr<HostProcess> StartHost(bool online) {
    return std::make_unique<HostProcess>(data_, user_id_, online ? api_ : "", kSessionToken,
                                         log_.string());
  }

  // --- Building the store.

  // The service's threads and messages, another user's, then a first sync of them in this
  // process; then lives of orva-host that edit.
  void Build() {
    User user;
    user.set_id(user_id_);
    user.set_name("Ada Byron");
    service_.Put(user);
    Thread plans;
    plans.set_id(thread_id_);
    plans.set_title("Plans");
    plans.set_author_id(user_id_);
    plans.set_thread_class(proto::threads::ThreadEnum::GROUP_CHAT);
    service_.Put(plans);
    const std::string other_user_id = ID::NewId(proto::id::USER, "");
    int64_t position = 1'000'000;
    for (uint64_t t = 3 + Pick(10); t > 0; --t) {
      Thread thread;
      thread.set_id(ID::NewId(proto::id::THREAD, ""));
      thread.set_title(Words(1 + Pick(4)));
      thread.set_author_id(other_user_id);
      thread.set_thread_class(proto::threads::ThreadEnum::GROUP_CHAT);
      thread.set_inbox_position(position += 1'000);
      service_.Put(thread);
      corpus_threads_.push_back(thread.id());
      for (uint64_t m = 5 + Pick(30); m > 0; --m) {
        Message message;
        message.set_id(ID::NewId(proto::id::MESSAGE, thread.id().substr(0, 4)));
        message.set_root_id(thread.id());
        message.set_thread_id(thread.id());
        message.set_author_id(other_user_id);
        message.set_created_usec(position += 10);
        message.set_text(Words(3 + Pick(25)));
        service_.Put(message);
        corpus_messages_.push_back(message.id());
      }
    }
    Tell(std::to_string(corpus_threads_.size()) + " threads of " +
         std::to_string(corpus_messages_.size()) + " messages on the service");
    FirstSync();
    if (::testing::Test::HasFailure()) return;
    // From a generator of its own, so that a seed makes the same other choices as without them.
    for (const WorkFolder kind : {WorkFolder::kStale, WorkFolder::kForeign}) {
      if (work_random_() % kWorkFolderOneIn == 0) {
        put_back_.push_back({kind, /*late=*/work_random_() % 2 == 0});
      }
    }

    for (uint64_t lives = 2 + Pick(3), life = 0; life < lives; ++life) {
      if (life == 1 && PutsBack(WorkFolder::kStale)) {
        SaveEarlierRepair();
        if (::testing::Test::HasFailure()) return;
      }
      const bool online = Pick(3) != 0;
      if (Pick(3) == 0) {
        FaultyLife(life, online);
        if (::testing::Test::HasFailure()) return;
        continue;
      }
      std::unique_ptr<HostProcess> host = StartHost(online);
      if (!host->WaitFor("ready")) {
        ADD_FAILURE() << "life " << life << " of the store did not start; see " << log_;
        return;
      }
      const uint64_t edits = 2 + Pick(8);
      int answered = 0;
      for (uint64_t i = 0; i < edits; ++i) answered += editor_.Edit(host.get(), ++edits_, true);
      EXPECT_TRUE(host->Finish()) << "see " << log_;
      Tell("life " + std::to_string(life) + (online ? ", online: " : ", offline: ") +
           std::to_string(answered) + " of " + std::to_string(edits) + " edits answered");
    }
    if (PutsBack(WorkFolder::kForeign)) SaveForeignWork();
  }

  // --- Committed work folders of repairs that the store does not owe.

  enum class WorkFolder { kStale, kForeign };
  struct PutBack {
    WorkFolder kind;
    bool late;  // Before the last start, rather than right after the damage.
  };

  bool PutsBack(WorkFolder kind) const {
    return std::any_of(put_back_.begin(), put_back_.end(),
                       [&](const PutBack& put) { return put.kind == kind; });
  }

  // The store whose committed work folder is put back, as a kill right after the commit of its
  // repair would have left it.
  std::filesystem::path SavedWork(WorkFolder kind) const {
    return dir_ / (kind == WorkFolder::kStale ? "stale" : "foreign");
  }

  // Repairs the store of `user` in `data` in this process, its mark owing a repair, and saves its
  // folder as the repair's commit left it, so that its work folder can be put back later.
  void SaveCommittedWork(const std::string& user, const std::string& data,
                         const std::filesystem::path& saved) {
    const std::string store = Database::StorePath(user, data, settings::kProductionApiBaseUrl);
    ASSERT_TRUE(db::WriteRepairMark(db::FolderEnv::Disk(), store,
                                    {db::RepairMark::Owed::kRepair, "a repair saved for later"})
                    .ok());
    const BeforeASetAside set_aside_from = NoteBeforeASetAside(store);
    FaultInjectingEnv env(leveldb::Env::Default());
    const testing::CopyAfterCommit copy(&env, store, saved.string());
    testing::FakeClock clock(kStartUsec);
    Database database(std::nullopt, &clock);
    database.set_env(&env);
    ASSERT_TRUE(
        database.Open(user, data, settings::kProductionApiBaseUrl, false, true, nullptr, nullptr))
        << database.start_failure().ToString();
    StartupPayload primed;
    ASSERT_TRUE(database.InitializeObjectsWithRepair(primed.get()))
        << database.start_failure().ToString();
    ASSERT_TRUE(database.last_repair() && database.last_repair()->status.ok());
    CheckSetAside("a repair saved for later", set_aside_from, SetAsideBy(database));
    ASSERT_TRUE(copy.made()) << "no commit of the repair was seen";
  }

  // An earlier repair of this store, whose committed work folder is saved; the lives after it
  // answer more edits.
  void SaveEarlierRepair() {
    SaveCommittedWork(user_id_, data_, SavedWork(WorkFolder::kStale));
    Tell("an earlier repair of the store, its committed work folder saved");
  }

  // Another user's store, with edits of its own, repaired; its committed work folder is saved.
  void SaveForeignWork() {
    const std::string other_user = ID::NewId(proto::id::USER, "usrB");
    const std::string other_data = (dir_ / "other-data").string();
    std::filesystem::create_directories(other_data);
    {
      testing::FakeClock clock(kStartUsec);
      Database database(std::nullopt, &clock);
      ASSERT_TRUE(database.Open(other_user, other_data, settings::kProductionApiBaseUrl, false,
                                true, nullptr, nullptr));
      StartupPayload primed;
      ASSERT_TRUE(database.InitializeObjects(primed.get()));
      for (int e = 0; e < 20; ++e) {
        Thread edit;
        edit.set_id(ID::NewTempThreadId("oth"));
        edit.set_title("another user's " + std::to_string(e));
        edit.add_dirty(Thread::kTitleFieldNumber);
        Changes changes(Source_Type_LOCAL);
        ASSERT_TRUE(database.Write(edit, &changes));
      }
    }
    SaveCommittedWork(other_user, other_data, SavedWork(WorkFolder::kForeign));
  }

  // Puts back into the store's folder the saved work folders due now: right after the damage, or
  // (`late`) before the last start. A name that something holds already is left as it is.
  void PutBackWorkFolders(bool late) {
    namespace fs = std::filesystem;
    for (const PutBack& put : put_back_) {
      if (put.late != late) continue;
      const char* what = put.kind == WorkFolder::kStale
                             ? "the work folder saved from the earlier repair"
                             : "another store's committed work folder";
      const fs::path work = fs::path(store_) / db::kRepairFolderName;
      if (fs::exists(fs::symlink_status(work))) {
        Tell(std::string("not put back, the name being taken: ") + what);
        continue;
      }
      fs::copy(SavedWork(put.kind) / db::kRepairFolderName, work,
               fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      ++(put.kind == WorkFolder::kStale ? counts_->stale_work_folders
                                        : counts_->foreign_work_folders);
      ++work_folders_put_back_;
      Tell(std::string("put back ") + (late ? "before the last start: " : "after the damage: ") +
           what);
    }
  }

  // Each work folder put back is moved aside, whole and private to the user (unless a power cut
  // start's disk in memory, which keeps no modes, wrote the folder back), and none is left under
  // the work folder's name.
  void CheckWorkFoldersSetAside() {
    namespace fs = std::filesystem;
    EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(store_) / db::kRepairFolderName)))
        << "a work folder is left in the settled store";
    int whole = 0;
    for (const auto& entry : fs::directory_iterator(store_)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(std::string(db::kRepairFolderName) + ".aside") ||
          !fs::is_directory(fs::symlink_status(entry.path()))) {
        continue;
      }
      whole += fs::exists(entry.path() / db::kFileListName);
      if (!modes_kept_) continue;
      EXPECT_EQ(testing::NotPrivate(entry.path()), std::vector<std::string>())
          << name << " is open to other accounts";
    }
    EXPECT_GE(whole, work_folders_put_back_) << "a work folder put back is not set aside whole";
  }

  // A life of orva-host whose disk refuses writes of the store's files once it is ready
  // (testing::PickWriteFaults) and heals part way: the edits it answers meanwhile are kept like
  // any other, and a refused write is never damage.
  void FaultyLife(uint64_t life, bool online) {
    const std::filesystem::path fault_switch = dir_ / "faults-on";
    std::string faults;
    std::unique_ptr<HostProcess> host = std::make_unique<HostProcess>(
        data_, user_id_, online ? api_ : "", kSessionToken, log_.string(),
        testing::PickWriteFaults(&random_, fault_switch.string(), &faults));
    if (!host->WaitFor("ready")) {
      ADD_FAILURE() << "life " << life << " of the store did not start; see " << log_;
      return;
    }
    std::ofstream(fault_switch) << "on";
    const uint64_t edits = 2 + Pick(8);
    const uint64_t heal_at = Pick(edits + 1);
    int answered = 0;
    for (uint64_t i = 0; i < edits; ++i) {
      if (i == heal_at) std::filesystem::remove(fault_switch);
      answered += editor_.Edit(host.get(), ++edits_, true);
    }
    std::filesystem::remove(fault_switch);
    EXPECT_FALSE(host->Take("StoreNeedsRepair")) << "a refused write was taken for damage";
    EXPECT_TRUE(host->Finish()) << "see " << log_;
    Tell("life " + std::to_string(life) + (online ? ", online" : ", offline") + ", " + faults +
         " until edit " + std::to_string(heal_at) + ": " + std::to_string(answered) + " of " +
         std::to_string(edits) + " edits answered");
  }

  void FirstSync() {
    testing::FakeClock clock(kStartUsec);
    Database database(std::nullopt, &clock);
    ASSERT_TRUE(database.Open(user_id_, data_, settings::kProductionApiBaseUrl, false, true,
                              nullptr, nullptr));
    StartupPayload primed;
    ASSERT_TRUE(database.InitializeObjects(primed.get()));
    testing::WaitingDelegate delegate;
    std::unique_ptr<API> api = service_.NewClient(&delegate);
    Application application(api.get(), &database, &delegate, "", false, &clock);
    EXPECT_TRUE(application.UpdateInbox(false));
    EXPECT_TRUE(database.HasObject(corpus_messages_.back(), false)) << "the first sync failed";
    MarkCorpusGroups(&database);
  }

  // --- The service's markers.

  // The service's checksum marker on the messages of each corpus thread, as a checksum answer
  // sets it: it says what the store held of the group then, and a repair that loses any of them
  // must drop it, or the service would never send them again.
  void MarkCorpusGroups(Database* database) {
    proto::api::SyncerResponse response;
    for (const std::string& thread_id : corpus_threads_) {
      proto::api::RootData* root = response.add_group_marker_updates();
      root->set_root_id(thread_id);
      proto::api::GroupData* group = root->add_group_data();
      group->set_id_type(proto::id::MESSAGE);
      group->set_checksum_marker_sequence(7);
      root->add_root_metadata()->set_modality(7);
    }
    Changes changes(Source_Type_CHECKSUM);
    ASSERT_TRUE(database->ApplySyncerResponse(response, &changes, Source_Type_CHECKSUM));
    for (const std::string& thread_id : corpus_threads_) {
      std::string value;
      ChecksumValue group;
      ASSERT_TRUE(
          database->db()
              ->Get(db::ReadOptions(), ChecksumGroupKey(thread_id, proto::id::MESSAGE), &value)
              .ok());
      ASSERT_TRUE(group.ParseFromString(value) && group.checksum_marker_sequence() != 0)
          << "the marker did not take";
    }
  }

  // The groups that held a marker of the service before the damage, with their hashes then.
  void NoteMarkedGroups() {
    for (const auto& [key, value] : before_->NewestValues(kChecksumGroupSpace)) {
      ChecksumValue group;
      if (!group.ParseFromString(value)) continue;
      if (group.checksum_marker_sequence() != 0 || group.load_object_marker_sequence() != 0) {
        marked_groups_[key] = group.hash();
      }
    }
  }

  // A group that holds other objects than when the service set its marker keeps no marker.
  void CheckMarkers(Database* database, const std::string& when) {
    for (const auto& [key, hash] : marked_groups_) {
      std::string value;
      ChecksumValue group;
      if (!database->db()->Get(db::ReadOptions(), key, &value).ok() ||
          !group.ParseFromString(value)) {
        continue;
      }
      const bool marked =
          group.checksum_marker_sequence() != 0 || group.load_object_marker_sequence() != 0;
      EXPECT_FALSE(marked && group.hash() != hash)
          << when << ": the group " << key << " lost objects and keeps the service's markers";
    }
  }

  // --- The damage.

  void Damage() {
    before_ = std::make_unique<testing::StoreFiles>(store_);
    ASSERT_TRUE(before_->error().empty()) << "the sound store cannot be read: " << before_->error();
    for (const std::string& file : before_->files()) {
      if (!file.ends_with(".log"))
        tables_before_[file] = Digest(std::filesystem::path(store_) / file);
    }
    std::string obsolete;
    for (const std::string& file : before_->obsolete()) {
      obsolete += " " + file;
      obsolete_.insert(file);
    }
    if (!obsolete.empty()) Tell("replaced files left in the folder:" + obsolete);
    NoteMarkedGroups();
    const std::vector<testing::FileDamage> damage = testing::DamageAtRandom(store_, &random_);
    ASSERT_FALSE(damage.empty());
    for (const testing::FileDamage& done : damage) {
      Tell("damage: " + done.Describe());
      if (db::IsTableOrLogName(done.file)) damaged_files_.insert(done.file);
    }
    PlantInTheFolder();
    PutBackWorkFolders(/*late=*/false);
  }

  // --- What no store writes into its folder.

  // Now and then, one entry that another program, a restore or an earlier version may leave in
  // the store's folder, and files outside it that nothing may change.
  void PlantInTheFolder() {
    namespace fs = std::filesystem;
    fs::create_directories(outside_ / "folder");
    std::ofstream(outside_ / "secret") << "the user's other file";
    std::ofstream(outside_ / "folder" / "kept") << "kept";
    std::ofstream(fs::path(data_) / kBesideTheStore) << "the user's file beside the store";
    outside_before_ = Outside();
    const fs::path store(store_);
    const auto file = [&](const std::string& name, const std::string& text) {
      std::ofstream(store / name) << text;
    };
    const std::string mark = db::kRepairMarkName;
    // From a generator of its own, so that a seed makes the same other choices as before the
    // run planted anything.
    switch (plant_random_() % 12) {
      case 0:
        if (fs::exists(store / db::kLostFolderName)) return;
        file(db::kLostFolderName, "not a folder");
        Tell("planted: a plain file named lost");
        break;
      case 1:
        if (fs::exists(store / db::kLostFolderName)) return;
        fs::create_directory_symlink(outside_ / "folder", store / db::kLostFolderName);
        Tell("planted: lost, a link to a folder outside");
        break;
      case 2:
        fs::create_symlink(outside_ / "secret", store / (mark + ".new"));
        Tell("planted: the mark's new file, a link to a file outside");
        break;
      case 3:
        file("MANIFEST-old", "stray");
        Tell("planted: MANIFEST-old");
        break;
      case 4:
        file("1234567890123456789012345.ldb", "stray");
        Tell("planted: a table numbered past 64 bits");
        break;
      case 5: {
        if (fs::exists(store / mark)) return;
        // That version named what it moved into lost/; names that step out of lost/ reach a sound
        // table of the store beside it, and the user's file beside the store, neither of which
        // may move.
        const fs::path lost = store / db::kLostFolderName;
        if (!fs::exists(fs::symlink_status(lost))) {
          fs::create_directory(lost);
          fs::permissions(lost, fs::perms::owner_all);
        }
        const auto table =
            std::find_if(tables_before_.begin(), tables_before_.end(), [&](const auto& sound) {
              return sound.first.ends_with(".ldb") && !damaged_files_.contains(sound.first) &&
                     fs::exists(store / sound.first);
            });
        file(mark, "owes repair\nreason planted\ncreated ../../outside/secret\nmoved ../" +
                       (table == tables_before_.end() ? std::string("CURRENT") : table->first) +
                       "\nmoved ../../" + kBesideTheStore + "\ncreated ..\n");
        Tell("planted: an earlier version's mark naming files outside lost/");
        break;
      }
      case 6:
        fs::create_directory_symlink(outside_ / "folder", store / db::kRepairFolderName);
        Tell("planted: the repair's work folder, a link to a folder outside");
        break;
      default:
        return;
    }
  }

  // Every file outside the store's folder, by its size and a hash of its bytes: those of the
  // outside folder, and what the host's data folder holds beside the user's own (the store, its
  // copies, the resources).
  std::map<std::string, std::string> Outside() const {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> files;
    const auto add = [&](const fs::path& path) {
      if (!fs::is_regular_file(fs::symlink_status(path))) {
        files[path.string()] = "(folder)";
        return;
      }
      std::ifstream in(path, std::ios::binary);
      const std::string bytes(std::istreambuf_iterator<char>(in), {});
      files[path.string()] = std::to_string(bytes.size()) + " bytes, hash " +
                             std::to_string(std::hash<std::string>()(bytes));
    };
    if (fs::exists(outside_)) {
      for (const auto& entry : fs::recursive_directory_iterator(outside_)) add(entry.path());
    }
    for (const auto& entry : fs::directory_iterator(data_)) {
      if (!entry.path().filename().string().starts_with(user_id_)) add(entry.path());
    }
    return files;
  }

  // --- lost/ after every start.

  // Whether a repair's whole result is on its way into place, which every start finishes: the
  // work folder of the repair that the mark names holds its list (one put back is no such folder).
  bool RepairOnItsWayIntoPlace() const {
    db::RepairMark mark;
    bool holds = false;
    return db::ReadRepairMark(db::FolderEnv::Disk(), store_, &mark).ok() &&
           db::HoldsAList(db::FolderEnv::Disk(), store_, mark.repair, &holds).ok() && holds;
  }

  // The repaired store was opened in the work folder for its rebuild and is not made whole yet:
  // the open takes the lock there, which leveldb's repair does not.
  bool RebuildUnderWay() const {
    return std::filesystem::exists(std::filesystem::path(store_) / db::kRepairFolderName /
                                   "LOCK") &&
           !RepairOnItsWayIntoPlace();
  }

  std::set<std::string> Lost() const { return LostIn(store_); }

  // The names in the lost folder of the store at `store`.
  static std::set<std::string> LostIn(const std::string& store) {
    std::set<std::string> names;
    const std::filesystem::path lost = std::filesystem::path(store) / db::kLostFolderName;
    std::error_code ignored;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(lost))) return names;
    for (const auto& entry : std::filesystem::directory_iterator(lost, ignored)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // --- What a repair says it set aside.

  // The folder of a store before a start, as a repair of the start may set it aside: each plain
  // file under one of the store's names by its inode, with the bytes of those whose name no
  // later write takes again, and the names in lost/. Those are the live files of the manifest
  // that CURRENT names, the manifest itself, and CURRENT, which is only ever replaced: leveldb
  // may write any other number again in place, as a table or a manifest that a kill left before
  // a manifest counted its number is cut and written anew when the number is handed out again.
  struct BeforeASetAside {
    struct File {
      ino_t inode = 0;
      std::optional<std::string> bytes;
    };
    std::string store;
    std::map<std::string, File> files;
    std::set<std::string> lost;
  };

  static BeforeASetAside NoteBeforeASetAside(const std::string& store) {
    namespace fs = std::filesystem;
    BeforeASetAside before{store, {}, LostIn(store)};
    const auto read = [](const fs::path& path) {
      std::ifstream in(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::set<std::string> kept_names = {"CURRENT"};
    db::ManifestFiles live;
    const std::optional<std::string> manifest =
        db::ManifestNamedBy(read(fs::path(store) / "CURRENT"));
    const bool read_live =
        manifest &&
        db::ReadManifestFiles(db::FolderEnv::Disk(), store + "/" + *manifest, &live).ok();
    if (manifest) kept_names.insert(*manifest);
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(store, ignored)) {
      const std::string name = entry.path().filename().string();
      struct stat info {};
      // Never the LOCK, which is no store file's name.
      if (!db::IsStoreFileName(name) || lstat(entry.path().c_str(), &info) != 0 ||
          !S_ISREG(info.st_mode)) {
        continue;
      }
      const std::optional<uint64_t> number = db::StoreFileNumber(name);
      const bool kept =
          kept_names.contains(name) ||
          (read_live && number && db::IsTableOrLogName(name) &&
           (name.ends_with(".log") ? *number >= live.log_number || *number == live.prev_log_number
                                   : live.tables.contains(*number)));
      before.files[name] = {info.st_ino,
                            kept ? std::optional<std::string>(read(entry.path())) : std::nullopt};
    }
    return before;
  }

  // Every name that the repairs of the start `what` report set aside (`set_aside`) lies in lost/
  // under a name that lost/ did not hold before (the name, or the name with ".1", ".2", ... after
  // it): as a plain file when it was one before the start, and, when it is the same file still
  // and its name was not written again, with the bytes that it had then.
  static void CheckSetAside(const std::string& what, const BeforeASetAside& before,
                            const std::vector<std::string>& set_aside) {
    std::set<std::string> added;
    std::ranges::set_difference(LostIn(before.store), before.lost,
                                std::inserter(added, added.end()));
    for (const std::string& name : set_aside) {
      const auto found = std::find_if(added.begin(), added.end(), [&](const std::string& entry) {
        const std::string_view rest = std::string_view(entry).substr(name.size());
        return entry.starts_with(name) &&
               (rest.empty() || (rest.size() > 1 && rest[0] == '.' &&
                                 rest.find_first_not_of("0123456789", 1) == std::string::npos));
      });
      if (found == added.end()) {
        ADD_FAILURE() << what << " reported " << name << " set aside, and lost/ holds it not";
        continue;
      }
      const std::filesystem::path kept =
          std::filesystem::path(before.store) / db::kLostFolderName / *found;
      added.erase(found);
      const auto was = before.files.find(name);
      if (was == before.files.end()) continue;  // Made during the start, or no file.
      struct stat info {};
      if (lstat(kept.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        ADD_FAILURE() << what << " set aside the file " << name << ", and lost/ holds no file "
                      << kept.filename();
        continue;
      }
      // Replaced during the start, or a name that a write may have taken again.
      if (info.st_ino != was->second.inode || !was->second.bytes) continue;
      std::ifstream in(kept, std::ios::binary);
      const std::string bytes(std::istreambuf_iterator<char>(in), {});
      EXPECT_TRUE(bytes == *was->second.bytes)
          << what << " set aside " << name << " of " << was->second.bytes->size()
          << " bytes, and lost/ holds it with " << bytes.size() << " other bytes";
    }
  }

  // What orva-host's repairs reported set aside since its log held `from` bytes.
  std::vector<std::string> SetAsideLoggedSince(std::uintmax_t from) const {
    static constexpr std::string_view kSetAside = "; set aside in its lost folder:";
    std::vector<std::string> names;
    std::istringstream lines(ReadFrom(log_, from));
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.rfind(kSetAside);
      if (!line.starts_with("orva-host: the store met damage") || at == std::string::npos) {
        continue;
      }
      std::istringstream words(line.substr(at + kSetAside.size()));
      for (std::string name; words >> name;) names.push_back(name);
    }
    return names;
  }

  static std::vector<std::string> SetAsideBy(const Database& database) {
    return database.last_repair() ? database.last_repair()->set_aside : std::vector<std::string>();
  }

  // The bytes of `file`, by their count and a hash of them.
  static std::string Digest(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    return std::to_string(bytes.size()) + " bytes, hash " +
           std::to_string(std::hash<std::string>()(bytes));
  }

  // Whether `name` in lost/ holds a table that was sound before the damage: set aside under the
  // table's name (with ".1", ".2", ... after it when that was taken), with the bytes the table
  // had. A repair may give a table that it makes the number of one that it set aside before.
  bool IsSoundTable(const std::string& name) const {
    const std::string kept_name = name.substr(0, name.find('.', name.find('.') + 1));
    const auto sound = tables_before_.find(kept_name);
    return sound != tables_before_.end() && !damaged_files_.contains(kept_name) &&
           !obsolete_.contains(kept_name) &&
           Digest(std::filesystem::path(store_) / db::kLostFolderName / name) == sound->second;
  }

  // After the start `what`: no sound table is in lost/, a start that failed set nothing aside
  // (`before`, what lost/ held before it) unless its repair ended first, and nothing outside the
  // folder changed.
  void CheckAfterStart(const std::string& what, const std::set<std::string>& before,
                       bool failed_unrepaired) {
    const std::set<std::string> now = Lost();
    for (const std::string& name : now) {
      EXPECT_FALSE(IsSoundTable(name)) << what << " set aside the sound table " << name;
    }
    if (failed_unrepaired) {
      for (const std::string& name : now) {
        EXPECT_TRUE(before.contains(name))
            << what << " failed for a failure of the system and set aside " << name;
      }
    }
    EXPECT_EQ(Outside(), outside_before_) << what << " changed files outside the store's folder";
  }

  // The keys of the records that hold an answered item, by the ids it has had; a document's
  // record and its folder link are found as the records of their kinds that name its thread.
  std::set<std::string> KeysOf(const std::vector<std::string>& ids, bool with_document) const {
    std::set<std::string> keys;
    for (const std::string& id : ids) {
      if (id.empty()) continue;
      keys.insert(ObjectKey(id));
      if (!with_document) continue;
      for (const proto::id::Type kind : {proto::id::DOCUMENT, proto::id::FOLDER_OBJECT}) {
        for (const std::string& key : before_->KeysNaming(ObjectKeyForType(kind, ""), id)) {
          keys.insert(key);
        }
      }
    }
    return keys;
  }

  // The ids that `id`, a temporary or real id, has had.
  std::vector<std::string> IdsOf(const std::string& id) {
    return {id, ID::IsTempId(id) ? service_.RealIdOf(id) : ""};
  }

  // Where the versions of an answered item's records lay before the damage.
  enum class Soundness {
    kSound,        // Every version of each record lay in a sound file.
    kNewestSound,  // The newest version of each did; an older one lay in a damaged file.
    kDamaged,      // The newest version of one lay in a damaged file: it may be lost.
  };

  Soundness SoundnessOf(const std::set<std::string>& keys) const {
    Soundness soundness = Soundness::kSound;
    for (const std::string& key : keys) {
      if (damaged_files_.contains(before_->FileOfNewest(key))) return Soundness::kDamaged;
      for (const std::string& file : before_->FilesHolding(key)) {
        if (damaged_files_.contains(file)) soundness = Soundness::kNewestSound;
      }
    }
    return soundness;
  }

  // The answered edits that must be kept, by where their records lay: an edit whose newest
  // record lay in a damaged file may be lost (the record before it may come back), and one
  // answered after the damage lies in no file read before it. An older version in a damaged file
  // cannot bring an edit back unless the repair or a read takes it for the newer one; those edits
  // are kept apart so that a loss among them is told as such.
  struct KeptEdits {
    AnsweredEdits sound;
    AnsweredEdits newest_sound;
  };

  // `count` adds them to the run's counts.
  KeptEdits SoundEdits(bool count) {
    KeptEdits kept{answered_, answered_};
    for (AnsweredEdits* edits : {&kept.sound, &kept.newest_sound}) {
      edits->messages.clear();
      edits->folders.clear();
      edits->documents.clear();
      edits->sections.clear();
      edits->titles_answered = 0;
    }
    int by_soundness[3] = {0, 0, 0};
    // The edits that `keys` hold; null for those that may be lost.
    const auto into = [&](const std::set<std::string>& keys) -> AnsweredEdits* {
      const Soundness soundness = SoundnessOf(keys);
      ++by_soundness[static_cast<int>(soundness)];
      if (soundness == Soundness::kDamaged) return nullptr;
      return soundness == Soundness::kSound ? &kept.sound : &kept.newest_sound;
    };
    for (const AnsweredEdits::SentMessage& message : answered_.messages) {
      const std::set<std::string> keys = KeysOf(IdsOf(message.temp_id), false);
      std::string& where = where_[message.temp_id];
      where.clear();
      for (const std::string& key : keys) where += "\n    " + key + ": " + before_->Where(key);
      if (AnsweredEdits* edits = into(keys)) edits->messages.push_back(message);
    }
    for (const std::string& folder : answered_.folders) {
      if (AnsweredEdits* edits = into(KeysOf(IdsOf(folder), false))) {
        edits->folders.push_back(folder);
      }
    }
    const auto document_keys = [&](const std::string& thread_id, const std::string& folder_id) {
      std::vector<std::string> ids = IdsOf(thread_id);
      for (const std::string& id : IdsOf(folder_id)) ids.push_back(id);
      return KeysOf(ids, true);
    };
    for (const AnsweredEdits::Document& document : answered_.documents) {
      if (AnsweredEdits* edits = into(document_keys(document.thread_id, document.folder_id))) {
        edits->documents.push_back(document);
      }
    }
    for (const auto& [section_id, paragraph] : answered_.sections) {
      std::set<std::string> keys = document_keys(paragraph.thread_id, "");
      for (const std::string& key : KeysOf(IdsOf(section_id), false)) keys.insert(key);
      if (AnsweredEdits* edits = into(keys)) edits->sections[section_id] = paragraph;
    }
    if (answered_.titles_answered > 0) {
      if (AnsweredEdits* edits = into(KeysOf({thread_id_}, false))) {
        edits->titles_answered = answered_.titles_answered;
      }
    }
    if (!count) return kept;
    counts_->sound_items += by_soundness[0];
    counts_->newest_sound_items += by_soundness[1];
    counts_->damaged_items += by_soundness[2];
    Tell("answered items: " + std::to_string(by_soundness[0]) + " sound, " +
         std::to_string(by_soundness[1]) + " with an older record in a damaged file, " +
         std::to_string(by_soundness[2]) + " with their newest record in one");
    return kept;
  }

  // --- The starts after the damage.

  void StartAfterDamage() {
    std::vector<StartKind> starts;
    const uint64_t mode = Pick(4);
    if (mode == 1 || mode == 3) starts.insert(starts.end(), 1 + Pick(2), StartKind::kFaulty);
    if (mode >= 2) starts.insert(starts.end(), 1 + Pick(2), StartKind::kKilled);
    std::shuffle(starts.begin(), starts.end(), random_);
    // And, from a generator of their own, a start that meets one failed call, one during which a
    // second instance starts, and one cut by a power cut, each in some rounds, somewhere among the
    // others.
    for (const StartKind extra :
         {StartKind::kOneFailedCall, StartKind::kSecondInstance, StartKind::kPowerCut}) {
      if (start_random_() % kExtraStartOneIn != 0) continue;
      starts.insert(starts.begin() + start_random_() % (starts.size() + 1), extra);
    }
    if (lock_random_() % kExtraStartOneIn == 0) {
      starts.insert(starts.begin() + lock_random_() % (starts.size() + 1),
                    StartKind::kLockAttempts);
    }
    if (preference_random_() % kExtraStartOneIn == 0) {
      starts.insert(starts.begin() + preference_random_() % (starts.size() + 1),
                    StartKind::kFailedPreferenceRead);
    }
    for (const StartKind start : starts) {
      switch (start) {
        case StartKind::kFaulty:
          FaultyStart();
          break;
        case StartKind::kKilled:
          KilledStart();
          break;
        case StartKind::kOneFailedCall:
          OneFailedCallStart();
          break;
        case StartKind::kSecondInstance:
          SecondInstanceStart();
          break;
        case StartKind::kPowerCut:
          PowerCutStart();
          break;
        case StartKind::kLockAttempts:
          LockAttemptsStart();
          break;
        case StartKind::kFailedPreferenceRead:
          FailedPreferenceReadStart();
          break;
      }
      if (::testing::Test::HasFailure()) return;
    }
    PutBackWorkFolders(/*late=*/true);
    FinalStart();
  }

  // The start of the application bridge, in this process, through a disk that fails as the
  // system fails, from the start or from a step of the store's own work (a file renamed or
  // removed, as the repair and the open do). The start must succeed or fail as for a failure of
  // the system; after a success, the reads of a window run on the failing disk too.
  void FaultyStart() {
    FaultInjectingEnv env(leveldb::Env::Default());
    const SystemFault& failing = kSystemFaults[Pick(std::size(kSystemFaults))];
    const FaultInjectingEnv::Fault fault = failing.fault;
    const int error = kSystemErrors[Pick(std::size(kSystemErrors))];
    const std::string suffix = kFaultSuffixes[Pick(std::size(kFaultSuffixes))];
    const uint64_t at_step = Pick(3) == 0 ? 0 : 1 + Pick(8);
    env.SetFaultErrno(error);
    env.SetFaultFileSuffix(suffix);
    std::atomic<uint64_t> steps{0};
    if (at_step == 0) {
      env.SetFault(fault, true);
    } else {
      env.SetOnFileGone([&](const std::string&) {
        if (++steps == at_step) env.SetFault(fault, true);
      });
    }
    const std::string what =
        std::string("a start with ") + failing.operation + " failing (" + std::strerror(error) +
        ") for files ending in \"" + suffix + "\" " +
        (at_step == 0 ? "from the start" : "from step " + std::to_string(at_step));
    ++counts_->fault_starts;
    // The hook goes first: once it is cleared, no call of it can switch the fault on again.
    if (!StartInProcess(&env, what, [&] {
          env.SetOnFileGone(nullptr);
          env.SetFault(fault, false);
        })) {
      ++counts_->fault_starts_failed;
    }
  }

  // The start of the application bridge in this process, through `env`: it must succeed or fail
  // as for a failure of the system; after a success, a window's reads run through `env`, then
  // `heal` ends its faults and the store must hold every answered message of a sound file.
  // Whether it started.
  bool StartInProcess(FaultInjectingEnv* env, const std::string& what,
                      const std::function<void()>& heal, bool* repaired_or_damaged = nullptr,
                      std::map<std::string, std::string>* preferences = nullptr) {
    const std::set<std::string> lost_before = Lost();
    const BeforeASetAside set_aside_from = NoteBeforeASetAside(store_);
    const bool put_before = RepairOnItsWayIntoPlace();
    Database database;
    database.set_env(env);
    bool started = database.Open(user_id_, data_, settings::kProductionApiBaseUrl, false, true,
                                 nullptr, nullptr);
    if (started) {
      database.EnableThumbnailParcels();
      StartupPayload primed;
      started = database.InitializeObjectsWithRepair(primed.get());
    }
    if (!started) {
      const leveldb::Status& failure = database.start_failure();
      Tell(what + ": failed, " + failure.ToString());
      EXPECT_TRUE(db::IsSystemFailure(failure, store_))
          << what << " failed for other than a failure of the system: " << failure.ToString();
      // A repair that ended before the failure, or whose whole result was on its way into place
      // when it came, has set aside what it mended; one that did not get so far, or never
      // began, set nothing aside.
      const bool repaired = (database.last_repair() && database.last_repair()->status.ok()) ||
                            put_before || RepairOnItsWayIntoPlace();
      heal();
      CheckAfterStart(what, lost_before, !repaired);
      CheckSetAside(what, set_aside_from, SetAsideBy(database));
      return false;
    }
    Tell(what + ": started");
    counts_->repairs += database.last_repair().has_value();
    for (const std::string& id : AllIds()) database.HasObject(id, true);
    heal();
    CheckStartedOnAFailingDisk(&database, what);
    counts_->damage_met_by_reads += !database.ReadDamage().ok();
    if (repaired_or_damaged != nullptr) {
      *repaired_or_damaged = database.last_repair().has_value() || !database.ReadDamage().ok();
    }
    if (preferences != nullptr) {
      for (const std::string& name : testing::StartSwitches()) {
        std::string value;
        const leveldb::Status read = database.preferences()->Lookup(name, &value);
        EXPECT_TRUE(read.ok() || read.IsNotFound()) << what << ": " << read.ToString();
        if (read.ok()) (*preferences)[name] = value;
      }
    }
    CheckAfterStart(what, lost_before, false);
    CheckSetAside(what, set_aside_from, SetAsideBy(database));
    return true;
  }

  // A start in this process in which one listing, look-up, open or read of the store's folders
  // fails once as the system fails, at a random position among the start's calls of its kind;
  // and now and then a kill right after the failed call, which leaves the folder as it was then.
  void OneFailedCallStart() {
    FaultInjectingEnv env(leveldb::Env::Default());
    const OneCall& call = kOneCalls[start_random_() % std::size(kOneCalls)];
    const int error = kOneCallErrors[start_random_() % std::size(kOneCallErrors)];
    // Drawn towards the first calls, which every start makes; a plain start makes far fewer.
    const uint64_t position = 1 + start_random_() % (1 + start_random_() % call.calls);
    const bool killed = start_random_() % kExtraStartOneIn == 0;
    env.SetFaultErrno(error);
    env.SetFaultWindow(call.fault, static_cast<int>(position - 1), 1);
    const std::filesystem::path copy = store_ + ".killed";
    std::filesystem::remove_all(copy);
    if (killed) {
      // A kill stops the start's own thread; a call that leveldb's background work made, or a
      // copy that its work changed meanwhile, is no state that a kill leaves, and no copy is kept.
      const std::thread::id starting = std::this_thread::get_id();
      env.SetOnFault([&, starting](FaultInjectingEnv::Fault, const std::string&) {
        if (std::this_thread::get_id() != starting || std::filesystem::exists(copy)) return;
        std::error_code changed;
        testing::CopyStoreFolder(store_, copy, &changed);
        if (changed) std::filesystem::remove_all(copy, changed);
      });
    }
    const std::string what = std::string("a start with the ") + call.name + " " +
                             std::to_string(position) + " failing (" + std::strerror(error) + ")" +
                             (killed ? ", killed right after it" : "");
    ++counts_->one_call_starts;
    const std::set<std::string> lost_before = Lost();
    StartInProcess(&env, what, [&] { env.SetOnFault(nullptr); });
    if (!killed || !std::filesystem::exists(copy)) return;
    ++counts_->one_call_kills;
    std::filesystem::remove_all(store_);
    std::filesystem::rename(copy, store_);
    Tell(what + ": the folder as the failed call left it");
    CheckAfterStart(what + ", as the kill left it", lost_before, false);
  }

  // A start in this process in which one read of a preference that the start decides on fails
  // once, as the system fails it, on the start's own thread: it must stop before it decides
  // anything on that read, or never make it. Starts on a well disk before and after it read every
  // such preference; unless one of the three repaired the store or met damage (a repair may lose
  // a marker, whose fix then runs again by right), each must hold what it held before: a fix or a
  // first run that ran again would have written its marker anew.
  void FailedPreferenceReadStart() {
    const std::vector<std::string>& switches = testing::StartSwitches();
    const std::string& name = switches[preference_random_() % switches.size()];
    const int error = kOneCallErrors[preference_random_() % std::size(kOneCallErrors)];
    const std::string what = "a start with the read of the preference " + name + " failing (" +
                             std::strerror(error) + ")";
    ++counts_->preference_starts;
    std::map<std::string, std::string> before;
    std::map<std::string, std::string> after;
    bool unsettled = false;
    bool met = false;
    {
      FaultInjectingEnv well(leveldb::Env::Default());
      if (!StartInProcess(
              &well, "a start before " + what, [] {}, &unsettled, &before)) {
        ADD_FAILURE() << "a start on a well disk failed before " << what;
        return;
      }
    }
    {
      FaultInjectingEnv env(leveldb::Env::Default());
      env.SetFaultErrno(error);
      env.SetReadFaultAtKey(PreferenceKey(name), 1, std::this_thread::get_id());
      bool repaired = false;
      StartInProcess(
          &env, what,
          [&] {
            met = env.ReadFaultsAtKey() > 0;
            env.SetReadFaultAtKey("", 0);
          },
          &repaired);
      unsettled = unsettled || repaired;
    }
    counts_->preference_reads_failed += met;
    {
      FaultInjectingEnv well(leveldb::Env::Default());
      bool repaired = false;
      if (!StartInProcess(
              &well, "a start after " + what, [] {}, &repaired, &after)) {
        ADD_FAILURE() << "a start on a well disk failed after " << what;
        return;
      }
      unsettled = unsettled || repaired;
    }
    if (unsettled) {
      Tell(what + ": a start repaired or met damage, so its fixes may run again");
      return;
    }
    for (const auto& [preference, value] : before) {
      const auto kept = after.find(preference);
      EXPECT_TRUE(kept != after.end() && kept->second == value)
          << what << (met ? "" : " (a read the start did not make)") << ": " << preference
          << " held " << value << " and holds "
          << (kept == after.end() ? std::string("nothing") : kept->second)
          << ": its fix or first run ran again";
    }
  }

  // What the store's folder holds that only a start's own steps change, each file by its size
  // and a hash of its bytes: not leveldb's info log, nor the store's own tables, logs, manifests
  // and CURRENT, which leveldb's background work changes too while the start waits.
  std::map<std::string, std::string> FolderState() const {
    std::map<std::string, std::string> state;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(store_, ignored)) {
      const std::string name = entry.path().lexically_relative(store_).string();
      if (name == "LOG" || name == "LOG.old" || db::IsStoreFileName(name)) continue;
      if (entry.is_symlink(ignored)) {
        state[name] = "-> " + std::filesystem::read_symlink(entry.path(), ignored).string();
      } else if (name == "LOCK") {
        // Never opened: closing any descriptor of it lets go of this process's lock on it.
        state[name] = "the lock";
      } else if (entry.is_regular_file(ignored)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes(std::istreambuf_iterator<char>(in), {});
        state[name] =
            std::to_string(bytes.size()) + " " + std::to_string(std::hash<std::string>()(bytes));
      }
    }
    return state;
  }

  // A start in this process during which `act` runs once, at step `at` (a look-up, a listing or
  // a file made of its store's folders, once it holds the LOCK; drawn towards the first steps,
  // which every start makes, since a plain start makes far fewer than a repairing one). `what`
  // tells the start in the round's story.
  void StartActingAtAStep(uint64_t at, const std::string& what, const std::function<void()>& act) {
    FaultInjectingEnv env(leveldb::Env::Default());
    const std::thread::id starting = std::this_thread::get_id();
    bool locked = false;
    uint64_t steps = 0;
    bool acted = false;
    env.SetOnOperation([&](FaultInjectingEnv::Fault fault, const std::string& file) {
      // On the start's own thread: leveldb's background work goes on while it waits.
      if (std::this_thread::get_id() != starting || acted) return;
      if (!locked) {
        locked = file == store_ + "/LOCK";
        return;
      }
      if (fault != FaultInjectingEnv::kLookUp && fault != FaultInjectingEnv::kList &&
          fault != FaultInjectingEnv::kFileCreation) {
        return;
      }
      if (++steps != at) return;
      acted = true;
      act();
    });
    StartInProcess(&env, what, [&] { env.SetOnOperation(nullptr); });
    if (!acted) Tell(what + ": the start made fewer steps");
  }

  // A start in this process during which, at a random step, a second orva-host starts on the same
  // store: it must say that the store is in use, and change nothing.
  void SecondInstanceStart() {
    const uint64_t at = 1 + start_random_() % (1 + start_random_() % kStepsOfARepairingStart);
    StartActingAtAStep(
        at, "a start during which a second instance starts at step " + std::to_string(at), [&] {
          ExpectSecondInstanceRefused("at step " + std::to_string(at));
          ++counts_->second_instances;
        });
  }

  // A second orva-host started now, while this process holds the store, must say that the store
  // is in use, and change nothing.
  void ExpectSecondInstanceRefused(const std::string& when) {
    const std::map<std::string, std::string> before = FolderState();
    const std::uintmax_t log_from = SizeOf(log_);
    {
      HostProcess second(data_, user_id_, "", kSessionToken, log_.string());
      EXPECT_FALSE(second.WaitFor("ready").has_value())
          << "a second instance started on the store " << when << "; see " << log_;
      EXPECT_FALSE(second.Finish()) << "a second instance ran on the store " << when;
    }
    const std::string said = ReadFrom(log_, log_from);
    EXPECT_NE(said.find("in use"), std::string::npos)
        << "a second instance did not say that the store is in use: " << said;
    EXPECT_EQ(said.find("Opened DB"), std::string::npos)
        << "a second instance opened the store: " << said;
    EXPECT_EQ(FolderState(), before) << "a second instance changed the store " << when;
  }

  // A start in this process during which, at a random step, this process tries the store itself:
  // a wipe and a second engine, in a random order. Each must be refused and change nothing, and
  // after each another process must find the store held (the kernel's lock: closing any
  // descriptor of the LOCK in this process would have let it go); then a second orva-host must
  // find the store in use.
  void LockAttemptsStart() {
    const uint64_t at = 1 + lock_random_() % (1 + lock_random_() % kStepsOfARepairingStart);
    const bool wipe_first = lock_random_() % 2 == 0;
    const std::string step = " at step " + std::to_string(at);
    StartActingAtAStep(
        at,
        std::string("a start during which this process tries ") +
            (wipe_first ? "a wipe and a second engine" : "a second engine and a wipe") + step,
        [&] {
          const std::map<std::string, std::string> before = FolderState();
          // Which FolderState leaves out, and a wipe removes; a repair being put in place may
          // have moved it into lost/ at this step.
          const std::string current = store_ + "/CURRENT";
          const bool had_current = std::filesystem::exists(current);
          for (const bool wipe : {wipe_first, !wipe_first}) {
            const std::string what = (wipe ? "a wipe" : "a second engine") + step;
            if (wipe) {
              EXPECT_FALSE(Database::WipeDatabase(store_)) << what << " went through";
            } else {
              Database second;
              EXPECT_FALSE(second.Open(user_id_, data_, settings::kProductionApiBaseUrl, false,
                                       true, nullptr, nullptr))
                  << what << " opened the store";
              EXPECT_NE(second.start_failure().ToString().find("lock " + store_ + "/LOCK"),
                        std::string::npos)
                  << what << ": " << second.start_failure().ToString();
            }
            EXPECT_EQ(FolderState(), before) << what << " changed the store";
            EXPECT_EQ(std::filesystem::exists(current), had_current) << what << " changed CURRENT";
            EXPECT_EQ(testing::LockOfAnotherProcess(store_ + "/LOCK"), testing::kLockHeld)
                << what << " let the store's lock go";
            ++counts_->lock_attempts;
          }
          ExpectSecondInstanceRefused("after a wipe and a second engine" + step);
        });
  }

  // A start in this process on a disk in memory that holds what the store's folder holds, cut by
  // a power cut at a random sync of its work: everything the disk had not synced is lost, and
  // what is left goes back to the store's folder. Not for a folder that holds what that disk
  // cannot (a link).
  void PowerCutStart() {
    testing::PowerCutEnv disk;
    if (!disk.CopyIn(store_)) {
      Tell("no power cut: the store's folder holds a link");
      return;
    }
    const uint64_t at = 1 + start_random_() % kSyncsOfARepairingStart;
    std::mutex mutex;
    std::unique_ptr<testing::PowerCutEnv> cut;  // Guarded by mutex.
    disk.SetOnStep([&] {
      std::lock_guard<std::mutex> lock(mutex);
      if (cut == nullptr && static_cast<uint64_t>(disk.syncs()) >= at) cut = disk.AfterACut();
    });
    {
      Database database;
      database.set_env(&disk);
      if (database.Open(user_id_, data_, settings::kProductionApiBaseUrl, false, true, nullptr,
                        nullptr)) {
        StartupPayload primed;
        database.InitializeObjectsWithRepair(primed.get());
      }
    }
    disk.SetOnStep(nullptr);
    if (cut == nullptr) cut = disk.AfterACut();
    const std::set<std::string> lost_before = Lost();
    ASSERT_TRUE(cut->CopyOut(store_));
    // That disk keeps no modes: what the folder holds comes back with the modes CopyOut gives.
    modes_kept_ = false;
    ++counts_->power_cuts;
    const std::string what = "a start cut by a power cut at sync " + std::to_string(at) + " of " +
                             std::to_string(disk.syncs());
    Tell(what);
    CheckAfterStart(what, lost_before, false);
  }

  // A start that succeeded on a failing disk holds every answered message of a sound file, once
  // the disk is well: only damage that its reads met may hide one, and the next start repairs it.
  void CheckStartedOnAFailingDisk(Database* database, const std::string& what) {
    const KeptEdits kept = SoundEdits(false);
    for (const AnsweredEdits::SentMessage& sent : kept.sound.messages) {
      if (sent.deletion != AnsweredEdits::SentMessage::Deletion::kNone) continue;
      const std::string real_id = service_.RealIdOf(sent.temp_id);
      const bool held = database->HasObject(sent.temp_id, true) ||
                        (!real_id.empty() && database->HasObject(real_id, true));
      if (!database->ReadDamage().ok()) return;
      EXPECT_TRUE(held) << what << ": the store lacks the answered message "
                        << sent.versions[0].text
                        << " (its records before the damage:" << where_[sent.temp_id] << ")";
    }
    CheckMarkers(database, what);
  }

  // orva-host, killed at a random change of the store's folders, while it starts, reads what a
  // window reads and restarts its engine when that met damage; or, should no such change come,
  // once it has done all that.
  void KilledStart() {
    const std::set<std::string> lost_before = Lost();
    const BeforeASetAside set_aside_from = NoteBeforeASetAside(store_);
    const MarkState before = ReadMarkState(store_);
    const std::uintmax_t log_from = SizeOf(log_);
    const uint64_t kill_at = 1 + Pick(kChangesOfARepairingStart);
    std::mutex mutex;
    HostProcess* target = nullptr;  // Guarded by mutex.
    bool due = false;               // Guarded by mutex.
    std::unique_ptr<HostProcess> host;
    {
      testing::FolderChanges changes(store_, kill_at, [&] {
        std::lock_guard<std::mutex> lock(mutex);
        due = true;
        if (target != nullptr) target->Kill();
      });
      host = StartHost(Pick(2) == 0);
      {
        std::lock_guard<std::mutex> lock(mutex);
        target = host.get();
        if (due) host->Kill();
      }
      const bool ready = ReadAsAWindow(host.get(), nullptr).has_value();
      {
        std::lock_guard<std::mutex> lock(mutex);
        target = nullptr;
        if (!due && !ready) {
          ADD_FAILURE() << "a start that was not killed did not get ready; see " << log_;
        }
      }
    }
    host->Kill();
    host.reset();
    counts_->repairs += RepairsLoggedSince(log_from);
    const MarkState after = ReadMarkState(store_);
    ++counts_->kills;
    ++kills_;
    std::string where = "elsewhere";
    if (after.mark.owed == db::RepairMark::Owed::kRebuild || RebuildUnderWay()) {
      ++counts_->kills_in_rebuild;
      where = "in the rebuild";
    } else if (after.mark.owed == db::RepairMark::Owed::kRepair &&
               (!before.exists || before.inode != after.inode)) {
      ++counts_->kills_in_repair;
      where = "in the repair";
    }
    if (RepairOnItsWayIntoPlace()) {
      ++counts_->kills_putting_in_place;
      where = "putting the repaired store in place";
    }
    Tell("a start killed at change " + std::to_string(kill_at) + ", " + where);
    const std::string what = "a start killed at change " + std::to_string(kill_at);
    CheckAfterStart(what, lost_before, false);
    CheckSetAside(what, set_aside_from, SetAsideLoggedSince(log_from));
  }

  // The last start: orva-host gets ready, reads what a window reads (and is restarted once when
  // that meets damage), must hold every answered edit of a sound file, and takes a new edit.
  void FinalStart() {
    const std::set<std::string> lost_before = Lost();
    const BeforeASetAside set_aside_from = NoteBeforeASetAside(store_);
    const std::uintmax_t log_from = SizeOf(log_);
    std::optional<uint64_t> changes_when_ready;
    std::unique_ptr<HostProcess> host;
    std::optional<LoadData::Response> loaded;
    {
      testing::FolderChanges changes(store_, 0, nullptr);
      host = StartHost(true);
      loaded = ReadAsAWindow(host.get(), [&] { changes_when_ready = changes.count(); });
    }
    if (!loaded) {
      ADD_FAILURE() << "the start after the damage was refused or did not finish; see " << log_;
      return;
    }
    const int repairs = RepairsLoggedSince(log_from);
    counts_->repairs += repairs;
    const bool repaired = repairs > 0;
    Tell(std::string("the last start") + (repaired ? " repaired the store" : " made no repair") +
         (changes_when_ready ? ", ready at change " + std::to_string(*changes_when_ready) : ""));
    CheckKept(*loaded);

    // A new edit is taken, also when damage met meanwhile by the engine's own work restarts it.
    bool sent = editor_.SendMessage(host.get(), "after the damage", true);
    if (!sent && host->Take("StoreNeedsRepair") && host->WaitFor("ready")) {
      sent = editor_.SendMessage(host.get(), "after the damage", true);
    }
    EXPECT_TRUE(sent) << "a new edit after the damage was refused; see " << log_;
    EXPECT_TRUE(host->Finish()) << "see " << log_;
    CheckAfterStart("the last start", lost_before, false);
    CheckSetAside("the last start", set_aside_from, SetAsideLoggedSince(log_from));
  }

  // How many repairs orva-host made and ended since its log held `from` bytes.
  int RepairsLoggedSince(std::uintmax_t from) const {
    const std::string log = ReadFrom(log_, from);
    int repairs = 0;
    for (size_t at = 0; (at = log.find(kRepairEnded, at)) != std::string::npos; ++at) ++repairs;
    return repairs;
  }

  // Every id a window of this user may ask for: an object made here by its temporary id, and by
  // its real one once the service has given it, as the window learns it then.
  std::vector<std::string> AllIds() {
    std::vector<std::string> ids = corpus_messages_;
    ids.insert(ids.end(), corpus_threads_.begin(), corpus_threads_.end());
    ids.push_back(thread_id_);
    std::vector<std::string> made = answered_.folders;
    for (const AnsweredEdits::SentMessage& message : answered_.messages) {
      made.push_back(message.temp_id);
    }
    for (const AnsweredEdits::Document& document : answered_.documents) {
      made.push_back(document.thread_id);
    }
    for (const auto& [section_id, paragraph] : answered_.sections) made.push_back(section_id);
    for (const std::string& id : made) {
      for (const std::string& known : IdsOf(id)) {
        if (!known.empty()) ids.push_back(known);
      }
    }
    return ids;
  }

  // Waits for the host to be ready and reads what a window would: every object and every thread
  // as opened. When that meets damage, the host says the store needs a repair and restarts its
  // engine, and the reads are made again; a store that met damage after its repair has a fault.
  // `on_ready` runs once the host was last ready. The last answer; absent when the host did not
  // get ready or died.
  std::optional<LoadData::Response> ReadAsAWindow(HostProcess* host,
                                                  const std::function<void()>& on_ready) {
    LoadData::Request request;
    for (const std::string& id : AllIds()) request.add_object_ids(id);
    std::vector<std::string> threads = corpus_threads_;
    threads.push_back(thread_id_);
    for (const AnsweredEdits::Document& document : answered_.documents) {
      for (const std::string& id : IdsOf(document.thread_id)) {
        if (!id.empty()) threads.push_back(id);
      }
    }
    for (const std::string& thread : threads) {
      LoadData::Request::BulkLoad* open = request.add_bulk_loads();
      open->set_type(LoadData::Request::BulkLoad::THREAD);
      open->set_arg0(thread);
    }
    for (int restarts = 0;; ++restarts) {
      if (!host->WaitFor("ready")) return std::nullopt;
      if (on_ready) on_ready();
      std::optional<LoadData::Response> loaded = editor_.LoadData(host, request);
      if (!loaded) return std::nullopt;
      const std::optional<std::string> damage = host->Take("StoreNeedsRepair");
      if (!damage) return loaded;
      ++counts_->damage_met_by_reads;
      Tell("reads met damage: " + *damage);
      if (restarts > 0) {
        ADD_FAILURE() << "the store still met damage after its repair: " << *damage;
        return std::nullopt;
      }
    }
  }

  // Every answered message whose records lay in sound files is in the store as answered.
  void CheckKept(const LoadData::Response& loaded) {
    const KeptEdits kept = SoundEdits(true);
    CheckKept(loaded, kept.sound, "");
    CheckKept(loaded, kept.newest_sound, " (an older version lay in a damaged file)");
  }

  void CheckKept(const LoadData::Response& loaded, const AnsweredEdits& edits,
                 const std::string& note) {
    std::map<std::string, const Message*> held;
    for (const Message& message : loaded.objects().messages()) held[message.id()] = &message;
    for (const AnsweredEdits::SentMessage& sent : edits.messages) {
      const std::string real_id = service_.RealIdOf(sent.temp_id);
      auto found = held.find(sent.temp_id);
      if (found == held.end() && !real_id.empty()) found = held.find(real_id);
      using Deletion = AnsweredEdits::SentMessage::Deletion;
      const std::string name = "the store lacks the answered message " + sent.versions[0].text +
                               " (its records before the damage:" + where_[sent.temp_id] + ")";
      if (found == held.end() || found->second->deleted()) {
        EXPECT_NE(sent.deletion, Deletion::kNone) << name << note;
        continue;
      }
      EXPECT_NE(sent.deletion, Deletion::kAnswered) << name << "'s deletion" << note;
      const auto first =
          sent.versions.begin() + static_cast<std::ptrdiff_t>(sent.versions_answered) - 1;
      using Version = AnsweredEdits::MessageVersion;
      EXPECT_TRUE(
          std::any_of(first, sent.versions.end(),
                      [&](const Version& version) { return version.HeldBy(*found->second); }))
          << name << "'s " << first->Describe() << note << "; it holds "
          << Version::Describe(found->second->text(), found->second->mentions());
    }
  }

  // --- Settling with the service, in this process.

  // The store comes back in step with the service (testing/settled_store.h), after a compaction of
  // all of it. Damage met meanwhile is repaired by another life, as the host restarts its engine.
  void Settle() {
    testing::FakeClock clock(kStartUsec);
    const KeptEdits kept = SoundEdits(false);
    for (int life = 0; life < kMostSettlingLives; ++life) {
      const BeforeASetAside set_aside_from = NoteBeforeASetAside(store_);
      Database database(std::nullopt, &clock);
      ASSERT_TRUE(database.Open(user_id_, data_, settings::kProductionApiBaseUrl, false, false,
                                nullptr, nullptr))
          << "the store left behind does not open: " << database.start_failure().ToString();
      database.EnableThumbnailParcels();
      StartupPayload primed;
      ASSERT_TRUE(database.InitializeObjectsWithRepair(primed.get()))
          << "the store left behind does not load: " << database.start_failure().ToString();
      CheckSetAside("the settling's start", set_aside_from, SetAsideBy(database));
      CheckMarkers(&database, "the settling's start");
      Changes changes(Source_Type_CHECKSUM);
      EXPECT_TRUE(database.InitializeIndexes(*primed, &changes));
      std::atomic<bool> damaged{false};
      database.SetDamageListener([&](const leveldb::Status&) { damaged = true; });
      // Damage that no read met lies in records that only a compaction reads; one now meets it,
      // and the engine's next write returns what the compaction met. The store tells its listener
      // once a life, so damage that a compaction met while the store opened, before the listener
      // was set, is read from the store.
      database.db()->CompactAll();
      const auto met_damage = [&] { return damaged.load() || !database.ReadDamage().ok(); };
      if (!testing::SettleWithService(&database, &service_, &clock, answered_, thread_id_,
                                      kHostPatience, met_damage)) {
        Tell("the settling store met damage; it starts again");
        ++counts_->damage_met_settling;
        continue;
      }
      CheckSettled(&database, kept);
      return;
    }
    ADD_FAILURE() << "the store met damage in each of " << kMostSettlingLives << " lives";
  }

  // What SettleWithService does not check: the answered edits on the service, and the service's
  // own messages in the store.
  void CheckSettled(Database* database, const KeptEdits& kept) {
    for (const std::string& missing : kept.sound.MissingOn(&service_, thread_id_)) {
      ADD_FAILURE() << "the service lacks the answered " << missing;
    }
    const std::vector<std::string> missing_newest =
        kept.newest_sound.MissingOn(&service_, thread_id_);
    std::string records;
    if (!missing_newest.empty()) {
      for (const AnsweredEdits::SentMessage& sent : kept.newest_sound.messages) {
        records += "\n  " + sent.versions[0].text + ":" + where_[sent.temp_id];
      }
    }
    for (const std::string& missing : missing_newest) {
      ADD_FAILURE() << "the service lacks the answered " << missing
                    << " (an older version lay in a damaged file); the records before the "
                    << "damage of the messages whose newest lay in a sound file:" << records;
    }
    for (const std::string& id : corpus_messages_) {
      const auto held = service_.Find(id);
      const auto* message = dynamic_cast<const Message*>(held.get());
      Message stored;
      if (message == nullptr) continue;
      if (!database->LoadObject(id, &stored, false) || stored.text() != message->text()) {
        ADD_FAILURE() << "the settled store holds the service's message " << id << " as \""
                      << stored.text() << "\", the service as \"" << message->text() << "\"";
      }
    }
  }

  // What the repairs set aside, and what is left owed, once the last life has closed the store.
  void CheckFiles() {
    const MarkState left = ReadMarkState(store_);
    EXPECT_FALSE(left.exists) << "the settled store still owes a repair or a rebuild";
    CheckWorkFoldersSetAside();
    const std::filesystem::path lost = std::filesystem::path(store_) / db::kLostFolderName;
    // A planted file or link named lost stays as it is until a repair moves it aside.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(lost))) return;
    counts_->kills_in_repaired_rounds += kills_;
    for (const auto& entry : std::filesystem::directory_iterator(lost)) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(IsSoundTable(name)) << "a repair set aside the sound table " << name;
    }
  }

  const uint32_t seed_;
  RunCounts* const counts_;
  std::mt19937 random_;
  std::mt19937 plant_random_;
  std::mt19937 start_random_;
  std::mt19937 work_random_;
  std::mt19937 lock_random_;
  std::mt19937 preference_random_;
  const std::filesystem::path dir_;
  const std::string user_id_ = ID::NewId(proto::id::USER, "usrA");
  const std::string thread_id_ = ID::NewId(proto::id::THREAD, "plnA");
  const std::string data_;
  const std::filesystem::path log_;
  const std::string store_;
  testing::StandInService service_;
  const std::string api_;  // The service's HTTP address.
  AnsweredEdits answered_;
  testing::HostEditor editor_;
  int edits_ = 0;
  int kills_ = 0;
  // The committed work folders that the round puts back, and how many it did.
  std::vector<PutBack> put_back_;
  int work_folders_put_back_ = 0;
  // Whether the modes of the files in the store's folder are those that the starts gave them.
  bool modes_kept_ = true;
  std::vector<std::string> corpus_threads_;
  std::vector<std::string> corpus_messages_;
  // What the files held before the damage, which of them were tables (and their bytes), and
  // which were damaged.
  std::unique_ptr<testing::StoreFiles> before_;
  std::map<std::string, std::string> tables_before_;  // By name, with their Digest.
  std::set<std::string> damaged_files_;
  std::set<std::string> obsolete_;
  // The groups that held a marker of the service before the damage, with their hashes then.
  std::map<std::string, uint64_t> marked_groups_;
  // Files outside the store's folder, and what they held before the starts.
  const std::filesystem::path outside_ = dir_ / "outside";
  std::map<std::string, std::string> outside_before_;
  // Where the records of each answered message lay before the damage, by its temporary id.
  std::map<std::string, std::string> where_;
  std::string story_;  // What the round did, told when it fails.
};

TEST(OrvaHostDamageTest, EveryAnsweredEditOfASoundFileIsKeptThroughDamageFaultsAndKills) {
  const int rounds = testing::Rounds(24, 500);
  const uint32_t first = testing::FirstSeed(kFixedSeed);
  RunCounts counts;
  for (int round = 0; round < rounds; ++round) {
    const uint32_t seed = first + static_cast<uint32_t>(round);
    SCOPED_TRACE("seed " + std::to_string(seed));
    {
      DamageRound damage_round(seed, &counts);
      damage_round.Run();
    }
    ++counts.rounds;
    if (::testing::Test::HasFailure()) {
      // A kill lands at a change of the folder that the host makes in real time: a rerun makes
      // the same choices, not always at the same moment.
      ADD_FAILURE() << "seed " << seed << " failed; it runs alone with\n  "
                    << testing::RerunCommand(seed, 1);
      break;
    }
  }
  std::printf(
      "%d rounds from seed %u: answered items %d sound, %d with an older record in a damaged "
      "file, %d with their newest record in one; %d starts on a failing disk, %d of them failed "
      "as for a failure of the system; %d repairs made, %d times for damage that a window's reads "
      "met, %d for damage that only the settling met; %d kills (%d in rounds whose damage was "
      "repaired): %d in the repair, %d putting the repaired store in place, %d in the rebuild; "
      "%d starts with one failed call (%d killed right after it), %d second instances refused, "
      "%d power cuts, %d attempts of this process on the store it held refused, %d starts with "
      "one failed read of a preference (%d of which the start made); %d work folders of an "
      "earlier repair and %d of another store put back\n",
      counts.rounds, first, counts.sound_items, counts.newest_sound_items, counts.damaged_items,
      counts.fault_starts, counts.fault_starts_failed, counts.repairs, counts.damage_met_by_reads,
      counts.damage_met_settling, counts.kills, counts.kills_in_repaired_rounds,
      counts.kills_in_repair, counts.kills_putting_in_place, counts.kills_in_rebuild,
      counts.one_call_starts, counts.one_call_kills, counts.second_instances, counts.power_cuts,
      counts.lock_attempts, counts.preference_starts, counts.preference_reads_failed,
      counts.stale_work_folders, counts.foreign_work_folders);
}

}  // namespace
}  // namespace syncer
