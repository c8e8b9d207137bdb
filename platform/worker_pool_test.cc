#include "platform/worker_pool.h"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/mutex.h"
#include "testing/event.h"
#include "testing/fake_clock.h"

namespace syncer {
namespace {

using std::chrono::seconds;
using testing::Event;

TEST(WorkerPoolTest, BlockedWorkHoldsBackNothingQueuedAfterIt) {
  // Made before the pool, so that they outlive its threads, which the pool joins as it goes.
  Event release;
  Event blocked_started;
  WorkerPool pool;
  pool.Queue([&] {
    blocked_started.Notify();
    release.Wait();
  });
  blocked_started.Wait();
  // Each of these finds every thread busy and so gets one of its own at once.
  constexpr int kMore = 5;
  std::vector<std::unique_ptr<Event>> done;
  for (int i = 0; i < kMore; ++i) {
    done.push_back(std::make_unique<Event>());
    pool.Queue([event = done.back().get()] { event->Notify(); });
  }
  for (auto& event : done) event->Wait();
  EXPECT_GE(pool.thread_count(), 2);
  release.Notify();
}

TEST(WorkerPoolTest, ReusesAnIdleThreadAndEndsItAfterItsLifetime) {
  testing::FakeClock clock;
  WorkerPool pool(&clock, seconds(30));
  auto run_one = [&] {
    Event done;
    pool.Queue([&] { done.Notify(); });
    done.Wait();
    clock.AwaitWaiters(1);  // The thread is idle again, waiting for work.
  };
  run_one();
  clock.Advance(seconds(29));
  run_one();
  EXPECT_EQ(pool.thread_count(), 1);

  // It ends after its lifetime, though the system's time was set back an hour meanwhile.
  clock.SetTimeBy(-std::chrono::hours(1));
  clock.Advance(seconds(30));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (pool.thread_count() != 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  ASSERT_EQ(pool.thread_count(), 0) << "an idle thread outlived its lifetime";
  // A later burst starts a new thread; the ended one is joined on the way.
  run_one();
  EXPECT_EQ(pool.thread_count(), 1);
}

TEST(WorkerPoolTest, DestructionRunsWhatIsQueuedAndJoinsEveryThread) {
  Mutex mutex;
  int ran = 0;
  constexpr int kWork = 50;
  {
    WorkerPool pool;
    for (int i = 0; i < kWork; ++i) {
      pool.Queue([&] {
        Lock lock(&mutex);
        ++ran;
      });
    }
  }
  Lock lock(&mutex);
  EXPECT_EQ(ran, kWork);
}

}  // namespace
}  // namespace syncer
