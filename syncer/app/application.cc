#include "syncer/app/application.h"

#include <set>
#include <utility>

#include "proto/api.pb.h"
#include "proto/rollouts.pb.h"
#include "syncer/app/elements/element_resource_store.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/net/api.h"
#include "syncer/app/net/delegate.h"
#include "syncer/app/sync/backlog_loop.h"
#include "syncer/app/sync/bulk_download_loop.h"
#include "syncer/app/sync/checksum_loop.h"
#include "syncer/app/sync/metrics.h"
#include "syncer/app/sync/object_loader.h"
#include "syncer/app/sync/parcels_loop.h"
#include "syncer/app/sync/partial_handler.h"
#include "syncer/app/sync/pending_parcels_loop.h"
#include "syncer/app/sync/save_payloads_loop.h"
#include "syncer/app/sync/updater.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/checksum/checksum.h"
#include "syncer/core/database/database.h"
#include "syncer/core/database/preferences.h"
#include "syncer/core/records/changes.h"

namespace syncer {

namespace {

// How long the inbox update waits: for the updater, and for the first page of a partial.
constexpr float kUpdaterTimeoutSeconds = 5.0F;
constexpr double kPartialTimeoutSeconds = 60.0;
// The backlog's first run after a switch to the background.
constexpr double kBacklogDelaySeconds = 60.0;

// The change sets of answers applied here carry every changed object but sections, which
// documents load on their own.
Changes NewChanges() {
  Changes changes(Source_Type_PARTIAL);
  changes.set_cache_policy(CachePolicy::kAllButSections);
  return changes;
}

}  // namespace

Application::Application(API* api, Database* database, Delegate* delegate,
                         const std::string& element_resources_directory, bool updater_mode,
                         Clock* clock)
    : api_(api),
      database_(database),
      delegate_(delegate),
      updater_mode_(updater_mode),
      save_api_(api->Copy()),
      metrics_(std::make_unique<MetricsRecorder>(clock)),
      element_resource_store_(
          std::make_unique<ElementResourceStore>(database, element_resources_directory)),
      checksum_loop_(
          std::make_unique<ChecksumLoop>(api, database, delegate, metrics_.get(), clock)),
      save_payloads_loop_(std::make_unique<SavePayloadsLoop>(save_api_.get(), database, delegate,
                                                             metrics_.get(), clock)),
      metrics_loop_(std::make_unique<MetricsLoop>(api, metrics_.get(), clock)),
      bulk_download_loop_(
          std::make_unique<BulkDownloadLoop>(api, database, delegate, checksum_loop_.get(), clock)),
      parcels_loop_(std::make_unique<ParcelsLoop>(api, database, delegate, clock)),
      pending_parcels_loop_(std::make_unique<PendingParcelsLoop>(
          api, database, delegate, element_resource_store_.get(), clock)),
      backlog_loop_(std::make_unique<BacklogLoop>(api, database, delegate, clock)),
      partial_handler_(
          std::make_unique<PartialHandler>(api, database, this, metrics_.get(), clock)),
      updater_(std::make_unique<UpdaterImpl>(api, database, this, metrics_.get(), clock)) {
  database_->SetNetworkDelegate(this);
  handlers_ = std::make_unique<Handlers>(database, api, this, this, metrics_.get(),
                                         element_resource_store_.get(), clock);
}

ObjectLoader* Application::object_loader() const { return handlers_->object_loader(); }

Application::~Application() {
  // No store write may reach this object once its members start to go; then every loop and
  // request thread is stopped and joined before the members are destroyed.
  database_->SetNetworkDelegate(nullptr);
  StopUpdating(false, false);
}

void Application::StartUpdating(bool update_inbox) {
  uint64_t stops_seen = 0;
  {
    Lock lock(&start_stop_mutex_);
    save_payloads_loop_->Start();
    save_payloads_loop_->ScheduleNow();
    backlog_loop_->Stop();
    partial_handler_->RecordStartupMetric();
    updater_->Resume();
    stops_seen = stops_;
    // A start wants the service: a fetch that an earlier stop still holds back may go out now.
    if (std::exchange(resume_after_inbox_fetch_, false)) api_->ResumeAcceptingRequests();
    if (update_inbox) ++inbox_fetches_;
  }
  // The fetch runs without the lock, so that a stop meanwhile need not wait for its answer: the
  // stop cancels it, or refuses it when it has not gone out yet, and this start then leaves the
  // remaining loops stopped.
  if (update_inbox) UpdateInbox(false);
  Lock lock(&start_stop_mutex_);
  if (update_inbox && --inbox_fetches_ == 0 && std::exchange(resume_after_inbox_fetch_, false)) {
    api_->ResumeAcceptingRequests();
  }
  if (stops_ != stops_seen) return;
  // Not scheduled: the bulk-download loop wakes it once its queue is empty.
  checksum_loop_->Start();
  object_loader()->RecordStartupMetric();
  metrics_loop_->Start();
  parcels_loop_->Start();
  pending_parcels_loop_->Start();
  bulk_download_loop_->Start();
  bulk_download_running_ = true;
  bulk_download_loop_->ScheduleNow();
  parcels_loop_->ScheduleNow();
  pending_parcels_loop_->ScheduleNow();
  metrics_loop_->ScheduleNow();
}

void Application::StartBackgroundUpdating() {
  Lock lock(&start_stop_mutex_);
  save_payloads_loop_->Start();
  backlog_loop_->Start();
  backlog_loop_->Schedule(kBacklogDelaySeconds);
  save_payloads_loop_->ScheduleNow();
}

void Application::StopUpdating(bool continue_saving_payloads, bool continue_background_loops) {
  Lock lock(&start_stop_mutex_);
  StopUpdatingLocked(continue_saving_payloads, continue_background_loops);
}

void Application::StopUpdatingLocked(bool continue_saving_payloads,
                                     bool continue_background_loops) {
  ++stops_;
  // The bulk loop learns of the stop before its download is cancelled, so that it keeps the URL
  // for the next start instead of counting the cancel as a failed download. It is stopped before
  // the checksum loop, which it would otherwise start again.
  bulk_download_loop_->RequestStop();
  api_->StopAcceptingRequests();
  bulk_download_loop_->Stop();
  checksum_loop_->Stop();
  object_loader()->Stop();
  if (continue_background_loops) {
    backlog_loop_->Start();
    backlog_loop_->Schedule(kBacklogDelaySeconds);
  } else {
    parcels_loop_->Stop();
    pending_parcels_loop_->Stop();
    backlog_loop_->Stop();
  }
  metrics_loop_->Stop();
  // A start's fetch that has not reached the API yet would go out after this stop and wait for
  // the service, holding that start: the API refuses it until the fetch has returned.
  if (inbox_fetches_ > 0) {
    resume_after_inbox_fetch_ = true;
  } else {
    api_->ResumeAcceptingRequests();
  }
  if (continue_background_loops && bulk_download_running_) {
    // It was stopped only so that a cancelled download kept its place; it runs on, and wakes
    // itself and the checksum loop when something arrives. One that did not run stays stopped.
    bulk_download_loop_->Start();
  } else {
    bulk_download_running_ = false;
  }
  if (continue_saving_payloads) {
    ScheduleSavePayloads(0.0);
  } else {
    save_api_->StopAcceptingRequests();
    save_payloads_loop_->Stop();
    save_api_->ResumeAcceptingRequests();
  }
  partial_handler_->Stop();
  updater_->Pause();
}

bool Application::UpdateInbox(bool user_initiated) {
  proto::rollouts::RolloutState rollouts;
  database_->preferences()->GetRolloutState(&rollouts);
  if (updater_mode_) return updater_->RequestUpdate({}, kUpdaterTimeoutSeconds);
  if (rollouts.partial_eventual_sync()) {
    return partial_handler_->Await(user_initiated, ID::RandomHex128(), kPartialTimeoutSeconds);
  }
  proto::api::PartialRequest request;
  if (!database_->FillPartialRequest(&request)) return false;
  request.set_user_initiated(user_initiated);
  proto::api::SyncerResponse response;
  const bool ok = request.min_updated_usec() > 0 ? api_->Partial(request, &response)
                                                 : api_->ZeroPartial(request, &response);
  return ok && UpdateFromNetwork(response, Source_Type_PARTIAL);
}

bool Application::UpdateFromNetwork(const proto::api::SyncerResponse& response,
                                    Source_Type source) {
  return UpdateFromNetwork(response, source, std::string());
}

bool Application::UpdateFromNetwork(const proto::api::SyncerResponse& response, Source_Type source,
                                    const std::string& object_id) {
  Changes changes = NewChanges();
  return UpdateFromNetwork(response, source, object_id, {}, &changes);
}

bool Application::UpdateFromNetwork(const proto::api::SyncerResponse& response, Source_Type source,
                                    const std::string& object_id, const GroupSequences& shown,
                                    Changes* changes) {
  if (!database_->ApplySyncerResponse(response, changes, source, shown)) return false;
  MarkRootChecksummed(object_id);
  changes->Log(source);
  delegate_->ApplyChanges(*changes);

  if (response.resources_size() > 0) {
    LOG(INFO) << "BULK Server sent " << response.resources_size() << " bulk payloads to download";
    for (const proto::api::SyncerResource& resource : response.resources()) {
      if (resource.type() == proto::api::SyncerResource_Type_PAYLOADS) {
        bulk_download_loop_->Enqueue(resource.url());
      }
    }
  }

  if (source == notification_source_.load() && response.has_payloads() &&
      response.payloads().notifications_size() > 0) {
    delegate_->ShowNotifications(response.payloads().notifications());
    LOG(DATA) << Source_Type_Name(source) << ": " << response.payloads().notifications_size()
              << " NOTIFICATION";
  }
  return true;
}

void Application::MarkRootChecksummed(const std::string& object_id) {
  // The id comes from the server's answer. Only a server id names a root that the server has
  // checksummed; a temporary one is skipped.
  if (object_id.size() != 11 || ID::IsTempId(object_id)) return;
  switch (ID::Type(object_id)) {
    case proto::id::THREAD:
    case proto::id::FOLDER:
      database_->checksum()->MarkRootIdChecksummed(object_id);
      break;
    case proto::id::DOCUMENT: {
      Document document;
      if (database_->LoadObject(object_id, &document, /*resolve_temp_id=*/false) &&
          document.thread_id().size() == 11 && !ID::IsTempId(document.thread_id())) {
        database_->checksum()->MarkRootIdChecksummed(document.thread_id());
      }
      break;
    }
    default:
      break;
  }
}

void Application::SetNotificationSource(Source_Type source) { notification_source_ = source; }

void Application::SavePayloads() { ScheduleSavePayloads(0.0); }

bool Application::GetResourceFilePath(const std::string& element_config_id,
                                      const std::string& version, const std::string& path,
                                      std::string* file_path) {
  return element_resource_store_->GetLocalResourcePath(element_config_id, version, path, file_path);
}

bool Application::RequestChecksum(const std::string& root_id, bool user_initiated,
                                  const std::string& user_action_id, int32_t user_action_sequence) {
  proto::api::ChecksumRequest request;
  if (!database_->FillChecksumRequest(&request, root_id)) return false;
  request.set_user_initiated(user_initiated);
  if (!user_action_id.empty()) request.set_user_action_id(user_action_id);
  request.set_user_action_sequence(user_action_sequence);
  proto::api::SyncerResponse response;
  if (!api_->Checksum(request, &response)) return false;
  Changes changes = NewChanges();
  return UpdateFromNetwork(response, Source_Type_CHECKSUM, std::string(),
                           Database::SequencesShownIn(request), &changes);
}

bool Application::RequestBacklog(const std::string& object_id, int32_t* changed_count) {
  proto::api::BacklogRequest request;
  if (!database_->FillBacklogRequest(&request)) return false;
  if (!object_id.empty()) request.set_object_id(object_id);
  proto::api::SyncerResponse response;
  if (!api_->Backlog(request, &response)) return false;
  Changes changes(Source_Type_PARTIAL);
  if (!database_->ApplySyncerResponse(response, &changes, Source_Type_BACKLOG)) return false;
  changes.Log(Source_Type_BACKLOG);
  delegate_->ApplyChanges(changes);
  if (changed_count != nullptr) *changed_count = static_cast<int32_t>(changes.id_count());
  return true;
}

// An edit may arrive just as the save loop finds nothing to upload; ScheduleAgain keeps that
// wake-up where Schedule would drop it. A back-off block still holds it off.
void Application::ScheduleSavePayloads(double seconds) {
  save_payloads_loop_->ScheduleAgain(seconds);
}

void Application::ParcelsAdded() { parcels_loop_->ScheduleNow(); }

void Application::PendingParcelsAdded() { pending_parcels_loop_->ScheduleNow(); }

void Application::RecordMetric(const std::string& name,
                               const std::map<std::string, std::string>& arguments) {
  metrics_->RecordMetric(name, arguments);
}

}  // namespace syncer
