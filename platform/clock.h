#ifndef PLATFORM_CLOCK_H_
#define PLATFORM_CLOCK_H_

#include <chrono>
#include <cstdint>
#include <functional>

namespace syncer {

class CondVar;

// The one source of time and of timed waits. Code that waits for a while takes a Clock, so that a
// test can hand it a fake one and step through long delays without sleeping.
// Implementations are thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;

  // Microseconds since 1970-01-01 00:00:00 UTC.
  virtual int64_t NowMicros() = 0;

  // Waits on `cv`, whose mutex the caller holds, until it is signalled or `timeout` has passed on
  // this clock. False when the time ran out. May also return early without a signal.
  virtual bool WaitFor(CondVar* cv, std::chrono::microseconds timeout) = 0;

  // The system's clock; lives for the whole process.
  static Clock* Real();
};

// Waits on `cv`, whose mutex the caller holds, until `done()` holds or `timeout` has passed on
// `clock`; returns done(). Time is counted by the waits themselves: a wait that ran out ends it,
// and a wall clock set back meanwhile never lengthens what is left, so a deadline taken from the
// clock cannot move an hour away when the system's time is set back an hour.
bool WaitForCondition(Clock* clock, CondVar* cv, std::chrono::microseconds timeout,
                      const std::function<bool()>& done);

// `seconds` as a timeout for the waits above: none for a count that is not above zero (or not a
// number), and at most a year.
std::chrono::microseconds WaitTimeFromSeconds(double seconds);

// The system's wall-clock time in microseconds since 1970-01-01 00:00:00 UTC.
int64_t timestamp();

}  // namespace syncer

#endif  // PLATFORM_CLOCK_H_
