#include "desktop/restart_pacer.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "leveldb/env.h"
#include "syncer/core/base/settings.h"
#include "syncer/core/database/database.h"
#include "syncer/core/database/preferences.h"
#include "syncer/core/db/store_failure.h"
#include "testing/event.h"
#include "testing/fake_clock.h"
#include "testing/fault_env.h"
#include "testing/scratch_dir.h"
#include "testing/table_damage.h"

namespace syncer {
namespace {

constexpr int64_t kStartUsec = 1'700'000'000'000'000;

// Real time, only to end a wait that would never end: a pacer that does not wait, or waits too
// long, fails the test instead of hanging it.
constexpr std::chrono::seconds kPatience(10);

// The wait of the next restart, as a host's thread lives it on the fake clock: it must sleep until
// its pace has passed and come out then.
std::chrono::microseconds WaitOnce(RestartPacer* pacer, testing::FakeClock* clock) {
  const int64_t before = clock->NowMicros();
  const std::chrono::microseconds wait = pacer->NextWait();
  testing::Event returned;
  std::thread host([&] {
    EXPECT_TRUE(pacer->WaitForNext());
    returned.Notify();
  });
  if (wait.count() > 0) {
    if (clock->AwaitWaiterUntil(before + wait.count(), kPatience)) {
      clock->Advance(wait);
    } else {
      ADD_FAILURE() << "the restart does not wait " << wait.count() << " us";
    }
  }
  if (!returned.WaitFor(kPatience)) {
    ADD_FAILURE() << "the restart is held off after its pace has passed";
    pacer->Stop();
  }
  host.join();
  return std::chrono::microseconds(clock->NowMicros() - before);
}

TEST(RestartPacerTest, WaitsLongerAfterEachRestartThatRepairedNothingUpToAMinute) {
  testing::FakeClock clock(kStartUsec);
  RestartPacer pacer(&clock);
  std::vector<int64_t> waited;
  for (int restart = 0; restart < 10 && !HasFailure(); ++restart) {
    waited.push_back(
        std::chrono::duration_cast<std::chrono::seconds>(WaitOnce(&pacer, &clock)).count());
    pacer.Restarted(false);
  }
  EXPECT_EQ(waited, (std::vector<int64_t>{0, 1, 2, 4, 8, 16, 32, 60, 60, 60}));
  pacer.Restarted(true);
  EXPECT_EQ(WaitOnce(&pacer, &clock).count(), 0) << "a restart that repaired starts over";

  // The host that ends stops the wait.
  pacer.Restarted(false);
  pacer.Restarted(false);
  std::thread host([&] { EXPECT_FALSE(pacer.WaitForNext()); });
  EXPECT_TRUE(clock.AwaitWaiters(1, kPatience)) << "the restart does not wait";
  pacer.Stop();
  host.join();
}

// The system's time is set back a day after a restart that repaired nothing: the next restart
// still comes after its pace, not once the clock reads the time of the last restart again.
TEST(RestartPacerTest, AClockSetBackDoesNotHoldTheNextRestartOff) {
  constexpr std::chrono::hours kDay(24);
  testing::FakeClock clock(kStartUsec);
  RestartPacer pacer(&clock);
  pacer.Restarted(false);
  clock.SetTimeBy(-kDay);
  std::thread host([&] { EXPECT_TRUE(pacer.WaitForNext()); });
  const int64_t paced = clock.NowMicros() + std::chrono::microseconds(kFirstRestartWait).count();
  if (!clock.AwaitWaiterUntil(paced, std::chrono::seconds(10))) {
    ADD_FAILURE() << "the restart waits for the clock to catch up";
    pacer.Stop();
  }
  clock.Advance(kFirstRestartWait);
  host.join();
}

// Damage met while the disk refuses the store's repair mark is not forgotten: the restarts in the
// same process, paced, repair it as soon as the disk takes the mark again.
TEST(RestartPacerTest, DamageThatCouldNotBeMarkedIsRepairedByARestartOnceTheDiskTakesWrites) {
  testing::ScratchDir dir;
  testing::FakeClock clock(kStartUsec);
  testing::FaultInjectingEnv disk(leveldb::Env::Default());
  const std::string path =
      Database::StorePath("user1", dir.path(), settings::kProductionApiBaseUrl);
  const auto open = [&](Database* database) {
    database->set_env(&disk);
    return database->Open("user1", dir.path(), settings::kProductionApiBaseUrl, false, true,
                          nullptr, nullptr);
  };
  {
    Database database(std::nullopt, &clock);
    ASSERT_TRUE(open(&database));
    for (int i = 0; i < 2000; ++i) {
      ASSERT_TRUE(
          database.preferences()->Put("key" + std::to_string(10000 + i), std::string(200, 'v')));
    }
    database.db()->CompactAll();
  }
  {
    Database database(std::nullopt, &clock);
    ASSERT_TRUE(open(&database));
    bool told = false;
    database.SetDamageListener([&](const leveldb::Status&) { told = true; });
    database.preferences()->Get("key10000");
    const std::vector<std::filesystem::path> tables = testing::TableFiles(path);
    ASSERT_FALSE(tables.empty());
    std::filesystem::resize_file(tables[0], std::filesystem::file_size(tables[0]) / 4);
    disk.SetFaultErrno(ENOSPC);
    disk.SetFaultFileSuffix("REPAIR-OWED.new");
    disk.SetFault(testing::FaultInjectingEnv::kFileCreation, true);
    for (int i = 1999; i > 0 && !told; --i)
      database.preferences()->Get("key" + std::to_string(10000 + i));
    ASSERT_TRUE(told) << "the reads met the damage";
  }

  // The host restarts the engine for the damage, paced, for half a minute of a disk that refuses.
  RestartPacer pacer(&clock);
  const int64_t refusing_until = clock.NowMicros() + 30'000'000;
  int restarts = 0;
  while (clock.NowMicros() < refusing_until && restarts < 100 && !HasFailure()) {
    WaitOnce(&pacer, &clock);
    Database database(std::nullopt, &clock);
    ++restarts;
    EXPECT_FALSE(open(&database)) << "a store that owes a repair it cannot make does not open";
    EXPECT_TRUE(db::IsSystemFailure(database.start_failure(), path))
        << database.start_failure().ToString();
    pacer.Restarted(database.last_repair().has_value() && database.last_repair()->status.ok());
  }
  EXPECT_LE(restarts, 6);

  disk.SetFault(testing::FaultInjectingEnv::kFileCreation, false);
  WaitOnce(&pacer, &clock);
  Database database(std::nullopt, &clock);
  ASSERT_TRUE(open(&database)) << database.start_failure().ToString();
  ASSERT_TRUE(database.last_repair().has_value()) << "the restart repaired the store";
  EXPECT_TRUE(database.last_repair()->status.ok());
  EXPECT_TRUE(database.ReadDamage().ok());
}

}  // namespace
}  // namespace syncer
