// Applying the server's answer to an upload: each answered record is merged with what was
// edited since the claim, records created here take their server ids, and whatever the answer
// left out is reverted so that it is claimed again.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>

#include "leveldb/write_batch.h"
#include "platform/clock.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/checksum/checksum.h"
#include "syncer/core/checksum/write_status.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/db/prefix_scan.h"
#include "syncer/core/db/write_view.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/payload.h"
#include "syncer/core/records/record_helpers.h"
#include "syncer/core/store/delegates.h"
#include "syncer/core/store/storage.h"

namespace syncer {

namespace pb = google::protobuf;

namespace {

// Looked up by number in MergeSavePayloadsObjects, which leaves a kind alone when it has no plain
// enum field under this number.
constexpr int kSourceField = 300;

// Null when the message's type has no field with this number; callers either test for that or
// CHECK it.
const pb::FieldDescriptor* HeaderField(const pb::Message& message, int number) {
  return message.GetDescriptor()->FindFieldByNumber(number);
}

// The fields whose local values an edit made after the claim keeps. A message's edit bundle
// (48) is how an edit of its text is marked, so it also keeps the text and the mentions.
std::set<int> LocallyEditedFields(const Type& type, const pb::Message& local) {
  // The message must have a dirty field, since its descriptor is used unchecked; the merge makes
  // sure of it before calling. A field marked twice counts once: marks 2, 2, 5 give {2, 5}.
  std::set<int> fields;
  const pb::FieldDescriptor* dirty = HeaderField(local, Type::kDirtyField);
  const pb::Reflection* reflection = local.GetReflection();
  for (int i = 0; i < reflection->FieldSize(local, dirty); ++i) {
    fields.insert(reflection->GetRepeatedInt32(local, dirty, i));
  }
  if (type.type() == proto::id::MESSAGE &&
      fields.count(syncer::Message::kEditMessageBundleFieldNumber) > 0) {
    fields.insert(syncer::Message::kTextFieldNumber);
    fields.insert(syncer::Message::kMentionsFieldNumber);
  }
  return fields;
}

// The row that a cell section of a request or answer belongs to: its first parent.
std::map<std::string, std::vector<const Section*>> CellsByRow(
    const pb::RepeatedPtrField<Section>& cells, const std::set<std::string>& skip) {
  // The rows point into `cells`, so the request must outlive the returned map. Cells in `skip` are
  // dropped first, and a row whose cells were all skipped gets no entry.
  std::map<std::string, std::vector<const Section*>> rows;
  for (const Section& cell : cells) {
    if (skip.count(cell.id()) > 0) continue;
    if (cell.parents().ids_size() == 0) {
      LOG(ERROR) << "No parent ids for " << cell.id();
      continue;
    }
    rows[cell.parents().ids(0)].push_back(&cell);
  }
  return rows;
}

}  // namespace

// Changes only the message in memory; the callers write it back. Clearing the pending field
// releases the claim. An object still under a temporary id is also marked deleted rather than
// removed, so it goes through the ordinary write path; one with a server id keeps its content. The
// kind must have a pending field, and for a temporary id a deleted field, or the CHECKs abort.
void Storage::RevertSavePayloadsObject(pb::Message* object, const std::string& id) {
  const pb::FieldDescriptor* pending_field = HeaderField(*object, Type::kPendingField);
  CHECK(pending_field);
  object->GetReflection()->ClearField(object, pending_field);
  if (ID::IsTempId(id)) {
    LOG(ERROR) << "Save payloads did not send back a response for " << id
               << ". This is a bad bug - the network ignored our "
               << "object and we have to delete the local copy.";
    const pb::FieldDescriptor* deleted_field = HeaderField(*object, Type::kDeletedField);
    CHECK(deleted_field);
    object->GetReflection()->SetBool(object, deleted_field, true);
  } else {
    LOG(ERROR) << "Save payloads did not send back a response for " << id
               << ". We are clearing pending bits on our local copy "
               << "in hopes the server will eventually send us the update.";
  }
}

// Returns the record to store, or null when the stored copy should stay as it is. Null is possible
// only when `found_locally` is true and `found_by_temp_id` is false. `local` is scratch space: if
// it is dirty, its unedited fields are stripped here, so callers must not read it afterwards.
std::unique_ptr<pb::Message> Storage::MergeSavePayloadsObjects(
    const std::string& id, const Type& type, const pb::Message& response, pb::Message& local,
    bool found_by_temp_id, bool found_locally) {
  const bool local_pending = found_locally && type.is_pending(local);
  const bool local_dirty = found_locally && type.is_dirty(local);
  // A copy found under its temporary id is about to be replaced by the server's record, so its
  // sequence is not compared with the answer's.
  if (found_locally && !found_by_temp_id) {
    const int64_t local_sequence = type.sequence(local);
    const int64_t response_sequence = type.sequence(response);
    // The answer brings nothing newer. With local 7 and answer 7 of the same modality, an
    // unclaimed copy is kept and null returned, while a claimed one goes on, so that the merge can
    // end its claim. With local 9 and answer 8 a claimed copy also goes on, after the metric and
    // the log, and takes the answer despite the lower sequence.
    if (local_sequence > response_sequence ||
        (local_sequence == response_sequence && type.modality(local) == type.modality(response))) {
      if (!local_pending) return nullptr;
      if (local_sequence > response_sequence) {
        if (delegate_ != nullptr) {
          delegate_->RecordMetric("save_payloads_older_sequence_number_error",
                                  {{"object_id", id},
                                   {"local_seq", std::to_string(local_sequence)},
                                   {"response_seq", std::to_string(response_sequence)}});
        }
        LOG(ERROR) << "Save payloads response contained an older "
                   << "sequence number than our local object (back-in-time "
                   << "error) for id " << id << ". This should never occur "
                   << "except in forced-failover scenarios. Local seq: " << local_sequence
                   << ", response seq: " << response_sequence;
      }
    }
  }
  std::unique_ptr<pb::Message> merged(response.New());
  merged->CopyFrom(response);
  const pb::Reflection* reflection = merged->GetReflection();
  // The descriptor is that of the answer's kind, so the field's presence and type are checked
  // before reflection sets it; SetEnumValue on a field of another type would abort.
  const pb::FieldDescriptor* source = HeaderField(*merged, kSourceField);
  if (source != nullptr && !source->is_extension() &&
      source->cpp_type() == pb::FieldDescriptor::CPPTYPE_ENUM) {
    reflection->SetEnumValue(merged.get(), source, Source::SAVE_PAYLOADS);
  }
  if (!found_locally || (!local_pending && !local_dirty)) return merged;
  // The merge starts from a copy of the answer, so a local_sequence set on the claimed or edited
  // copy has to be carried over explicitly or it would be lost.
  const pb::FieldDescriptor* local_sequence =
      local.GetDescriptor()->FindFieldByName("local_sequence");
  if (local_sequence != nullptr && !local_sequence->is_repeated() &&
      local.GetReflection()->HasField(local, local_sequence)) {
    reflection->SetInt64(merged.get(), local_sequence,
                         local.GetReflection()->GetInt64(local, local_sequence));
  }
  // Claimed but not edited since: the answer replaces the local copy whole, apart from the
  // local_sequence carried over above.
  if (!local_dirty) return merged;

  // Edited again since the claim: the fields edited since keep their local values.
  const pb::FieldDescriptor* dirty_field = HeaderField(local, Type::kDirtyField);
  CHECK(dirty_field);
  const std::set<int> edited = LocallyEditedFields(type, local);
  // Cleared even where the local copy has no value. Otherwise a field that the user emptied after
  // the claim would come back from the answer in the merge below.
  for (int number : edited) {
    if (const pb::FieldDescriptor* field = HeaderField(*merged, number)) {
      reflection->ClearField(merged.get(), field);
    }
  }
  // The set fields are listed before any is cleared. What remains in `local` is the edited fields
  // plus the dirty marks, which are kept so that the edit is still due for upload.
  std::vector<const pb::FieldDescriptor*> set_fields;
  local.GetReflection()->ListFields(local, &set_fields);
  for (const pb::FieldDescriptor* field : set_fields) {
    if (field->number() == Type::kDirtyField || edited.count(field->number()) > 0) continue;
    local.GetReflection()->ClearField(&local, field);
  }
  // The edited fields were removed from one side and the unedited ones from the other, so
  // MergeFrom does not append an edited list to the answer's version of it. For example, local
  // title "B" marked dirty at sequence 4 and an answer with title "A" at sequence 5 give title
  // "B", sequence 5, with the title still dirty.
  std::unique_ptr<pb::Message> result(local.New());
  result->CopyFrom(local);
  result->MergeFrom(*merged);
  // The claim that this answer settles ends here. The result is dirty but not pending, so the
  // later edit can be claimed in its turn.
  const pb::FieldDescriptor* pending_field = HeaderField(*result, Type::kPendingField);
  CHECK(pending_field);
  result->GetReflection()->ClearField(result.get(), pending_field);
  return result;
}

// Maps each string found in the scanned objects to the ids of the objects that hold it. A section
// T2 whose thread_id is T1 yields T1 -> {T2}, and also T2 -> {T2} through its own id. Plain texts
// such as titles land in the map too, but SavePayloads looks up only temporary ids. On a false
// return the map may be half filled and must not be used.
bool Storage::DirtyReferrers(std::map<std::string, std::set<std::string>>* referrers) const {
  referrers->clear();
  // The scan and the reads share one snapshot, so a mark and the object it names come from the
  // same state of the store.
  const std::unique_ptr<db::Snapshot> snapshot = db_->GetSnapshot();
  db::ReadOptions options;
  options.set_snapshot(*snapshot);
  db::PrefixScan scan(*db_, options, DirtyKey(""));
  for (; scan.Valid(); scan.Next()) {
    const std::string id = scan.suffix().ToString();
    if (!ID::IsTempId(id)) continue;
    const Type& type = kinds_.Get(id);
    std::unique_ptr<pb::Message> stored = type.New();
    if (stored == nullptr || type.descriptor() == nullptr) continue;
    std::string value;
    const leveldb::Status read = db_->Get(options, ObjectKey(id), &value);
    // A mark with no object behind it has no references to collect; other read errors end the
    // walk, because a missing referrer would go unnoticed.
    if (read.IsNotFound()) continue;
    if (!read.ok()) {
      LOG(ERROR) << "Could not read the dirty object " << id << ": " << read.ToString();
      return false;
    }
    stored->ParsePartialFromString(value);
    // Every id text the object holds, one level into its sub-messages (parents, annotation).
    std::vector<const pb::Message*> messages = {stored.get()};
    // The list grows while it is walked, hence the index instead of an iterator. Sub-messages are
    // added only while m is 0, which limits the walk to one level, and repeated sub-messages are
    // not entered.
    for (size_t m = 0; m < messages.size(); ++m) {
      const pb::Message& message = *messages[m];
      std::vector<const pb::FieldDescriptor*> fields;
      message.GetReflection()->ListFields(message, &fields);
      for (const pb::FieldDescriptor* field : fields) {
        if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING) {
          if (field->is_repeated()) {
            for (int i = 0; i < message.GetReflection()->FieldSize(message, field); ++i) {
              (*referrers)[message.GetReflection()->GetRepeatedString(message, field, i)].insert(
                  id);
            }
          } else {
            (*referrers)[message.GetReflection()->GetString(message, field)].insert(id);
          }
        } else if (m == 0 && field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE &&
                   !field->is_repeated()) {
          messages.push_back(&message.GetReflection()->GetMessage(message, field));
        }
      }
    }
  }
  if (!scan.status().ok()) {
    LOG(ERROR) << "Could not walk the dirty marks: " << scan.status().ToString();
    return false;
  }
  return true;
}

