#include "platform/mutex.h"

#include <chrono>
#include <thread>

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
