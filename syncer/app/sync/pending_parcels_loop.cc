/*
 * Completes parcels that are held back until their files are on disk. Each pass reads the pending
 * parcels, downloads whatever files a manifest still lacks, and saves a parcel once it has them
 * all, handing the resulting changes to the delegate. The outcome of the whole pass sets the delay
 * before the next.
 */
#include "syncer/app/sync/pending_parcels_loop.h"

#include <vector>

#include "proto/syncer.pb.h"
#include "syncer/app/elements/element_resource_store.h"
#include "syncer/app/net/api.h"
#include "syncer/app/net/delegate.h"
#include "syncer/core/base/log.h"
#include "syncer/core/database/database.h"
#include "syncer/core/records/changes.h"

namespace syncer {
namespace {

// For missing files and failed store writes alike: the network or the disk needs time.
constexpr double kRetrySeconds = 60;

}  // namespace

PendingParcelsLoop::PendingParcelsLoop(API* api, Database* database, Delegate* delegate,
                                       ElementResourceStore* element_resource_store, Clock* clock)
    : Loop(clock),
      api_(api),
      database_(database),
      delegate_(delegate),
      element_resource_store_(element_resource_store) {}

PendingParcelsLoop::~PendingParcelsLoop() { Stop(); }

void PendingParcelsLoop::ExecuteUpdate() {
  if (!element_resource_store_->Initialize()) return;
  std::vector<Parcel> parcels;
  if (database_->ReadPendingParcels(&parcels) != ReadResult::kFound) {
    ScheduleAgain(kRetrySeconds);
    return;
  }
  // One delay serves the whole pass. If the second of three parcels lacks a file, the first and
  // third are still saved, and the next pass comes after 60 seconds instead of at once.
  double next = 0;
  for (Parcel& parcel : parcels) {
    bool finished = false;
    if (parcel.type() == Parcel::ELEMENT_RESOURCE_MANIFEST) {
      finished = ProcessResourceManifestParcel(&parcel);
    } else {
      LOG(ERROR) << "Found pending parcel of unexpected type: " << parcel.type()
                 << " key: " << parcel.key();
    }
    if (!finished) {
      next = kRetrySeconds;
      continue;
    }
    Changes changes(Source_Type_PARTIAL);
    if (database_->SaveParcel(parcel, &changes)) {
      changes.Log(Source::FINALIZE_PARCELS);
      delegate_->ApplyChanges(changes);
    } else if (changes.leveldb_write_error()) {
      // Again at once would only fail again while the disk is full.
      next = kRetrySeconds;
    }
  }
  ScheduleAgain(next);
}

// May rewrite the parcel's data in binary form, which is then what ExecuteUpdate saves.
bool PendingParcelsLoop::ProcessResourceManifestParcel(Parcel* parcel) {
  ElementResourceStore::HashesById hashes;
  // A reference into the map, so the hashes extracted through it are the ones merged below.
  ElementResourceStore::Hashes& own = hashes[parcel->key()];
  if (!element_resource_store_->ExtractHashes(*parcel, &own)) {
    ElementResourceManifest manifest;
    if (!manifest.ParsePartialFromPbLiteString(parcel->data())) return false;
    LOG(ERROR) << "Found pending parcel key: " << parcel->key()
               << " with PbLite data; attempting to reserialize";
    parcel->set_data(manifest.SerializePartialAsString());
    if (!element_resource_store_->ExtractHashes(*parcel, &own)) return false;
  }
  element_resource_store_->MergeHashes(hashes);
  bool complete = true;
  for (const auto& [path, hash] : own) {
    if (element_resource_store_->HasFile(parcel->key(), hash)) continue;
    // The result of the call is not used: HasFile decides. A file that fails does not stop the
    // others, and the next pass requests only those still missing.
    api_->CdnDownloadHashToPath(hash, element_resource_store_->GetFilePath(parcel->key(), hash));
    if (!element_resource_store_->HasFile(parcel->key(), hash)) complete = false;
  }
  return complete;
}

}  // namespace syncer