// Works in a fixed order under one lock: answered records, answered cell rows, chunks of threads
// that got a server id, then the revert of what went unanswered. Each record, row and thread is
// committed by itself, so a false return can leave earlier parts stored.
bool Storage::SavePayloads(const Payload& request, const Payload& response, Changes* changes) {
  Lock lock(&mutex_);
  WriteState state(this);
  last_save_payloads_usec_ = clock_->NowMicros();

  // Who refers to which temporary id, found once for the whole answer: an answer stored without
  // them would leave a dirty object naming an id that is gone.
  std::map<std::string, std::set<std::string>> referrers;
  if (!DirtyReferrers(&referrers)) return false;
  const std::set<std::string> no_referrers;

  std::set<int> kinds;
  std::set<std::string> answered;
  // From a thread's temporary id to its server id and document id; filled by SaveResponseObject
  // and used by MoveThreadChunks once the rows are done.
  std::map<std::string, std::pair<std::string, std::string>> moved;
  bool ok = ForEachPayloadObject(response, [&](const std::string&, const Type&,
                                               const pb::Message& record) {
    std::string id;
    const Type* type = HandlerFor(record, &id);
    if (type == nullptr) {
      LOG(ERROR) << "Skipping an answered " << record.GetTypeName() << " with the id '" << id
                 << "': not an object id of its kind";
      return true;
    }
    const std::string temp_id = type->temp_id(record);
    const auto found = referrers.find(temp_id);
    // Points into `referrers`, which is not changed while records are saved, and is reset after
    // each record. A record that nobody refers to gets the empty set rather than null.
    state.dirty_referrers = found != referrers.end() ? &found->second : &no_referrers;
    const bool saved = SaveResponseObject(id, *type, record, &kinds, &answered, &moved, changes);
    state.dirty_referrers = nullptr;
    return saved;
  });

  // The run stopped early, so `answered` is incomplete. Going on to the revert would treat records
  // not reached yet as ignored by the server and mark the newly created ones deleted. The indexes
  // are still updated, for the records already committed.
  if (!ok) {
    UpdateLocalIndexesForTypes(kinds, changes);
    return false;
  }
  // The answered cells, row by row. A row whose write fails stays claimed and does not stop the
  // others; a failed read stops the run, with the marks kept.
  bool rows_ok = true;
  for (const auto& entry : response.document_cell_sections()) {
    std::map<std::string, std::vector<const Section*>> rows;
    std::set<std::string> row_and_column_ids;
    for (const Section& cell : entry.cell_sections()) {
      if (cell.parents().ids_size() == 0) {
        LOG(ERROR) << "No row_id for " << cell.id();
        continue;
      }
      rows[cell.parents().ids(0)].push_back(&cell);
      // Noted before the row is written: if that write fails, the cell still counts as answered
      // and the revert leaves its claim alone.
      answered.insert(cell.id());
      if (!cell.temp_id().empty()) {
        answered.insert(cell.temp_id());
        if (changes != nullptr) changes->AddTempId(cell.temp_id(), cell.id());
      }
      if (cell.parents().ids_size() < 2) {
        LOG(ERROR) << "Not enough parents for " << cell.id();
      } else {
        row_and_column_ids.insert(cell.parents().ids(0));
        row_and_column_ids.insert(cell.parents().ids(1));
      }
    }
    // From server id to temporary id, the opposite direction to `moved`, for the thread and the
    // rows and columns of these cells. The lookups come after the records were saved, so a row or
    // column created by this same answer is already stored under its server id.
    std::map<std::string, std::string> temp_ids;
    syncer::Thread thread;
    const ReadResult thread_read = reader_.Lookup(entry.thread_id(), &thread, false);
    if (thread_read == ReadResult::kFound) temp_ids[entry.thread_id()] = thread.temp_id();
    bool read_failed = thread_read == ReadResult::kFailed;
    for (const std::string& id : row_and_column_ids) {
      syncer::Section section;
      const ReadResult read = reader_.Lookup(id, &section, false);
      if (read == ReadResult::kFailed) read_failed = true;
      if (read == ReadResult::kFound && !section.temp_id().empty())
        temp_ids[id] = section.temp_id();
    }
    if (read_failed) {
      UpdateLocalIndexesForTypes(kinds, changes);
      return false;
    }
    for (const auto& [row_id, cells] : rows) {
      if (!MergeSavePayloadsCellRow(entry.thread_id(), entry.document_id(), entry.spreadsheet_id(),
                                    row_id, cells, temp_ids, changes)) {
        rows_ok = false;
      }
    }
  }
  bool result = true;
  for (const auto& [temp_id, target] : moved) {
    if (!MoveThreadChunks(temp_id, target.first, target.second, changes)) {
      result = false;
      break;
    }
  }
  // Needs the full set of answered ids, so it runs only when every step that can stop the run has
  // succeeded. A failed row does not hold it back; that shows only in the return value.
  result = result && RevertUnansweredObjects(request, answered, changes) &&
           RevertUnansweredCells(request, answered, changes);
  UpdateLocalIndexesForTypes(kinds, changes);
  return result && rows_ok;
}

