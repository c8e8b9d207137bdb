#include "syncer/app/sync/parcels_loop.h"

#include <set>
#include <string>
#include <utility>

#include "proto/api.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/net/api.h"
#include "syncer/app/net/delegate.h"
#include "syncer/app/sync/metrics.h"
#include "syncer/core/database/database.h"
#include "syncer/core/records/changes.h"

namespace syncer {
namespace {

// The store wakes the loop when it queues a download; this is the fallback.
constexpr double kIdleParcelsSeconds = 60;
// A failed download, or a full disk: soon, but without spinning.
constexpr double kParcelsRetrySeconds = 10;
// Metrics are batched rather than sent one by one.
constexpr double kMetricsSeconds = 10;
constexpr double kMetricsRetrySeconds = 20;

}  // namespace

ParcelsLoop::ParcelsLoop(API* api, Database* database, Delegate* delegate, Clock* clock)
    : Loop(clock), api_(api), database_(database), delegate_(delegate) {}

ParcelsLoop::~ParcelsLoop() { Stop(); }

void ParcelsLoop::ExecuteUpdate() {
  proto::api::GetParcelsRequest request;
  if (database_->ReadParcelDownloads(&request) != ReadResult::kFound) {
    ScheduleAgain(kIdleParcelsSeconds);
    return;
  }
  proto::api::SyncerResponse response;
  if (!api_->GetParcels(request, &response)) {
    ScheduleAgain(kParcelsRetrySeconds);
    return;
  }
  Changes changes(Source_Type_PARTIAL);
  if (database_->ApplySyncerResponse(response, &changes, Source::GET_PARCELS)) {
    changes.Log(Source::GET_PARCELS);
    delegate_->ApplyChanges(changes);
  }
  // The queue is read again at once while answers shrink it. When the disk refused the answer,
  // or the server left out every parcel asked for (one it has not made yet, or an older version
  // than the one wanted), the queue still holds the same downloads: wait rather than ask the
  // same again back to back.
  ScheduleAgain(changes.leveldb_write_error() || !RemovedAny(request) ? kParcelsRetrySeconds : 0);
}

bool ParcelsLoop::RemovedAny(const proto::api::GetParcelsRequest& asked) {
  proto::api::GetParcelsRequest left;
  // None left, or none read: the next round reads the queue again.
  if (database_->ReadParcelDownloads(&left) != ReadResult::kFound) return true;
  std::set<std::pair<int, std::string>> queued;
  for (const Parcel& parcel : left.parcels()) queued.emplace(parcel.type(), parcel.key());
  for (const Parcel& parcel : asked.parcels()) {
    if (!queued.contains({parcel.type(), parcel.key()})) return true;
  }
  return false;
}

MetricsLoop::MetricsLoop(API* api, MetricsRecorder* metrics, Clock* clock)
    : Loop(clock), api_(api), metrics_(metrics) {}

MetricsLoop::~MetricsLoop() { Stop(); }

void MetricsLoop::ExecuteUpdate() {
  proto::api::RecordMetricsRequest request;
  if (!metrics_->TakeMetrics(&request)) {
    ScheduleAgain(kMetricsSeconds);
    return;
  }
  if (Stopping()) {
    metrics_->RestoreMetrics(request);
    return;
  }
  proto::api::GenericResponse response;
  if (!api_->RecordMetrics(request, &response)) {
    metrics_->RestoreMetrics(request);
    ScheduleAgain(kMetricsRetrySeconds);
    return;
  }
  ScheduleAgain(kMetricsSeconds);
}

}  // namespace syncer
