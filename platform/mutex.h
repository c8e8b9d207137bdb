#ifndef PLATFORM_MUTEX_H_
#define PLATFORM_MUTEX_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace syncer {

// A recursive lock: the thread that holds it may take it again and must release it as often.
// Every engine object, the store included, guards its state with one of these.
//
// The lock itself is not fair: a thread that lets go of it and asks again at once nearly always
// gets it back before a waiting thread has woken. A long job that releases the lock between its
// steps, so that others can get in, calls YieldToWaiters at each such point (or holds each step
// with a YieldingLock): when a thread waits in Lock(), the job waits until some other thread has
// taken the lock, and then queues for it like anyone. Any waiter is let in, whatever its work:
// telling one kind of work from another would need every caller of Lock() to say which it does,
// and a waiter is either short or another such job, which yields in turn, so that two jobs take
// steps by turns and neither starves.
//
// A yield waits for nothing that the Lock() after it would not: the waiter it lets in needs only
// the present holder to let go. It is as safe as that Lock(), so the yielding thread may hold
// other locks only where it could take this one.
//
// Thread-safe.
class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock();
  void Unlock();

  // When a thread waits in Lock(), returns once another thread has taken the lock since the
  // call; otherwise at once. Also at once when the caller still holds the lock (a job run inside
  // a caller's hold releases nothing between its steps). A thread woken from a CondVar wait
  // takes the lock back without Lock() and is not waited for, though its taking it back ends a
  // yield.
  void YieldToWaiters();

  // Whether a thread waits in Lock() now: a long job that holds the lock may end its step early
  // to let it in.
  bool HasWaiters() const { return waiters_.load() > 0; }

  // Blocks until at least `count` threads wait in Lock(): lets a test know that a thread is
  // queued before it lets the holder go.
  void AwaitWaitersForTesting(int count);

 private:
  friend class CondVar;

  // Marks the lock as held `depth` times by `self`, which has just taken mutex_.
  void Acquired(std::thread::id self, int depth);

  std::mutex mutex_;
  // Written only by the holder; read by other threads to tell "mine" from "someone else's".
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;  // Guarded by mutex_.

  // Lock-free, so that a yield and a waiter can see each other without taking mutex_.
  std::atomic<int> waiters_{0};            // Threads blocked in Lock() now.
  std::atomic<uint32_t> acquisitions_{0};  // Takings of the lock while someone yields; wraps.
  std::atomic<int> yielders_{0};           // Threads in YieldToWaiters now.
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

// Holds a Mutex for one step of a long job, and on leaving the scope lets a thread that waits for
// it in before this one may take it again (Mutex::YieldToWaiters). Inside an outer hold of the
// same thread it is a plain Lock.
class YieldingLock {
 public:
  explicit YieldingLock(Mutex* mutex) : mutex_(mutex) { mutex_->Lock(); }
  ~YieldingLock() {
    mutex_->Unlock();
    mutex_->YieldToWaiters();
  }
  YieldingLock(const YieldingLock&) = delete;
  YieldingLock& operator=(const YieldingLock&) = delete;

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
  // Releases every level of the caller's hold for `wait(std::unique_lock<std::mutex>&)` and
  // restores it afterwards; what `wait` returns.
  template <typename WaitFunction>
  auto WaitReleasingAll(WaitFunction wait);

  Mutex* const mutex_;
  std::condition_variable cv_;
};

}  // namespace syncer

#endif  // PLATFORM_MUTEX_H_
