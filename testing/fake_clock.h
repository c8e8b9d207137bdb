#ifndef TESTING_FAKE_CLOCK_H_
#define TESTING_FAKE_CLOCK_H_

#include <chrono>
#include <cstdint>
#include <list>

#include "platform/clock.h"
#include "platform/mutex.h"

namespace syncer::testing {

// A clock that moves only when the test advances it. A timed wait on it ends when it is signalled
// or when Advance carries the time to its deadline; real time plays no part.
// Thread-safe. Lock order: the mutex of a waiting CondVar before the clock's own.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t now_micros = 0) : now_micros_(now_micros) {}

  int64_t NowMicros() override;
  bool WaitFor(CondVar* cv, std::chrono::microseconds timeout) override;

  // Moves the time forward and wakes the waiters whose deadline it reaches.
  void Advance(std::chrono::microseconds step);

  // The system's time is set: the reading moves by `step`, back or forward, while no time passes.
  // A timed wait in progress keeps what is left of it and wakes nobody, as the system's own timed
  // waits count the time that passes, not the reading of the wall clock.
  void SetTimeBy(std::chrono::microseconds step);

  // Blocks until at least `count` timed waits are in progress, so a test can step time once the
  // code under test has gone to sleep.
  void AwaitWaiters(int count);
  // As above, but gives up after `patience` of real time, so that a wait for a sleep that never
  // comes fails instead of hanging; false then.
  bool AwaitWaiters(int count, std::chrono::milliseconds patience);

  // Blocks until a timed wait that ends at `deadline_micros` is in progress, so a test can see
  // when the code under test means to wake before it steps time.
  void AwaitWaiterUntil(int64_t deadline_micros);
  // As above, but gives up after `patience` of real time, so that a wait for a sleep that never
  // comes fails instead of hanging; false then.
  bool AwaitWaiterUntil(int64_t deadline_micros, std::chrono::milliseconds patience);

 private:
  struct Waiter {
    CondVar* cv;
    int64_t deadline_micros;
    // Advance calls that are about to signal cv. Raised under the clock's mutex, lowered under
    // both.
    int signallers = 0;
  };

  // Whether a timed wait ends at `deadline_micros`. Called with mutex_ held.
  bool HasWaiterUntil(int64_t deadline_micros) const;

  Mutex mutex_;
  CondVar changed_{&mutex_};   // Signalled when waiters come and go or a signal is done.
  int64_t now_micros_;         // Guarded by mutex_.
  std::list<Waiter> waiters_;  // Guarded by mutex_.
};

}  // namespace syncer::testing

#endif  // TESTING_FAKE_CLOCK_H_
