#ifndef TESTING_EVENT_H_
#define TESTING_EVENT_H_

#include <chrono>

#include "platform/mutex.h"

namespace syncer::testing {

// A flag that one thread raises and others wait for, so that a test orders its threads without
// sleeping. Once raised it stays raised. Thread-safe.
class Event {
 public:
  void Notify() {
    Lock lock(&mutex_);
    raised_ = true;
    changed_.SignalAll();
  }

  void Wait() {
    Lock lock(&mutex_);
    while (!raised_) changed_.Wait();
  }

  // As Wait, but gives up after `patience` of real time, so that a test whose event never comes
  // fails instead of hanging; false then.
  bool WaitFor(std::chrono::milliseconds patience) {
    const auto give_up = std::chrono::steady_clock::now() + patience;
    Lock lock(&mutex_);
    while (!raised_) {
      const auto left = give_up - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      changed_.WaitFor(std::chrono::duration_cast<std::chrono::microseconds>(left));
    }
    return true;
  }

  bool IsRaised() {
    Lock lock(&mutex_);
    return raised_;
  }

 private:
  Mutex mutex_;
  CondVar changed_{&mutex_};
  bool raised_ = false;  // Guarded by mutex_.
};

}  // namespace syncer::testing

#endif  // TESTING_EVENT_H_
