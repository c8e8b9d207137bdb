// An engine delegate for the stress tests: a test waits until a condition on the engine's state
// holds, evaluated again after every report. Thread-safe; the condition runs without the
// delegate's lock, so it may read the store.
#ifndef TESTING_WAITING_DELEGATE_H_
#define TESTING_WAITING_DELEGATE_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "syncer/app/net/delegate.h"

namespace syncer::testing {

class WaitingDelegate final : public Delegate {
 public:
  void ApplyChanges(const Changes& changes) override { Bump(); }
  void ClientShouldSignOut(proto::api::SignOutReason_Code reason) override { Bump(); }
  void SavingPayloadsChanged(bool saving) override { Bump(); }

  // True once `done` holds. Every report is an event; `patience` only bounds a wait for one
  // that never comes, so that a stuck run fails instead of hanging.
  bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      int seen;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        seen = reports_;
      }
      if (done()) return true;
      std::unique_lock<std::mutex> lock(mutex_);
      if (!changed_.wait_until(lock, deadline, [&] { return reports_ != seen; })) return done();
    }
  }

 private:
  void Bump() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++reports_;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int reports_ = 0;  // Guarded by mutex_.
};

}  // namespace syncer::testing

#endif  // TESTING_WAITING_DELEGATE_H_
