#include "platform/mutex.h"

namespace syncer {

void Mutex::Lock() {
  const std::thread::id self = std::this_thread::get_id();
  if (owner_.load(std::memory_order_relaxed) == self) {
    ++depth_;
    return;
  }
  mutex_.lock();
  owner_.store(self, std::memory_order_relaxed);
  depth_ = 1;
}

void Mutex::Unlock() {
  if (--depth_ > 0) return;
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  mutex_.unlock();
}

namespace {

// Releases every level of the caller's hold on `mutex` for one wait and restores it afterwards.
template <typename WaitFunction>
auto WaitReleasingAll(std::mutex& mutex, std::atomic<std::thread::id>& owner, int& depth,
                      WaitFunction wait) {
  const int held = depth;
  const std::thread::id self = owner.load(std::memory_order_relaxed);
  depth = 0;
  owner.store(std::thread::id(), std::memory_order_relaxed);
  std::unique_lock<std::mutex> lock(mutex, std::adopt_lock);
  auto result = wait(lock);
  lock.release();
  owner.store(self, std::memory_order_relaxed);
  depth = held;
  return result;
}

}  // namespace

void CondVar::Wait() {
  WaitReleasingAll(mutex_->mutex_, mutex_->owner_, mutex_->depth_,
                   [this](std::unique_lock<std::mutex>& lock) {
                     cv_.wait(lock);
                     return true;
                   });
}

bool CondVar::WaitFor(std::chrono::microseconds timeout) {
  return WaitReleasingAll(mutex_->mutex_, mutex_->owner_, mutex_->depth_,
                          [this, timeout](std::unique_lock<std::mutex>& lock) {
                            return cv_.wait_for(lock, timeout) == std::cv_status::no_timeout;
                          });
}

void CondVar::Signal() { cv_.notify_one(); }

void CondVar::SignalAll() { cv_.notify_all(); }

}  // namespace syncer
