// The start-up's mend of a store whose files are damaged: the load notices the damage, the store
// is repaired and loaded again, and what the repair left is made to agree with itself.
//
// leveldb's repair sets aside what it cannot read, whole files at a time, and a file holds a
// range of keys rather than whole writes: the objects of a write may be gone while their list
// entries, dirty marks and checksums stayed, or the other way round. The lists, the marks and
// the checksums are made again from the objects. The checksums matter most: a root whose
// checksums still counted a lost object would agree with the service's, and the checksum pass
// would never send the object again.

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "leveldb/status.h"
#include "leveldb/write_batch.h"
#include "proto/id.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/database/database.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/db/prefix_scan.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/store_reader.h"
#include "syncer/core/records/type.h"
#include "syncer/core/store/kinds.h"
#include "syncer/core/store/storage.h"

namespace syncer {
namespace {

// What the stored objects say of the roots that the checksums count and of the marks that the
// upload goes by.
struct StoredObjects {
  // Each root that holds a checksummed object, with the kinds of its groups.
  std::map<std::string, std::set<int32_t>> kinds;
  // The roots with spreadsheet cells, whose row records are made from their chunks.
  std::set<std::string> spreadsheets;
  // The objects with edits not yet answered, each of which needs its dirty mark.
  std::vector<std::string> unsettled;
};

// False when a read failed.
bool ReadStoredObjects(const StoreReader& reader, StoredObjects* stored) {
  return reader.ForEachObject(
      [&](const Type& type, leveldb::Slice id, const google::protobuf::Message& object) {
        if (type.type() != proto::id::CELL_SECTION &&
            (type.is_dirty(object) || type.is_pending(object))) {
          stored->unsettled.push_back(id.ToString());
        }
        if (NeverChecksummed(type.type())) return;
        if (type.type() == proto::id::CELL_SECTION) {
          // A cell's root is its chunk's thread, which the walk filled in.
          const std::string& thread_id = static_cast<const Section&>(object).thread_id();
          stored->kinds[thread_id];
          stored->spreadsheets.insert(thread_id);
          return;
        }
        // A root made here that the server has not stored has no checksums: the service would
        // be told of a root that it does not know.
        const std::string root_id = type.root_id(object);
        if (!root_id.empty() && !ID::IsTempId(root_id)) stored->kinds[root_id].insert(type.type());
      });
}

// Calls `visit` with every record under `prefix`; false when a read error ended the walk.
template <typename Visit>
bool Scan(const db::DB& db, const std::string& prefix, Visit visit) {
  db::PrefixScan scan(db, db::ReadOptions(), prefix);
  for (; scan.Valid(); scan.Next()) visit(scan);
  return scan.status().ok();
}

// Adds to `stale` the deletes of every checksum record that the stored objects no longer stand
// behind, and the dirty marks that their edits lack; adds to `stored` the kinds of the group
// records of each root that stays, so that a group whose objects are all gone is rebuilt to
// nothing. False when a read failed.
bool FindStaleRecords(const db::DB& db, const StoreReader& reader, StoredObjects* stored,
                      leveldb::WriteBatch* stale) {
  // A root that holds no object keeps no records: the service sends it again as one that this
  // store lacks.
  bool ok = Scan(db, kChecksumRootSpace, [&](const db::PrefixScan& scan) {
    if (!stored->kinds.contains(scan.suffix().ToString())) stale->Delete(scan.key());
  });
  // Group records: root id, "/", kind. The cells' group, which the root's rows add up to, goes
  // with the last of its chunks.
  ok &= Scan(db, kChecksumGroupSpace, [&](const db::PrefixScan& scan) {
    const std::string rest = scan.suffix().ToString();
    const size_t separator = rest.rfind('/');
    const std::string root_id = rest.substr(0, separator);
    const int kind = separator == std::string::npos ? -1 : std::atoi(rest.c_str() + separator + 1);
    const auto root = stored->kinds.find(root_id);
    if (root == stored->kinds.end() ||
        (kind == proto::id::CELL_SECTION && !stored->spreadsheets.contains(root_id))) {
      stale->Delete(scan.key());
    } else if (proto::id::Type_IsValid(kind)) {
      root->second.insert(kind);
    }
  });
  // The row records are made again from the chunks.
  ok &= Scan(db, kChecksumRowSpace, [&](const db::PrefixScan& scan) { stale->Delete(scan.key()); });
  // An object's record says that its part is in its group: for an object that is gone, it would
  // keep the part out of the group when the service sends the object again.
  ok &= Scan(db, kChecksumObjectSpace, [&](const db::PrefixScan& scan) {
    const std::string id = scan.suffix().ToString();
    const std::unique_ptr<google::protobuf::Message> object = Type::Get(id).New();
    const ReadResult found =
        object == nullptr ? ReadResult::kNotFound : reader.Lookup(id, object.get(), false);
    if (found == ReadResult::kFailed) ok = false;
    if (found == ReadResult::kNotFound) stale->Delete(scan.key());
  });
  // An edit whose mark is gone would never be uploaded.
  for (const std::string& id : stored->unsettled) {
    std::string value;
    const leveldb::Status mark = db.Get(db::ReadOptions(), DirtyKey(id), &value);
    if (mark.IsNotFound()) stale->Put(DirtyKey(id), "");
    ok &= mark.ok() || mark.IsNotFound();
  }
  return ok;
}

}  // namespace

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

bool Database::RebuildAfterRepair() {
  const int64_t start_usec = clock_->NowMicros();
  Changes throwaway(Source_Type_CHECKSUM);
  if (!RebuildIndexes(&throwaway)) return false;

  Lock lock(storage_->mutex());
  StoredObjects stored;
  leveldb::WriteBatch stale;
  if (!ReadStoredObjects(storage_->reader(), &stored) ||
      !FindStaleRecords(*db_, storage_->reader(), &stored, &stale)) {
    LOG(ERROR) << "Reading the repaired store failed; its marks and checksums are not rebuilt";
    return false;
  }
  if (!db_->Write(db::WriteOptions(), &stale).ok()) {
    LOG(ERROR) << "Writing the repaired store failed; its marks and checksums are not rebuilt";
    return false;
  }
  // As the server asks for one root at a time.
  for (const auto& [root_id, kinds] : stored.kinds) {
    proto::id::RebuildChecksumsForRoot rebuild;
    rebuild.set_root_id(root_id);
    for (const int32_t kind : kinds) rebuild.add_group_id_types(static_cast<proto::id::Type>(kind));
    rebuild.set_cell_sections(stored.spreadsheets.contains(root_id));
    if (!storage_->RebuildChecksumsForRoot(rebuild, &throwaway)) return false;
  }
  LOG(INFO) << "Rebuilt the lists and the checksums of " << stored.kinds.size()
            << " roots of the repaired store in "
            << static_cast<double>(clock_->NowMicros() - start_usec) / 1000.0 << "ms";
  return true;
}

}  // namespace syncer
