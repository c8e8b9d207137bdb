/*
 * Supplies the system clock and a wait on a condition that keeps its own count of the time left.
 * Each early wake takes the time passed off that count, so the loop needs no fixed deadline.
 */
#include "platform/clock.h"

#include <algorithm>

#include "platform/mutex.h"

namespace syncer {
namespace {

class RealClock final : public Clock {
 public:
  int64_t NowMicros() override { return timestamp(); }

  bool WaitFor(CondVar* cv, std::chrono::microseconds timeout) override {
    return cv->WaitFor(timeout);
  }
};

}  // namespace

Clock* Clock::Real() {
  // Never deleted, so it stays usable while static objects are destroyed at exit.
  static RealClock* const clock = new RealClock();
  return clock;
}

bool WaitForCondition(Clock* clock, CondVar* cv, std::chrono::microseconds timeout,
                      const std::function<bool()>& done) {
  int64_t left = timeout.count();
  int64_t before = clock->NowMicros();
  while (!done()) {
    // The condition is asked once more after a timeout, since it may have come true meanwhile.
    if (left <= 0 || !clock->WaitFor(cv, std::chrono::microseconds(left))) return done();
    // Woken early: what passed comes off what is left; a reading that went back counts nothing.
    const int64_t now = clock->NowMicros();
    left -= std::max<int64_t>(now - before, 0);
    before = now;
  }
  return true;
}

std::chrono::microseconds WaitTimeFromSeconds(double seconds) {
  constexpr double kLongestWaitSeconds = 365.0 * 24 * 3600;
  // Written as a negation so that NaN, which fails every comparison, also gives zero.
  if (!(seconds > 0)) return std::chrono::microseconds(0);
  return std::chrono::microseconds(
      static_cast<int64_t>(std::min(seconds, kLongestWaitSeconds) * 1e6));
}

int64_t timestamp() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace syncer
