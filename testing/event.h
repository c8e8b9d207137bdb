#ifndef TESTING_EVENT_H_
#define TESTING_EVENT_H_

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
