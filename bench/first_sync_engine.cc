/*
 * Opens a store in a scratch folder, runs the start-up load and then writes corpus pages through
 * the store's storage.
 */
#include "bench/first_sync_engine.h"

#include "syncer/core/records/changes.h"
#include "syncer/core/store/storage.h"

namespace syncer {
namespace {

constexpr char kApiBaseUrl[] = "https://api.orva.example";

}  // namespace

FirstSyncEngine::FirstSyncEngine(const std::string& user_id, leveldb::Env* env, Clock* clock)
    : folder_("first-sync"), database_(std::nullopt, clock) {
  // Set before Open, so that the store's files are opened through it.
  if (env != nullptr) database_.set_env(env);
  ok_ = database_.Open(user_id, folder_.path(), kApiBaseUrl, false, true, nullptr, nullptr);
  if (!ok_) return;
  database_.EnableThumbnailParcels();
  Payload payload;
  Changes changes(Source_Type_CHECKSUM);
  // The indexes are built from the payload the first call fills, so a failed load skips them.
  ok_ = database_.InitializeObjects(&payload) && database_.InitializeIndexes(payload, &changes);
}

bool FirstSyncEngine::Apply(const Payload& page) {
  Changes changes(Source_Type_PARTIAL);
  return database_.storage()->WritePayload(page, &changes);
}

bool FirstSyncEngine::ApplyAll(const Corpus& corpus) {
  bool ok = true;
  // Apply stands before `ok`, so a failed page does not keep later ones from being written.
  for (const Payload& page : corpus.pages) ok = Apply(page) && ok;
  return ok;
}

}  // namespace syncer