// Saves one answered record in a batch of its own. True means written or passed over, and the run
// goes on; false means a failed read or commit, and the run stops.
bool Storage::SaveResponseObject(const std::string& id, const Type& type, const pb::Message& record,
                                 std::set<int>* kinds, std::set<std::string>* answered,
                                 std::map<std::string, std::pair<std::string, std::string>>* moved,
                                 Changes* changes) {
  leveldb::WriteBatch batch;
  db::WriteView* view = write_state_->UseBatch(&batch);
  std::unique_ptr<pb::Message> local = type.New();
  kinds->insert(ID::Type(id));
  // Both ids are noted, because the request may name a new record by its temporary id while the
  // answer names it by the server's.
  answered->insert(id);
  const std::string temp_id = type.temp_id(record);
  if (!temp_id.empty()) answered->insert(temp_id);

  // Passes over this record: its batch is dropped, and with it what the overwrite took away, so
  // the thumbnail it dereferenced must not be deleted by the next record's batch.
  const auto skip = [&] {
    write_state_->dereferenced_parcels.clear();
    return true;
  };
  bool found_locally = false;
  bool found_by_temp_id = false;
  switch (ReadInWrite(*view, id, local.get())) {
    case ReadResult::kFailed:
      return false;
    case ReadResult::kFound:
      found_locally = true;
      if (!OverwriteExisting(type, record, *local, view, changes)) return skip();
      break;
    case ReadResult::kNotFound:
      break;
  }
  // A record created here is still stored under its temporary id. A copy may exist under the
  // server id as well; the temporary one then replaces it as the merge's local side, since `local`
  // is overwritten below.
  if (ID::IsValidTempId(temp_id)) {
    std::unique_ptr<pb::Message> temp = type.New();
    const ReadResult read = ReadInWrite(*view, temp_id, temp.get());
    if (read == ReadResult::kFailed) {
      write_state_->dereferenced_parcels.clear();
      return false;
    }
    if (read == ReadResult::kFound) {
      local = std::move(temp);
      found_locally = true;
      found_by_temp_id = true;
      if (!OverwriteExisting(type, record, *local, view, changes)) return skip();
      if (changes != nullptr) changes->AddTempId(temp_id, id);
      // The children are re-keyed in the same batch as the record, so a record that is passed over
      // further down drops these moves with it.
      type.MoveChildren(&batch, this, *local, temp_id, id, changes);
      if (type.root_id(record) == id && checksum_ != nullptr) {
        checksum_->MarkRootIdChecksummed(id, view);
      }
      // The thread's cell chunks are kept under keys that contain its id; they are moved after all
      // answered rows have been merged.
      if (type.type() == proto::id::THREAD) {
        (*moved)[temp_id] = {id, static_cast<const syncer::Thread&>(record).document_id()};
      }
    }
  }
  std::unique_ptr<pb::Message> result =
      MergeSavePayloadsObjects(id, type, record, *local, found_by_temp_id, found_locally);
  // Nothing to write, or a version whose id did not survive (refused, and logged, like a stored
  // one above): the run goes on with the next record.
  if (result == nullptr || !WriteObject(type, *result, nullptr, view, changes)) return skip();
  DeleteDereferencedParcels(view);
  return Commit(*view, changes);
}

