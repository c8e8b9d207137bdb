/*
 * Holds the store's mutex for the length of one edit, so nothing else that takes it can come
 * between the reads and the write. Records found or created become working copies owned by the
 * edit, which the caller changes in place and then marks. Commit hands the marked copies to the
 * store in one call; an edit destroyed without it stores nothing.
 */
#include "syncer/app/handlers/local_edit.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <utility>

#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/store_reader.h"
#include "syncer/core/records/type.h"
#include "syncer/core/store/storage.h"

namespace syncer {

namespace pb = google::protobuf;

LocalEdit::LocalEdit(Storage* storage, Changes* changes)
    : storage_(storage), changes_(changes), failed_reads_(FailedReadsOnThisThread()) {
  storage_->mutex()->Lock();
}

LocalEdit::~LocalEdit() { storage_->mutex()->Unlock(); }

// Null does not tell a missing record from a failed read; Commit catches the latter. Asking again
// gives the same copy, with the changes made so far.
pb::Message* LocalEdit::FindRecord(const std::string& id, const pb::Descriptor* descriptor,
                                   bool follow_temp_id) {
  if (const auto alias = found_as_.find(id); alias != found_as_.end()) {
    // The id named a record of its own kind before; asked for as another kind it is not found.
    pb::Message* record = records_.at(alias->second).get();
    return record->GetDescriptor() == descriptor ? record : nullptr;
  }
  // An id of another kind would read, and later write, a record of the wrong class.
  const Type& type = Type::Get(ID::Type(id));
  if (type.descriptor() != descriptor) return nullptr;
  std::unique_ptr<pb::Message> record = type.New();
  if (!storage_->Read(id, record.get(), follow_temp_id)) return nullptr;
  std::string record_id = type.id(*record);
  // With follow_temp_id the record may carry another id than the one asked for, so both ids lead
  // to one copy. If S is already loaded and T now reads S too, try_emplace keeps the first copy
  // with its changes and drops the new read.
  found_as_[id] = record_id;
  found_as_[record_id] = record_id;
  auto [it, inserted] = records_.try_emplace(std::move(record_id), std::move(record));
  return it->second.get();
}

pb::Message* LocalEdit::CreateRecord(const pb::Message& fields, const std::string& temp_id) {
  const proto::id::Type kind = KindOf(fields.GetDescriptor());
  std::unique_ptr<pb::Message> record(fields.New());
  record->CopyFrom(fields);
  const pb::Reflection* reflection = record->GetReflection();
  const pb::Descriptor* descriptor = record->GetDescriptor();
  const std::string id = temp_id.empty() ? ID::NewTempId(kind) : temp_id;
  CHECK(ID::IsTempId(id) && ID::Type(id) == kind);
  reflection->SetString(record.get(), descriptor->FindFieldByNumber(Type::kIdField), id);
  const pb::FieldDescriptor* dirty = descriptor->FindFieldByNumber(Type::kDirtyField);
  // Dirty numbers that came in with the fields are dropped, so the record ends with the id field's
  // number alone.
  reflection->ClearField(record.get(), dirty);
  reflection->AddInt32(record.get(), dirty, Type::kIdField);
  pb::Message* created = record.get();
  found_as_[id] = id;
  records_[id] = std::move(record);
  // Must follow the insertion into records_, where MarkChanged checks for the record.
  MarkChanged(created);
  return created;
}

void LocalEdit::MarkDirty(pb::Message* record, const char* field_name) {
  const pb::Descriptor* descriptor = record->GetDescriptor();
  const pb::FieldDescriptor* field = descriptor->FindFieldByName(field_name);
  CHECK(field != nullptr);
  record->GetReflection()->AddInt32(record, descriptor->FindFieldByNumber(Type::kDirtyField),
                                    field->number());
  MarkChanged(record);
}

void LocalEdit::MarkChanged(pb::Message* record) {
  // Only a working copy is written; anything else would be lost or written twice.
  CHECK(std::any_of(records_.begin(), records_.end(),
                    [record](const auto& entry) { return entry.second.get() == record; }));
  // Two marks on one record give one write, in the place of the first.
  if (std::find(changed_.begin(), changed_.end(), record) == changed_.end()) {
    changed_.push_back(record);
  }
}

bool LocalEdit::Commit() {
  const std::vector<const pb::Message*> records = std::move(changed_);
  changed_.clear();
  // The count to compare with dates from the constructor and is not renewed, so one failed read
  // makes every later Commit of this edit refuse too.
  if (FailedReadsOnThisThread() != failed_reads_) {
    LOG(ERROR) << "A read of the store failed during the edit; nothing of it is stored";
    if (changes_ != nullptr) changes_->set_leveldb_write_error();
    return false;
  }
  return storage_->Write(records, changes_);
}

proto::id::Type LocalEdit::KindOf(const pb::Descriptor* descriptor) {
  // Where two kinds share a class (sections and cell sections), the lower code is the kind of
  // a record made here.
  static const std::map<const pb::Descriptor*, proto::id::Type> kinds = [] {
    std::map<const pb::Descriptor*, proto::id::Type> result;
    // try_emplace keeps the first kind seen for a class, so the lower code wins only if
    // ForEachType visits codes in ascending order.
    ForEachType([&result](const Type& type) {
      if (type.descriptor() != nullptr) result.try_emplace(type.descriptor(), type.type());
    });
    return result;
  }();
  const auto it = kinds.find(descriptor);
  CHECK(it != kinds.end());
  return it->second;
}

}  // namespace syncer
