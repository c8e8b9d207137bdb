// The handler of data loads: the loader packs the views and records asked for.
#include "proto/handlers/loading.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/loader/js_syncer_loader.h"

namespace syncer {

bool Handlers::LoadData(const proto::handlers::LoadData_Request& request,
                        proto::handlers::LoadData_Response* response, Changes* changes) {
  // A load only reads, so `changes` stays as it is; what is not stored is left out of the answer.
  JsSyncerLoader loader(database_, metrics_, request.load_data_request(),
                        response->mutable_load_data_response());
  loader.Load();
  return true;
}

}  // namespace syncer
