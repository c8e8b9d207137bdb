#include "desktop/restart_pacer.h"

#include <algorithm>

namespace syncer {

std::chrono::microseconds RestartPacer::NextWait() const {
  Lock lock(&mutex_);
  if (fruitless_ == 0) return std::chrono::microseconds(0);
  const std::chrono::microseconds wait =
      kFirstRestartWait * (int64_t{1} << std::min(fruitless_ - 1, 20));
  return std::min<std::chrono::microseconds>(wait, kLongestRestartWait);
}

bool RestartPacer::WaitForNext() {
  const std::chrono::microseconds wait = NextWait();
  Lock lock(&mutex_);
  int64_t due = last_restart_usec_ + wait.count();
  for (;;) {
    if (stopped_) return false;
    const int64_t now = clock_->NowMicros();
    if (now >= due) return true;
    // A restart further off than its whole wait means the system's time was set back since the
    // last one: the wait counts from now, or the engine would stay down as long as the clock
    // lags.
    due = std::min(due, now + wait.count());
    // A timed wait counts the time that passes: one that ran out has waited long enough, whatever
    // the clock was set to meanwhile.
    if (!clock_->WaitFor(&stopped_changed_, std::chrono::microseconds(due - now)) && !stopped_) {
      return true;
    }
  }
}

void RestartPacer::Restarted(bool repaired) {
  Lock lock(&mutex_);
  fruitless_ = repaired ? 0 : fruitless_ + 1;
  last_restart_usec_ = clock_->NowMicros();
}

void RestartPacer::Stop() {
  Lock lock(&mutex_);
  stopped_ = true;
  stopped_changed_.SignalAll();
}

}  // namespace syncer