// Merges one row's answered cells into its stored chunk as a single batch. The callbacks handle,
// in order, a cell already in the chunk, a cell new to it, and the finished chunk; `written`
// records whether there is anything to store.
bool Storage::MergeSavePayloadsCellRow(const std::string& thread_id, const std::string& document_id,
                                       const std::string& spreadsheet_id, const std::string& row_id,
                                       const std::vector<const Section*>& cells,
                                       const std::map<std::string, std::string>& temp_ids,
                                       Changes* changes) {
  leveldb::WriteBatch batch;
  db::WriteView* view = write_state_->UseBatch(&batch);
  const Type& kind = kinds_.Get(proto::id::CELL_SECTION);
  bool written = false;
  const CellMerge merged = MergeCellChunk(
      *view, thread_id, document_id, spreadsheet_id, row_id, cells, temp_ids, false,
      [&](const Section& incoming, Section* cell) {
        std::unique_ptr<pb::Message> result =
            MergeSavePayloadsObjects(incoming.id(), kind, incoming, *cell, false, true);
        // The stored cell is already as new as the answer and not claimed, so it stays untouched
        // and does not by itself cause a write.
        if (result == nullptr) return;
        cell->CopyFrom(*result);
        written = true;
      },
      [&](const Section& incoming, Section* cell) {
        // With nothing found locally the merge cannot return null, so the result is used
        // unchecked.
        std::unique_ptr<pb::Message> result =
            MergeSavePayloadsObjects(incoming.id(), kind, incoming, *cell, false, false);
        cell->CopyFrom(*result);
        written = true;
      },
      [&](CellChunk* chunk) {
        // Resolving temporary ids may change the chunk even when no cell was merged, so it runs
        // first and can itself require the write.
        if (ResolveChunkTempIds(thread_id, document_id, row_id, chunk, &batch)) written = true;
        if (written) WriteCellChunk(thread_id, row_id, *chunk, view, changes);
      });
  if (merged == CellMerge::kReadFailed) {
    LOG(ERROR) << "Could not merge the answered cells of row " << row_id;
    return false;
  }
  // A stored chunk of another row is logged by the merge and left as it is; failing the answer
  // for it would fail every later one too.
  if (!written) return true;
  return Commit(*view, changes);
}

