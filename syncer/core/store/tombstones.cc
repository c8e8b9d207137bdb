// Group tombstones, checksum rebuilds of one root and the forced rewrite of a kind.
#include <google/protobuf/message.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "leveldb/write_batch.h"
#include "platform/clock.h"
#include "proto/id.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/checksum/checksum.h"
#include "syncer/core/checksum/write_status.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/db/prefix_scan.h"
#include "syncer/core/db/write_view.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/index.h"
#include "syncer/core/store/delegates.h"
#include "syncer/core/store/kinds.h"
#include "syncer/core/store/storage.h"

namespace syncer {

namespace pb = google::protobuf;

namespace {

// Objects of a root are found through the first characters of its id, which the ids of its
// objects share; the exact root test runs on that range only.
constexpr size_t kRootPrefixLength = 3;
// Where sections made on this device are keyed, before the root prefix.
constexpr char kNewSectionPrefix[] = "temp:C:";

// Kinds stored as objects have a key form; codes from 62 on have none, except this one.
constexpr int kFirstKindWithoutKey = 62;
bool HasObjectKeys(int kind) {
  return kind < kFirstKindWithoutKey || kind == proto::id::BRIGHTLANE_RECORD;
}

std::string RootPrefix(const std::string& root_id) { return root_id.substr(0, kRootPrefixLength); }

// The key ranges of `kind` under a root.
std::vector<std::string> ScanPrefixes(proto::id::Type kind, const std::string& root_id) {
  std::vector<std::string> prefixes = {ObjectKeyForType(kind, RootPrefix(root_id))};
  if (kind == proto::id::SECTION) {
    prefixes.push_back(ObjectKeyForType(kind, kNewSectionPrefix + RootPrefix(root_id)));
  }
  return prefixes;
}

db::ReadOptions ScanOptions(const db::Snapshot& snapshot) {
  db::ReadOptions options;
  options.set_snapshot(snapshot);
  options.set_fill_cache(false);
  return options;
}

}  // namespace

bool Storage::Tombstone(const proto::id::GroupTombstone& tombstone, Changes* changes) {
  return Tombstone(tombstone, changes, {});
}

bool Storage::Tombstone(const proto::id::GroupTombstone& tombstone, Changes* changes,
                        const std::set<std::string>& resent) {
  Lock lock(&mutex_);
  WriteState state(this);
  const int kind = tombstone.group_id_type();
  if (kind == proto::id::CELL_SECTION) return TombstoneCellSections(tombstone, changes);
  if (!HasObjectKeys(kind)) {
    LOG(ERROR) << "Ignoring a group tombstone for kind " << kind << ": it has no stored objects";
    return true;
  }
  const Type& type = kinds_.Get(static_cast<proto::id::Type>(kind));
  const std::unique_ptr<db::Snapshot> snapshot = db_->GetSnapshot();
  const db::ReadOptions options = ScanOptions(*snapshot);
  const int64_t start = clock_->NowMicros();
  std::vector<std::string> removed;
  // A removal the store refused, or a walk that a read error ended, leaves objects the server
  // dropped: the answer is not stored, and is asked for again.
  bool ok = true;
  for (const std::string& prefix : ScanPrefixes(type.type(), tombstone.root_id())) {
    db::PrefixScan scan(*db_, options, prefix);
    for (; ok && scan.Valid(); scan.Next()) {
      std::unique_ptr<pb::Message> object = type.New();
      if (object == nullptr) break;
      object->ParsePartialFromString(scan.value().ToString());
      ok = TombstoneObject(tombstone, type, *object, resent, &removed, changes);
    }
    if (ok && !scan.status().ok()) {
      LOG(ERROR) << "Tombstone of " << tombstone.root_id()
                 << " stopped: a read failed: " << scan.status().ToString();
      ok = false;
    }
    if (!ok) break;
  }
  if (removed.empty()) return ok;
  std::ostringstream elapsed;
  elapsed << (clock_->NowMicros() - start) / 1000.0;
  const std::string label =
      removed.size() == 1 ? removed.front() : removed.front() + "..." + removed.back();
  LOG(DATA) << "TOMBSTONE " << removed.size() << " (" << label << ")"
            << " in " << elapsed.str() << "ms";
  return ok;
}

bool Storage::TombstoneObject(const proto::id::GroupTombstone& tombstone, const Type& type,
                              const pb::Message& object, const std::set<std::string>& resent,
                              std::vector<std::string>* removed_ids, Changes* changes) {
  if (type.root_id(object) != tombstone.root_id()) return true;
  if (tombstone.tombstone_type() == proto::id::GroupTombstone::MAX_SEQUENCE &&
      type.sequence(object) >= tombstone.sequence()) {
    return true;
  }
  const std::string id = type.id(object);
  if (id.empty() || ID::IsTempId(id)) {
    // Made on this device and never stored by the server: no tombstone of the server's is
    // about it, and it has no checksum to take out.
    LOG(WARN) << "Tombstone skips the unsaved object '" << id << "'";
    return true;
  }
  if (type.is_dirty(object) || type.is_pending(object)) {
    // Edited here and not yet answered: removing it would lose the edit, and with its dirty
    // mark the upload that carries it. The answer to that upload brings the server's version.
    LOG(WARN) << "Tombstone skips the edited object '" << id << "'";
    return true;
  }
  if (resent.count(id) != 0) {
    // The answer brings the server's copy: it replaces this one in place.
    return true;
  }
  leveldb::WriteBatch batch;
  db::WriteView* view = write_state_->UseBatch(&batch);
  // A kind without checksums has none to take out; any other object whose checksums are missing
  // stays, so that the root's checksum keeps matching what is stored.
  if (!NeverChecksummed(type.type()) &&
      (checksum_ == nullptr || !checksum_->Tombstone(view, type, object))) {
    // Not read is not missing: the object stays, and so does the answer that drops it.
    if (view->read_failed()) {
      LOG(ERROR) << "Tombstone of '" << id << "' stopped: a read of its checksums failed";
      return false;
    }
    return true;
  }
  removed_ids->push_back(id);
  type.UpdateIndexes(&batch, Index(db_), nullptr, object, nullptr, true, changes);
  type.UpdateParcels(&batch, this, object, true, changes);
  DeleteDereferencedParcels(view);
  view->Delete(ObjectKey(id));
  view->Delete(DirtyKey(id));
  if (!Commit(*view, changes)) return false;
  if (observer_ != nullptr) observer_->ObjectRemoved(type, id, changes);
  return true;
}

bool Storage::TombstoneCellSections(const proto::id::GroupTombstone& tombstone, Changes* changes) {
  if (tombstone.tombstone_type() != proto::id::GroupTombstone::ALL) {
    LOG(ERROR) << "Received non-ALL GroupTombstone for cell sections";
    return true;
  }
  const std::string& root_id = tombstone.root_id();
  std::set<std::string> rows;
  bool more = true;
  uint64_t total = 0;
  bool ok = true;
  while (more) {
    leveldb::WriteBatch batch;
    db::WriteView* view = write_state_->UseBatch(&batch);
    if (checksum_ == nullptr || !checksum_->TombstoneCellChunks(view, root_id, &rows, &more)) {
      // Nothing to take out ends the removal as well as a read that failed; only the failure
      // leaves rows that the answer must come back for.
      ok = !view->read_failed();
      break;
    }
    total += rows.size();
    // Rows with cells edited here and not yet answered are not among them: their chunks and
    // marks stay for the upload, whose answer brings the server's version.
    for (const std::string& row_id : rows) view->Delete(ChunkKey(root_id, row_id));
    rows.clear();
    // A pass that did not commit leaves its rows in place, and the next would find them again:
    // stop rather than spin while the store refuses writes.
    if (!Commit(*view, changes)) {
      ok = false;
      break;
    }
  }
  if (total > 0) LOG(DATA) << "TOMBSTONE " << total << " ROWS  (" << root_id << ")";
  return ok;
}

bool Storage::RebuildChecksumsForRoot(const proto::id::RebuildChecksumsForRoot& request,
                                      Changes* changes) {
  Lock lock(&mutex_);
  WriteState state(this);
  const std::unique_ptr<db::Snapshot> snapshot = db_->GetSnapshot();
  const db::ReadOptions options = ScanOptions(*snapshot);
  std::set<int32_t> kinds;
  std::map<std::string, uint64_t> objects;
  std::map<std::string, uint64_t> rows;
  // A walk that a read error ended saw part of the root: checksums rebuilt from it would sum
  // less than the store holds, and no later answer could mend them. The stored ones stay.
  const auto walked = [&](const db::PrefixScan& scan) {
    if (scan.status().ok()) return true;
    LOG(ERROR) << "Checksums of " << request.root_id()
               << " not rebuilt: a read failed: " << scan.status().ToString();
    return false;
  };
  for (int kind : request.group_id_types()) {
    if (kind >= kFirstKindWithoutKey) continue;
    kinds.insert(kind);
    const Type& type = kinds_.Get(static_cast<proto::id::Type>(kind));
    for (const std::string& prefix : ScanPrefixes(type.type(), request.root_id())) {
      db::PrefixScan scan(*db_, options, prefix);
      for (; scan.Valid(); scan.Next()) {
        std::unique_ptr<pb::Message> object = type.New();
        if (object == nullptr) break;
        object->ParsePartialFromString(scan.value().ToString());
        if (type.root_id(*object) != request.root_id()) continue;
        objects[type.id(*object)] = type.part_checksum(*object);
      }
      if (!walked(scan)) return false;
    }
  }
  if (request.cell_sections()) {
    const Type& cells = kinds_.Get(proto::id::CELL_SECTION);
    db::PrefixScan scan(*db_, options, ChunkPrefix(request.root_id()));
    for (; scan.Valid(); scan.Next()) {
      CellChunk chunk;
      chunk.ParsePartialFromString(scan.value().ToString());
      for (const auto& row : chunk.rows()) {
        uint64_t hash = 0;
        for (const auto& cell : row.cells()) {
          if (!cell.has_cell_section() || ID::IsTempId(cell.cell_section().id())) continue;
          hash ^= cells.part_checksum(cell.cell_section());
        }
        rows[row.row_id()] = hash;
      }
    }
    if (!walked(scan)) return false;
  }
  if (checksum_ == nullptr) return false;
  return checksum_->RebuildChecksumsForRoot(request.root_id(), kinds, objects, rows,
                                            request.clear_marker_sequences(), changes);
}

bool Storage::RewriteObjectsOfType(proto::id::Type type,
                                   const std::function<bool(const pb::Message&)>& predicate) {
  Lock lock(&mutex_);
  if (!HasObjectKeys(type) || type == proto::id::CELL_SECTION) return true;
  const Type& kind = kinds_.Get(type);
  std::unique_ptr<pb::Message> message = kind.New();
  if (message == nullptr) return true;
  // The version read, whose index entries the store holds.
  std::unique_ptr<pb::Message> stored = kind.New();
  const std::unique_ptr<db::Snapshot> snapshot = db_->GetSnapshot();
  Changes changes(Source::LOCAL);
  bool ok = true;
  db::PrefixScan scan(*db_, ScanOptions(*snapshot), ObjectKeyForType(type, ""));
  for (; scan.Valid(); scan.Next()) {
    stored->Clear();
    stored->ParsePartialFromString(scan.value().ToString());
    if (predicate && !predicate(*stored)) continue;
    message->CopyFrom(*stored);
    kind.MarkChecksumsUnknown(message.get());
    leveldb::WriteBatch batch;
    // A document's thumbnail step works through a write state.
    WriteState state(this, &batch);
    // A record whose id did not survive is left as it is: it cannot be keyed.
    if (!WriteObject(kind, *message, stored.get(), state.view(), &changes)) {
      state.dereferenced_parcels.clear();
      continue;
    }
    DeleteDereferencedParcels(state.view());
    if (!Commit(*state.view(), &changes)) ok = false;
  }
  // A walk that a read error ended rewrote only part of the kind.
  if (!scan.status().ok()) {
    LOG(ERROR) << "Could not walk the stored objects of kind " << type << ": "
               << scan.status().ToString();
    ok = false;
  }
  return ok;
}

}  // namespace syncer
