#include "syncer/app/sync/backlog_loop.h"

#include "proto/api.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/net/api.h"
#include "syncer/app/net/delegate.h"
#include "syncer/core/database/database.h"
#include "syncer/core/records/changes.h"

namespace syncer {
namespace {

// When the server gives no pace, and after a failed call.
constexpr double kDefaultSeconds = 60;

}  // namespace

BacklogLoop::BacklogLoop(API* api, Database* database, Delegate* delegate, Clock* clock)
    : Loop(clock), api_(api), database_(database), delegate_(delegate) {}

BacklogLoop::~BacklogLoop() { Stop(); }

double BacklogLoop::NextRunSeconds(const proto::api::SyncerResponse& response) {
  if (!response.payloads().has_next_backlog_ms()) return kDefaultSeconds;
  const int32_t ms = response.payloads().next_backlog_ms();
  // A negative pace is no pace: the loop cannot run in the past.
  if (ms < 0) return kDefaultSeconds;
  // Whole seconds, truncated: 2500 ms waits 2 s, anything under a second not at all.
  const int32_t whole_seconds = ms / 1000;
  return whole_seconds;
}

void BacklogLoop::ExecuteUpdate() {
  proto::api::BacklogRequest request;
  proto::api::SyncerResponse response;
  // A request whose cursor could not be read would ask for the whole backlog again.
  if (!database_->FillBacklogRequest(&request) || !api_->Backlog(request, &response)) {
    ScheduleAgain(kDefaultSeconds);
    return;
  }
  Changes changes(Source_Type_PARTIAL);
  if (database_->ApplySyncerResponse(response, &changes, Source::BACKLOG)) {
    changes.Log(Source::BACKLOG);
    delegate_->ApplyChanges(changes);
  }
  ScheduleAgain(NextRunSeconds(response));
}

}  // namespace syncer
