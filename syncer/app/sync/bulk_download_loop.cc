#include "syncer/app/sync/bulk_download_loop.h"

#include "proto/api.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/net/api.h"
#include "syncer/app/net/delegate.h"
#include "syncer/core/base/log.h"
#include "syncer/core/database/database.h"
#include "syncer/core/records/changes.h"

namespace syncer {
namespace {

// A payload the disk refused is fetched again after this long: soon, but without spinning.
constexpr double kStoreRetrySeconds = 10;

}  // namespace

BulkDownloadLoop::BulkDownloadLoop(API* api, Database* database, Delegate* delegate,
                                   Loop* checksum_loop, Clock* clock)
    : Loop(clock),
      api_(api),
      database_(database),
      delegate_(delegate),
      checksum_loop_(checksum_loop) {}

BulkDownloadLoop::~BulkDownloadLoop() { Stop(); }

void BulkDownloadLoop::Enqueue(const std::string& url) {
  {
    Lock lock(&queue_mutex_);
    if (!queued_.insert(url).second) return;
    queue_.push_back(url);
  }
  // Taken also while a step runs, so a URL that comes just as a step finds the queue empty is
  // fetched right after it.
  ScheduleAgain(0);
}

void BulkDownloadLoop::ExecuteUpdate() {
  std::string url;
  {
    Lock lock(&queue_mutex_);
    if (!queue_.empty()) url = queue_.front();
  }
  if (url.empty()) {
    // The owner stops the checksum loop after this one; restarting it now would outlive that.
    // Started without the queue lock, so that Enqueue never waits for a thread to start; a URL
    // that comes meanwhile wakes this loop, whose next step stops the checksum loop again.
    if (!Stopping()) {
      checksum_loop_->Start();
      checksum_loop_->ScheduleNow();
    }
    return;
  }
  checksum_loop_->Stop();
  if (Stopping()) return;

  proto::api::SyncerResponse response;
  Payload* payload = response.mutable_payloads();
  // A failure after a stop was asked for is likely the cancel: the URL stays for the next start.
  if (!api_->DownloadBulkPayload(url, payload)) {
    if (Stopping()) return;
    if (!api_->DownloadBulkPayload(url, payload)) {
      if (Stopping()) return;
      LOG(WARN) << "BULK Skipping after two attempts: " << url;
      Finish(url);
      return;
    }
  }
  Changes changes(Source_Type_PARTIAL);
  if (database_->ApplySyncerResponse(response, &changes, Source::BULK_PAYLOAD)) {
    changes.Log(Source::BULK_PAYLOAD);
    delegate_->ApplyChanges(changes);
  }
  if (changes.leveldb_write_error()) {
    // The cursors moved past these records when the URL was announced: dropping it would leave
    // them out of the replica until a checksum repair. It stays first, for a later try.
    LOG(WARN) << "BULK Keeping a payload that could not be stored: " << url;
    ScheduleAgain(kStoreRetrySeconds);
    return;
  }
  Finish(url);
}

void BulkDownloadLoop::Finish(const std::string& url) {
  Lock lock(&queue_mutex_);
  // Only this loop removes, and only from the front.
  CHECK(*queue_.begin() == url);
  queue_.pop_front();
  queued_.erase(url);
  ScheduleAgain(0);
}

}  // namespace syncer
