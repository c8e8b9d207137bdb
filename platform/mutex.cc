#include "platform/mutex.h"

namespace syncer {

void Mutex::Lock() {
  const std::thread::id self = std::this_thread::get_id();
  if (owner_.load(std::memory_order_relaxed) == self) {
    ++depth_;
    return;
  }
  if (!mutex_.try_lock()) {
    // Counted before it blocks and until it holds the lock, so that a yield that sees it waits
    // for an acquisition that is still to come.
    waiters_.fetch_add(1);
    waiters_.notify_all();
    mutex_.lock();
    waiters_.fetch_sub(1);
  }
  Acquired(self, 1);
}

void Mutex::Unlock() {
  if (--depth_ > 0) return;
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  mutex_.unlock();
}

void Mutex::Acquired(std::thread::id self, int depth) {
  owner_.store(self, std::memory_order_relaxed);
  depth_ = depth;
  // Counted only while someone yields, so that an uncontended lock pays one load. A waiter that
  // a yield saw counts: it leaves the waiter count after the yield looked, and so finds the
  // yield begun.
  if (yielders_.load() > 0) {
    acquisitions_.fetch_add(1);
    acquisitions_.notify_all();
  }
}

void Mutex::YieldToWaiters() {
  if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return;
  if (waiters_.load() == 0) return;
  yielders_.fetch_add(1);
  // The count is read before the waiters are looked at again: a waiter seen then takes the lock,
  // and counts it, only after this read, so the wait below ends.
  const uint32_t seen = acquisitions_.load();
  if (waiters_.load() > 0) acquisitions_.wait(seen);
  yielders_.fetch_sub(1);
}

void Mutex::AwaitWaitersForTesting(int count) {
  for (int now = waiters_.load(); now < count; now = waiters_.load()) waiters_.wait(now);
}

template <typename WaitFunction>
auto CondVar::WaitReleasingAll(WaitFunction wait) {
  // Every level of the caller's hold goes for the wait and comes back after it.
  const int held = mutex_->depth_;
  mutex_->depth_ = 0;
  mutex_->owner_.store(std::thread::id(), std::memory_order_relaxed);
  std::unique_lock<std::mutex> lock(mutex_->mutex_, std::adopt_lock);
  auto result = wait(lock);
  lock.release();
  mutex_->Acquired(std::this_thread::get_id(), held);
  return result;
}

void CondVar::Wait() {
  WaitReleasingAll([this](std::unique_lock<std::mutex>& lock) {
    cv_.wait(lock);
    return true;
  });
}

bool CondVar::WaitFor(std::chrono::microseconds timeout) {
  return WaitReleasingAll([this, timeout](std::unique_lock<std::mutex>& lock) {
    return cv_.wait_for(lock, timeout) == std::cv_status::no_timeout;
  });
}

void CondVar::Signal() { cv_.notify_one(); }

void CondVar::SignalAll() { cv_.notify_all(); }

}  // namespace syncer
