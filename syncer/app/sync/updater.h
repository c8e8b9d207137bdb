// On-demand incremental updates. A caller asks for fresh data and waits a bounded time; requests
// that arrive while an update thread waits to start share its server call ("update", or
// "zero-update" for a store that was never updated), which is repeated while the server has more.
// Every answer is stored with source PARTIAL.
//
// Spacing: a new update thread starts at once when none is running, else at the latest one second
// after the running one began (earlier when it ends or a pause begins), so two cycles can overlap.
#ifndef SYNCER_APP_SYNC_UPDATER_H_
#define SYNCER_APP_SYNC_UPDATER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/mutex.h"
#include "syncer/app/sync/joinable_thread.h"

namespace syncer {

class API;
class Database;
class MetricsRecorder;
class ResponseApplier;

class Updater {
 public:
  virtual ~Updater() = default;

  // Accepts requests again after Pause.
  virtual void Resume() = 0;
  // Refuses new requests, answers the waiting ones with false, and returns once every update
  // thread has ended (a server call in flight is not interrupted).
  virtual void Pause() = 0;
  // The outcome of the update that served this request; false while paused or pausing, or when
  // `timeout` seconds passed first. `ids` is accepted for callers' sake; the update carries only
  // the stored checkpoint.
  virtual bool RequestUpdate(const std::set<std::string>& ids, float timeout) = 0;
};

// Thread safety: any thread may call any operation. One lock guards the state; it is released
// during every wait and during the server calls, the store work and the metrics. Update threads
// are joined by the updater: by Pause, by later requests once they have ended, and by the
// destructor, which pauses for good.
class UpdaterImpl final : public Updater {
 public:
  // None is owned; all must outlive the updater.
  UpdaterImpl(API* api, Database* database, ResponseApplier* applier, MetricsRecorder* metrics,
              Clock* clock = Clock::Real());
  ~UpdaterImpl() override;
  UpdaterImpl(const UpdaterImpl&) = delete;
  UpdaterImpl& operator=(const UpdaterImpl&) = delete;

  void Resume() override;
  void Pause() override;
  bool RequestUpdate(const std::set<std::string>& ids, float timeout) override;

 private:
  // The body of one update thread, numbered `serial`, that waits until `not_before` (0: no wait).
  void RunUpdate(int serial, int64_t not_before);
  // Fetches and stores the pages of one cycle; the cycle's outcome.
  bool FetchPages();
  // Joins the update threads that have ended. Called with lock_ held.
  void JoinEndedThreads();

  API* const api_;
  Database* const database_;
  ResponseApplier* const applier_;
  MetricsRecorder* const metrics_;
  Clock* const clock_;

  Mutex lock_;
  CondVar changed_{&lock_};  // Signalled to all on every change below.
  // Guarded by lock_.
  int resume_waiters_ = 0;  // Resume calls waiting for a pause in progress to finish.
  bool pausing_ = false;    // A Pause waits for the update threads to end.
  bool paused_ = false;
  bool shutting_down_ = false;  // Set by the destructor: Resume no longer un-pauses.
  std::set<int> outstanding_;   // Requests waiting for the next update thread to claim them.
  int active_updates_ = 0;      // Threads past their start wait.
  int live_threads_ = 0;        // Threads started and not yet ended.
  int next_request_id_ = 0;
  int64_t last_update_start_ = 0;
  // By request id, while its caller waits: the outcome once the serving update has one.
  std::map<int, std::optional<bool>> results_;
  int next_thread_serial_ = 0;
  std::map<int, std::unique_ptr<JoinableThread>> threads_;  // Not yet joined, by serial.
  std::vector<int> ended_threads_;  // Serials of threads that have ended, to be joined.
};

}  // namespace syncer

#endif  // SYNCER_APP_SYNC_UPDATER_H_
