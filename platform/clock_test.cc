#include "platform/clock.h"

#include <chrono>
#include <cstdint>
#include <thread>

#include "gtest/gtest.h"
#include "platform/mutex.h"
#include "testing/event.h"
#include "testing/fake_clock.h"

namespace syncer {
namespace {

constexpr int64_t kStartUsec = 1'700'000'000'000'000;
// Real time, only to end a wait that would never end.
constexpr std::chrono::seconds kPatience(10);

// The system's time is set back an hour during a wait of ten seconds, and a signal wakes the
// waiter before its condition holds: the wait still ends once its ten seconds have passed, neither
// at once, as if the hour were time that passed, nor an hour later.
TEST(WaitForConditionTest, AClockSetBackNeitherEndsTheWaitNorLengthensIt) {
  constexpr std::chrono::microseconds kTimeout = std::chrono::seconds(10);
  testing::FakeClock clock(kStartUsec);
  Mutex mutex;
  CondVar wake(&mutex);
  CondVar checked(&mutex);
  int checks = 0;  // Guarded by mutex.
  bool held = true;
  int64_t ended_usec = 0;
  testing::Event returned;
  std::thread waiter([&] {
    Lock lock(&mutex);
    held = WaitForCondition(&clock, &wake, kTimeout, [&] {
      ++checks;
      checked.SignalAll();
      return false;
    });
    ended_usec = clock.NowMicros();
    returned.Notify();
  });
  EXPECT_TRUE(clock.AwaitWaiterUntil(kStartUsec + kTimeout.count(), kPatience));
  clock.SetTimeBy(-std::chrono::hours(1));
  const int64_t set_back_usec = clock.NowMicros();
  {
    Lock lock(&mutex);
    wake.SignalAll();
    // The waiter holds the mutex from its second look at the condition until it waits again or
    // has returned.
    while (checks < 2) checked.Wait();
    EXPECT_FALSE(returned.IsRaised()) << "the hour the clock went back counted as time passed";
  }
  EXPECT_TRUE(clock.AwaitWaiterUntil(set_back_usec + kTimeout.count(), kPatience))
      << "the wait does not end ten seconds after the wake";
  clock.Advance(kTimeout);
  if (!returned.WaitFor(kPatience)) {
    ADD_FAILURE() << "the wait outlasted its ten seconds";
    clock.Advance(std::chrono::hours(2));
  }
  waiter.join();
  EXPECT_FALSE(held);
  EXPECT_EQ(ended_usec, set_back_usec + kTimeout.count());
}

}  // namespace
}  // namespace syncer
