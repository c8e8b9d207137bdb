#ifndef SYNCER_APP_SYNC_RESPONSE_APPLIER_H_
#define SYNCER_APP_SYNC_RESPONSE_APPLIER_H_

#include <string>

#include "proto/syncer.pb.h"
#include "syncer/core/store/write_rules.h"

namespace proto::api {
class SyncerResponse;
}  // namespace proto::api

namespace syncer {

class Changes;

// Where the request-driven workers (the updater, the partial handler and the object loader) hand
// the server answers they fetch: it stores the answer, tells the interface what changed, queues
// the bulk payloads it announces and shows its notifications. The application implements it.
class ResponseApplier {
 public:
  // Stores `response`, which arrived as `source`, filling `changes`; `object_id`, when it names a
  // thread, folder or document, marks that object's root as checksummed. `shown` is what the
  // request that `response` answers showed the service of its groups (Database::SequencesShownIn),
  // empty when it showed none. False when the store refused the answer; then nothing else
  // happened.
  virtual bool UpdateFromNetwork(const proto::api::SyncerResponse& response, Source_Type source,
                                 const std::string& object_id, const GroupSequences& shown,
                                 Changes* changes) = 0;

 protected:
  ~ResponseApplier() = default;
};

}  // namespace syncer

#endif  // SYNCER_APP_SYNC_RESPONSE_APPLIER_H_
