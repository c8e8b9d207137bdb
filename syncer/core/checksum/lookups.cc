// Read-only questions of the sync loops about the checksum records.
#include <memory>

#include "google/protobuf/repeated_field.h"
#include "proto/api.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/checksum/checksum.h"
#include "syncer/core/checksum/records.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/dirty_chunk_marks.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/db/prefix_scan.h"
#include "syncer/core/records/store_reader.h"

namespace syncer {

using checksum_internal::ParseRecord;

namespace {

// The roots of the store's local edits that the server has not answered yet: of the dirty
// objects that can be read (temporary ones aside) and of the dirty cell chunks.
std::unique_ptr<std::set<std::string>> ReadDirtyRoots(const db::DB& db,
                                                      const StoreReader& storage) {
  auto roots = std::make_unique<std::set<std::string>>();
  // Both walks over the dirty marks see the same moment. The objects themselves are read through
  // storage, which is not handed this snapshot.
  const std::unique_ptr<db::Snapshot> snapshot = db.GetSnapshot();
  db::ReadOptions options;
  options.set_snapshot(*snapshot);
  for (db::PrefixScan scan(db, options, kDirtySpace); scan.Valid(); scan.Next()) {
    const leveldb::Slice id = scan.suffix();
    if (ID::IsTempId(id)) continue;
    const Type& type = Type::Get(id);
    const std::unique_ptr<google::protobuf::Message> object = type.New();
    // The root can only be told from the object's contents, so an id without a message type or a
    // readable object adds nothing.
    if (object == nullptr || !storage.Read(id, object.get(), false)) continue;
    roots->insert(type.root_id(*object));
  }
  // A chunk mark carries its thread id, so no object has to be read here.
  db::ForEachDirtyChunkMark(db, options, [&](const db::DirtyChunkMark& mark) {
    roots->insert(mark.thread_id.ToString());
    return true;
  });
  return roots;
}

}  // namespace

// True only when the stored root hash equals the probe's. On a mismatch the reason becomes "dirty"
// if the root has unanswered local edits; otherwise it is left as the caller passed it.
bool Checksum::CheckRootForProbe(const StoreReader& storage, const proto::api::RootProbe& probe,
                                 std::string* reason,
                                 std::unique_ptr<std::set<std::string>>* dirty_roots) const {
  std::string value;
  // A missing root record counts as "failed" just like a read error.
  if (!db_->Get(db::ReadOptions(), ChecksumRootKey(probe.root_id()), &value).ok()) {
    *reason = "failed";
    return false;
  }
  ChecksumValue root;
  ParseRecord(value, &root);
  if (root.hash() == probe.checksum()) return true;
  // The scan is put off until the first mismatch and its result kept in the caller's pointer, so
  // further probes given the same pointer reuse it and do not see edits made since.
  if (*dirty_roots == nullptr) *dirty_roots = ReadDirtyRoots(*db_, storage);
  if ((*dirty_roots)->contains(probe.root_id())) *reason = "dirty";
  return false;
}

bool Checksum::ReadObjectChecksums(const google::protobuf::RepeatedPtrField<std::string>& ids,
                                   std::map<std::string, uint64_t>* checksums) const {
  const std::unique_ptr<db::Snapshot> snapshot = db_->GetSnapshot();
  db::ReadOptions options;
  options.set_snapshot(*snapshot);
  for (const std::string& id : ids) {
    // Checksums of cell sections are folded into row records, so they are not looked up by object
    // id.
    if (ID::IsCellSectionId(id)) continue;
    std::string value;
    const leveldb::Status read = db_->Get(options, ChecksumObjectKey(id), &value);
    // An id without a record is left out of the map, which keeps it distinct from a stored hash of
    // 0.
    if (read.IsNotFound()) continue;
    if (!read.ok()) {
      LOG(ERROR) << "Could not read the checksum of " << id << ": " << read.ToString();
      // Entries added before the failure stay in the map, so it is complete only when the result
      // is true.
      return false;
    }
    ChecksumValue object;
    ParseRecord(value, &object);
    (*checksums)[id] = object.hash();
  }
  return true;
}

bool Checksum::ReadGroupData(const std::string& root_id, const db::ReadOptions& options,
                             proto::api::ObjectRequest* request) const {
  return ReadGroups(root_id, /*markers=*/true, options, request->mutable_group_data(),
                    request->mutable_root_metadata());
}

bool Checksum::FillObjectRequest(const std::string& root_id,
                                 proto::api::ObjectRequest* request) const {
  request->set_id(root_id);
  // The snapshot must outlive the read below, which uses it through the options so that the
  // request's groups and root metadata come from one state of the store.
  const std::unique_ptr<db::Snapshot> snapshot = db_->GetSnapshot();
  db::ReadOptions options;
  options.set_snapshot(*snapshot);
  return ReadGroupData(root_id, options, request);
}

}  // namespace syncer
