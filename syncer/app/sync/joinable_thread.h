// A thread that its owner starts once and joins: the request threads of the on-demand fetchers
// and the updater's update threads. No thread of the engine is ever detached.
#ifndef SYNCER_APP_SYNC_JOINABLE_THREAD_H_
#define SYNCER_APP_SYNC_JOINABLE_THREAD_H_

#include <pthread.h>

#include <functional>

namespace syncer {

// Not thread-safe: one owner starts and joins it.
class JoinableThread {
 public:
  JoinableThread() = default;
  // The thread must have been joined, or never started.
  ~JoinableThread();
  JoinableThread(const JoinableThread&) = delete;
  JoinableThread& operator=(const JoinableThread&) = delete;

  // Runs `body` on a new thread. False, with an ERROR line, when the system could not create one.
  bool Start(std::function<void()> body);
  // Waits for the body to return. Nothing when the thread was not started or is joined.
  void Join();

 private:
  static void* Main(void* self);

  std::function<void()> body_;
  pthread_t thread_{};
  bool running_ = false;  // Started and not yet joined.
};

}  // namespace syncer

#endif  // SYNCER_APP_SYNC_JOINABLE_THREAD_H_
