#ifndef SYNCER_APP_SYNC_PENDING_PARCELS_LOOP_H_
#define SYNCER_APP_SYNC_PENDING_PARCELS_LOOP_H_

#include <string>

#include "syncer/app/sync/loop.h"

namespace syncer {

class API;
class Database;
class Delegate;
class ElementResourceStore;
class Parcel;

// Finishes the parcels that arrived but need local work before they count as stored: an
// element's resource manifest is stored only once every file it names is on disk. Each pass
// merges the pending manifests' hashes into the resource store, downloads the missing files and
// stores the manifests that are complete; one with a file still missing is tried again a minute
// later, as is a pass whose store write failed. While the resource store cannot be initialised
// the loop does nothing.
//
// Thread safety: as Loop.
class PendingParcelsLoop final : public Loop {
 public:
  // All borrowed; they outlive the loop.
  PendingParcelsLoop(API* api, Database* database, Delegate* delegate,
                     ElementResourceStore* element_resource_store, Clock* clock = Clock::Real());
  ~PendingParcelsLoop() override;

  std::string name() const override { return "PendingParcelsLoop"; }

  // Merges the manifest's hashes and downloads its missing files; true when every file is
  // there. A manifest in the old PbLite form gets its binary form in `parcel`.
  bool ProcessResourceManifestParcel(Parcel* parcel);

 protected:
  void ExecuteUpdate() override;

 private:
  API* const api_;
  Database* const database_;
  Delegate* const delegate_;
  ElementResourceStore* const element_resource_store_;
};

}  // namespace syncer

#endif  // SYNCER_APP_SYNC_PENDING_PARCELS_LOOP_H_