// Moves a thread's chunks from its temporary id to its server id. Deletions and new rows share one
// batch, so the chunks do not end up split between the two ids.
bool Storage::MoveThreadChunks(const std::string& temp_id, const std::string& thread_id,
                               const std::string& document_id, Changes* changes) {
  leveldb::WriteBatch batch;
  db::WriteView* view = write_state_->UseBatch(&batch);
  const std::string prefix = ChunkPrefix(temp_id);
  // The chunks are collected first and the scan is closed before any is rewritten. A scan that
  // ends in an error gives up with nothing moved, rather than moving only some of the rows.
  std::vector<std::pair<std::string, CellChunk>> chunks;
  {
    db::PrefixScan scan(*db_, db::ReadOptions(), prefix);
    for (; scan.Valid(); scan.Next()) {
      CellChunk chunk;
      chunk.ParsePartialFromString(scan.value().ToString());
      chunks.emplace_back(scan.suffix().ToString(), std::move(chunk));
    }
    if (!scan.status().ok()) return false;
  }
  Changes scratch(Source::SAVE_PAYLOADS);  // The moved rows are not news to the interface.
  for (auto& [row_id, chunk] : chunks) {
    chunk.set_thread_id(thread_id);
    chunk.set_document_id(document_id);
    view->Delete(ChunkKey(temp_id, row_id));
    view->Delete(DirtyChunkKey(temp_id, row_id));
    WriteCellChunk(thread_id, row_id, chunk, view, &scratch);
  }
  return Commit(*view, changes);
}

