#include "syncer/app/sync/save_payloads_loop.h"

#include <map>
#include <set>

#include "proto/api.pb.h"
#include "proto/id.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/net/api.h"
#include "syncer/app/net/delegate.h"
#include "syncer/app/sync/metrics.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/database/database.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/payload.h"
#include "syncer/core/records/type.h"
#include "syncer/core/store/storage.h"

namespace syncer {
namespace {

// With nothing to upload, the store's own wake-ups bring edits; this is the fallback.
constexpr double kIdleSeconds = 60;
// From this many failures in a row on, the host shows what is unsaved.
constexpr int kFailuresBeforeWarning = 3;

// An answer that holds neither payloads nor an error saved nothing: its body was empty, cut
// short or of another kind. Merged, it would read as "every object ignored" and delete the new
// ones, so it is a failure and the objects go up again, as after an error that asks for the same
// upload later. An error that does not ask for it is the server's refusal, merged as it stands.
bool SavedNothing(const proto::api::SyncerResponse& response) {
  if (response.has_payloads()) return false;
  if (response.has_error()) return response.error().should_retry();
  LOG(ERROR) << "Save payloads answer holds no payloads; the upload is tried again";
  return true;
}

}  // namespace

SavePayloadsLoop::SavePayloadsLoop(API* api, Database* database, Delegate* delegate,
                                   MetricsRecorder* metrics, Clock* clock)
    : Loop(clock), api_(api), database_(database), delegate_(delegate), metrics_(metrics) {}

SavePayloadsLoop::~SavePayloadsLoop() { Stop(); }

double SavePayloadsLoop::BackOffSeconds(int failures) {
  // Doubling from 2 s, then once a minute while the server keeps refusing.
  constexpr double kDelays[] = {2, 4, 8, 16, 32};
  constexpr int kSteps = sizeof(kDelays) / sizeof(kDelays[0]);
  return failures >= 1 && failures <= kSteps ? kDelays[failures - 1] : 60;
}

void SavePayloadsLoop::OnStart() {
  failures_ = 0;
  database_->RestorePendingObjects();
}

void SavePayloadsLoop::ExecuteUpdate() {
  proto::api::SavePayloadsRequest request;
  Changes claim(Source_Type_CHECKSUM);
  if (!database_->SavePayloads(&request, &claim)) {
    SetSaving(false);
    if (claim.leveldb_write_error()) delegate_->ApplyChanges(claim);
    // A retry that finds nothing to claim must not leave the block of an earlier failure, or
    // no store write could ever schedule an upload again.
    AllowSchedule();
    ScheduleAgain(kIdleSeconds);
    return;
  }
  SetSaving(true);

  proto::api::SyncerResponse response;
  int status_code = 0;
  const bool answered = api_->SavePayloads(request, &response, &status_code);
  if (!answered || Stopping() || SavedNothing(response)) {
    OnFailure(request, status_code);
    return;
  }

  Changes changes(Source_Type_PARTIAL);
  changes.set_cache_policy(CachePolicy::kAllButSections);
  const bool stored = database_->ApplySavePayloadsResponse(request, response, &changes);
  if (stored || changes.leveldb_write_error()) delegate_->ApplyChanges(changes);
  changes.Log(Source::SAVE_PAYLOADS);
  if (!stored) {
    // The claimed objects would stay pending and never be uploaded again.
    OnFailure(request, status_code);
    return;
  }
  if (failures_ >= kFailuresBeforeWarning) delegate_->UpdateUnsavedChanges(UnsavedChanges());
  failures_ = 0;
  AllowSchedule();
  ScheduleAgain(0);
}

void SavePayloadsLoop::OnFailure(const proto::api::SavePayloadsRequest& request, int status_code) {
  database_->RestorePendingObjects();
  if (Stopping()) SetSaving(false);
  ++failures_;
  metrics_->RecordMetric("save_payloads_error", {{"status_code", std::to_string(status_code)}});
  if (failures_ >= kFailuresBeforeWarning) {
    UnsavedChanges unsaved;
    FillUnsavedChanges(request, &unsaved);
    unsaved.set_most_recent_response_status_code(status_code);
    delegate_->UpdateUnsavedChanges(unsaved);
  }
  ScheduleAgainNotBefore(BackOffSeconds(failures_));
}

void SavePayloadsLoop::SetSaving(bool saving) {
  if (saving_ == saving) return;
  saving_ = saving;
  delegate_->SavingPayloadsChanged(saving);
}

void SavePayloadsLoop::FillUnsavedChanges(const proto::api::SavePayloadsRequest& request,
                                          UnsavedChanges* unsaved) {
  std::map<std::string, std::set<std::string>> by_root;
  ForEachPayloadObject(request.payloads(), [&](const std::string& id, const Type& type,
                                               const google::protobuf::Message& object) {
    const proto::id::Type kind = ID::Type(id);
    // A message with a server id was sent; only a new one is unsaved.
    if (kind == proto::id::SECTION || (kind == proto::id::MESSAGE && ID::IsTempId(id))) {
      by_root[type.root_id(object)].insert(id);
    }
    return true;
  });
  for (const auto& [root_id, ids] : by_root) {
    Thread thread;
    if (!database_->storage()->Read(root_id, &thread, true) || thread.deleted()) continue;
    UnsavedChanges_UnsavedChange* change = unsaved->add_unsaved_changes();
    change->set_thread_id(root_id);
    for (const std::string& id : ids) {
      if (ID::Type(id) == proto::id::SECTION) {
        change->add_section_ids(id);
      } else {
        change->add_message_ids(id);
      }
    }
  }
}

}  // namespace syncer
