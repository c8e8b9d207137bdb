#include "syncer/app/sync/object_loader.h"

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "proto/api.pb.h"
#include "proto/handlers/loading.pb.h"
#include "syncer/app/net/api.h"
#include "syncer/app/sync/metrics.h"
#include "syncer/app/sync/response_applier.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/checksum/checksum.h"
#include "syncer/core/database/database.h"
#include "syncer/core/records/changes.h"

namespace syncer {

namespace {

// One retry after an answer that asks for it; a second such answer ends the load.
constexpr int32_t kMaxRetries = 1;

}  // namespace

class ObjectLoader::Request final : public FetchRequest {
 public:
  Request(const FetchContext& context, std::string user_action_id, std::string id,
          std::string secret_path)
      : FetchRequest(context),
        user_action_id_(std::move(user_action_id)),
        id_(std::move(id)),
        secret_path_(std::move(secret_path)) {}

  // Copies what the load has given so far, in one piece.
  void CopyResult(proto::handlers::LoadObject_Response* response, Changes* changes) {
    Lock lock(&mutex_);
    *response = response_;
    *changes = changes_;
  }

 protected:
  void Run() override {
    const int64_t start = clock()->NowMicros();
    proto::api::ObjectRequest request;
    request.set_user_action_id(user_action_id_);
    // Groups that could not be read are left out, as a retry leaves them all: the answer then
    // holds the whole root, and shows no group as holding less than the store does.
    if (!id_.empty() && !database()->checksum()->FillObjectRequest(id_, &request)) {
      request.clear_group_data();
      request.clear_root_metadata();
    }
    // What the first request showed: every page and retry is answered after it was made.
    const GroupSequences shown = Database::SequencesShownIn(request);
    if (!secret_path_.empty()) request.set_secret_path(secret_path_);
    bool first_call = true;
    for (;;) {
      std::map<std::string, std::string> labels = {
          {"user_action_id", user_action_id_},
          {"id", id_},
          {"user_action_sequence", std::to_string(request.user_action_sequence())}};
      metrics()->RecordMetric("load_object", labels);
      proto::api::ObjectResponse answer;
      const bool answered = api()->LoadObject(request, &answer);
      if (first_call && ID::Type(id_) == proto::id::THREAD) {
        metrics()->RecordMetric(
            "initial_load_object",
            {{"initial_load_latency", std::to_string(clock()->NowMicros() - start)}});
      }
      first_call = false;
      if (!answered) {
        MarkFailed();
        metrics()->RecordMetric("load_object_failure", labels);
        return;
      }
      if (answer.has_error() && answer.error().should_retry()) {
        {
          Lock lock(&mutex_);
          if (++retries_ > kMaxRetries) return;
        }
        metrics()->RecordMetric("load_object_retry", labels);
        // The retry starts the sequence again and sends no checksums.
        request.clear_group_data();
        request.clear_element_data();
        request.set_user_action_sequence(0);
        continue;
      }
      if (answer.has_error()) {
        labels["error_message"] = answer.error().message();
        metrics()->RecordMetric("load_object_failure", labels);
        Lock lock(&mutex_);
        response_.set_error_message(answer.error().message());
        return;
      }
      if (DropIfStopRequested()) return;

      Changes changes(Source_Type_PARTIAL);
      changes.set_cache_policy(CachePolicy::kAll);
      applier()->UpdateFromNetwork(answer.syncer_response(), Source_Type_PARTIAL, answer.id(),
                                   shown, &changes);
      // A page that could not be stored must not count as loaded.
      if (changes.leveldb_write_error()) {
        LOG(ERROR) << "Could not store a loaded page of " << id_;
        MarkFailed();
        metrics()->RecordMetric("load_object_failure", labels);
        return;
      }
      {
        Lock lock(&mutex_);
        changes_ = changes;
        response_.set_id(answer.id());
        response_.set_request_access(answer.request_access());
      }
      if (!answer.syncer_response().more_data()) {
        // Recorded before the callers are woken: one released by the last page finds it.
        metrics()->RecordMetric("load_object_complete", labels);
        Reach(kComplete);
        return;
      }
      Reach(kFirstPageStored);
      request.clear_group_data();
      request.clear_element_data();
      if (!database()->FillElementData(id_, answer.challenge_ids(),
                                       request.mutable_element_data())) {
        request.clear_element_data();
      }
      request.set_user_action_sequence(request.user_action_sequence() + 1);
    }
  }

  void RecordTimeout() override {
    metrics()->RecordMetric("load_object_timeout",
                            {{"user_action_id", user_action_id_}, {"id", id_}});
  }

 private:
  const std::string user_action_id_;
  const std::string id_;
  const std::string secret_path_;

  // Guarded by mutex_.
  int32_t retries_ = 0;  // Retries made after answers that asked for one.
  proto::handlers::LoadObject_Response response_;
  Changes changes_{Source_Type_CHECKSUM};  // The changes of the page stored last.
};

ObjectLoader::ObjectLoader(API* api, Database* database, ResponseApplier* applier,
                           MetricsRecorder* metrics, Clock* clock)
    : OnDemandFetcher({api, database, applier, metrics, clock}, "load_object_startup") {}

ObjectLoader::~ObjectLoader() = default;

bool ObjectLoader::Await(const std::string& user_action_id, const std::string& id,
                         const std::string& secret_path, proto::handlers::LoadObject_Stage stage,
                         proto::handlers::LoadObject_Response* response, Changes* changes,
                         double timeout) {
  const std::shared_ptr<FetchRequest> joined = registry_.Join(
      id, [&] { return std::make_shared<Request>(context_, user_action_id, id, secret_path); });
  if (joined == nullptr) return false;
  auto* request = static_cast<Request*>(joined.get());
  const bool result = request->Wait(stage, timeout);
  if (response != nullptr && changes != nullptr) request->CopyResult(response, changes);
  registry_.Leave();
  return result;
}

}  // namespace syncer
