/*
 * Runs a stored callable on one pthread, with running_ pairing each successful create with a
 * single join.
 */
#include "syncer/app/sync/joinable_thread.h"

#include <cstring>
#include <utility>

#include "syncer/core/base/log.h"

namespace syncer {

JoinableThread::~JoinableThread() { CHECK(!running_); }

bool JoinableThread::Start(std::function<void()> body) {
  CHECK(!running_);
  // Set before the thread exists, since Main reads it from the new thread.
  body_ = std::move(body);
  const int error = pthread_create(&thread_, nullptr, &JoinableThread::Main, this);
  if (error != 0) {
    LOG(ERROR) << "Could not start a thread: " << std::strerror(error);
    return false;
  }
  // Stays false after a failed create, so Join returns at once.
  running_ = true;
  return true;
}

void JoinableThread::Join() {
  if (!running_) return;
  pthread_join(thread_, nullptr);
  running_ = false;
}

void* JoinableThread::Main(void* self) {
  static_cast<JoinableThread*>(self)->body_();
  return nullptr;
}

}  // namespace syncer
