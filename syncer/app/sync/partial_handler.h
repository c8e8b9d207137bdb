// Runs a partial synchronisation ("partial", or "zero-partial" for a store that holds no cursor
// yet) on a thread of its own and lets the caller wait for its first page. The server may answer
// in pages: the caller is released once the first page is stored, and the thread fetches and
// stores the rest in the background. Requests are keyed by user action id, so a second caller
// with the id of a registered request waits on that request.
//
// Thread safety: any thread may call any operation; Stop waits for every request thread and
// joins it. The destructor stops.
#ifndef SYNCER_APP_SYNC_PARTIAL_HANDLER_H_
#define SYNCER_APP_SYNC_PARTIAL_HANDLER_H_

#include <string>

#include "platform/clock.h"
#include "syncer/app/sync/request_registry.h"

namespace syncer {

class API;
class Database;
class MetricsRecorder;
class ResponseApplier;

class PartialHandler : public OnDemandFetcher {
 public:
  // None is owned; all must outlive the handler.
  PartialHandler(API* api, Database* database, ResponseApplier* applier, MetricsRecorder* metrics,
                 Clock* clock = Clock::Real());
  ~PartialHandler();
  PartialHandler(const PartialHandler&) = delete;
  PartialHandler& operator=(const PartialHandler&) = delete;

  // True when the first page was stored within `timeout` seconds and the request has not failed.
  // `user_initiated` is sent with a new request; a caller that joins a running one does not
  // change it. False at once while stopped.
  bool Await(bool user_initiated, const std::string& user_action_id, double timeout);

 private:
  class Request;
};

}  // namespace syncer

#endif  // SYNCER_APP_SYNC_PARTIAL_HANDLER_H_