// Releases the claims on requested objects that the answer did not mention, one batch per object.
// Only a failed read or commit stops it; an object no longer stored has nothing to revert.
bool Storage::RevertUnansweredObjects(const Payload& request, const std::set<std::string>& answered,
                                      Changes* changes) {
  return ForEachPayloadObject(request,
                              [&](const std::string&, const Type&, const pb::Message& record) {
                                std::string id;
                                const Type* type = HandlerFor(record, &id);
                                if (type == nullptr || answered.count(id) > 0) return true;
                                leveldb::WriteBatch batch;
                                db::WriteView* view = write_state_->UseBatch(&batch);
                                std::unique_ptr<pb::Message> stored = type->New();
                                const ReadResult read = ReadInWrite(*view, id, stored.get());
                                if (read == ReadResult::kFailed) return false;
                                if (read == ReadResult::kNotFound) return true;
                                // The revert is made on a copy because WriteObject is given both
                                // the new version and the stored one.
                                std::unique_ptr<pb::Message> reverted(stored->New());
                                reverted->CopyFrom(*stored);
                                RevertSavePayloadsObject(reverted.get(), id);
                                // A stored copy whose id did not survive is left as it is.
                                if (!WriteObject(*type, *reverted, stored.get(), view, changes)) {
                                  write_state_->dereferenced_parcels.clear();
                                  return true;
                                }
                                DeleteDereferencedParcels(view);
                                return Commit(*view, changes);
                              });
}

// The same for cells, one batch per row. Skipping works by cell id, and `answered` also holds
// temporary ids, so a cell uploaded under one is recognised. A requested cell that is gone from
// the chunk is not put back, as its callback does nothing.
bool Storage::RevertUnansweredCells(const Payload& request, const std::set<std::string>& answered,
                                    Changes* changes) {
  for (const auto& entry : request.document_cell_sections()) {
    for (const auto& [row_id, cells] : CellsByRow(entry.cell_sections(), answered)) {
      leveldb::WriteBatch batch;
      db::WriteView* view = write_state_->UseBatch(&batch);
      bool reverted = false;
      const CellMerge merged = MergeCellChunk(
          *view, entry.thread_id(), entry.document_id(), "", row_id, cells, {}, true,
          [&](const Section&, Section* cell) {
            RevertSavePayloadsObject(cell, cell->id());
            reverted = true;
          },
          [](const Section&, Section*) {},
          [&](CellChunk* chunk) {
            // The chunk is rewritten only if a cell was reverted, under the thread and row named
            // in the chunk itself rather than in the request.
            if (!reverted) return;
            WriteCellChunk(chunk->thread_id(), chunk->rows(0).row_id(), *chunk, view, changes);
          });
      // A row whose stored chunk belongs to another row is passed over with an empty batch.
      if (merged == CellMerge::kReadFailed) return false;
      if (!Commit(*view, changes)) return false;
    }
  }
  return true;
}

}  // namespace syncer
