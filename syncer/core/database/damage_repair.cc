// The start-up's mend of a store whose files are damaged: the load notices the damage, and the
// store is repaired, rebuilt (repair_rebuild.cc) and loaded again.

#include <optional>
#include <string>
#include <vector>

#include "leveldb/status.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/log.h"
#include "syncer/core/database/database.h"
#include "syncer/core/db/db.h"
#include "syncer/core/store/storage.h"

namespace syncer {

bool Database::InitializeObjectsWithRepair(Payload* payload, std::optional<StoreRepair>* repair) {
  const bool loaded = InitializeObjects(payload);
  const leveldb::Status damage = ReadDamage();
  if (damage.ok()) return loaded;
  CHECK(network_delegate_ == nullptr);
  LOG(ERROR) << "SYNCER The start-up load of " << path_ << " met damage: " << damage.ToString();
  const bool parcels_enabled = storage_->parcels_enabled();
  Close();
  StoreRepair report;
  report.damage = damage;
  const bool repaired = Repair(&report.status, &report.set_aside);
  if (repair != nullptr) *repair = report;
  if (!repaired) return false;
  const leveldb::Status status = db::DB::Open(*options_, path_, &db_);
  if (!status.ok()) {
    LOG(ERROR) << "Could not open " << path_ << ": " << status.ToString();
    return false;
  }
  LOG(INFO) << "SYNCER Opened DB at " << path_;
  CreateMembers();
  if (!RebuildAfterRepair()) return false;
  // The first run's marker may have been set aside with the rest; then that run comes again.
  if (parcels_enabled) EnableThumbnailParcels();
  payload->Clear();
  const bool reloaded = InitializeObjects(payload);
  if (!ReadDamage().ok()) {
    LOG(ERROR) << "SYNCER The repaired DB at " << path_
               << " still cannot be read: " << ReadDamage().ToString();
    return false;
  }
  return reloaded;
}

leveldb::Status Database::ReadDamage() const { return db_->FirstDamage(); }

}  // namespace syncer
