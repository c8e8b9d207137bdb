// The rebuild that follows a repair of a damaged store: what the repair left is made to agree
// with itself.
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
#include "syncer/core/checksum/checksum.h"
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

// What the checksums of one root are made from: its groups' kinds, and the part checksums of its
// objects and rows as the store folds them.
struct RootParts {
  std::set<int32_t> kinds;
  std::map<std::string, uint64_t> objects;
  std::map<std::string, uint64_t> rows;
};

// What the stored objects say of the checksums and of the marks that the upload goes by.
struct StoredObjects {
  std::map<std::string, RootParts> roots;
  // The objects with edits not yet answered, each of which needs its dirty mark.
  std::vector<std::string> unsettled;
};

// Calls `visit` with every record under `prefix`; false when a read error ended the walk.
template <typename Visit>
bool Scan(const db::DB& db, const std::string& prefix, Visit visit) {
  db::PrefixScan scan(db, db::ReadOptions(), prefix);
  for (; scan.Valid(); scan.Next()) visit(scan);
  return scan.status().ok();
}

// Reads every object and cell chunk once. An object counts as the store's fold counts it: of a
// checksummed kind, with the server's id and a root; a chunk's cells, those with the server's
// ids, count together for its first row. False when a read failed.
bool ReadStoredObjects(const db::DB& db, const StoreReader& reader, StoredObjects* stored) {
  bool ok = reader.ForEachObject(
      [&](const Type& type, leveldb::Slice id_slice, const google::protobuf::Message& object) {
        if (type.type() == proto::id::CELL_SECTION) return;  // Read by chunk below.
        const std::string id = id_slice.ToString();
        if (type.is_dirty(object) || type.is_pending(object)) stored->unsettled.push_back(id);
        // A root made here that the server has not stored has no checksums: the service would
        // be told of a root that it does not know.
        const std::string root_id = type.root_id(object);
        if (NeverChecksummed(type.type()) || ID::IsTempId(id) || root_id.empty() ||
            ID::IsTempId(root_id)) {
          return;
        }
        RootParts& root = stored->roots[root_id];
        root.kinds.insert(type.type());
        root.objects[id] = type.part_checksum(object);
      });
  const Type& cells = Type::Get(proto::id::CELL_SECTION);
  ok &= Scan(db, kChunkSpace, [&](const db::PrefixScan& scan) {
    CellChunk chunk;
    chunk.ParsePartialFromArray(scan.value().data(), static_cast<int>(scan.value().size()));
    const leveldb::Slice rest = scan.suffix();
    const std::string thread_id(rest.data(), FindChunkSeparatorIndex(rest));
    if (thread_id.empty() || ID::IsTempId(thread_id) || chunk.rows_size() == 0) return;
    uint64_t hash = 0;
    bool counted = false;
    for (const CellChunk::Row& row : chunk.rows()) {
      for (const CellChunk::Cell& cell : row.cells()) {
        if (!cell.has_cell_section() || ID::IsTempId(cell.cell_section().id())) continue;
        hash ^= cells.part_checksum(cell.cell_section());
        counted = true;
      }
    }
    if (!counted) return;
    RootParts& root = stored->roots[thread_id];
    root.kinds.insert(proto::id::CELL_SECTION);
    root.rows[chunk.rows(0).row_id()] = hash;
  });
  return ok;
}

// Adds to `stale` the deletes of every checksum record that is made again or that no stored
// object stands behind any longer, and the dirty marks that edits lack; adds to `stored` the
// kinds of the group records of each root that stays, so that a group whose objects are all
// gone is rebuilt to nothing. False when a read failed.
bool FindStaleRecords(const db::DB& db, StoredObjects* stored, leveldb::WriteBatch* stale) {
  // A root that holds nothing keeps no records: the service sends it again as one that this
  // store lacks.
  bool ok = Scan(db, kChecksumRootSpace, [&](const db::PrefixScan& scan) {
    if (!stored->roots.contains(scan.suffix().ToString())) stale->Delete(scan.key());
  });
  // Group records: root id, "/", kind.
  ok &= Scan(db, kChecksumGroupSpace, [&](const db::PrefixScan& scan) {
    const std::string rest = scan.suffix().ToString();
    const size_t separator = rest.rfind('/');
    const auto root = stored->roots.find(rest.substr(0, separator));
    const int kind = separator == std::string::npos ? -1 : std::atoi(rest.c_str() + separator + 1);
    if (root == stored->roots.end()) {
      stale->Delete(scan.key());
    } else if (proto::id::Type_IsValid(kind)) {
      root->second.kinds.insert(kind);
    }
  });
  // The object and row records are all written again, for what is stored: a record of an object
  // that is gone would keep the object's part out of its group when the service sends it again.
  for (const char* space : {kChecksumObjectSpace, kChecksumRowSpace}) {
    ok &= Scan(db, space, [&](const db::PrefixScan& scan) { stale->Delete(scan.key()); });
  }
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

bool Database::RebuildAfterRepair() {
  const int64_t start_usec = clock_->NowMicros();
  Changes throwaway(Source_Type_CHECKSUM);
  if (!RebuildIndexes(&throwaway)) return false;

  Lock lock(storage_->mutex());
  StoredObjects stored;
  leveldb::WriteBatch stale;
  if (!ReadStoredObjects(*db_, storage_->reader(), &stored) ||
      !FindStaleRecords(*db_, &stored, &stale)) {
    LOG(ERROR) << "Reading the repaired store failed; its marks and checksums are not rebuilt";
    return false;
  }
  if (!db_->Write(db::WriteOptions(), &stale).ok()) {
    LOG(ERROR) << "Writing the repaired store failed; its marks and checksums are not rebuilt";
    return false;
  }
  // Root by root, as the server asks for a rebuild; the markers it left stay.
  for (const auto& [root_id, parts] : stored.roots) {
    if (!checksum_->RebuildChecksumsForRoot(root_id, parts.kinds, parts.objects, parts.rows,
                                            /*clear_marker_sequences=*/false, &throwaway)) {
      return false;
    }
  }
  LOG(INFO) << "Rebuilt the lists and the checksums of " << stored.roots.size()
            << " roots of the repaired store in "
            << static_cast<double>(clock_->NowMicros() - start_usec) / 1000.0 << "ms";
  return true;
}

}  // namespace syncer
