// Loads one object from the server ("load-object", in one or more pages) on a thread of its own,
// stores it, and lets callers wait until a stage of the load is reached: started, first page
// stored, or complete. Requests are keyed by object id, so a second load of an object whose
// request is still registered waits on that request.
//
// Thread safety: any thread may call any operation; Stop waits for every request thread and
// joins it. The destructor stops.
#ifndef SYNCER_APP_SYNC_OBJECT_LOADER_H_
#define SYNCER_APP_SYNC_OBJECT_LOADER_H_

#include <string>

#include "platform/clock.h"
#include "syncer/app/sync/request_registry.h"

namespace proto::handlers {
enum LoadObject_Stage : int;
class LoadObject_Response;
}  // namespace proto::handlers

namespace syncer {

class API;
class Changes;
class Database;
class MetricsRecorder;
class ResponseApplier;

class ObjectLoader : public OnDemandFetcher {
 public:
  // None is owned; all must outlive the loader.
  ObjectLoader(API* api, Database* database, ResponseApplier* applier, MetricsRecorder* metrics,
               Clock* clock = Clock::Real());
  ~ObjectLoader();
  ObjectLoader(const ObjectLoader&) = delete;
  ObjectLoader& operator=(const ObjectLoader&) = delete;

  // Waits up to `timeout` seconds for the load of `id` to reach `stage`; true when it did and the
  // load has not failed. A new load sends `user_action_id` and `secret_path` (when not empty);
  // joining a running one does not change them. When both `response` and `changes` are given they
  // receive, whatever the result, the answer's id, access-request flag and error message, and the
  // changes of the page stored last. False at once while stopped.
  bool Await(const std::string& user_action_id, const std::string& id,
             const std::string& secret_path, proto::handlers::LoadObject_Stage stage,
             proto::handlers::LoadObject_Response* response, Changes* changes, double timeout);

 private:
  class Request;
};

}  // namespace syncer

#endif  // SYNCER_APP_SYNC_OBJECT_LOADER_H_
