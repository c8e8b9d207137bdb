// Claiming local edits for an upload, and giving a claim back when its answer never came.
#include <google/protobuf/message.h>

#include <algorithm>
#include <charconv>

#include "leveldb/write_batch.h"
#include "platform/clock.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/checksum/write_status.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/dirty_chunk_marks.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/db/prefix_scan.h"
#include "syncer/core/records/payload.h"
#include "syncer/core/records/record_helpers.h"
#include "syncer/core/store/delegates.h"
#include "syncer/core/store/storage.h"

namespace syncer {

namespace pb = google::protobuf;

namespace {

// How far ahead of the sequences handed out the stored mark is put, so that it is rewritten
// about once every five minutes of claims rather than on every claim.
constexpr int64_t kClientSequenceLead = 300'000'000;
// The stored mark is kept to whole seconds.
constexpr int64_t kClientSequenceGrain = 1'000'000;

// Accepts only text that is one whole decimal number. Empty text, trailing characters ("12x") and
// values too large for int64 all give 0, which makes the caller's stored mark count for nothing
// beside the clock.
int64_t ParseInt64(const std::string& text) {
  int64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return 0;
  return value;
}

}  // namespace

// Copies each dirty record and cell into the payload, then moves its dirty fields to pending in
// the store, so that RestorePendingObjects can undo the claim. Changes gather in one batch that is
// written last, so an early return leaves the database as it was. Returns true only when something
// was claimed and the write succeeded; the client id and sequence are meant to be used only then.
// Both pointers must be non-null, and a failure clears the whole payload, including anything the
// caller had put there.
bool Storage::ClaimDirtyObjects(Payload* payload, std::string* client_id, int64_t* sequence,
                                Changes* changes) {
  CHECK(client_id);
  CHECK(sequence);
  leveldb::WriteBatch batch;
  Lock lock(&mutex_);
  const std::unique_ptr<db::Snapshot> snapshot = db_->GetSnapshot();
  db::ReadOptions options;
  options.set_snapshot(*snapshot);
  // `visited` means the batch has something to write, `claimed` that the payload has something to
  // send. They differ when the only marks found are stale: the batch still deletes them, but the
  // result is false.
  bool visited = false;
  bool claimed = false;
  // Nothing of a claim that could not read what it claims may reach the payload or the store.
  const auto fail = [&]() {
    payload->Clear();
    return false;
  };

  std::vector<std::string> dirty_ids;
  {
    db::PrefixScan scan(*db_, options, DirtyKey(""));
    for (; scan.Valid(); scan.Next()) dirty_ids.push_back(scan.suffix().ToString());
    // The loop ends the same way after the last mark and after a read error, so only the status
    // tells a full list from a cut one.
    if (!scan.status().ok()) {
      LOG(ERROR) << "Could not walk the dirty marks: " << scan.status().ToString();
      return fail();
    }
  }
  for (const std::string& id : dirty_ids) {
    const Type& type = kinds_.Get(id);
    std::unique_ptr<pb::Message> stored = type.New();
    ReadResult read = ReadResult::kNotFound;
    if (stored != nullptr && type.descriptor() != nullptr) {
      read = reader_.Lookup(id, stored.get(), false);
    }
    // A failed read must not fall through to the branch below, which would delete the mark of a
    // record that may still be stored.
    if (read == ReadResult::kFailed) return fail();
    pb::Message* record = read == ReadResult::kFound ? AddObjectToPayload(payload, id) : nullptr;
    if (record == nullptr) {
      LOG(ERROR) << "ERROR Dirty ID " << id << " no longer in database";
      batch.Delete(DirtyKey(id));
      visited = true;
      continue;
    }
    // The copy comes before the move: the upload carries the fields as dirty while the store keeps
    // them as pending. Local fields are cleared from the copy alone, so the stored record keeps
    // them.
    record->CopyFrom(*stored);
    claimed = true;
    MoveDirtyToPending(stored.get());
    // The mark goes again beside every write that leaves the record unsettled: written only with
    // an earlier version, a damaged file that takes that version with it would leave this one
    // stored with no mark, and no upload would ever send it.
    batch.Put(ObjectKey(id), stored->SerializePartialAsString());
    batch.Put(DirtyKey(id), "");
    ClearLocalFields(record);
    visited = true;
  }

  struct ChunkMark {
    std::string key;
    std::string thread_id;
    std::string row_id;
  };
  std::vector<ChunkMark> chunk_marks;
  const leveldb::Status walked =
      db::ForEachDirtyChunkMark(*db_, options, [&](const db::DirtyChunkMark& mark) {
        chunk_marks.push_back(
            {mark.key.ToString(), mark.thread_id.ToString(), mark.row_id.ToString()});
        return true;
      });
  if (!walked.ok()) {
    LOG(ERROR) << "Could not walk the dirty chunks: " << walked.ToString();
    return fail();
  }
  Payload_DocumentCellSections* entry = nullptr;
  std::string last_thread_id;
  for (const auto& [mark_key, thread_id, row_id] : chunk_marks) {
    if (thread_id.empty()) {
      // No upload can name such cells; the chunk stays, its mark goes so that it stops
      // holding up every later claim.
      LOG(ERROR) << "Dirty chunk of row " << row_id << " has no thread id; not uploading it";
      batch.Delete(mark_key);
      visited = true;
      continue;
    }
    CellChunk chunk;
    const ReadResult read = reader_.LookupCellChunk(thread_id, row_id, &chunk, false);
    if (read == ReadResult::kFailed) return fail();
    if (read == ReadResult::kNotFound) {
      LOG(ERROR) << "ERROR Dirty chunk " << thread_id << " " << row_id << " no longer in database";
      visited = true;
      batch.Delete(mark_key);
      continue;
    }
    // Neighbouring marks of one thread share an entry. Marks for threads A, A, B give two entries;
    // only the previous thread is remembered, so the grouping relies on the walk returning a
    // thread's marks together.
    if (entry == nullptr || thread_id != last_thread_id) {
      last_thread_id = thread_id;
      entry = payload->add_document_cell_sections();
      entry->set_document_id(chunk.document_id());
      entry->set_thread_id(chunk.thread_id());
    }
    bool chunk_changed = false;
    for (auto& row : *chunk.mutable_rows()) {
      for (auto& cell : *row.mutable_cells()) {
        if (cell.cell_section().dirty_size() == 0) continue;
        claimed = true;
        visited = true;
        chunk_changed = true;
        Section* copy = entry->add_cell_sections();
        copy->CopyFrom(cell.cell_section());
        MoveDirtyToPending(cell.mutable_cell_section());
        ClearLocalFields(copy);
      }
    }
    // A chunk whose edits are all pending already is not rewritten and keeps its mark, through
    // which a restore can still find it.
    if (chunk_changed) {
      batch.Put(ChunkKey(thread_id, row_id), chunk.SerializePartialAsString());
      batch.Put(mark_key, "");  // Beside the chunk, as an object's mark.
    }
  }

  if (!visited) return false;

  // Sequences rise even if the clock stalls or steps back: with 500 handed out last and the clock
  // at 480, the next is 501.
  int64_t claim_sequence = std::max(clock_->NowMicros(), last_client_sequence_ + 1);
  std::string claim_client_id = client_id_;
  int64_t new_max = max_client_sequence_;
  // Sequences below the stored mark are already covered by it, so claims under it skip this block
  // and leave the mark alone.
  if (claim_sequence >= max_client_sequence_) {
    if (claim_client_id.empty()) {
      std::string value;
      leveldb::Status status = db_->Get(options, kClientIdKey, &value);
      // Only a definite absence creates an id. Treating a read error the same way would overwrite
      // the id already stored.
      if (status.IsNotFound()) {
        claim_client_id = ID::RandomHex128();
        batch.Put(kClientIdKey, claim_client_id);
      } else if (!status.ok()) {
        LOG(ERROR) << "Could not read client_id: " << status.ToString();
        return fail();
      } else {
        claim_client_id = value;
        status = db_->Get(options, kMaxClientSequenceKey, &value);
        if (status.ok()) {
          // Starts past everything an earlier run may have handed out. With a stored mark of
          // 1,300,000,000 and the clock at 1,100,000,000, the sequence becomes 1,300,000,001.
          claim_sequence = std::max(claim_sequence, ParseInt64(value) + 1);
        } else if (!status.IsNotFound()) {
          LOG(ERROR) << "Could not read max_client_sequence: " << status.ToString();
          return fail();
        }
      }
    }
    // Division rounds down to the grain: 1,300,000,001 plus the lead is 1,600,000,001, stored as
    // 1,600,000,000. The lead exceeds the grain, so the mark stays above the sequence.
    new_max = (claim_sequence + kClientSequenceLead) / kClientSequenceGrain * kClientSequenceGrain;
    batch.Put(kMaxClientSequenceKey, std::to_string(new_max));
  }
  *sequence = claim_sequence;
  // Advanced before the write, so a sequence whose write fails is not handed out again.
  last_client_sequence_ = claim_sequence;

  if (!CheckWriteStatus(db_->Write(db::WriteOptions(), &batch), changes, delegate_)) {
    LOG(ERROR) << "Could not write SavePayloads";
    payload->Clear();
    return false;
  }
  // Set only after the write succeeded. Otherwise later claims would trust an id or a mark that
  // the database does not hold.
  client_id_ = claim_client_id;
  *client_id = claim_client_id;
  max_client_sequence_ = new_max;
  return claimed;
}

// Undoes claims by moving pending fields back to dirty. It finds the records through their dirty
// marks, which a claim leaves in place. False means nothing was restored, since the single batch
// is written only after both walks finish.
bool Storage::RestorePendingObjects() {
  leveldb::WriteBatch batch;
  Lock lock(&mutex_);
  const std::unique_ptr<db::Snapshot> snapshot = db_->GetSnapshot();
  db::ReadOptions options;
  options.set_snapshot(*snapshot);
  {
    db::PrefixScan scan(*db_, options, DirtyKey(""));
    for (; scan.Valid(); scan.Next()) {
      const std::string id = scan.suffix().ToString();
      const Type& type = kinds_.Get(id);
      std::unique_ptr<pb::Message> stored = type.New();
      if (stored == nullptr || type.descriptor() == nullptr) continue;
      const ReadResult read = reader_.Lookup(id, stored.get(), false);
      // A restore that cannot read a claimed record must not leave it claimed for ever
      // without saying so; the loop runs it again.
      if (read == ReadResult::kFailed) return false;
      // A mark without a record is passed over here; the next claim deletes it.
      if (read == ReadResult::kNotFound || !MovePendingToDirty(stored.get())) continue;
      // With its mark, as a claim writes it.
      batch.Put(ObjectKey(id), stored->SerializePartialAsString());
      batch.Put(DirtyKey(id), "");
    }
    if (!scan.status().ok()) return false;
  }
  bool read_failed = false;
  const leveldb::Status walked =
      db::ForEachDirtyChunkMark(*db_, options, [&](const db::DirtyChunkMark& mark) {
        CellChunk chunk;
        const ReadResult read = reader_.LookupCellChunk(mark.thread_id, mark.row_id, &chunk, false);
        if (read == ReadResult::kFailed) {
          // The callback can only stop the walk, so this flag carries the reason out to the check
          // after it.
          read_failed = true;
          return false;
        }
        if (read == ReadResult::kNotFound) return true;
        bool changed = false;
        for (auto& row : *chunk.mutable_rows()) {
          for (auto& cell : *row.mutable_cells()) {
            if (cell.cell_section().pending_size() == 0) continue;
            MovePendingToDirty(cell.mutable_cell_section());
            changed = true;
          }
        }
        if (changed) {
          batch.Put(ChunkKey(mark.thread_id, mark.row_id), chunk.SerializePartialAsString());
          batch.Put(mark.key, "");
        }
        return true;
      });
  if (read_failed || !walked.ok()) return false;
  return CheckWriteStatus(db_->Write(db::WriteOptions(), &batch), nullptr, delegate_);
}

// Collects the roots that have marked edits, each once. Objects made on this device, still under
// temporary ids, add none, and records that cannot be read are passed over.
std::set<std::string> Storage::DirtyRootIds() const {
  std::set<std::string> roots;
  const std::unique_ptr<db::Snapshot> snapshot = db_->GetSnapshot();
  db::ReadOptions options;
  options.set_snapshot(*snapshot);
  for (db::PrefixScan scan(*db_, options, DirtyKey("")); scan.Valid(); scan.Next()) {
    const std::string id = scan.suffix().ToString();
    if (ID::IsTempId(id)) continue;
    const Type& type = kinds_.Get(id);
    std::unique_ptr<pb::Message> stored = type.New();
    if (stored == nullptr || type.descriptor() == nullptr) continue;
    std::string value;
    if (!db_->Get(options, ObjectKey(id), &value).ok()) continue;
    stored->ParsePartialFromString(value);
    roots.insert(type.root_id(*stored));
  }
  db::ForEachDirtyChunkMark(*db_, options, [&](const db::DirtyChunkMark& mark) {
    // A chunk is keyed by its thread id, which serves as the root, so the chunk itself need not be
    // read.
    roots.insert(mark.thread_id.ToString());
    return true;
  });
  return roots;
}

}  // namespace syncer
