#include "platform/worker_pool.h"

#include <utility>

namespace syncer {

WorkerPool::WorkerPool(Clock* clock, std::chrono::microseconds idle_lifetime)
    : clock_(clock), idle_lifetime_(idle_lifetime) {}

WorkerPool::~WorkerPool() {
  ThreadList threads;
  std::vector<std::thread> ended;
  {
    Lock lock(&mutex_);
    stopping_ = true;
    work_queued_.SignalAll();
    // From here on no thread touches the lists, so they can be joined without the lock.
    threads = std::move(threads_);
    ended = std::move(ended_);
  }
  for (std::thread& thread : ended) thread.join();
  for (std::thread& thread : threads) thread.join();
}

void WorkerPool::Queue(std::function<void()> work) {
  std::vector<std::thread> ended;
  {
    Lock lock(&mutex_);
    queue_.push_back(std::move(work));
    // Every waiting thread may already be claimed by work queued before this one; only a waiting
    // thread for each queued piece of work means that this one starts without delay. While the
    // pool is being destroyed, the thread queueing this drains it.
    if (stopping_ || idle_ >= static_cast<int>(queue_.size())) {
      work_queued_.Signal();
    } else {
      // Assigned under the lock, which the new thread takes first: it finds its entry complete.
      auto self = threads_.emplace(threads_.end());
      *self = std::thread(&WorkerPool::Run, this, self);
    }
    ended.swap(ended_);
  }
  for (std::thread& thread : ended) thread.join();
}

int WorkerPool::thread_count() {
  Lock lock(&mutex_);
  return static_cast<int>(threads_.size());
}

void WorkerPool::Run(ThreadList::iterator self) {
  Lock lock(&mutex_);
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> work = std::move(queue_.front());
      queue_.pop_front();
      mutex_.Unlock();
      work();
      work = nullptr;  // What the work holds goes before the lock is taken again.
      mutex_.Lock();
      continue;
    }
    if (stopping_) return;
    ++idle_;
    WaitForCondition(clock_, &work_queued_, idle_lifetime_,
                     [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (queue_.empty() && !stopping_) {
      // Idle for its whole lifetime: the next Queue joins this thread, which returns right away.
      ended_.push_back(std::move(*self));
      threads_.erase(self);
      return;
    }
  }
}

}  // namespace syncer
