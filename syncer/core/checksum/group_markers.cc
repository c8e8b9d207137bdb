// The server's load-object and checksum markers of one root, kept on its group records.
#include <map>
#include <set>

#include "leveldb/write_batch.h"
#include "proto/api.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/checksum/checksum.h"
#include "syncer/core/checksum/records.h"
#include "syncer/core/checksum/write_status.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/db/prefix_scan.h"

namespace syncer {

using checksum_internal::ParseRecord;
using checksum_internal::Serialize;

// Works on copies in memory: it loads the root's groups, counts the markers on each metadata
// index, finds or adds the incoming metadata, moves the markers to it, drops metadata left without
// markers and commits the changed groups. A false return before the commit leaves the stored
// records as they were.
bool Checksum::UpdateGroupMarkers(const proto::api::RootData& root_data, Changes* changes,
                                  Mutex* store_lock) {
  if (root_data.group_data().empty()) return true;
  const std::string& root_id = root_data.root_id();
  // Every marker points at a metadata entry; without one there is nothing to point at.
  if (root_data.root_metadata().empty()) {
    LOG(ERROR) << "Marker update for " << root_id << " without root metadata; ignoring.";
    return false;
  }
  // The metadata entries are kept on the group record of the root's own kind; markers on other
  // groups refer to them by index.
  const int32_t root_kind = ID::Type(root_id);

  // A fold of the same root between the reads below and the commit would be overwritten.
  Lock lock(store_lock);
  std::map<int32_t, ChecksumValue> groups;
  std::map<int32_t, int32_t> references;  // Marker fields per metadata index; absent is 0.
  {
    db::PrefixScan scan(*db_, db::ReadOptions(), ChecksumGroupPrefix(root_id));
    for (; scan.Valid(); scan.Next()) {
      // Cell-section groups are loaded too: an update of their markers must keep their hash
      // and sequence, and their markers hold on to metadata like any other.
      int32_t kind;
      if (!checksum_internal::GroupKind(scan.suffix(), &kind)) continue;
      ChecksumValue& group = groups[kind];
      ParseRecord(scan.value(), &group);
      if (group.load_object_marker_sequence() != 0)
        ++references[group.load_object_metadata_index()];
      if (group.has_checksum_metadata_index()) ++references[group.checksum_metadata_index()];
    }
    // A scan cut short would undercount the references, and metadata still in use could then be
    // dropped below.
    if (!scan.status().ok()) {
      LOG(ERROR) << "Markers of " << root_id << " not updated: " << scan.status().ToString();
      return false;
    }
  }

  std::set<int32_t> changed_kinds;
  // Creates an empty group when none is stored. The reference stays valid while later lookups
  // insert more kinds, because std::map does not move its elements.
  ChecksumValue& root_group = groups[root_kind];
  const RootMetadata& incoming = root_data.root_metadata(0);
  const std::string incoming_bytes = Serialize(incoming);
  int32_t index = 0;
  bool found = false;
  std::set<int32_t> used;
  for (const RootMetadata& stored : root_group.root_metadata()) {
    RootMetadata unindexed = stored;
    unindexed.clear_metadata_index();
    if (Serialize(unindexed) == incoming_bytes) {
      index = stored.metadata_index();
      // One count stands for whatever markers this update moves here. The moves below only lower
      // the count of the old index, so without it the cleanup could drop this entry.
      ++references[index];
      found = true;
      break;
    }
    used.insert(stored.metadata_index());
  }
  // With no match, the loop above has seen every stored index, so the first gap is free: with 0, 1
  // and 3 in use, the new entry gets 2.
  if (!found) {
    while (used.contains(index)) ++index;
    RootMetadata* added = root_group.add_root_metadata();
    *added = incoming;
    added->set_metadata_index(index);
    ++references[index];
    changed_kinds.insert(root_kind);
  }

  bool load_seen = false;
  bool checksum_seen = false;
  for (const proto::api::GroupData& update : root_data.group_data()) {
    const int32_t kind = update.id_type();
    ChecksumValue& group = groups[kind];
    if (update.has_load_object_marker_sequence()) {
      if (group.load_object_metadata_index() != index) {
        if (group.has_load_object_marker_sequence()) {
          --references[group.load_object_metadata_index()];
        }
        group.set_load_object_metadata_index(index);
      }
      group.set_load_object_marker_sequence(update.load_object_marker_sequence());
      changed_kinds.insert(kind);
      load_seen = true;
    }
    if (update.has_checksum_marker_sequence()) {
      group.set_checksum_marker_sequence(update.checksum_marker_sequence());
      // Unlike the load marker's index, this one is stored even when it is 0, since the count
      // above goes by its presence.
      if (!group.has_checksum_metadata_index()) {
        group.set_checksum_metadata_index(index);
      } else if (group.checksum_metadata_index() != index) {
        --references[group.checksum_metadata_index()];
        group.set_checksum_metadata_index(index);
      }
      changed_kinds.insert(kind);
      checksum_seen = true;
    }
  }
  if (changed_kinds.empty()) return true;
  // The changes so far are in memory only, so returning here leaves the store untouched.
  if (load_seen && checksum_seen) {
    LOG(ERROR) << "Updates to both load_object and checksum marker sequences "
               << "unexpectedly seen; ignoring.";
    return false;
  }

  // Drops the metadata entries that no marker points at any more.
  for (bool removed = true; removed;) {
    removed = false;
    auto* metadata = root_group.mutable_root_metadata();
    for (int i = 0; i < metadata->size(); ++i) {
      const int32_t unused = metadata->Get(i).metadata_index();
      // When the only marker on index 0 moves to a new entry 1, the counts become 0 and 1: entry 0
      // goes and entry 1 stays.
      if (references[unused] != 0) continue;
      metadata->erase(metadata->begin() + i);
      references[unused] = -1;
      changed_kinds.insert(root_kind);
      removed = true;
      break;
    }
  }

  // A marker and its metadata can sit in different group records; one batch keeps either from
  // being stored without the other.
  leveldb::WriteBatch batch;
  for (const auto& [kind, group] : groups) {
    if (changed_kinds.contains(kind)) batch.Put(ChecksumGroupKey(root_id, kind), Serialize(group));
  }
  return CheckWriteStatus(db_->Write(db::WriteOptions(), &batch), changes, delegate_);
}

}  // namespace syncer
