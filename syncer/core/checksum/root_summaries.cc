// What the server API needs of the root and group records, and the life of the root markers.
#include <set>

#include "google/protobuf/repeated_field.h"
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

namespace {

// Whether the walk `scan` ended at the end of its range, not on a read error, which it logs.
bool WalkedWhole(const db::PrefixScan& scan, const std::string& what) {
  // A PrefixScan stops being valid both at the end of its range and on a read error, so the loop
  // alone can't tell the two apart. The callers ask here after their loop, and a walk cut short
  // isn't taken for a complete one.
  if (scan.status().ok()) return true;
  LOG(ERROR) << "Could not read " << what << ": " << scan.status().ToString();
  return false;
}

// The ids of every marker of one sort, read under a snapshot, into `roots`. False when a read
// error cut the walk short.
bool ReadMarkedRoots(const db::DB& db, const std::string& prefix, std::set<std::string>* roots) {
  // On false, `roots` still holds the ids read before the error. PromoteFreshRoots then drops them
  // and writes nothing, while LoadSafeRootIds keeps them, since each id read does have its marker.
  const std::unique_ptr<db::Snapshot> snapshot = db.GetSnapshot();
  db::ReadOptions options;
  options.set_snapshot(*snapshot);
  db::PrefixScan scan(db, options, prefix);
  for (; scan.Valid(); scan.Next()) roots->insert(scan.suffix().ToString());
  return WalkedWhole(scan, "the markers under " + prefix);
}

}  // namespace

// Calls `fn` once for each root that is neither a guest nor ignored, in key order. On a read error
// it returns false after `fn` has already run for the roots before it, so a caller that collects
// them holds only a part.
bool Checksum::ForEachRootChecksum(
    const std::function<void(const std::string& root_id, uint64_t hash)>& fn) const {
  std::set<std::string> ignored;
  {
    // The ignored ids are copied so that the lock is held neither during the store walk nor while
    // `fn` runs. An id ignored or restored after the copy doesn't change this walk.
    Lock lock(&ignored_lock_);
    ignored = ignored_root_ids_;
  }
  const std::unique_ptr<db::Snapshot> snapshot = db_->GetSnapshot();
  db::ReadOptions options;
  options.set_snapshot(*snapshot);
  db::PrefixScan scan(*db_, options, ChecksumRootPrefix());
  for (; scan.Valid(); scan.Next()) {
    ChecksumValue root;
    ParseRecord(scan.value(), &root);
    std::string root_id = scan.suffix().ToString();
    if (root.is_guest() || ignored.contains(root_id)) continue;
    fn(root_id, root.hash());
  }
  return WalkedWhole(scan, "the root checksums");
}

// XOR gives the same result in whatever order the roots come: hashes 5 and 3 give 6 either way.
// With no root to count it is 0.
uint64_t Checksum::XorRootChecksums() const {
  uint64_t compound = 0;
  ForEachRootChecksum([&](const std::string&, uint64_t hash) { compound ^= hash; });
  return compound;
}

bool Checksum::AddRootChecksums(proto::api::ChecksumRequest* request) const {
  request->set_use_modal_checksums(true);
  request->set_use_recipe3_checksums(true);
  request->set_fix_dirty_recipe3_compound(true);
  return ForEachRootChecksum([&](const std::string& root_id, uint64_t hash) {
    proto::api::RootData* root = request->add_root_data();
    root->set_root_id(root_id);
    root->set_checksum(hash);
    // Only threads get this flag, and only while the root is not yet marked as checksummed.
    if (ID::Type(root_id) == proto::id::THREAD && !IsRootIdChecksummed(root_id)) {
      root->set_never_matched(true);
    }
  });
}

bool Checksum::GetAllRootData(proto::api::ChecksumRequest* request,
                              const proto::api::SyncerResponse& response) const {
  // Markers and root metadata are sent only for roots whose own kind is in this set; other roots
  // still send their group hashes and sequences.
  const std::set<int> marker_kinds(response.load_object_types().begin(),
                                   response.load_object_types().end());
  request->set_partial_request(true);
  request->set_use_modal_checksums(true);
  request->set_use_recipe3_checksums(true);
  // The root record and its group records are read under one snapshot. A write between the two
  // reads could otherwise pair a root hash with groups it was not folded from.
  const std::unique_ptr<db::Snapshot> snapshot = db_->GetSnapshot();
  db::ReadOptions options;
  options.set_snapshot(*snapshot);
  for (const std::string& root_id : response.root_ids_to_sync()) {
    proto::api::RootData* root_data = request->add_root_data();
    root_data->set_root_id(root_id);
    root_data->set_checksum(0);
    std::string value;
    const leveldb::Status read = db_->Get(options, ChecksumRootKey(root_id), &value);
    // A root with no record stays in the request with checksum 0 and no groups, which shows it as
    // holding nothing.
    if (read.IsNotFound()) continue;
    // A root shown as holding nothing is sent whole again, with tombstones over what it holds.
    if (!read.ok()) {
      LOG(ERROR) << "Could not read the root checksum of " << root_id << ": " << read.ToString();
      return false;
    }
    ChecksumValue root;
    ParseRecord(value, &root);
    root_data->set_checksum(root.hash());
    if (!AddGroupData(root_id, marker_kinds.contains(ID::Type(root_id)), options, root_data)) {
      return false;
    }
  }
  return true;
}

bool Checksum::AddGroupData(const std::string& root_id, bool markers,
                            const db::ReadOptions& options, proto::api::RootData* root_data) const {
  return ReadGroups(root_id, markers, options, root_data->mutable_group_data(),
                    root_data->mutable_root_metadata());
}

