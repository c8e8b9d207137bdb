#include "syncer/core/checksum/checksum.h"

#include "leveldb/write_batch.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/db/write_view.h"

namespace syncer {

Checksum::Checksum(db::DB* db) : db_(db) {}

bool Checksum::MarkRootIdChecksummed(const std::string& root_id) {
  // Handlers pass ids from the interface: a temporary one is refused, not a fault of ours.
  if (ID::IsTempId(root_id)) {
    LOG(ERROR) << "Cannot mark the temporary root " << root_id << " checksummed";
    return false;
  }
  if (IsRootIdChecksummed(root_id)) return true;
  if (!db_->Put(db::WriteOptions(), ChecksumSafeKey(root_id), "").ok()) return false;
  Lock lock(&checksummed_lock_);
  checksummed_root_ids_.insert(root_id);
  return true;
}

void Checksum::MarkRootIdChecksummed(const std::string& root_id, db::WriteView* batch) {
  // Reached with ids of server records, which may name a temporary object: refused, as above.
  if (ID::IsTempId(root_id)) {
    LOG(ERROR) << "Cannot mark the temporary root " << root_id << " checksummed";
    return;
  }
  batch->Put(ChecksumSafeKey(root_id), "");
  Lock lock(&checksummed_lock_);
  checksummed_root_ids_.insert(root_id);
}

bool Checksum::IsRootIdChecksummed(const std::string& root_id) const {
  Lock lock(&checksummed_lock_);
  return checksummed_root_ids_.contains(root_id);
}

void ChecksumBatch::Update(leveldb::WriteBatch* batch, const Type& type,
                           const google::protobuf::Message& object) {
  CHECK(batch == view_->batch());
  checksum_->Update(view_, type, object);
}

}  // namespace syncer
