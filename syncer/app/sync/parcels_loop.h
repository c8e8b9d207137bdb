// Two small loops of the foreground sync: the parcel downloads that the store queued, and the
// upload of the client metrics.
#ifndef SYNCER_APP_SYNC_PARCELS_LOOP_H_
#define SYNCER_APP_SYNC_PARCELS_LOOP_H_

#include <string>

#include "syncer/app/sync/loop.h"

namespace proto::api {
class GetParcelsRequest;
}  // namespace proto::api

namespace syncer {

class API;
class Database;
class Delegate;
class MetricsRecorder;

// Fetches every queued parcel download (thumbnails, resource manifests, record descriptions)
// with one "get-parcels" call and stores the answer, then looks again at once. An empty queue
// is read again a minute later; a failed call, an answer that the disk refused, or one that
// left every parcel asked for in the queue, is retried after 10 seconds.
//
// Thread safety: as Loop.
class ParcelsLoop final : public Loop {
 public:
  // All borrowed; they outlive the loop.
  ParcelsLoop(API* api, Database* database, Delegate* delegate, Clock* clock = Clock::Real());
  ~ParcelsLoop() override;

  std::string name() const override { return "ParcelsLoop"; }

 protected:
  void ExecuteUpdate() override;

 private:
  // Whether a download of `asked` has left the queue.
  bool RemovedAny(const proto::api::GetParcelsRequest& asked);

  API* const api_;
  Database* const database_;
  Delegate* const delegate_;
};

// Uploads the recorder's buffer every 10 seconds when it holds anything; what a failed upload
// carried goes back into the buffer and is sent again 20 seconds later.
//
// Thread safety: as Loop.
class MetricsLoop final : public Loop {
 public:
  // Both borrowed; they outlive the loop.
  MetricsLoop(API* api, MetricsRecorder* metrics, Clock* clock = Clock::Real());
  ~MetricsLoop() override;

  std::string name() const override { return "MetricsLoop"; }

 protected:
  void ExecuteUpdate() override;

 private:
  API* const api_;
  MetricsRecorder* const metrics_;
};

}  // namespace syncer

#endif  // SYNCER_APP_SYNC_PARCELS_LOOP_H_
