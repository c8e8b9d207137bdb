// LOAD_DATA: a window asks for the records it is about to show. It only reads (and queues the
// downloads of parcels that are not stored yet); the window bridge calls it directly too.
#include <span>

#include "proto/handlers/loading.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/handlers/handler_table.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/loader/js_syncer_loader.h"

namespace syncer {

bool Handlers::LoadData(const proto::handlers::LoadData_Request& request,
                        proto::handlers::LoadData_Response* response, Changes* changes) {
  JsSyncerLoader loader(database_, metrics_, request.load_data_request(),
                        response->mutable_load_data_response());
  loader.Load();
  return true;
}

namespace handlers {

std::span<const HandlerEntry> LoadingHandlers() {
  static constexpr HandlerEntry kEntries[] = {
      Entry<&Handlers::LoadData>(proto::handlers::LOAD_DATA),
  };
  return kEntries;
}

}  // namespace handlers
}  // namespace syncer
