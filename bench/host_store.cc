/*
 * Opens a user's store with its handlers, and closes, settles and reopens it on request. Both
 * members are set only at the end of a successful Open, and ok() reads its answer from them.
 */
#include "bench/host_store.h"

#include <utility>

#include "proto/syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/core/base/settings.h"
#include "syncer/core/database/database.h"
#include "syncer/core/records/changes.h"

namespace bench {

namespace {
constexpr char kUserId[] = "bench-user";
}  // namespace

HostStore::HostStore(const std::string& label) : folder_(label) { Open(); }

HostStore::~HostStore() {
  // The handlers hold a plain pointer to the database, so they go first.
  handlers_.reset();
  database_.reset();
}

bool HostStore::Open() {
  // Kept local until every step has passed: an early return closes it and leaves both members
  // null.
  auto database = std::make_unique<syncer::Database>();
  if (!database->Open(kUserId, folder_.path(), syncer::settings::kProductionApiBaseUrl, false, true,
                      nullptr, nullptr)) {
    return false;
  }
  database->EnableThumbnailParcels();
  syncer::Payload loaded;
  syncer::Changes indexed(syncer::Source_Type_CHECKSUM);
  if (!database->InitializeObjects(&loaded) || !database->InitializeIndexes(loaded, &indexed)) {
    return false;
  }
  database_ = std::move(database);
  handlers_ = std::make_unique<syncer::Handlers>(database_.get(), nullptr, nullptr, nullptr,
                                                 nullptr, nullptr);
  return true;
}

bool HostStore::SettleAndReopen() {
  if (!ok()) return false;
  handlers_.reset();
  // Copied out while the database still exists; the next line destroys it.
  const std::string path = database_->path();
  database_.reset();
  // The store must be closed by now, as leveldb lets only one opener hold a folder.
  return SettleStore(path) && Open();
}

bool HostStore::CallText(proto::handlers::Handler handler, const std::string& request,
                         std::string* answer) {
  if (!ok()) return false;
  // Each call gets its own change set, dropped on return.
  syncer::Changes changes(syncer::Source_Type_LOCAL);
  return handlers_->Call(handler, request, answer, &changes, true);
}

}  // namespace bench
