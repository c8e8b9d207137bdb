#include "platform/clock.h"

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
  static RealClock* const clock = new RealClock();
  return clock;
}

int64_t timestamp() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace syncer
