#ifndef PLATFORM_CLOCK_H_
#define PLATFORM_CLOCK_H_

#include <chrono>
#include <cstdint>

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

// The system's wall-clock time in microseconds since 1970-01-01 00:00:00 UTC.
int64_t timestamp();

}  // namespace syncer

#endif  // PLATFORM_CLOCK_H_
