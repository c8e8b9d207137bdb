#include "testing/fake_clock.h"

#include <chrono>
#include <vector>

namespace syncer::testing {

int64_t FakeClock::NowMicros() {
  Lock lock(&mutex_);
  return now_micros_;
}

bool FakeClock::WaitFor(CondVar* cv, std::chrono::microseconds timeout) {
  // The caller holds cv's mutex from its own check to the wait, and Advance takes that mutex to
  // signal, so no wake-up falls between the two.
  std::list<Waiter>::iterator self;
  {
    Lock lock(&mutex_);
    const int64_t deadline = now_micros_ + timeout.count();
    if (timeout.count() <= 0) return false;
    self = waiters_.insert(waiters_.end(), Waiter{cv, deadline});
    changed_.SignalAll();
  }
  cv->Wait();
  // An Advance may be on its way to signal cv; the entry stays until it is done. It signals under
  // cv's mutex, which the wait releases, so its signal cannot be missed.
  for (;;) {
    {
      Lock lock(&mutex_);
      if (self->signallers == 0) {
        const bool signalled = now_micros_ < self->deadline_micros;
        waiters_.erase(self);
        changed_.SignalAll();
        return signalled;
      }
    }
    cv->Wait();
  }
}

void FakeClock::Advance(std::chrono::microseconds step) {
  std::vector<Waiter*> due;
  {
    Lock lock(&mutex_);
    now_micros_ += step.count();
    for (Waiter& waiter : waiters_) {
      if (waiter.deadline_micros <= now_micros_) {
        ++waiter.signallers;
        due.push_back(&waiter);
      }
    }
  }
  for (Waiter* waiter : due) {
    Mutex* const cv_mutex = waiter->cv->mutex();
    Lock cv_lock(cv_mutex);
    waiter->cv->SignalAll();
    Lock lock(&mutex_);
    --waiter->signallers;
  }
}

void FakeClock::SetTimeBy(std::chrono::microseconds step) {
  Lock lock(&mutex_);
  now_micros_ += step.count();
  for (Waiter& waiter : waiters_) waiter.deadline_micros += step.count();
  changed_.SignalAll();
}

void FakeClock::AwaitWaiters(int count) {
  Lock lock(&mutex_);
  while (static_cast<int>(waiters_.size()) < count) changed_.Wait();
}

bool FakeClock::AwaitWaiters(int count, std::chrono::milliseconds patience) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  Lock lock(&mutex_);
  while (static_cast<int>(waiters_.size()) < count) {
    const auto left = give_up - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    changed_.WaitFor(std::chrono::duration_cast<std::chrono::microseconds>(left));
  }
  return true;
}

void FakeClock::AwaitWaiterUntil(int64_t deadline_micros) {
  Lock lock(&mutex_);
  while (!HasWaiterUntil(deadline_micros)) changed_.Wait();
}

bool FakeClock::AwaitWaiterUntil(int64_t deadline_micros, std::chrono::milliseconds patience) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  Lock lock(&mutex_);
  while (!HasWaiterUntil(deadline_micros)) {
    const auto left = give_up - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    changed_.WaitFor(std::chrono::duration_cast<std::chrono::microseconds>(left));
  }
  return true;
}

bool FakeClock::HasWaiterUntil(int64_t deadline_micros) const {
  for (const Waiter& waiter : waiters_) {
    if (waiter.deadline_micros == deadline_micros) return true;
  }
  return false;
}

}  // namespace syncer::testing
