#include "testing/fault_env.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "syncer/core/db/db.h"
#include "testing/event.h"

namespace syncer::testing {
namespace {

leveldb::Status OpenStore(FaultInjectingEnv* env, std::unique_ptr<db::DB>* db) {
  db::Options options;
  options.set_create_if_missing(true);
  options.set_env(env);
  return db::DB::Open(options, "/store", db);
}

TEST(FaultInjectingEnvTest, FailsEachKindOfOperationWhileItsFaultIsOn) {
  // What each fault breaks: creating a store writes and syncs files, a put appends to the log,
  // and a read below the memtable reads a table.
  for (const auto fault : {FaultInjectingEnv::kFileCreation, FaultInjectingEnv::kSync}) {
    std::unique_ptr<FaultInjectingEnv> env = FaultInjectingEnv::InMemory();
    std::unique_ptr<db::DB> db;
    env->SetFault(fault, true);
    EXPECT_TRUE(OpenStore(env.get(), &db).IsIOError()) << fault;
    env->SetFault(fault, false);
    EXPECT_TRUE(OpenStore(env.get(), &db).ok()) << fault;
  }

  std::unique_ptr<FaultInjectingEnv> env = FaultInjectingEnv::InMemory();
  std::unique_ptr<db::DB> db;
  ASSERT_TRUE(OpenStore(env.get(), &db).ok());
  ASSERT_TRUE(db->Put(db::WriteOptions(), "kept", "1").ok());
  env->SetFault(FaultInjectingEnv::kWrite, true);
  EXPECT_TRUE(db->Put(db::WriteOptions(), "lost", "2").IsIOError());
  env->SetFault(FaultInjectingEnv::kWrite, false);

  db.reset();
  ASSERT_TRUE(OpenStore(env.get(), &db).ok());
  std::string value;
  env->SetFault(FaultInjectingEnv::kRead, true);
  EXPECT_TRUE(db->Get(db::ReadOptions(), "kept", &value).IsIOError());
  env->SetFault(FaultInjectingEnv::kRead, false);
  EXPECT_TRUE(db->Get(db::ReadOptions(), "kept", &value).ok());
  EXPECT_EQ(value, "1");
  EXPECT_TRUE(db->Get(db::ReadOptions(), "lost", &value).IsNotFound());
}

TEST(FaultInjectingEnvTest, ACountdownLetsOperationsThroughAndThenSwitchesTheFaultOn) {
  std::unique_ptr<FaultInjectingEnv> env = FaultInjectingEnv::InMemory();
  std::unique_ptr<db::DB> db;
  ASSERT_TRUE(OpenStore(env.get(), &db).ok());
  env->SetFaultAfter(FaultInjectingEnv::kWrite, 0);
  EXPECT_TRUE(db->Put(db::WriteOptions(), "a", "1").IsIOError());
  EXPECT_TRUE(env->HasFault(FaultInjectingEnv::kWrite));
  env->SetFault(FaultInjectingEnv::kWrite, false);

  db.reset();
  ASSERT_TRUE(OpenStore(env.get(), &db).ok());
  // Each put writes the log a few times: some puts go through before one fails.
  env->SetFaultAfter(FaultInjectingEnv::kWrite, 10);
  int stored = 0;
  while (db->Put(db::WriteOptions(), "key" + std::to_string(stored), "1").ok()) ++stored;
  EXPECT_GT(stored, 0);
  EXPECT_LE(stored, 10);
  EXPECT_TRUE(env->HasFault(FaultInjectingEnv::kWrite)) << "it stays on";
  env->SetFault(FaultInjectingEnv::kWrite, false);
  db.reset();
  ASSERT_TRUE(OpenStore(env.get(), &db).ok());
  std::string value;
  EXPECT_TRUE(db->Get(db::ReadOptions(), "key" + std::to_string(stored - 1), &value).ok());
}

// A stress test stops its faults while the store's own threads write: once SetFault(kind, false)
// returned, no operation of that kind may fail, whichever step of switching a countdown's fault
// on an operation was at. Each round lets one operation race with the switch off.
TEST(FaultInjectingEnvTest, AFaultSwitchedOffStaysOffWhatOperationRacedWithTheSwitch) {
  std::unique_ptr<FaultInjectingEnv> env = FaultInjectingEnv::InMemory();
  constexpr int kRounds = 2'000'000;
  std::atomic<int> started{0};
  std::atomic<int> done{0};
  std::thread writer([&] {
    for (int round = 1; round <= kRounds; ++round) {
      while (started.load() < round) {
      }
      env->Meets(FaultInjectingEnv::kWrite, "/store/000003.log");
      done.store(round);
    }
  });
  int stuck = 0;
  for (int round = 1; round <= kRounds; ++round) {
    env->SetFaultAfter(FaultInjectingEnv::kWrite, 0);  // The next operation switches it on.
    started.store(round);
    env->SetFault(FaultInjectingEnv::kWrite, false);
    while (done.load() < round) {
    }
    if (env->HasFault(FaultInjectingEnv::kWrite) ||
        env->Meets(FaultInjectingEnv::kWrite, "/store/000003.log")) {
      ++stuck;
    }
  }
  writer.join();
  EXPECT_EQ(stuck, 0) << "rounds whose fault stayed on after it was switched off";
}

// A test changes a hook while the store's threads call it (leveldb's background work, say): once
// the change has returned, no call of the old hook is under way, so that nothing it uses (the
// test's locals) is used after the change. In each round one call of the old hook waits until the
// change has taken the hook away, as new operations find, and then ends.
TEST(FaultInjectingEnvTest, AChangeOfAHookReturnsOnceNoCallOfTheOldOneIsUnderWay) {
  std::unique_ptr<FaultInjectingEnv> env = FaultInjectingEnv::InMemory();
  const std::string waits = "/store/000005.ldb";
  constexpr int kRounds = 1000;
  int early = 0;
  for (int round = 0; round < kRounds; ++round) {
    Event entered;
    Event release;
    std::atomic<bool> finished{false};
    std::atomic<int> calls{0};
    env->SetOnOperation([&](FaultInjectingEnv::Fault, const std::string& file) {
      if (file != waits) {
        ++calls;
        return;
      }
      entered.Notify();
      release.Wait();
      finished = true;
    });
    std::thread background([&] { env->Meets(FaultInjectingEnv::kRead, waits); });
    entered.Wait();
    std::atomic<bool> finished_at_change{false};
    std::thread change([&] {
      env->SetOnOperation(nullptr);
      finished_at_change = finished.load();
    });
    for (int seen = calls.load();; seen = calls.load()) {
      env->Meets(FaultInjectingEnv::kLookUp, "/store/CURRENT");
      if (calls.load() == seen) break;
    }
    release.Notify();
    change.join();
    background.join();
    early += !finished_at_change.load();
  }
  EXPECT_EQ(early, 0) << "rounds whose change returned while the old hook ran";
}
}  // namespace
}  // namespace syncer::testing