// Appends one entry per group record and returns false if the walk was cut short, with the groups
// read so far already appended. The caller chooses the snapshot through `options`.
bool Checksum::ReadGroups(const std::string& root_id, bool markers, const db::ReadOptions& options,
                          google::protobuf::RepeatedPtrField<proto::api::GroupData>* groups,
                          google::protobuf::RepeatedPtrField<RootMetadata>* root_metadata) const {
  const proto::id::Type root_kind = ID::Type(root_id);
  db::PrefixScan scan(*db_, options, ChecksumGroupPrefix(root_id));
  for (; scan.Valid(); scan.Next()) {
    int32_t kind;
    if (!checksum_internal::GroupKind(scan.suffix(), &kind)) continue;
    ChecksumValue group;
    ParseRecord(scan.value(), &group);
    proto::api::GroupData* data = groups->Add();
    data->set_id_type(static_cast<proto::id::Type>(kind));
    data->set_group_checksum(group.hash());
    data->set_max_sequence(group.sequence());
    if (!markers) continue;
    // The metadata index goes out only together with its marker. Presence is tested, not the
    // value, so a marker stored as 0 is still sent.
    if (group.has_load_object_marker_sequence()) {
      data->set_load_object_marker_sequence(group.load_object_marker_sequence());
      data->set_load_object_metadata_index(group.load_object_metadata_index());
    }
    if (group.has_checksum_marker_sequence()) {
      data->set_checksum_marker_sequence(group.checksum_marker_sequence());
      data->set_checksum_metadata_index(group.checksum_metadata_index());
    }
    // Root metadata is kept on one group record only, that of the root's own kind: for a thread
    // root, the THREAD group. The metadata of that record replaces what `root_metadata` held;
    // without `markers` it is left alone.
    if (kind == root_kind) *root_metadata = group.root_metadata();
  }
  return WalkedWhole(scan, "the groups of " + root_id);
}

// Gives 0 both for a root without a record and for a failed read. MarkIfChecksumMatches turns away
// a reported 0 before it compares, so there neither case can count as a match.
uint64_t Checksum::ReadRootChecksum(const std::string& root_id) const {
  std::string value;
  if (!db_->Get(db::ReadOptions(), ChecksumRootKey(root_id), &value).ok()) return 0;
  ChecksumValue root;
  ParseRecord(value, &root);
  return root.hash();
}

bool Checksum::PromoteFreshRoots(Changes* changes, Mutex* store_lock) {
  // The store lock is held from the reading of the fresh markers to the commit, so no writer that
  // takes it can change the markers in between and have its change overwritten by this batch.
  Lock lock(store_lock);
  std::set<std::string> fresh;
  if (!ReadMarkedRoots(*db_, kChecksumFreshSpace, &fresh)) return false;
  if (fresh.empty()) return true;
  // Both halves go into one batch, so a root never loses its fresh marker without gaining the safe
  // one, even if the process stops midway.
  leveldb::WriteBatch batch;
  for (const std::string& root_id : fresh) {
    batch.Delete(ChecksumFreshKey(root_id));
    batch.Put(ChecksumSafeKey(root_id), "");
  }
  if (!CheckWriteStatus(db_->Write(db::WriteOptions(), &batch), changes, delegate_)) {
    return false;
  }
  // The set in memory follows only after the commit succeeded; a failed write leaves it without
  // these roots. The lock is taken while the store lock is still held, so code that needs both
  // must take them in this order.
  Lock set_lock(&checksummed_lock_);
  checksummed_root_ids_.insert(fresh.begin(), fresh.end());
  return true;
}

bool Checksum::LoadSafeRootIds() {
  std::set<std::string> safe;
  const bool whole = ReadMarkedRoots(*db_, kChecksumSafeSpace, &safe);
  Lock lock(&checksummed_lock_);
  // Roots already in the set when the load ends are merged in before the swap, so a root marked
  // while the store was being read isn't lost. After a read error the ids that were read still
  // count, and the result is false.
  safe.insert(checksummed_root_ids_.begin(), checksummed_root_ids_.end());
  checksummed_root_ids_.swap(safe);
  return whole;
}

// Three outcomes, so that a caller can tell a failed read from a root that was never opened.
ReadResult Checksum::WasRootOpened(const std::string& root_id) const {
  std::string value;
  const leveldb::Status read = db_->Get(db::ReadOptions(), ChecksumOpenedKey(root_id), &value);
  if (read.ok()) return ReadResult::kFound;
  if (read.IsNotFound()) return ReadResult::kNotFound;
  LOG(ERROR) << "Could not read whether " << root_id << " was opened: " << read.ToString();
  return ReadResult::kFailed;
}

// The key alone records the fact: WasRootOpened looks at the status of its read, not at the value.
bool Checksum::MarkRootOpened(const std::string& root_id) {
  return db_->Put(db::WriteOptions(), ChecksumOpenedKey(root_id), "").ok();
}

// ApplySyncerResponse adds the roots to destroy before it removes the roots to sync, so an id
// named in both lists ends up not ignored.
void Checksum::AddIgnoredRootIds(const google::protobuf::RepeatedPtrField<std::string>& ids) {
  if (ids.empty()) return;
  Lock lock(&ignored_lock_);
  ignored_root_ids_.insert(ids.begin(), ids.end());
}

void Checksum::RemoveIgnoredRootIds(const google::protobuf::RepeatedPtrField<std::string>& ids) {
  if (ids.empty()) return;
  Lock lock(&ignored_lock_);
  for (const std::string& id : ids) ignored_root_ids_.erase(id);
}

}  // namespace syncer
