#ifndef SYNCER_APP_SYNC_BACKLOG_LOOP_H_
#define SYNCER_APP_SYNC_BACKLOG_LOOP_H_

#include <string>

#include "syncer/app/sync/loop.h"

namespace proto::api {
class SyncerResponse;
}  // namespace proto::api

namespace syncer {

class API;
class Database;
class Delegate;

// The background mode's sync: asks the server for what accumulated since the last "backlog"
// call and stores it. The server sets the pace (`next_backlog_ms`); a minute when it does not
// or the call fails.
//
// Thread safety: as Loop.
class BacklogLoop final : public Loop {
 public:
  // All borrowed; they outlive the loop.
  BacklogLoop(API* api, Database* database, Delegate* delegate, Clock* clock = Clock::Real());
  ~BacklogLoop() override;

  std::string name() const override { return "BacklogLoop"; }

  // The wait the answer asks for, in whole seconds; a minute when it names none, or a negative
  // one.
  static double NextRunSeconds(const proto::api::SyncerResponse& response);

 protected:
  void ExecuteUpdate() override;

 private:
  API* const api_;
  Database* const database_;
  Delegate* const delegate_;
};

}  // namespace syncer

#endif  // SYNCER_APP_SYNC_BACKLOG_LOOP_H_
