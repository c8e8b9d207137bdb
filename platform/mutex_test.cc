#include "platform/mutex.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/clock.h"
#include "testing/fake_clock.h"

namespace syncer {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

TEST(MutexTest, IsRecursiveAndExcludesOtherThreads) {
  Mutex mutex;
  CondVar changed(&mutex);
  int value = 0;
  {
    Lock outer(&mutex);
    Lock inner(&mutex);
    std::thread other([&] {
      Lock lock(&mutex);
      value = 2;
      changed.SignalAll();
    });
    value = 1;
    // Waiting releases both holds, or the other thread could never get in.
    while (value != 2) changed.Wait();
    other.join();
    EXPECT_EQ(value, 2);
  }
  // Held once more by this thread after the wait, and fully released now.
  std::thread([&] { Lock lock(&mutex); }).join();
}

TEST(MutexTest, SignalWakesWaitersOneAtATime) {
  Mutex mutex;
  CondVar wake(&mutex);
  CondVar done(&mutex);
  int tokens = 0;
  int waiting = 0;
  int finished = 0;
  auto waiter = [&] {
    Lock lock(&mutex);
    ++waiting;
    done.SignalAll();
    while (tokens == 0) wake.Wait();
    --tokens;
    ++finished;
    done.SignalAll();
  };
  std::thread first(waiter), second(waiter);
  Lock lock(&mutex);
  while (waiting < 2) done.Wait();
  for (int expected = 1; expected <= 2; ++expected) {
    ++tokens;
    wake.Signal();
    while (finished < expected) done.Wait();
    EXPECT_EQ(finished, expected);
  }
  mutex.Unlock();
  first.join();
  second.join();
  mutex.Lock();
}

TEST(MutexTest, RealTimedWaitTimesOutWithTheLockHeld) {
  Mutex mutex;
  CondVar never(&mutex);
  Lock lock(&mutex);
  EXPECT_FALSE(Clock::Real()->WaitFor(&never, microseconds(1000)));
  // Still held: another thread cannot take it.
  bool taken = false;
  std::thread other([&] {
    Lock inner(&mutex);
    taken = true;
  });
  EXPECT_FALSE(taken);
  mutex.Unlock();
  other.join();
  mutex.Lock();
  EXPECT_TRUE(taken);
}

// Without the yield, the thread that lets go and asks again at once nearly always gets the lock
// back first; every round would log the holder before the waiter.
TEST(MutexTest, AYieldHandsTheLockToTheThreadWaitingForIt) {
  constexpr int kRounds = 20;
  Mutex mutex;
  std::vector<std::string> order;  // Guarded by mutex.
  for (int round = 0; round < kRounds; ++round) {
    std::thread waiter;
    {
      YieldingLock step(&mutex);
      waiter = std::thread([&] {
        Lock lock(&mutex);
        order.push_back("waiter");
      });
      mutex.AwaitWaitersForTesting(1);
    }
    {
      Lock lock(&mutex);
      order.push_back("holder");
    }
    waiter.join();
  }
  std::vector<std::string> expected;
  for (int round = 0; round < kRounds; ++round)
    expected.insert(expected.end(), {"waiter", "holder"});
  EXPECT_EQ(order, expected);
}

// A yield that released nothing, or that nobody waits for, must not wait: it would wait for ever.
TEST(MutexTest, AYieldReturnsAtOnceWithoutARelease) {
  Mutex mutex;
  CondVar wake(&mutex);
  mutex.YieldToWaiters();  // Free, and nobody waits.

  // Inside an outer hold the step's end releases nothing, so the waiter cannot get in yet.
  bool waiter_in = false;
  std::thread waiter;
  {
    Lock outer(&mutex);
    {
      YieldingLock step(&mutex);
      waiter = std::thread([&] {
        Lock lock(&mutex);
        waiter_in = true;
      });
      mutex.AwaitWaitersForTesting(1);
    }
    EXPECT_FALSE(waiter_in);
  }
  waiter.join();
  EXPECT_TRUE(waiter_in);

  // A thread waiting for a signal does not wait for the lock.
  CondVar ready(&mutex);
  bool waiting = false;
  bool woken = false;
  std::thread sleeper([&] {
    Lock lock(&mutex);
    waiting = true;
    ready.SignalAll();
    while (!woken) wake.Wait();
  });
  {
    YieldingLock step(&mutex);
    while (!waiting) ready.Wait();
  }  // The sleeper let go of the lock only in its wait, where it still is.
  {
    Lock lock(&mutex);
    woken = true;
    wake.SignalAll();
  }
  sleeper.join();
}

// Two jobs that yield after every step, beside a thread that waits on a condition they signal,
// all finish: the jobs take the lock from each other by turns and never wait for each other for
// ever.
TEST(MutexTest, YieldingJobsBesideEachOtherAllFinish) {
  constexpr int kSteps = 2'000;
  Mutex mutex;
  CondVar stepped(&mutex);
  int steps = 0;  // Guarded by mutex.
  const auto job = [&] {
    for (int i = 0; i < kSteps; ++i) {
      YieldingLock step(&mutex);
      ++steps;
      stepped.SignalAll();
    }
  };
  std::thread watcher([&] {
    Lock lock(&mutex);
    while (steps < 2 * kSteps) stepped.Wait();
  });
  std::thread first(job), second(job);
  first.join();
  second.join();
  watcher.join();
  Lock lock(&mutex);
  EXPECT_EQ(steps, 2 * kSteps);
}

TEST(FakeClockTest, StepsThroughALongWaitWithoutSleeping) {
  testing::FakeClock clock(1000);
  Mutex mutex;
  CondVar cv(&mutex);
  bool timed_out = false;
  bool returned = false;
  std::thread waiter([&] {
    Lock lock(&mutex);
    timed_out = !clock.WaitFor(&cv, seconds(300));
    returned = true;
  });
  clock.AwaitWaiters(1);
  clock.Advance(seconds(299));
  {
    Lock lock(&mutex);
    EXPECT_FALSE(returned);
  }
  clock.Advance(seconds(1));
  waiter.join();
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(clock.NowMicros(), 1000 + 300'000'000);
}

TEST(FakeClockTest, ASignalEndsTheWaitBeforeItsTime) {
  testing::FakeClock clock;
  Mutex mutex;
  CondVar cv(&mutex);
  bool ready = false;
  bool signalled = false;
  std::thread waiter([&] {
    Lock lock(&mutex);
    Lock again(&mutex);  // A recursive hold is released by the wait too.
    while (!ready) signalled = clock.WaitFor(&cv, seconds(300));
  });
  clock.AwaitWaiters(1);
  {
    Lock lock(&mutex);
    ready = true;
    cv.SignalAll();
  }
  waiter.join();
  EXPECT_TRUE(signalled);
  Lock lock(&mutex);
  EXPECT_FALSE(clock.WaitFor(&cv, microseconds(0)));
}

}  // namespace
}  // namespace syncer
