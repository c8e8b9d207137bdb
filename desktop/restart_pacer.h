// Paces the restarts that a host makes of an engine whose store needs a repair (StoreNeedsRepair),
// or whose start failed for a failure of the system. A restart that repairs is what the host
// wants, and the first comes at once; one that repairs nothing (its start failed, or the store
// still owed no repair that it could make) is a sign that the disk still refuses, and restarting
// again at once would only spin: the next waits kFirstRestartWait, doubled after each restart
// that repairs nothing, up to kLongestRestartWait. A restart that repaired starts over. A system
// time set back never makes a restart wait longer than that.
//
//   RestartPacer pacer;
//   ...on StoreNeedsRepair, or after a start that failed:
//   if (!pacer.WaitForNext()) return;  // the host is ending
//   const bool repaired = Restart();
//   pacer.Restarted(repaired);
//
// Thread safety: thread-safe; Stop may come from any thread, the rest from the host's thread that
// restarts the engine.
#ifndef DESKTOP_RESTART_PACER_H_
#define DESKTOP_RESTART_PACER_H_

#include <chrono>
#include <cstdint>

#include "platform/clock.h"
#include "platform/mutex.h"

namespace syncer {

// Long enough that a disk that refuses is not tried several times a second, short enough that a
// store whose disk came back after a moment is repaired at once.
constexpr std::chrono::seconds kFirstRestartWait{1};
// A user who freed space waits at most this long for the store to be repaired.
constexpr std::chrono::seconds kLongestRestartWait{60};

class RestartPacer {
 public:
  // Waits on `clock`, which must outlive the pacer.
  explicit RestartPacer(Clock* clock = Clock::Real()) : clock_(clock) {}
  RestartPacer(const RestartPacer&) = delete;
  RestartPacer& operator=(const RestartPacer&) = delete;

  // Waits until the next restart is due. False when Stop came first (now or before).
  bool WaitForNext();
  // What the restart did: whether it repaired the store.
  void Restarted(bool repaired);
  // Ends the wait in progress and those to come: the host is ending.
  void Stop();

  // How long the next restart waits, counted from the last one.
  std::chrono::microseconds NextWait() const;

 private:
  Clock* const clock_;
  mutable Mutex mutex_;
  CondVar stopped_changed_{&mutex_};
  bool stopped_ = false;           // Guarded by mutex_.
  int fruitless_ = 0;              // Restarts since the last that repaired; guarded by mutex_.
  int64_t last_restart_usec_ = 0;  // Guarded by mutex_.
};

}  // namespace syncer

#endif  // DESKTOP_RESTART_PACER_H_
