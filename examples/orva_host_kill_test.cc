// Kills the console host with SIGKILL at random moments while it edits and uploads, and starts it
// again on the same data folder. Every edit whose call was answered must reach the service, and
// the store left behind must come back in step with the service. Each life of the host ends in
// one of three ways: after a few answered edits, in the middle of one, or while the service
// handles its upload, before or after carrying it out. In half the lives the disk also refuses
// writes of the store's logs, tables or manifests (EIO or ENOSPC) once the host is ready: one in
// N, or all of them, for a few edits, after which it heals. ORVA_LONG=1 runs the long form;
// ORVA_ROUNDS sets the number of kills and ORVA_SEED the seed of their choices
// (testing/long_form.h).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "desktop/restart_pacer.h"
#include "proto/bridge.pb.h"
#include "proto/id.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/settings.h"
#include "syncer/core/database/database.h"
#include "testing/answered_edits.h"
#include "testing/fake_clock.h"
#include "testing/host_edits.h"
#include "testing/host_process.h"
#include "testing/lock_probe.h"
#include "testing/long_form.h"
#include "testing/settled_store.h"
#include "testing/stand_in_service.h"

namespace syncer {
namespace {

using testing::HostProcess;
using testing::StandInService;

constexpr int64_t kStartUsec = 1'700'000'000'000'000;

// The bearer token that the host sends and the service's HTTP front asks for.
constexpr char kSessionToken[] = "kill-test-token";
// The seed of the kills when ORVA_SEED does not give one: its short form sends, edits and deletes
// messages.
constexpr uint32_t kFixedSeed = 20260111;
// Mixed into the seed for the form of the service's group tombstones in each life.
constexpr uint32_t kTombstoneSeedMix = 0x70b5a11e;

// A hook for the next upload that arrives over HTTP: it runs before the service carries the upload
// out, and again after, before the answer goes back. When it returns false the call goes no
// further: not carried out, or not answered. Thread-safe.
class UploadHook {
 public:
  using Hook = StandInService::CallHook;

  // Runs `hook` on the next upload only.
  void OnNextUpload(Hook hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }

  // Takes back the hook given last unless an upload has taken it; true when none had.
  bool TakeBack() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(hook_, nullptr) != nullptr;
  }

  // For StandInService::StartHttp.
  Hook ForCall(const std::string& call) {
    if (call != "save-payloads") return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(hook_, nullptr);
  }

 private:
  std::mutex mutex_;
  Hook hook_;  // Guarded by mutex_.
};

class OrvaHostKillTest : public ::testing::Test {
 protected:
  OrvaHostKillTest()
      : dir_(std::filesystem::temp_directory_path() / ("orva-kill-" + ID::RandomHex128())),
        api_(service_.StartHttp(kSessionToken, [this](const std::string& call) {
          return upload_hook_.ForCall(call);
        })) {
    std::filesystem::create_directories(dir_);
    User user;
    user.set_id(user_id_);
    user.set_name("Ada Byron");
    service_.Put(user);
    Thread thread;
    thread.set_id(thread_id_);
    thread.set_title("Plans");
    thread.set_author_id(user_id_);
    thread.set_thread_class(proto::threads::ThreadEnum::GROUP_CHAT);
    service_.Put(thread);
  }

