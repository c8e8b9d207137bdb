#ifndef PLATFORM_MUTEX_H_
#define PLATFORM_MUTEX_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace syncer {

// A recursive lock: the thread that holds it may take it again and must release it as often.
// Every engine object, the store included, guards its state with one of these.
// Thread-safe.
class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock();
  void Unlock();

 private:
  friend class CondVar;

  std::mutex mutex_;
  // Written only by the holder; read by other threads to tell "mine" from "someone else's".
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;  // Guarded by mutex_.
};

// Holds a Mutex for the life of the scope.
class Lock {
 public:
  explicit Lock(Mutex* mutex) : mutex_(mutex) { mutex_->Lock(); }
  ~Lock() { mutex_->Unlock(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  Mutex* const mutex_;
};

// A condition variable bound to one Mutex. Every call is made with that mutex held, and a wait
// releases it fully, however often the caller has taken it, and takes it back as often before it
// returns. Waits may end without a signal: callers test their condition in a loop.
// Timed waits go through a Clock (clock.h), so that tests can step time.
class CondVar {
 public:
  explicit CondVar(Mutex* mutex) : mutex_(mutex) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  Mutex* mutex() const { return mutex_; }

  void Wait();
  // False when the timeout passed first.
  bool WaitFor(std::chrono::microseconds timeout);
  void Signal();     // Wakes one waiter.
  void SignalAll();  // Wakes every waiter.

 private:
  Mutex* const mutex_;
  std::condition_variable cv_;
};

}  // namespace syncer

#endif  // PLATFORM_MUTEX_H_
