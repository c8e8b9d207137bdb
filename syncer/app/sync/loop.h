#ifndef SYNCER_APP_SYNC_LOOP_H_
#define SYNCER_APP_SYNC_LOOP_H_

#include <pthread.h>

#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "platform/mutex.h"

namespace syncer {

// The base of the engine's background workers. A loop owns one thread that sleeps until the next
// due time, or until it is woken or told to stop, and then runs one unit of work, ExecuteUpdate.
// The subclass decides inside ExecuteUpdate when it runs next; other threads may ask for an
// earlier run. Due times are microseconds on the loop's Clock; delays are seconds. A wait that has
// lasted its whole delay runs the loop even when the system's time was set back meanwhile.
//
// Scheduling only ever moves the next run earlier, except ScheduleAgainNotBefore, which backs the
// loop off and blocks Schedule and ScheduleAgain until AllowSchedule. A request that is not taken
// is dropped, not remembered:
//   Schedule                taken while idle, not while an update runs or the loop stops
//   ScheduleAgain           taken while idle and while an update runs, so that a producer that
//                           has just queued work wakes a loop even when its update already found
//                           nothing to do; ExecuteUpdate uses it for its own next run
//   ScheduleAgainNotBefore  taken while idle and while an update runs, block or no block
//   ScheduleNow             taken while idle, block or no block
// None of them is taken by a loop that is stopped or stopping.
//
// Lifetime: the loop's thread calls the subclass's virtual functions, so the subclass stops it in
// its own destructor, before its members go. The base only checks that this was done.
//
// Thread-safety: every operation may be called from any thread, except that Start and Stop are
// never called from the loop's own thread. Start and Stop are serialised with each other. The
// loop's state lock is a leaf: nothing is called out while it is held, and ExecuteUpdate runs
// without it, so callers may hold their own locks while they schedule, start or stop a loop (a
// Stop waits for the update in progress, which must not need a lock that the caller holds).
class Loop {
 public:
  // `clock` gives the time and does the timed waits; it outlives the loop.
  explicit Loop(Clock* clock = Clock::Real());
  // The thread must have been stopped: a subclass calls Stop in its destructor.
  virtual ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Starts the thread unless it runs, and returns once it runs. False, with an ERROR line, when
  // the system could not create the thread. A new loop has nothing scheduled: the owner schedules
  // it after Start.
  bool Start();
  // Asks the thread to end and joins it, waiting for an update in progress to return. Nothing is
  // called on the subclass afterwards. The pending due time and a back-off block stay for the
  // next Start.
  void Stop();
  // Makes Stopping true for the update in progress, or for the next one, without waiting; Stop
  // still ends and joins the thread. An owner that is about to cancel what an update waits for
  // tells the loop first, so the update can tell a cancel from a failure. A Start before the
  // Stop finishes that stop first.
  void RequestStop();
  // Whether Stop or RequestStop has been asked for; long updates poll it to end early. Only from
  // ExecuteUpdate.
  bool Stopping();

  void Schedule(double seconds);
  void ScheduleAgain(double seconds);
  void ScheduleAgainNotBefore(double seconds);
  // Makes the loop due now; true when the request was taken.
  bool ScheduleNow();
  void AllowSchedule();

  // The loop's fixed name, for logs.
  virtual std::string name() const = 0;

 protected:
  // One unit of work, on the loop's thread, with no lock of the loop held.
  virtual void ExecuteUpdate() = 0;
  // Runs on the loop's thread before the first ExecuteUpdate after each Start.
  virtual void OnStart() {}

  Clock* clock() const { return clock_; }

 private:
  static void* ThreadMain(void* loop);
  // The body of Stop; called with start_stop_mutex_ held.
  void StopThread();
  // The thread's body: waits for the due time, runs updates, and returns when stopping.
  void Run();
  // The due time `seconds` from now. Called with mutex_ held.
  int64_t DueTime(double seconds);
  // Sets the due time unless an earlier one is pending, and wakes the thread when it moved.
  // Called with mutex_ held.
  void MoveEarlier(int64_t due_micros);

  Clock* const clock_;

  // Held for the whole of Start and Stop, so that the two never interleave; taken before mutex_.
  Mutex start_stop_mutex_;
  pthread_t thread_{};       // Guarded by start_stop_mutex_.
  bool has_thread_ = false;  // A thread was created and not yet joined. Guarded by both mutexes.

  Mutex mutex_;
  CondVar started_cv_{&mutex_};   // Signalled when the thread has set running_.
  CondVar wake_cv_{&mutex_};      // The thread sleeps on it; scheduling and Stop signal it.
  CondVar stopped_cv_{&mutex_};   // Signalled when the thread leaves Run.
  bool running_ = false;          // The thread is inside Run. Guarded by mutex_.
  bool stopping_ = false;         // Stop asked the thread to end. Guarded by mutex_.
  bool in_loop_ = false;          // OnStart or ExecuteUpdate is running. Guarded by mutex_.
  int64_t scheduled_time_ = 0;    // The next due time; 0 when none. Guarded by mutex_.
  bool schedule_allowed_ = true;  // False blocks Schedule and ScheduleAgain. Guarded by mutex_.
};

}  // namespace syncer

#endif  // SYNCER_APP_SYNC_LOOP_H_
