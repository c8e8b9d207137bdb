// Folding part checksums into the records of a root inside the store write that changes them.
#include <algorithm>
#include <vector>

#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/checksum/checksum.h"
#include "syncer/core/checksum/records.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/db/write_view.h"

namespace syncer {

using checksum_internal::ReadRecord;
using checksum_internal::Serialize;

void Checksum::Update(db::WriteView* batch, const Type& type,
                      const google::protobuf::Message& object) {
  const std::string id = type.id(object);
  const std::string root_id = type.root_id(object);
  const int64_t sequence = type.sequence(object);
  const uint64_t part = type.part_checksum(object);
  CHECK(!ID::IsTempId(id));
  CHECK(!id.empty());
  // Both can come from the server. Without a root there is nowhere to fold: the object is
  // stored and counts nowhere. A sequence of 0 (a new section not yet answered has one) folds.
  if (root_id.empty()) {
    LOG(ERROR) << "No root id for " << id << "; its part checksum is not folded";
    return;
  }
  if (sequence == 0) LOG(ERROR) << "Sequence 0 for " << id << "; folding it";
  if (part == 0 && !checksum_internal::IsAntimatterSection(type, object)) {
    LOG(ERROR) << "part_checksum for " << id << " is zero";
  }

  // One string for the keys in turn: the view copies each as it is put.
  std::string key;
  SetChecksumObjectKey(id, &key);
  ChecksumValue stored_object;
  const uint64_t delta =
      ReadRecord(*batch, key, &stored_object) ? stored_object.hash() ^ part : part;
  ChecksumValue object_record;
  object_record.set_hash(part);
  batch->Put(key, Serialize(object_record));

  UpdateGroupChecksum(batch, root_id, ID::Type(id), delta, sequence, part == kChecksumUnknown);

  ChecksumValue root;
  root.set_hash(part);
  const bool is_root = id == root_id;
  if (is_root) {
    if (type.deleted(object)) root.set_deleted(true);
    if (type.is_guest(object)) root.set_is_guest(true);
  }
  SetChecksumRootKey(root_id, &key);
  ChecksumValue stored_root;
  if (ReadRecord(*batch, key, &stored_root)) {
    if (!is_root && stored_root.deleted()) root.set_deleted(true);
    root.set_hash(stored_root.hash() ^ delta);
  }
  // A child's update does not carry the stored guest flag: the root's own next write sets it.
  batch->Put(key, Serialize(root));
  // The marker has no content: once stored, the other objects of the root leave it as it is.
  SetChecksumFreshKey(root_id, &key);
  batch->PutIfChanged(key, "");
}

void Checksum::UpdateGroupChecksum(db::WriteView* batch, const std::string& root_id, int32_t kind,
                                   uint64_t delta, int64_t sequence, bool unknown) {
  const std::string key = ChecksumGroupKey(root_id, kind);
  ChecksumValue group;
  if (ReadRecord(*batch, key, &group)) {
    group.set_sequence(std::max(group.sequence(), sequence));
    group.set_hash(group.hash() ^ delta);
    if (unknown) {
      // The server is to send the group again, so what it said of the group no longer holds.
      group.clear_load_object_marker_sequence();
      group.clear_checksum_marker_sequence();
      group.clear_load_object_metadata_index();
      group.clear_checksum_metadata_index();
    }
  } else {
    group.set_hash(delta);
    group.set_sequence(sequence);
  }
  batch->Put(key, Serialize(group));
}

void Checksum::UpdateCellChunk(db::WriteView* batch, const CellChunk& chunk) {
  const std::string& thread_id = chunk.thread_id();
  const std::string row_id = chunk.rows_size() > 0 ? chunk.rows(0).row_id() : std::string();
  if (thread_id.empty() || row_id.empty()) {
    LOG(ERROR) << "Cell chunk without a thread or row id (thread '" << thread_id << "', row '"
               << row_id << "'); its checksums are not folded";
    return;
  }
  const Type& cell_type = Type::Get(proto::id::CELL_SECTION);
  uint64_t row_checksum = 0;
  int64_t max_sequence = 0;
  bool folded = false;
  for (const CellChunk::Row& row : chunk.rows()) {
    for (const CellChunk::Cell& cell : row.cells()) {
      const syncer::Section& section = cell.cell_section();
      if (ID::IsTempId(section.id())) continue;
      row_checksum ^= cell_type.part_checksum(section);
      max_sequence = std::max(max_sequence, cell_type.sequence(section));
      folded = true;
    }
  }
  if (!folded) return;
  // Cells whose checksums cancel, or a cell without a sequence, can come from the server. The
  // row is folded as it is, so that its records still match its cells.
  if (row_checksum == 0 || max_sequence == 0) {
    LOG(ERROR) << "Row " << row_id << " of " << thread_id << " folds to checksum " << row_checksum
               << " with sequence " << max_sequence;
  }

  const std::string row_key = ChecksumRowKey(thread_id, row_id);
  RowChecksums rows;
  ReadRecord(*batch, row_key, &rows);
  RowChecksum* entry = nullptr;
  for (RowChecksum& candidate : *rows.mutable_checksums()) {
    if (candidate.row_id() == row_id) {
      entry = &candidate;
      break;
    }
  }
  uint64_t delta = row_checksum;
  if (entry != nullptr) {
    delta = entry->checksum() ^ row_checksum;
  } else {
    entry = rows.add_checksums();
    entry->set_row_id(row_id);
  }
  entry->set_checksum(row_checksum);
  entry->set_sequence(std::max(entry->sequence(), max_sequence));
  batch->Put(row_key, Serialize(rows));

  UpdateGroupChecksum(batch, thread_id, proto::id::CELL_SECTION, delta, max_sequence, false);

  const std::string root_key = ChecksumRootKey(thread_id);
  ChecksumValue root;
  ChecksumValue stored_root;
  if (ReadRecord(*batch, root_key, &stored_root)) {
    if (stored_root.deleted()) root.set_deleted(true);
    root.set_hash(stored_root.hash() ^ delta);
  } else {
    root.set_hash(delta);
  }
  batch->Put(root_key, Serialize(root));
}

bool Checksum::Tombstone(db::WriteView* batch, const Type& type,
                         const google::protobuf::Message& object) {
  const std::string id = type.id(object);
  const std::string root_id = type.root_id(object);
  CHECK(!ID::IsTempId(id));
  CHECK(!id.empty());
  // An object stored without a root was never folded (Update), so it has nothing to remove.
  if (root_id.empty()) {
    LOG(ERROR) << "No root id for " << id << "; no checksum to remove";
    return false;
  }
  const std::string object_key = ChecksumObjectKey(id);
  ChecksumValue object_record;
  if (!ReadRecord(*batch, object_key, &object_record)) return false;
  const uint64_t old = object_record.hash();
  batch->Delete(object_key);

  const std::string group_key = ChecksumGroupKey(root_id, ID::Type(id));
  ChecksumValue group;
  if (!ReadRecord(*batch, group_key, &group)) return false;
  group.set_hash(group.hash() ^ old);
  batch->Put(group_key, Serialize(group));

  const std::string root_key = ChecksumRootKey(root_id);
  ChecksumValue root;
  if (!ReadRecord(*batch, root_key, &root)) return false;
  root.set_hash(root.hash() ^ old);
  batch->Put(root_key, Serialize(root));
  return true;
}

bool Checksum::TombstoneCellChunks(db::WriteView* batch, const std::string& root_id,
                                   std::set<std::string>* row_ids, bool* more) {
  // Rows removed per call: the caller commits and calls again, so that one batch stays small.
  constexpr int kMaxEntriesPerCall = 100;
  *more = false;
  if (root_id.empty()) {
    LOG(ERROR) << "Cannot remove the row checksums of an empty root id";
    return false;
  }
  uint64_t delta = 0;
  int count = 0;
  std::vector<std::string> removed;
  // Records that keep the entries of edited rows, by key.
  std::vector<std::pair<std::string, RowChecksums>> kept;
  bool read_failed = false;
  {
    const std::unique_ptr<db::Snapshot> snapshot = db_->GetSnapshot();
    db::ReadOptions options;
    options.set_snapshot(*snapshot);
    batch->Scan(options, ChecksumRowPrefix(root_id),
                [&](const leveldb::Slice& key, const leveldb::Slice& value) {
                  RowChecksums rows;
                  checksum_internal::ParseRecord(value, &rows);
                  RowChecksums edited;
                  int taken = 0;
                  for (const RowChecksum& entry : rows.checksums()) {
                    // A row with cells edited here and not yet answered keeps its chunk, and
                    // so its checksum: the answer to their upload folds the server's version.
                    std::string mark;
                    const leveldb::Status status =
                        batch->Get(DirtyChunkKey(root_id, entry.row_id()), &mark);
                    if (status.ok()) {
                      *edited.add_checksums() = entry;
                      continue;
                    }
                    if (!status.IsNotFound()) {
                      read_failed = true;
                      return false;
                    }
                    delta ^= entry.checksum();
                    row_ids->insert(entry.row_id());
                    ++taken;
                  }
                  if (taken == 0) return true;
                  if (edited.checksums_size() == 0) {
                    removed.push_back(key.ToString());
                  } else {
                    kept.emplace_back(key.ToString(), std::move(edited));
                  }
                  count += taken;
                  if (count > kMaxEntriesPerCall) {
                    *more = true;
                    return false;
                  }
                  return true;
                });
  }
  if (read_failed) {
    LOG(ERROR) << "Could not read the edit marks of the rows of " << root_id;
    row_ids->clear();
    *more = false;
    return false;
  }
  for (const std::string& key : removed) batch->Delete(key);
  for (const auto& [key, rows] : kept) batch->Put(key, Serialize(rows));

  const std::string group_key = ChecksumGroupKey(root_id, proto::id::CELL_SECTION);
  ChecksumValue group;
  if (!ReadRecord(*batch, group_key, &group)) return false;
  group.set_hash(group.hash() ^ delta);
  batch->Put(group_key, Serialize(group));
  const std::string root_key = ChecksumRootKey(root_id);
  ChecksumValue root;
  if (!ReadRecord(*batch, root_key, &root)) return false;
  root.set_hash(root.hash() ^ delta);
  batch->Put(root_key, Serialize(root));
  return true;
}

}  // namespace syncer
