// What the handlers that ask the server share: one call on the calling thread, the judgement of
// its answer, and the apply of the server's changes. A round trip keeps nothing between calls and
// takes no lock of its own; the store's lock is never held across the call, and the apply takes
// the store's and the database's own locks.
//
// Only for the files of this folder. Thread-safe: any number of round trips run at once.
#ifndef SYNCER_APP_HANDLERS_ROUND_TRIP_H_
#define SYNCER_APP_HANDLERS_ROUND_TRIP_H_

#include <string>

#include "proto/api.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/net/api.h"
#include "syncer/app/sync/response_applier.h"

namespace syncer::handlers {

class RoundTrip {
 public:
  // Borrows both. Without a server client (a store used offline) every call fails as an
  // unreachable server would; without an applier nothing is applied.
  RoundTrip(API* api, ResponseApplier* applier) : api_(api), applier_(applier) {}

  // Runs `operation` of the server client; true when the server answered with a status of 200
  // and `answer` holds its answer. After false the answer is whatever the transport left.
  template <typename Request, typename Answer>
  bool Call(bool (API::*operation)(const Request&, Answer*), const Request& request,
            Answer* answer) const {
    return api_ != nullptr && (api_->*operation)(request, answer);
  }

  // Stores the server's changes with a change set of their own, which the applier logs and
  // sends to the interface; they are not the handler's changes. `object_id`, when it names a
  // root, marks that root as checksummed; `shown` is what the request showed the service of its
  // groups (ResponseApplier). False when the store refused the answer.
  bool Apply(const proto::api::SyncerResponse& response, Source_Type source = Source_Type_PARTIAL,
             const std::string& object_id = std::string(),
             const GroupSequences& shown = GroupSequences()) const;

  // The rule that most calls whose answer carries changes follow: the call succeeds and the
  // answer has no error (the field present, whatever it holds), and then the changes that
  // `updates` picks from the answer are applied, whatever the apply's own result. Otherwise
  // false with nothing applied.
  template <typename Request, typename Answer, typename Updates>
  bool CallAndApply(bool (API::*operation)(const Request&, Answer*), const Request& request,
                    Updates updates) const {
    Answer answer;
    if (!Call(operation, request, &answer) || answer.has_error()) return false;
    Apply(updates(answer));
    return true;
  }
  // The same for a call answered by the changes themselves.
  template <typename Request>
  bool CallAndApply(bool (API::*operation)(const Request&, proto::api::SyncerResponse*),
                    const Request& request) const {
    proto::api::SyncerResponse answer;
    if (!Call(operation, request, &answer) || answer.has_error()) return false;
    Apply(answer);
    return true;
  }

  // The rule of the calls that may be refused in words: the server's error message goes back to
  // the interface in `response`'s error message with a true result, and the call is false only
  // when the server could not be reached or refused without a message. `*refused`, when given,
  // tells which happened; on success the answer's `updates` are applied.
  template <typename Request, typename Answer, typename Response>
  bool CallApplyOrReport(bool (API::*operation)(const Request&, Answer*), const Request& request,
                         Answer* answer, Response* response, bool* refused = nullptr) const {
    if (!Call(operation, request, answer)) return false;
    if (refused != nullptr) *refused = answer->has_error();
    if (answer->has_error()) {
      if (!answer->error().has_message()) return false;
      response->set_error_message(answer->error().message());
      return true;
    }
    Apply(answer->updates());
    return true;
  }

 private:
  API* const api_;
  ResponseApplier* const applier_;
};

}  // namespace syncer::handlers

#endif  // SYNCER_APP_HANDLERS_ROUND_TRIP_H_
