// Rewriting one root's records from checksums that the store has just collected.
#include "leveldb/write_batch.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/checksum/checksum.h"
#include "syncer/core/checksum/records.h"
#include "syncer/core/checksum/write_status.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/db/write_view.h"

namespace syncer {

using checksum_internal::GroupKind;
using checksum_internal::ParseRecord;
using checksum_internal::ReadRecord;
using checksum_internal::Serialize;

bool Checksum::RebuildChecksumsForRoot(const std::string& root_id, const std::set<int32_t>& kinds,
                                       const std::map<std::string, uint64_t>& part_checksums,
                                       const std::map<std::string, uint64_t>& row_checksums,
                                       bool clear_marker_sequences, Changes* changes) {
  leveldb::WriteBatch write_batch;
  // Rows of one bucket share a record: each row reads what the rows before it left.
  db::WriteView batch(db_, &write_batch);
  std::map<int32_t, uint64_t> group_hashes;
  for (const int32_t kind : kinds) group_hashes[kind] = 0;

  for (const auto& [id, part] : part_checksums) {
    ChecksumValue object;
    object.set_hash(part);
    batch.Put(ChecksumObjectKey(id), Serialize(object));
    group_hashes[ID::Type(id)] ^= part;
  }
  for (const auto& [row_id, sum] : row_checksums) {
    const std::string key = ChecksumRowKey(root_id, row_id);
    RowChecksums rows;
    ReadRecord(batch, key, &rows);
    RowChecksum* entry = nullptr;
    for (RowChecksum& candidate : *rows.mutable_checksums()) {
      if (candidate.row_id() == row_id) {
        entry = &candidate;
        break;
      }
    }
    if (entry == nullptr) {
      entry = rows.add_checksums();
      entry->set_row_id(row_id);
    }
    entry->set_checksum(sum);
    batch.Put(key, Serialize(rows));
    group_hashes[proto::id::CELL_SECTION] ^= sum;
  }
  for (const auto& [kind, hash] : group_hashes) {
    const std::string key = ChecksumGroupKey(root_id, kind);
    ChecksumValue group;
    if (ReadRecord(batch, key, &group) && clear_marker_sequences) {
      group.clear_load_object_marker_sequence();
      group.clear_checksum_marker_sequence();
      group.clear_load_object_metadata_index();
      group.clear_checksum_metadata_index();
      group.clear_root_metadata();
    }
    group.set_hash(hash);
    batch.Put(key, Serialize(group));
  }
  // The root's hash is that of all its groups, those not rebuilt included: the server compares
  // it with the sum of every group it holds for the root.
  uint64_t root_hash = 0;
  const std::string group_prefix = ChecksumGroupPrefix(root_id);
  batch.Scan(db::ReadOptions(), group_prefix,
             [&](const leveldb::Slice& key, const leveldb::Slice& value) {
               const leveldb::Slice suffix(key.data() + group_prefix.size(),
                                           key.size() - group_prefix.size());
               int32_t kind;
               if (!GroupKind(suffix, &kind)) return true;
               ChecksumValue group;
               ParseRecord(value, &group);
               root_hash ^= group.hash();
               return true;
             });
  const std::string root_key = ChecksumRootKey(root_id);
  ChecksumValue root;
  root.set_hash(root_hash);
  ChecksumValue stored_root;
  if (ReadRecord(batch, root_key, &stored_root)) {
    if (stored_root.deleted()) root.set_deleted(true);
    if (stored_root.is_guest()) root.set_is_guest(true);
  }
  batch.Put(root_key, Serialize(root));
  batch.Put(ChecksumFreshKey(root_id), "");

  // A record that could not be read would be rebuilt from nothing: keep the stored ones.
  if (batch.read_failed()) {
    LOG(ERROR) << "Checksums of " << root_id << " not rebuilt: a read failed";
    return false;
  }
  return CheckWriteStatus(db_->Write(db::WriteOptions(), &write_batch), changes, delegate_);
}

}  // namespace syncer
