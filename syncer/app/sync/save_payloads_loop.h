#ifndef SYNCER_APP_SYNC_SAVE_PAYLOADS_LOOP_H_
#define SYNCER_APP_SYNC_SAVE_PAYLOADS_LOOP_H_

#include <cstdint>
#include <string>

#include "syncer/app/sync/loop.h"

namespace proto::api {
class SavePayloadsRequest;
}  // namespace proto::api

namespace syncer {

class API;
class Database;
class Delegate;
class MetricsRecorder;
class UnsavedChanges;

// Uploads the local edits. Each run claims the dirty objects into one "save-payloads" request,
// sends it and stores the answer, then runs again at once; with nothing to upload it looks again
// a minute later. A failed upload, or an answer that cannot be stored, puts the claimed objects
// back to dirty and backs off 2, 4, 8, 16, 32 and then 60 seconds, during which store writes
// cannot bring the run forward (ScheduleNow still can). From the third failure in a row on, the
// host is told what stays unsaved; the next success clears that.
//
// Thread safety: as Loop. The run's state is touched only on the loop's thread.
class SavePayloadsLoop final : public Loop {
 public:
  // All borrowed; they outlive the loop. `api` is the upload client of its own.
  SavePayloadsLoop(API* api, Database* database, Delegate* delegate, MetricsRecorder* metrics,
                   Clock* clock = Clock::Real());
  ~SavePayloadsLoop() override;

  std::string name() const override { return "SavePayloadsLoop"; }

  // The wait after `failures` failed uploads in a row (at least 1).
  static double BackOffSeconds(int failures);

 protected:
  void ExecuteUpdate() override;
  // Begins the back-off again, and puts back what a run that died with the process had claimed.
  void OnStart() override;

 private:
  // The bookkeeping of a failed upload or an unstored answer.
  void OnFailure(const proto::api::SavePayloadsRequest& request, int status_code);
  void SetSaving(bool saving);
  // The threads of the request's sections and new messages, for the host's warning.
  void FillUnsavedChanges(const proto::api::SavePayloadsRequest& request, UnsavedChanges* unsaved);

  API* const api_;
  Database* const database_;
  Delegate* const delegate_;
  MetricsRecorder* const metrics_;

  // Only on the loop's thread.
  bool saving_ = false;  // What the host was last told.
  int32_t failures_ = 0;
};

}  // namespace syncer

#endif  // SYNCER_APP_SYNC_SAVE_PAYLOADS_LOOP_H_