  ~OrvaHostKillTest() override {
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<HostProcess> Start(const std::vector<std::string>& environment = {}) {
    auto host = std::make_unique<HostProcess>(Data(), user_id_, api_, kSessionToken,
                                              (dir_ / "host.log").string(), environment);
    EXPECT_TRUE(host->WaitFor("ready")) << "see " << (dir_ / "host.log");
    return host;
  }

  // The write faults of a life: none, or some that PickWriteFaults picks, switched on once the
  // host is ready (FaultsOn); they end after a few edits, or with the life.
  std::vector<std::string> PickWriteFaults() {
    std::filesystem::remove(fault_switch_);
    heals_after_ = 1 + static_cast<int>(random_() % 3);
    if (random_() % 2 == 0) return {};
    std::string story;
    return testing::PickWriteFaults(&random_, fault_switch_.string(), &story);
  }
  void FaultsOn() { std::ofstream(fault_switch_) << "on"; }
  // Called before each edit of the life: the faults end after heals_after_ edits.
  void MaybeHeal(int* left) {
    if ((*left)-- == 0) std::filesystem::remove(fault_switch_);
  }

  // One life of the host, ended by SIGKILL at a random moment.
  void Life(int* edits) {
    // In a seeded half of the lives the service clears a differing group of messages or
    // documents whole; the settling takes the last life's form.
    service_.UseWholeGroupTombstonesFor(tombstone_random_() % 2 == 0
                                            ? std::set<int>{proto::id::MESSAGE, proto::id::DOCUMENT}
                                            : std::set<int>{});
    const std::vector<std::string> faults = PickWriteFaults();
    std::unique_ptr<HostProcess> host = Start(faults);
    HostProcess* const raw = host.get();
    if (!faults.empty()) FaultsOn();
    int heals = heals_after_;
    switch (random_() % 3) {
      case 0:  // Between edits.
        for (int n = static_cast<int>(random_() % 4); n > 0; --n) {
          MaybeHeal(&heals);
          editor_.Edit(raw, ++*edits, true);
        }
        break;
      case 1:  // In the middle of one.
        for (int n = static_cast<int>(random_() % 3); n > 0; --n) {
          MaybeHeal(&heals);
          editor_.Edit(raw, ++*edits, true);
        }
        MaybeHeal(&heals);
        editor_.Edit(raw, ++*edits, false);
        break;
      case 2: {  // While the service handles an upload.
        const bool after = random_() % 2 == 0;
        upload_hook_.OnNextUpload([raw, after](bool carried_out) {
          if (carried_out != after) return true;
          raw->Kill();
          return false;
        });
        // The upload that follows a write ends the host. Without one, none may come: unless an
        // upload took the hook already, it is taken back.
        if (editor_.Edit(raw, ++*edits, true) || !upload_hook_.TakeBack()) raw->WaitForEnd();
        upload_hook_.OnNextUpload(nullptr);
        break;
      }
    }
    host->Kill();
    std::filesystem::remove(fault_switch_);
  }

  // The store that the host left behind, opened here once the host has exited, must come back
  // in step with the service (testing/settled_store.h).
  void SettleLeftStore() {
    testing::FakeClock clock(kStartUsec);
    Database database(std::nullopt, &clock);
    ASSERT_TRUE(database.Open(user_id_, Data(), settings::kProductionApiBaseUrl, false, false,
                              nullptr, nullptr))
        << "the store left behind does not open";
    testing::SettleWithService(&database, &service_, &clock, answered_, thread_id_,
                               testing::kHostPatience);
  }

  // orva-host, offline (so that no answer of the service writes the records again while the test
  // reads them), on a store of answered messages whose largest table another program cut short
  // once the host was ready, and on a disk that refuses the store's repair mark while the file
  // `fault_switch` is there: the reads of a window met the damage, and the host restarts its
  // engine, which cannot repair. Null when it did not get so far.
  std::unique_ptr<HostProcess> HostThatCannotRepair(const std::filesystem::path& fault_switch) {
    const auto offline = [&](const std::vector<std::string>& environment) {
      auto host = std::make_unique<HostProcess>(Data(), user_id_, "", "",
                                                (dir_ / "host.log").string(), environment);
      EXPECT_TRUE(host->WaitFor("ready")) << "see " << (dir_ / "host.log");
      return host;
    };
    {
      std::unique_ptr<HostProcess> host = offline({});
      for (int i = 0; i < 30; ++i) {
        editor_.SendMessage(host.get(), "before " + std::to_string(i), true);
      }
      EXPECT_TRUE(host->Finish());
    }
    std::ofstream(fault_switch) << "on";
    std::unique_ptr<HostProcess> host =
        offline(testing::WriteFaults("REPAIR-OWED", "ENOSPC", 0, fault_switch.string(), true));
    // The start moved the log into a table, which another program now cuts short.
    std::filesystem::path largest;
    for (const auto& entry : std::filesystem::directory_iterator(Store())) {
      if (entry.path().extension() == ".ldb" &&
          (largest.empty() || entry.file_size() > std::filesystem::file_size(largest))) {
        largest = entry.path();
      }
    }
    if (largest.empty()) {
      ADD_FAILURE() << "the store holds no table";
      return nullptr;
    }
    std::filesystem::resize_file(largest, std::filesystem::file_size(largest) / 3);
    LoadData::Request request;
    for (const auto& message : answered_.messages) request.add_object_ids(message.temp_id);
    editor_.LoadData(host.get(), request);
    if (!host->WaitFor("StoreNeedsRepair")) {
      ADD_FAILURE() << "see " << (dir_ / "host.log");
      return nullptr;
    }
    return host;
  }

  std::string Data() const { return (dir_ / "data").string(); }
  std::string Store() const {
    return Database::StorePath(user_id_, Data(), settings::kProductionApiBaseUrl);
  }

  const std::filesystem::path dir_;
  UploadHook upload_hook_;  // Before the service, whose HTTP front asks it until it stops.
  StandInService service_;
  const std::string api_;  // The service's HTTP address.
  const std::string user_id_ = ID::NewId(proto::id::USER, "usrA");
  const std::string thread_id_ = ID::NewId(proto::id::THREAD, "plnA");
  // Every choice of the run comes from it: the kind of each life and each edit.
  const uint32_t seed_ = testing::FirstSeed(kFixedSeed);
  std::mt19937 random_{seed_};
  // Of its own, so that a seed makes the same other choices as before.
  std::mt19937 tombstone_random_{seed_ ^ kTombstoneSeedMix};
  testing::AnsweredEdits answered_;
  testing::HostEditor editor_{&random_, &answered_, thread_id_};
  // While it is there, the host's write faults are on.
  const std::filesystem::path fault_switch_ = dir_ / "faults-on";
  int heals_after_ = 0;  // The edits after which this life's faults end.
};

TEST_F(OrvaHostKillTest, EveryAnsweredEditReachesTheServiceThroughKillsAndRestarts) {
  const int kills = testing::Rounds(8, 500);
  int edits = 0;
  for (int kill = 0; kill < kills && !HasFailure(); ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    Life(&edits);
  }
  // A last life that ends as the host means it to: everything answered is in its store.
  std::unique_ptr<HostProcess> host = Start();
  editor_.Edit(host.get(), ++edits, true);
  EXPECT_TRUE(host->Finish()) << "see " << (dir_ / "host.log");
  host.reset();

  SettleLeftStore();
  for (const std::string& missing : answered_.MissingOn(&service_, thread_id_)) {
    ADD_FAILURE() << "the service lacks the answered " << missing;
  }
  EXPECT_GT(answered_.messages.size(), 0u);
  if (HasFailure()) {
    // The kills land at moments of real time: a rerun makes the same choices, not always at the
    // same moments.
    ADD_FAILURE() << "seed " << seed_ << " failed; it runs again with\n  "
                  << testing::RerunCommand(seed_, kills);
  }
}

// The disk refuses the store's repair mark when the engine meets damage while it runs: orva-host
// restarts the engine, which cannot repair without the mark, and tries again, waiting longer each
// time; once the disk takes writes again, the next restart repairs the store.
TEST_F(OrvaHostKillTest, ARestartThatCannotRepairIsPacedAndRepairsOnceTheDiskTakesWrites) {
  const std::filesystem::path fault_switch = dir_ / "faults-on";
  std::unique_ptr<HostProcess> host = HostThatCannotRepair(fault_switch);
  ASSERT_NE(host, nullptr);

  // Three restarts that fail: the first at once, the next after 1 s, the third 2 s later. The host
  // paces them by the system's wall clock, which may run a little apart from the steady one while
  // it is slewed, so the same clock measures them here; and this process may read the host's first
  // line late, so up to half a second of the waits may lie before `first`. A host that did not pace
  // its restarts made all three in a few milliseconds.
  constexpr std::chrono::milliseconds kLateReading{500};
  const auto first = std::chrono::system_clock::now();
  for (int restart = 0; restart < 3; ++restart) {
    const std::optional<std::string> refused = host->WaitFor("not-ready");
    ASSERT_TRUE(refused) << "see " << (dir_ / "host.log");
    EXPECT_NE(refused->find("free some space"), std::string::npos) << *refused;
  }
  EXPECT_GE(std::chrono::system_clock::now() - first, kFirstRestartWait * 3 - kLateReading);
  EXPECT_FALSE(host->Take("ready"));

  std::filesystem::remove(fault_switch);
  ASSERT_TRUE(host->WaitFor("ready")) << "the restart after the disk healed repaired the store";
  EXPECT_TRUE(editor_.SendMessage(host.get(), "after the repair", true));
  EXPECT_TRUE(host->Finish());
  std::ifstream log(dir_ / "host.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("its repair: OK"), std::string::npos);
  // The refused repairs set nothing aside, and say nothing of it.
  EXPECT_EQ(text.find("lost folder:\n"), std::string::npos) << text;
}

// While orva-host restarts its engine, and through the restarts that fail, another copy of the
// program started on the store finds it in use and changes nothing: the host holds the store
// from the old engine's end to the new one's start.
// The end of the input, as a window that closes, ends the host during a paced restart's wait:
// one start more at once, which the disk still refuses, and the host ends with a failure. A host
// that waited out its pace would end 4 s after the third refused restart.
TEST_F(OrvaHostKillTest, TheEndOfTheInputEndsTheHostWhileItsRestartsWait) {
  const std::filesystem::path fault_switch = dir_ / "faults-on";
  std::unique_ptr<HostProcess> host = HostThatCannotRepair(fault_switch);
  ASSERT_NE(host, nullptr);
  for (int restart = 0; restart < 3; ++restart) {
    ASSERT_TRUE(host->WaitFor("not-ready")) << "see " << (dir_ / "host.log");
  }
  const auto closed = std::chrono::steady_clock::now();
  host->CloseInput();
  ASSERT_TRUE(host->WaitForEnd()) << "the host went on restarting; see " << (dir_ / "host.log");
  EXPECT_LT(std::chrono::steady_clock::now() - closed, kFirstRestartWait * 2);
  EXPECT_FALSE(host->Take("ready"));
  EXPECT_FALSE(host->Finish()) << "the store was not repaired, yet the host ended well";
}

TEST_F(OrvaHostKillTest, AnotherCopyStartedWhileTheHostRestartsFindsTheStoreInUse) {
  const std::filesystem::path fault_switch = dir_ / "faults-on";
  std::unique_ptr<HostProcess> host = HostThatCannotRepair(fault_switch);
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(host->WaitFor("not-ready")) << "see " << (dir_ / "host.log");
  const std::filesystem::path second_log = dir_ / "second.log";
  {
    HostProcess second(Data(), user_id_, "", "", second_log.string());
    EXPECT_FALSE(second.WaitFor("ready")) << "a second copy took the store; see " << second_log;
    EXPECT_FALSE(second.Finish());
  }
  std::ifstream log(second_log);
  const std::string said((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(said.find("in use"), std::string::npos) << said;
  EXPECT_EQ(said.find("Opened DB"), std::string::npos) << said;
  EXPECT_EQ(testing::LockOfAnotherProcess(Store() + "/LOCK"), testing::kLockHeld);

  std::filesystem::remove(fault_switch);
  ASSERT_TRUE(host->WaitFor("ready")) << "see " << (dir_ / "host.log");
  EXPECT_TRUE(editor_.SendMessage(host.get(), "after the repair", true));
  EXPECT_TRUE(host->Finish());
}

}  // namespace
}  // namespace syncer
