// The write primitives: each puts one object or cell chunk into the batch in flight together with
// everything that depends on it.
#include <cstring>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/checksum/checksum.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/dirty_chunk_marks.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/db/write_view.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/index.h"
#include "syncer/core/records/record_helpers.h"
#include "syncer/core/store/delegates.h"
#include "syncer/core/store/storage.h"

namespace syncer {

namespace pb = google::protobuf;

namespace {

// Kinds from this code up have no object key, except CRM records.
constexpr int kFirstKindWithoutKey = 62;

// Whether `id` keys an object of `type`. A record read back from the store is used as far as it
// parsed, so its id may be missing or of another kind.
bool KeysObjectOf(const Type& type, const std::string& id) {
  const proto::id::Type kind = ID::Type(id);
  return kind == type.type() &&
         (static_cast<int>(kind) < kFirstKindWithoutKey || kind == proto::id::BRIGHTLANE_RECORD);
}

}  // namespace

bool Storage::WriteObject(const Type& type, const pb::Message& message, const pb::Message* stored,
                          db::WriteView* batch, Changes* changes) {
  const std::string id = type.id(message);
  if (ID::Type(id) == proto::id::CELL_SECTION) {
    LOG(WARN) << "Did not save write to cell: " << id;
    return true;
  }
  if (!KeysObjectOf(type, id)) {
    LOG(ERROR) << "Not writing a " << message.GetTypeName() << " with the id '" << id
               << "': not an object id of its kind";
    return false;
  }
  SetObjectKey(id, &object_key_);
  message.SerializePartialToString(&object_bytes_);
  batch->Put(object_key_, object_bytes_);
  type.UpdateIndexes(batch->batch(), Index(db_), nullptr, message, stored, false, changes);
  type.UpdateParcels(batch->batch(), this, message, false, changes);
  const bool unsettled = type.is_dirty(message) || type.is_pending(message);
  if (unsettled) {
    batch->Put(DirtyKey(id), "");
  } else {
    batch->DeleteIfStored(DirtyKey(id));
  }
  // Checksums follow the server's state only.
  if (!unsettled && !ID::IsTempId(id) && checksum_ != nullptr) {
    ChecksumBatch fold(checksum_, batch);
    type.UpdateChecksum(batch->batch(), message, &fold);
  }
  if (observer_ != nullptr) {
    // Told once the batch commits: the indexes must not show what may never be stored.
    CHECK(write_state_ != nullptr && write_state_->view() == batch);
    write_state_->written_.push_back({&type, &message, changes});
  }
  if (changes != nullptr) changes->AddObject(type, message, false);
  return true;
}

bool Storage::OverwriteExisting(const Type& type, const pb::Message& incoming,
                                const pb::Message& existing, db::WriteView* batch,
                                Changes* changes) {
  const std::string new_id = type.id(incoming);
  const std::string old_id = type.id(existing);
  if (ID::Type(new_id) == proto::id::CELL_SECTION) {
    LOG(WARN) << "Did not overwrite cell: " << old_id;
    return true;
  }
  if (!KeysObjectOf(type, new_id) || !KeysObjectOf(type, old_id)) {
    LOG(ERROR) << "Not overwriting the " << incoming.GetTypeName() << " '" << old_id << "' with '"
               << new_id << "': not an object id of its kind";
    return false;
  }
  type.UpdateIndexes(batch->batch(), Index(db_), nullptr, existing, nullptr, true, changes);
  type.UpdateParcels(batch->batch(), this, incoming, true, changes);
  if (new_id == old_id) return true;
  batch->Delete(ObjectKey(old_id));
  batch->Delete(DirtyKey(old_id));
  if (ID::IsTempId(old_id)) batch->Put(TempIdKey(old_id), new_id);
  return true;
}

void Storage::UpdateDirtyObject(leveldb::Slice id, const pb::Message& message,
                                db::WriteView* batch) {
  if (ID::Type(id) == proto::id::CELL_SECTION) {
    LOG(WARN) << "Did not save write to cell: " << id.ToString();
    return;
  }
  SetObjectKey(id, &object_key_);
  message.SerializePartialToString(&object_bytes_);
  batch->Put(object_key_, object_bytes_);
  // With its mark, as every write of an unsettled record: see ClaimDirtyObjects.
  batch->Put(DirtyKey(id), "");
}

void Storage::WriteCellChunk(const std::string& thread_id, const std::string& row_id,
                             const CellChunk& chunk, db::WriteView* batch, Changes* changes) {
  batch->Put(ChunkKey(thread_id, row_id), chunk.SerializePartialAsString());
  const bool unsettled = ChunkHasDirtyCells(chunk);
  if (unsettled) {
    batch->Put(DirtyChunkKey(thread_id, row_id), "");
  } else {
    batch->Delete(DirtyChunkKey(thread_id, row_id));
  }
  if (!unsettled && !ID::IsTempId(row_id) && checksum_ != nullptr) {
    checksum_->UpdateCellChunk(batch, chunk);
  }
  if (changes != nullptr) changes->AddCellRow(chunk.document_id(), chunk.container_id(), row_id);
}

void Storage::UpdateLocalIndexesForTypes(const std::set<int>& kinds, Changes* changes) {
  if (observer_ != nullptr && !kinds.empty()) observer_->KindsWritten(kinds, changes);
}

bool Storage::ForEachDirtyObject(const db::WriteView& batch,
                                 const std::function<void(leveldb::Slice id)>& visit) const {
  if (write_state_ != nullptr && write_state_->dirty_referrers != nullptr &&
      write_state_->view() == &batch) {
    // An answer is renaming objects: only the dirty objects that refer to the renamed id can
    // change, and those that lost their mark in this answer are passed over.
    std::string value;
    for (const std::string& id : *write_state_->dirty_referrers) {
      const leveldb::Status status = batch.Get(DirtyKey(id), &value);
      if (status.IsNotFound()) continue;
      if (!status.ok()) return false;
      visit(id);
    }
    return true;
  }
  const std::string prefix = DirtyKey("");
  const leveldb::Status status =
      batch.Scan(db::ReadOptions(), prefix, [&](const leveldb::Slice& key, const leveldb::Slice&) {
        visit(leveldb::Slice(key.data() + prefix.size(), key.size() - prefix.size()));
        return true;
      });
  return status.ok();
}

bool Storage::ForEachDirtyChunk(
    const db::WriteView& batch,
    const std::function<void(leveldb::Slice thread_id, leveldb::Slice row_id)>& visit) const {
  const size_t prefix_size = std::strlen(kDirtyChunkSpace);
  const leveldb::Status status = batch.Scan(
      db::ReadOptions(), kDirtyChunkSpace, [&](const leveldb::Slice& key, const leveldb::Slice&) {
        const db::DirtyChunkMark mark = db::SplitDirtyChunkMark(
            key, leveldb::Slice(key.data() + prefix_size, key.size() - prefix_size));
        visit(mark.thread_id, mark.row_id);
        return true;
      });
  return status.ok();
}

bool Storage::ReplaceIdInDirtyObjects(const std::set<int>& kinds,
                                      const std::vector<const char*>& fields,
                                      const std::string& old_id, const std::string& new_id,
                                      db::WriteView* batch) {
  std::vector<std::string> ids;
  const bool walked = ForEachDirtyObject(*batch, [&](leveldb::Slice id) {
    // The renamed object itself is not a child of itself: a new folder's `full_path` is its own
    // id, and rewriting it would put its temporary record back.
    if (!ID::IsTempId(id) || id == leveldb::Slice(old_id)) return;
    if (kinds.count(ID::Type(id)) == 0) return;
    ids.push_back(id.ToString());
  });
  for (const std::string& id : ids) {
    std::unique_ptr<pb::Message> message = kinds_.Get(id).New();
    if (message == nullptr || ReadInWrite(*batch, id, message.get()) != ReadResult::kFound) {
      continue;
    }
    bool changed = false;
    for (const char* name : fields) {
      const pb::FieldDescriptor* field = message->GetDescriptor()->FindFieldByName(name);
      if (field == nullptr || field->is_repeated() ||
          field->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING ||
          message->GetReflection()->GetString(*message, field) != old_id) {
        continue;
      }
      message->GetReflection()->SetString(message.get(), field, new_id);
      changed = true;
    }
    if (changed) UpdateDirtyObject(id, *message, batch);
  }
  return walked;
}

}  // namespace syncer
