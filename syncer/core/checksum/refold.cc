#include "syncer/core/checksum/refold.h"

#include <algorithm>
#include <set>
#include <utility>

#include "leveldb/write_batch.h"
#include "proto/id.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/checksum/checksum.h"
#include "syncer/core/checksum/records.h"
#include "syncer/core/checksum/write_status.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/db/prefix_scan.h"
#include "syncer/core/records/type.h"

namespace syncer {

using checksum_internal::GroupKind;
using checksum_internal::ParseRecord;
using checksum_internal::Serialize;

namespace {

// Adds a contribution to a group or a row as the store's folds do: a new one takes the hash and
// sequence as they come, an existing one XORs the hash in and keeps the larger sequence.
void AddTo(std::map<int32_t, Folded>* folds, int32_t kind, uint64_t delta, int64_t sequence) {
  const auto [fold, added] = folds->try_emplace(kind, Folded{delta, sequence});
  if (added) return;
  fold->second.hash ^= delta;
  fold->second.sequence = std::max(fold->second.sequence, sequence);
}

// The kind of the group record `key`, which begins with `prefix`; false when it names none.
bool KindOf(const std::string& key, const std::string& prefix, int32_t* kind) {
  return GroupKind(leveldb::Slice(key.data() + prefix.size(), key.size() - prefix.size()), kind);
}

// The stored hash of a group or root record, 0 when there is none.
uint64_t StoredHash(const StoredRoot& stored, const std::string& key) {
  const auto found = stored.records.find(key);
  if (found == stored.records.end()) return 0;
  ChecksumValue record;
  ParseRecord(found->second, &record);
  return record.hash();
}

// Clears the markers that point at metadata the root no longer has, then drops the metadata that
// no marker points at, so that every marker of the root's groups has its metadata and every
// entry of metadata a marker.
void KeepMarkersConsistent(const std::string& root_id, std::map<int32_t, ChecksumValue>* groups) {
  const auto root_group = groups->find(ID::Type(root_id));
  std::set<int32_t> defined;
  if (root_group != groups->end()) {
    for (const RootMetadata& metadata : root_group->second.root_metadata()) {
      defined.insert(metadata.metadata_index());
    }
  }
  std::set<int32_t> used;
  for (auto& [kind, group] : *groups) {
    if (group.load_object_marker_sequence() != 0) {
      if (defined.contains(group.load_object_metadata_index())) {
        used.insert(group.load_object_metadata_index());
      } else {
        group.clear_load_object_marker_sequence();
        group.clear_load_object_metadata_index();
      }
    }
    if (group.checksum_marker_sequence() != 0) {
      if (defined.contains(group.checksum_metadata_index())) {
        used.insert(group.checksum_metadata_index());
      } else {
        group.clear_checksum_marker_sequence();
        group.clear_checksum_metadata_index();
      }
    }
  }
  if (root_group == groups->end()) return;
  auto* metadata = root_group->second.mutable_root_metadata();
  metadata->erase(std::remove_if(metadata->begin(), metadata->end(),
                                 [&](const RootMetadata& entry) {
                                   return !used.contains(entry.metadata_index());
                                 }),
                  metadata->end());
}

// The group records of the root: those of the folded kinds with their new hash and sequence, and
// those of the other kinds with the server's markers alone, each keeping what the server stored
// on it. A kind that keeps neither objects nor markers has no record.
std::map<int32_t, ChecksumValue> RefoldedGroups(const std::string& root_id, const RootFolds& folds,
                                                const StoredRoot& stored) {
  std::map<int32_t, ChecksumValue> groups;
  std::map<int32_t, uint64_t> stored_hashes;
  const std::string prefix = ChecksumGroupPrefix(root_id);
  for (auto it = stored.records.lower_bound(prefix);
       it != stored.records.end() && it->first.starts_with(prefix); ++it) {
    int32_t kind;
    if (!KindOf(it->first, prefix, &kind)) continue;
    ChecksumValue& group = groups[kind];
    ParseRecord(it->second, &group);
    stored_hashes[kind] = group.hash();
    group.clear_hash();
    group.clear_sequence();
  }
  for (const auto& [kind, fold] : folds.groups) {
    ChecksumValue& group = groups[kind];
    group.set_hash(fold.hash);
    group.set_sequence(fold.sequence);
  }
  // The server's markers of a group say what this store held of it when they were set. A group
  // that lost objects holds less: its markers go, as when its checksum becomes unknown, so that
  // the service sends the group again as one this store lacks. Its root metadata stays while a
  // marker of another group points at it.
  for (auto& [kind, group] : groups) {
    const auto was = stored_hashes.find(kind);
    if (was != stored_hashes.end() && was->second == group.hash()) continue;
    group.clear_load_object_marker_sequence();
    group.clear_checksum_marker_sequence();
    group.clear_load_object_metadata_index();
    group.clear_checksum_metadata_index();
  }
  KeepMarkersConsistent(root_id, &groups);
  for (auto it = groups.begin(); it != groups.end();) {
    it = it->second.ByteSizeLong() == 0 ? groups.erase(it) : std::next(it);
  }
  return groups;
}

// Every record that the root should hold, by key.
std::map<std::string, std::string> RefoldedRecords(const std::string& root_id,
                                                   const RootFolds& folds,
                                                   const std::map<int32_t, ChecksumValue>& groups) {
  std::map<std::string, std::string> records;
  for (const auto& [id, part] : folds.objects) {
    ChecksumValue object;
    object.set_hash(part);
    records[ChecksumObjectKey(id)] = Serialize(object);
  }
  // Rows of one bucket share a record, their entries in row order.
  std::map<std::string, RowChecksums> buckets;
  for (const auto& [row_id, fold] : folds.rows) {
    RowChecksum* entry = buckets[ChecksumRowKey(root_id, row_id)].add_checksums();
    entry->set_row_id(row_id);
    entry->set_checksum(fold.hash);
    entry->set_sequence(fold.sequence);
  }
  for (const auto& [key, rows] : buckets) records[key] = Serialize(rows);
  for (const auto& [kind, group] : groups) {
    records[ChecksumGroupKey(root_id, kind)] = Serialize(group);
  }
  if (!folds.empty()) {
    ChecksumValue root;
    root.set_hash(folds.hash);
    if (folds.deleted) root.set_deleted(true);
    if (folds.is_guest) root.set_is_guest(true);
    records[ChecksumRootKey(root_id)] = Serialize(root);
  }
  return records;
}

// Whether the stored group and root hashes are those of the folds: then the root holds what it
// held, whatever else of its records changes (an object record, a row, a sequence, a flag).
bool SameHashes(const std::string& root_id, const RootFolds& folds,
                const std::map<int32_t, ChecksumValue>& groups, const StoredRoot& stored) {
  const std::string root_key = ChecksumRootKey(root_id);
  if (stored.records.contains(root_key) == folds.empty()) return false;
  if (!folds.empty() && StoredHash(stored, root_key) != folds.hash) return false;
  std::set<std::string> group_keys;
  const std::string prefix = ChecksumGroupPrefix(root_id);
  for (auto it = stored.records.lower_bound(prefix);
       it != stored.records.end() && it->first.starts_with(prefix); ++it) {
    group_keys.insert(it->first);
  }
  for (const auto& [kind, group] : groups) group_keys.insert(ChecksumGroupKey(root_id, kind));
  for (const std::string& key : group_keys) {
    int32_t kind;
    const bool known = KindOf(key, prefix, &kind);
    const auto fold = known ? folds.groups.find(kind) : folds.groups.end();
    const uint64_t hash = fold == folds.groups.end() ? 0 : fold->second.hash;
    if (StoredHash(stored, key) != hash) return false;
  }
  return true;
}

}  // namespace

void FoldObject(const Type& type, const std::string& id, const google::protobuf::Message& object,
                StoreFolds* roots) {
  if (id.empty() || ID::IsTempId(id)) return;
  const std::string root_id = type.root_id(object);
  if (root_id.empty()) return;
  RootFolds& root = (*roots)[root_id];
  const uint64_t part = type.part_checksum(object);
  root.objects[id] = part;
  AddTo(&root.groups, ID::Type(id), part, type.sequence(object));
  root.hash ^= part;
  if (id == root_id) {
    root.deleted = root.deleted || type.deleted(object);
    root.is_guest = root.is_guest || type.is_guest(object);
  }
}

void FoldCellChunk(const std::string& thread_id, const CellChunk& chunk, StoreFolds* roots) {
  if (thread_id.empty() || chunk.rows_size() == 0) return;
  const std::string& row_id = chunk.rows(0).row_id();
  if (row_id.empty() || ID::IsTempId(row_id)) return;
  const Type& cells = Type::Get(proto::id::CELL_SECTION);
  Folded row;
  bool folded = false;
  for (const CellChunk::Row& chunk_row : chunk.rows()) {
    for (const CellChunk::Cell& cell : chunk_row.cells()) {
      if (ID::IsTempId(cell.cell_section().id())) continue;
      row.hash ^= cells.part_checksum(cell.cell_section());
      row.sequence = std::max(row.sequence, cells.sequence(cell.cell_section()));
      folded = true;
    }
  }
  if (!folded) return;
  RootFolds& root = (*roots)[thread_id];
  uint64_t delta = row.hash;
  const auto [entry, added] = root.rows.try_emplace(row_id, row);
  if (!added) {
    delta = entry->second.hash ^ row.hash;
    entry->second.hash = row.hash;
    entry->second.sequence = std::max(entry->second.sequence, row.sequence);
  }
  AddTo(&root.groups, proto::id::CELL_SECTION, delta, row.sequence);
  root.hash ^= delta;
}

RootRefold PlanRefold(const std::string& root_id, const RootFolds& folds,
                      const StoredRoot& stored) {
  RootRefold refold;
  const std::map<int32_t, ChecksumValue> groups = RefoldedGroups(root_id, folds, stored);
  const std::map<std::string, std::string> records = RefoldedRecords(root_id, folds, groups);
  for (const auto& [key, value] : records) {
    const auto found = stored.records.find(key);
    if (found == stored.records.end() || found->second != value) refold.writes[key] = value;
  }
  for (const auto& [key, value] : stored.records) {
    if (!records.contains(key)) refold.writes[key] = std::nullopt;
  }
  refold.lost = folds.empty() || !SameHashes(root_id, folds, groups, stored);
  if (refold.lost) {
    if (stored.safe) refold.writes[ChecksumSafeKey(root_id)] = std::nullopt;
    if (!folds.empty() && !stored.fresh) refold.writes[ChecksumFreshKey(root_id)] = "";
    if (folds.empty() && stored.fresh) refold.writes[ChecksumFreshKey(root_id)] = std::nullopt;
  }
  return refold;
}

namespace {

// The stored checksum records and markers, each space read in one walk: the object records by
// object id, everything else by the root it belongs to. False when a read failed.
bool ReadStoredRoots(const db::DB& db, std::map<std::string, std::string>* objects,
                     std::map<std::string, StoredRoot>* roots) {
  const std::unique_ptr<db::Snapshot> snapshot = db.GetSnapshot();
  db::ReadOptions options;
  options.set_snapshot(*snapshot);
  options.set_fill_cache(false);
  bool ok = true;
  const auto walk = [&](const char* space, const auto& visit) {
    db::PrefixScan scan(db, options, space);
    for (; scan.Valid(); scan.Next()) visit(scan);
    if (!scan.status().ok()) {
      LOG(ERROR) << "DB read error under " << space << ": " << scan.status().ToString();
      ok = false;
    }
  };
  walk(kChecksumObjectSpace, [&](const db::PrefixScan& scan) {
    (*objects)[scan.suffix().ToString()] = scan.value().ToString();
  });
  // Row and group keys end in "/" and a part of their own after the root id.
  for (const char* space : {kChecksumRowSpace, kChecksumGroupSpace}) {
    walk(space, [&](const db::PrefixScan& scan) {
      const leveldb::Slice rest = scan.suffix();
      const std::string_view text(rest.data(), rest.size());
      const size_t separator = text.rfind('/');
      const std::string root_id(text.substr(0, separator == text.npos ? 0 : separator));
      (*roots)[root_id].records[scan.key().ToString()] = scan.value().ToString();
    });
  }
  walk(kChecksumRootSpace, [&](const db::PrefixScan& scan) {
    (*roots)[scan.suffix().ToString()].records[scan.key().ToString()] = scan.value().ToString();
  });
  walk(kChecksumSafeSpace,
       [&](const db::PrefixScan& scan) { (*roots)[scan.suffix().ToString()].safe = true; });
  walk(kChecksumFreshSpace,
       [&](const db::PrefixScan& scan) { (*roots)[scan.suffix().ToString()].fresh = true; });
  return ok;
}

}  // namespace

bool Checksum::RefoldRoots(const StoreFolds& folds, Changes* changes) {
  std::map<std::string, std::string> objects;
  std::map<std::string, StoredRoot> stored;
  if (!ReadStoredRoots(*db_, &objects, &stored)) return false;
  for (const auto& [root_id, root] : folds) {
    StoredRoot& state = stored[root_id];
    for (const auto& [id, part] : root.objects) {
      auto object = objects.find(id);
      if (object == objects.end()) continue;
      state.records[ChecksumObjectKey(id)] = std::move(object->second);
      objects.erase(object);
    }
  }
  const RootFolds nothing;
  size_t rewritten = 0;
  size_t lost = 0;
  for (const auto& [root_id, state] : stored) {
    const auto found = folds.find(root_id);
    const RootRefold refold =
        PlanRefold(root_id, found == folds.end() ? nothing : found->second, state);
    if (refold.writes.empty()) continue;
    // One commit holds everything of the root, its markers with its records: a stop between two
    // commits leaves each root either as it was or as it is to be, and a run over that finds the
    // ones already rewritten equal to their objects and leaves their markers as they are.
    leveldb::WriteBatch batch;
    for (const auto& [key, value] : refold.writes) {
      if (value) {
        batch.Put(key, *value);
      } else {
        batch.Delete(key);
      }
    }
    if (!CheckWriteStatus(db_->Write(db::WriteOptions(), &batch), changes, delegate_)) {
      return false;
    }
    ++rewritten;
    if (refold.lost) {
      ++lost;
      Lock lock(&checksummed_lock_);
      checksummed_root_ids_.erase(root_id);
    }
  }
  LOG(INFO) << "Refolded the checksums of " << rewritten << " of " << stored.size() << " roots, "
            << lost << " of them no longer known to be complete";
  // The records of objects that are gone. No root can be told from them, and no root's outcome
  // rests on them: its group and root records show what it lost.
  if (objects.empty()) return true;
  leveldb::WriteBatch batch;
  for (const auto& [id, value] : objects) batch.Delete(ChecksumObjectKey(id));
  return CheckWriteStatus(db_->Write(db::WriteOptions(), &batch), changes, delegate_);
}

}  // namespace syncer
