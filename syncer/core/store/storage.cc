/*
 * Keeps track of the one write in flight, commits its batches and reads stored records as that
 * write sees them. A WriteState registers itself in write_state_, and UseBatch gives it a view
 * over a LevelDB batch through which records are read back. Commit writes that batch, settles the
 * shared committed records and then tells the observer, in that order; word of added parcels waits
 * until the WriteState is destroyed. The lookups by id pair a message with its kind handler only
 * when the id's kind and the message's class agree.
 */
#include "syncer/core/store/storage.h"

#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "leveldb/write_batch.h"
#include "platform/clock.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/checksum/write_status.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/db/write_view.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/store/delegates.h"

namespace syncer {

Storage::WriteState::WriteState(Storage* storage, leveldb::WriteBatch* batch) : storage_(storage) {
  CHECK(storage_->write_state_ == nullptr);
  storage_->write_state_ = this;
  if (batch != nullptr) UseBatch(batch);
}

Storage::WriteState::~WriteState() {
  CHECK(storage_->write_state_ == this);
  // Entries still here are only logged: nothing in this destructor deletes the data of those
  // parcels.
  if (!dereferenced_parcels.empty()) {
    LOG(ERROR) << dereferenced_parcels.size()
               << " dereferenced parcels remaining in WriteState object when deleted.";
  }
  // The delegate is called while write_state_ still points here, so a WriteState made from inside
  // these calls would fail the constructor's check.
  if (storage_->delegate_ != nullptr) {
    if (parcels_added) storage_->delegate_->ParcelsAdded();
    if (pending_parcels_added) storage_->delegate_->PendingParcelsAdded();
  }
  storage_->write_state_ = nullptr;
}

// The view takes the committed_ pointer as it is now, so ShareCommittedRecords has to run before
// the UseBatch whose view is to share records. The returned pointer refers to storage inside
// view_, and the next UseBatch replaces what it points to.
db::WriteView* Storage::WriteState::UseBatch(leveldb::WriteBatch* batch) {
  written_.clear();
  view_.emplace(storage_->db_, batch, committed_.get());
  return &*view_;
}

void Storage::WriteState::ShareCommittedRecords(std::vector<std::string> prefixes) {
  committed_ = std::make_unique<db::CommittedRecords>(std::move(prefixes));
}

// Members are initialised in the order the class declares them: mutex_ comes before reader_, so
// the reader is handed the address of a lock that already exists.
Storage::Storage(Parts parts)
    : db_(parts.db),
      checksum_(parts.checksum),
      observer_(parts.observer),
      presence_(parts.presence),
      clock_(parts.clock != nullptr ? parts.clock : Clock::Real()),
      local_document_snapshot_capacity_(parts.local_document_snapshot_capacity),
      kinds_(std::move(parts.user_id)),
      reader_(db_, &mutex_) {}

Storage::~Storage() = default;

bool Storage::Commit(const db::WriteView& view, Changes* changes) {
  db::CommittedRecords* const committed = view.committed();
  // Taken out either way: a batch commits once, and what it held is told at most once.
  std::vector<WriteState::Written> written;
  // Only the write state's current view has objects to report; a commit through another view
  // leaves written_ alone and tells the observer nothing.
  if (write_state_ != nullptr && write_state_->view() == &view) {
    written.swap(write_state_->written_);
  }
  if (view.read_failed()) {
    // What the batch holds was built on a record that could not be read.
    LOG(ERROR) << "DB read error during a write; nothing of it is committed";
    // A failed read is reported through the same flag as a failed write, so the caller sees one
    // kind of failure.
    if (changes != nullptr) changes->set_leveldb_write_error();
    if (committed != nullptr) committed->Forget();
    return false;
  }
  const bool ok =
      CheckWriteStatus(db_->Write(db::WriteOptions(), view.batch()), changes, delegate_);
  if (committed != nullptr) {
    // After a failed write the store may hold all, part or none of the batch: read it again.
    if (ok) {
      committed->Committed(view);
    } else {
      committed->Forget();
    }
  }
  // Runs after the shared records are settled. The entries are bare pointers, so the messages must
  // still be alive here.
  if (ok && observer_ != nullptr) {
    for (const WriteState::Written& object : written) {
      observer_->ObjectWritten(*object.type, *object.object, &view, object.changes);
    }
  }
  // Its room goes back to the write for the next batch: a download commits one an object.
  if (write_state_ != nullptr && write_state_->written_.empty()) {
    written.clear();
    written.swap(write_state_->written_);
  }
  return ok;
}

const Type* Storage::HandlerFor(const google::protobuf::Message& message, std::string* id) const {
  const google::protobuf::FieldDescriptor* field =
      message.GetDescriptor()->FindFieldByNumber(Type::kIdField);
  // Protobuf's GetString ends the process on a repeated or non-string field, so such messages are
  // turned away first.
  if (field == nullptr || field->is_repeated() ||
      field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_STRING) {
    return nullptr;
  }
  *id = message.GetReflection()->GetString(message, field);
  return HandlerFor(message, *id);
}

const Type* Storage::HandlerFor(const google::protobuf::Message& message,
                                const std::string& id) const {
  if (!ID::IsValid(id) || ID::IsCellSectionId(id)) return nullptr;
  const Type& type = kinds_.Get(id);
  // Only kinds with a class have object keys; the id's kind must be the message's.
  return type.Holds(message) ? &type : nullptr;
}

// `message` is changed only on kFound; after any other result it still holds what the caller had
// in it.
ReadResult Storage::ReadInWrite(const db::WriteView& batch, leveldb::Slice id,
                                google::protobuf::Message* message) const {
  std::string value;
  const ReadResult read = ReadRecordInWrite(batch, id, *message, &value);
  if (read == ReadResult::kFound) message->ParsePartialFromString(value);
  return read;
}

ReadResult Storage::ReadInWrite(const db::WriteView& batch, leveldb::Slice id,
                                const google::protobuf::Message& prototype,
                                std::unique_ptr<google::protobuf::Message>* message) const {
  std::string value;
  const ReadResult read = ReadRecordInWrite(batch, id, prototype, &value);
  if (read == ReadResult::kFound) {
    message->reset(prototype.New());
    (*message)->ParsePartialFromString(value);
  }
  return read;
}

ReadResult Storage::ReadRecordInWrite(const db::WriteView& batch, leveldb::Slice id,
                                      const google::protobuf::Message& of_class,
                                      std::string* value) const {
  const Type& type = kinds_.Get(id);
  // Only ids with an object key of the message's own kind are stored.
  if (!ID::IsValid(id) || ID::IsCellSectionId(id) || !type.Holds(of_class)) {
    // An id that cannot have a record counts as absent, not as a failure.
    return ReadResult::kNotFound;
  }
  const leveldb::Status status = batch.Get(ObjectKey(id), value);
  if (status.IsNotFound()) return ReadResult::kNotFound;
  // Kept apart from kNotFound so that a caller does not take an unreadable record for a new
  // object.
  if (!status.ok()) {
    LOG(ERROR) << "DB read error for " << id.ToString() << ": " << status.ToString();
    return ReadResult::kFailed;
  }
  return ReadResult::kFound;
}

}  // namespace syncer
