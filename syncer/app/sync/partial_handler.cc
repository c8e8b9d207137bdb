/*
 * Answers callers that need fresh data by running one paged download per user action id. Await
 * joins or creates a Request in the registry and blocks until a first page is stored, while
 * Request::Run goes on fetching and storing pages. The two share only the request's state: the
 * milestones that Run reaches, and its failed mark.
 */
#include "syncer/app/sync/partial_handler.h"

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "proto/api.pb.h"
#include "syncer/app/net/api.h"
#include "syncer/app/sync/metrics.h"
#include "syncer/app/sync/response_applier.h"
#include "syncer/core/base/log.h"
#include "syncer/core/database/database.h"
#include "syncer/core/records/changes.h"

namespace syncer {

class PartialHandler::Request final : public FetchRequest {
 public:
  Request(const FetchContext& context, bool user_initiated, std::string user_action_id)
      : FetchRequest(context),
        user_initiated_(user_initiated),
        user_action_id_(std::move(user_action_id)) {}

 protected:
  void Run() override {
    proto::api::PartialRequest request;
    if (!database()->FillPartialRequest(&request)) {
      // Without its cursor the request would be the first download's.
      MarkFailed();
      metrics()->RecordMetric("partial_v1_failure", {{"user_action_id", user_action_id_}});
      return;
    }
    request.set_user_initiated(user_initiated_);
    request.set_user_action_id(user_action_id_);
    // The request is filled once and reused, so the cursor sent stays the same and only the
    // sequence number grows. A three-page download is labelled 0, 1 and 2, and its completion
    // carries 2.
    for (;;) {
      const std::map<std::string, std::string> labels = {
          {"user_action_id", user_action_id_},
          {"user_action_sequence", std::to_string(request.user_action_sequence())}};
      metrics()->RecordMetric("partial_v1", labels);
      proto::api::SyncerResponse response;
      // Zero here means that the store held no cursor when the request was filled. As that value
      // is not read again, later pages go to the same call as the first.
      const bool answered = request.min_updated_usec() > 0 ? api()->Partial(request, &response)
                                                           : api()->ZeroPartial(request, &response);
      if (!answered) {
        MarkFailed();
        metrics()->RecordMetric("partial_v1_failure", labels);
        return;
      }
      // Checked between the call and the store, so that an answer arriving after a stop was
      // requested is not applied.
      if (DropIfStopRequested()) return;
      Changes changes(Source_Type_PARTIAL);
      changes.set_cache_policy(CachePolicy::kAllButSections);
      applier()->UpdateFromNetwork(response, Source_Type_PARTIAL, "", {}, &changes);
      // A page that could not be stored leaves the cursor where it was; going on would report a
      // sync that did not happen.
      if (changes.leveldb_write_error()) {
        LOG(ERROR) << "Could not store a partial page for " << user_action_id_;
        MarkFailed();
        metrics()->RecordMetric("partial_v1_failure", labels);
        return;
      }
      if (!response.more_data()) {
        // Recorded before the callers are woken: one released by the last page finds it.
        metrics()->RecordMetric("partial_v1_complete", labels);
        // A one-page answer comes here without passing kFirstPageStored; the later milestone
        // releases Await as well.
        Reach(kComplete);
        return;
      }
      Reach(kFirstPageStored);
      request.set_user_action_sequence(request.user_action_sequence() + 1);
    }
  }

  // Also recorded for a caller whose request failed, following partial_v1_failure, so it does not
  // prove that time ran out.
  void RecordTimeout() override {
    metrics()->RecordMetric("partial_v1_timeout", {{"user_action_id", user_action_id_}});
  }

 private:
  const bool user_initiated_;
  const std::string user_action_id_;
};

PartialHandler::PartialHandler(API* api, Database* database, ResponseApplier* applier,
                               MetricsRecorder* metrics, Clock* clock)
    : OnDemandFetcher({api, database, applier, metrics, clock}, "partial_v1_startup") {}

PartialHandler::~PartialHandler() = default;

bool PartialHandler::Await(bool user_initiated, const std::string& user_action_id, double timeout) {
  const std::shared_ptr<FetchRequest> request = registry_.Join(user_action_id, [&] {
    return std::make_shared<Request>(context_, user_initiated, user_action_id);
  });
  if (request == nullptr) {
    LOG(WARN) << "Skipping partial because PartialHandler is stopped.";
    return false;
  }
  // Each successful Join is paired with one Leave, after the wait; the null return above must not
  // call it.
  const bool result = request->Wait(FetchRequest::kFirstPageStored, timeout);
  registry_.Leave();
  return result;
}

}  // namespace syncer
