#include "syncer/app/sync/loop.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "syncer/core/base/log.h"

namespace syncer {

Loop::Loop(Clock* clock) : clock_(clock) {}

Loop::~Loop() {
  // By now the subclass's members are gone; a thread still running could be inside an update
  // that uses them.
  Lock lock(&mutex_);
  CHECK(!has_thread_);
}

bool Loop::Start() {
  Lock start_stop(&start_stop_mutex_);
  bool stop_first = false;
  {
    Lock lock(&mutex_);
    stop_first = has_thread_ && stopping_;
  }
  if (stop_first) StopThread();
  int error = 0;
  {
    Lock lock(&mutex_);
    if (has_thread_) return true;
    error = pthread_create(&thread_, nullptr, &Loop::ThreadMain, this);
    if (error == 0) {
      has_thread_ = true;
      while (!running_) started_cv_.Wait();
      return true;
    }
  }
  LOG(ERROR) << name() << " could not start its thread: " << std::strerror(error);
  return false;
}

void Loop::Stop() {
  Lock start_stop(&start_stop_mutex_);
  StopThread();
}

void Loop::RequestStop() {
  Lock lock(&mutex_);
  if (!has_thread_) return;
  stopping_ = true;
  wake_cv_.Signal();
}

void Loop::StopThread() {
  {
    Lock lock(&mutex_);
    if (!has_thread_) return;
    CHECK(!pthread_equal(thread_, pthread_self()));
    stopping_ = true;
    while (running_) {
      wake_cv_.Signal();
      stopped_cv_.Wait();
    }
  }
  // The thread has left Run and touches the loop no more.
  pthread_join(thread_, nullptr);
  Lock lock(&mutex_);
  has_thread_ = false;
  CHECK(!in_loop_);
  stopping_ = false;
}

bool Loop::Stopping() {
  Lock lock(&mutex_);
  CHECK(running_);
  return stopping_;
}

void Loop::Schedule(double seconds) {
  CHECK(seconds >= 0);
  Lock lock(&mutex_);
  if (!running_ || in_loop_ || stopping_ || !schedule_allowed_) return;
  MoveEarlier(DueTime(seconds));
}

void Loop::ScheduleAgain(double seconds) {
  CHECK(seconds >= 0);
  Lock lock(&mutex_);
  if (!running_ || stopping_ || !schedule_allowed_) return;
  MoveEarlier(DueTime(seconds));
}

void Loop::ScheduleAgainNotBefore(double seconds) {
  CHECK(seconds >= 0);
  Lock lock(&mutex_);
  if (!running_ || stopping_) return;
  scheduled_time_ = DueTime(seconds);
  schedule_allowed_ = false;
  wake_cv_.Signal();
}

bool Loop::ScheduleNow() {
  Lock lock(&mutex_);
  if (!running_ || in_loop_ || stopping_) return false;
  // 0 means "nothing scheduled"; only a clock set to 1970 could give it.
  scheduled_time_ = std::max<int64_t>(clock_->NowMicros(), 1);
  wake_cv_.Signal();
  return true;
}

void Loop::AllowSchedule() {
  Lock lock(&mutex_);
  schedule_allowed_ = true;
}

int64_t Loop::DueTime(double seconds) {
  const double due = static_cast<double>(clock_->NowMicros()) + seconds * 1e6;
  // A delay so long that it cannot be represented means "never" in practice.
  constexpr double kLatest = static_cast<double>(std::numeric_limits<int64_t>::max());
  const int64_t new_time =
      due >= kLatest ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(due);
  CHECK(new_time > 0);
  return new_time;
}

void Loop::MoveEarlier(int64_t due_micros) {
  if (scheduled_time_ != 0 && scheduled_time_ <= due_micros) return;
  scheduled_time_ = due_micros;
  wake_cv_.Signal();
}

void* Loop::ThreadMain(void* loop) {
  static_cast<Loop*>(loop)->Run();
  return nullptr;
}

void Loop::Run() {
  Lock lock(&mutex_);
  CHECK(!running_);
  running_ = true;
  started_cv_.Signal();
  int passes = 0;
  while (!stopping_) {
    if (scheduled_time_ == 0) {
      wake_cv_.Wait();
      continue;
    }
    // One reading decides both whether the loop is due and how long it sleeps, so a wall clock
    // that is set back between two readings cannot make a due loop look early.
    const int64_t now = clock_->NowMicros();
    if (scheduled_time_ > now) {
      const int64_t waited_for = scheduled_time_;
      // A timed wait counts the time that passes, whatever the wall clock says. One that ran out
      // with the due time unchanged has waited the whole delay: the loop is due even when the
      // system's time was set back meanwhile, which would otherwise put the run off by as much.
      if (!clock_->WaitFor(&wake_cv_, std::chrono::microseconds(waited_for - now)) &&
          scheduled_time_ == waited_for && !stopping_) {
        scheduled_time_ = std::max<int64_t>(std::min(scheduled_time_, clock_->NowMicros()), 1);
      }
      continue;
    }
    scheduled_time_ = 0;
    in_loop_ = true;
    mutex_.Unlock();
    if (passes++ == 0) OnStart();
    ExecuteUpdate();
    mutex_.Lock();
    in_loop_ = false;
  }
  running_ = false;
  stopped_cv_.SignalAll();
}

}  // namespace syncer
