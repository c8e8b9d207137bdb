#ifndef PLATFORM_WORKER_POOL_H_
#define PLATFORM_WORKER_POOL_H_

#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/mutex.h"

namespace syncer {

// Runs queued work on threads of its own. Work starts in the order it was queued. A piece of
// work may block for a long time (a call that waits a minute for the network), so the pool
// never makes work wait behind a busy thread: when every thread is busy, Queue adds one. A
// thread that has found no work for `idle_lifetime` ends; the next burst starts new ones.
//
// Destruction runs whatever is still queued, then joins every thread. No thread is detached and
// none outlives the pool.
//
// Thread safety: Queue may be called from any thread, work included. The pool must not be
// destroyed from one of its own threads, and nothing but its own work may queue once its
// destruction has begun.
class WorkerPool {
 public:
  // Long enough that a window's steady trickle of calls reuses its threads, short enough that a
  // burst of blocked calls does not leave dozens of threads behind for the rest of the session.
  static constexpr std::chrono::seconds kIdleThreadLifetime{30};

  explicit WorkerPool(Clock* clock = Clock::Real(),
                      std::chrono::microseconds idle_lifetime = kIdleThreadLifetime);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Queue(std::function<void()> work);

  // The threads alive now, busy or idle.
  int thread_count();

 private:
  using ThreadList = std::list<std::thread>;

  // The body of one thread; `self` is its own entry in threads_.
  void Run(ThreadList::iterator self);

  Clock* const clock_;
  const std::chrono::microseconds idle_lifetime_;

  Mutex mutex_;
  CondVar work_queued_{&mutex_};
  std::deque<std::function<void()>> queue_;  // Guarded by mutex_.
  int idle_ = 0;                             // Threads waiting for work. Guarded by mutex_.
  bool stopping_ = false;                    // Guarded by mutex_.
  ThreadList threads_;                       // Guarded by mutex_.
  // Threads that ended for want of work and are yet to be joined. Guarded by mutex_.
  std::vector<std::thread> ended_;
};

}  // namespace syncer

#endif  // PLATFORM_WORKER_POOL_H_
