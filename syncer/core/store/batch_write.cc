// Local edits: a list of messages (and the editor's cell chunks) in one batch and one commit,
// then the upload that the edit asks for.
#include <google/protobuf/message.h>

#include "leveldb/write_batch.h"
#include "platform/clock.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/db/write_view.h"
#include "syncer/core/records/record_helpers.h"
#include "syncer/core/store/delegates.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/write_rules.h"

namespace syncer {

namespace pb = google::protobuf;

bool Storage::Write(const pb::Message& message, Changes* changes) {
  return Write(std::vector<const pb::Message*>{&message}, changes);
}

// Holds mutex_ from the reads of the stored versions through to the commit, so that no other
// writer that takes it comes between them.
bool Storage::Write(const std::vector<const pb::Message*>& messages, Changes* changes) {
  leveldb::WriteBatch batch;
  Lock lock(&mutex_);
  return WriteObjects(messages, {}, &batch, changes);
}

// Takes no lock itself and works on the caller's batch, but still goes through to Commit.
bool Storage::Write(const std::vector<const pb::Message*>& messages, leveldb::WriteBatch* batch,
                    Changes* changes) {
  return WriteObjects(messages, {}, batch, changes);
}

bool Storage::WriteObjects(const std::vector<const pb::Message*>& messages,
                           const std::vector<const CellChunk*>& chunks, leveldb::WriteBatch* batch,
                           Changes* changes) {
  // Refuse bad input before anything is put.
  std::vector<std::pair<const Type*, std::string>> handlers;
  for (const pb::Message* message : messages) {
    std::string id;
    const Type* type = HandlerFor(*message, &id);
    if (type == nullptr) {
      LOG(ERROR) << "Refusing to write " << message->GetTypeName() << " with the id '" << id
                 << "': not an object id of its kind";
      return false;
    }
    // Each message either adds one handler or has the whole write refused, so handlers[i] belongs
    // to messages[i] in the loop below.
    handlers.emplace_back(type, std::move(id));
  }
  for (const CellChunk* chunk : chunks) {
    if (chunk->thread_id().empty() || chunk->rows_size() == 0 || chunk->rows(0).row_id().empty()) {
      LOG(ERROR) << "Refusing to write a cell chunk without its thread or row";
      return false;
    }
  }

  WriteState state(this, batch);
  db::WriteView* view = state.view();
  std::set<int> kinds;
  std::set<std::string> root_ids;
  // Starts true and can only turn false, so one dirty edit beyond typing decides for the whole
  // batch. It counts only when dirty_written is set.
  bool typing_only = true;
  bool dirty_written = false;
  for (size_t i = 0; i < messages.size(); ++i) {
    const pb::Message& message = *messages[i];
    const Type& type = *handlers[i].first;
    const std::string& id = handlers[i].second;
    kinds.insert(type.type());
    // The stored version as this batch leaves it, so that an id given twice replaces the first
    // version's entries rather than the committed one's.
    std::unique_ptr<pb::Message> stored(message.New());
    switch (ReadInWrite(*view, id, stored.get())) {
      case ReadResult::kFound:
        // A stored copy whose id did not survive is not replaced on a guess.
        if (!OverwriteExisting(type, message, *stored, view, changes)) {
          // The write is given up here, so the parcels noted for deletion so far are forgotten and
          // DeleteDereferencedParcels is not reached.
          state.dereferenced_parcels.clear();
          return false;
        }
        break;
      case ReadResult::kNotFound:
        break;
      case ReadResult::kFailed:
        state.dereferenced_parcels.clear();
        return false;
    }
    WriteObject(type, message, nullptr, view, changes);
    if (type.is_dirty(message)) {
      dirty_written = true;
      // Once this is false, later messages are not tested and add no root id.
      if (typing_only) {
        if (type.type() == proto::id::SECTION) {
          const auto& section = static_cast<const syncer::Section&>(message);
          typing_only = OnlyTypingFields(section.dirty());
          root_ids.insert(section.root_id());
        } else {
          typing_only = false;
        }
      }
    }
  }
  for (const CellChunk* chunk : chunks) {
    WriteCellChunk(chunk->thread_id(), chunk->rows(0).row_id(), *chunk, view, changes);
    // A chunk with no dirty cells is written all the same but asks for no upload.
    if (!ChunkHasDirtyCells(*chunk)) continue;
    dirty_written = true;
    root_ids.insert(chunk->thread_id());
    if (typing_only) {
      // One cell with a dirty field beyond typing is enough to clear the flag.
      typing_only = !AnyCellSection(
          *chunk, [](const syncer::Section& cell) { return !OnlyTypingFields(cell.dirty()); });
    }
  }
  // Runs after the objects and chunks are put and before Commit, so that the deletions go through
  // the same view as the writes that caused them.
  DeleteDereferencedParcels(view);
  // A failed commit skips both the index update and the upload below.
  if (!Commit(*view, changes)) return false;
  // The kinds come from the messages alone; chunks add nothing to them.
  UpdateLocalIndexesForTypes(kinds, changes);
  if (dirty_written) ScheduleUpload(typing_only, root_ids);
  return true;
}

void Storage::ScheduleUpload(bool typing_only, const std::set<std::string>& root_ids) {
  // Without a delegate there is nobody to ask, and nothing is scheduled.
  if (delegate_ == nullptr) return;
  const double delay =
      UploadDelay(typing_only, clock_->NowMicros(), last_save_payloads_usec_, root_ids,
                  [this](const std::string& root_id) {
                    // Without a presence source, nobody else counts as active.
                    return presence_ != nullptr && presence_->HasOtherActiveUsers(root_id);
                  });
  delegate_->ScheduleSavePayloads(delay);
}

}  // namespace syncer
