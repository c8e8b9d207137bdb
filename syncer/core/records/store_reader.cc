/*
 * Turns ids into keys and the stored bytes into messages, and never writes to the database. Lookup
 * and the chunk reads go through one private Get, which sorts each outcome into found, not found
 * or failed; the bool forms then keep only whether it was found. Ids are checked before a key is
 * built from them, and a temporary id is tried as it stands before its replacement is looked up.
 * Reads of a whole kind or key space share Walk. Failed reads also raise a counter of the calling
 * thread, so a caller can notice them behind a plain false.
 */
#include "syncer/core/records/store_reader.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/mutex.h"
#include "proto/fragments.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/db/prefix_scan.h"
#include "syncer/core/db/write_view.h"
#include "syncer/core/records/payload.h"
#include "syncer/core/records/type.h"

namespace syncer {
namespace {

// An array rather than a pointer, so that sizeof gives the length: 12 with the closing zero, hence
// the 11 characters compared in Lookup.
constexpr char kNavigationPrefix[] = "navigation:";

// One counter per thread, starting at zero, so it needs no lock and a failure on another thread
// does not disturb a writer's comparison.
thread_local uint64_t failed_reads = 0;
// Kinds from here up have no kind character, and so no object key, except CRM records.
constexpr int kFirstKindWithoutCharacter = 62;

// Kind 61 passes; 62 and above fail, apart from the one kind named here. Callers test this before
// they build an object key.
bool HasObjectKey(proto::id::Type kind) {
  return static_cast<int>(kind) < kFirstKindWithoutCharacter ||
         kind == proto::id::BRIGHTLANE_RECORD;
}

// Walks `prefix` over a snapshot of its own, calling `visit` for each record. `fill_cache` is
// off for the big walks, so that they do not push the blocks of point reads out of the cache.
// False when a read error ended the walk.
template <typename Visit>
bool Walk(const db::DB& db, const std::string& prefix, bool fill_cache, Visit visit) {
  // Declared before the scan, so it is destroyed after it; the scan reads from this snapshot until
  // its end.
  const std::unique_ptr<db::Snapshot> snapshot = db.GetSnapshot();
  db::ReadOptions options;
  options.set_fill_cache(fill_cache);
  options.set_snapshot(*snapshot);
  db::PrefixScan scan(db, options, prefix);
  for (; scan.Valid(); scan.Next()) visit(scan);
  // The loop ends in the same way at the last record and at a read error, and only the status
  // tells them apart. Records visited before an error have already reached `visit`, so the caller
  // may hold part of the result when this returns false.
  if (!scan.status().ok()) {
    LOG(ERROR) << "DB read error under " << prefix << ": " << scan.status().ToString();
    CountFailedRead();
    return false;
  }
  return true;
}

void ParseAsFarAsPossible(const std::string& value, google::protobuf::Message* message) {
  // A value that does not parse is used as far as it parsed.
  message->ParsePartialFromString(value);
}

}  // namespace

uint64_t FailedReadsOnThisThread() { return failed_reads; }

void CountFailedRead() { ++failed_reads; }

bool IsValidObjectId(leveldb::Slice id) { return ID::IsValid(id); }

bool IsValidTempId(leveldb::Slice id) { return ID::IsValidTempId(id); }

ReadResult StoreReader::Get(const std::string& key, std::string* value,
                            const db::WriteView* view) const {
  const leveldb::Status status =
      view != nullptr ? view->Get(key, value) : db_->Get(db::ReadOptions(), key, value);
  if (status.ok()) return ReadResult::kFound;
  // A missing key is an ordinary answer: it is neither logged nor counted. Any other status counts
  // as a failure, so that a writer does not take it for absence.
  if (status.IsNotFound()) return ReadResult::kNotFound;
  LOG(ERROR) << "DB read error for " << key << ": " << status.ToString();
  CountFailedRead();
  return ReadResult::kFailed;
}

ReadResult StoreReader::ReadRecord(leveldb::Slice id, google::protobuf::Message* message,
                                   const db::WriteView* view) const {
  const Type& type = Type::Get(id);
  // Whatever lies under an id of another kind is no record of the caller's kind; parsing it
  // would yield a garbled record that a writer could then store.
  if (!type.Holds(*message)) {
    LOG(WARN) << "Not reading " << id.ToString() << " as " << message->GetTypeName();
    return ReadResult::kNotFound;
  }
  std::string value;
  const ReadResult result = Get(ObjectKey(id), &value, view);
  // Parsing replaces what the message held. On the other results the message stays as the caller
  // passed it.
  if (result == ReadResult::kFound) ParseAsFarAsPossible(value, message);
  return result;
}

bool StoreReader::Read(leveldb::Slice id, google::protobuf::Message* message, bool resolve,
                       const db::WriteView* view) const {
  return Lookup(id, message, resolve, view) == ReadResult::kFound;
}

ReadResult StoreReader::Lookup(leveldb::Slice id, google::protobuf::Message* message, bool resolve,
                               const db::WriteView* view) const {
  if (id.size() > sizeof(kNavigationPrefix) - 1 && id.starts_with(kNavigationPrefix)) {
    return ReadResult::kNotFound;  // Navigation objects are never stored.
  }
  const proto::id::Type kind = ID::Type(id);
  if (kind == proto::id::CELL_SECTION) {
    LOG(WARN) << "Cell " << id.ToString() << " should not be read directly.";
    return ReadResult::kNotFound;
  }
  // A malformed id reads as not found, not as failed, so it does not raise the count of failed
  // reads.
  if (!IsValidObjectId(id) || !HasObjectKey(kind)) {
    LOG(ERROR) << "Attempt to read an invalid object ID '" << id.ToString() << "'";
    return ReadResult::kNotFound;
  }
  const ReadResult result = ReadRecord(id, message, view);
  // Only a clean "not found" leads on to the replacement. After a failed read the object may still
  // lie under its temporary id, so the failure is returned as it is.
  if (result != ReadResult::kNotFound || !resolve || !ID::IsTempId(id)) return result;

  std::string real_id;
  const ReadResult temp = Get(TempIdKey(id), &real_id, view);
  if (temp != ReadResult::kFound) return temp;
  // The stored replacement is checked like an id from a caller before a key is built from it. It
  // is followed one step only: the second read does not look for a further replacement.
  if (!IsValidObjectId(real_id) || !HasObjectKey(ID::Type(real_id))) return ReadResult::kNotFound;
  return ReadRecord(real_id, message, view);
}

std::vector<ReadResult> StoreReader::LookupMany(
    const std::vector<std::string>& ids, const std::vector<google::protobuf::Message*>& messages,
    bool resolve) const {
  CHECK(ids.size() == messages.size());
  std::vector<ReadResult> results(ids.size(), ReadResult::kNotFound);
  // The ids that Lookup would read straight from their object key, with that key; the others go
  // through Lookup itself, which refuses and logs them as it always does.
  std::vector<std::pair<std::string, size_t>> keyed;
  keyed.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const leveldb::Slice id(ids[i]);
    const proto::id::Type kind = ID::Type(id);
    // The same refusals as in Lookup, plus the test from ReadRecord that the kind fits the
    // message. A condition added there belongs here too, or the two ways of reading would give
    // different answers.
    const bool plain = !id.starts_with(kNavigationPrefix) && kind != proto::id::CELL_SECTION &&
                       IsValidObjectId(id) && HasObjectKey(kind) &&
                       Type::Get(id).Holds(*messages[i]);
    if (plain) {
      // The index goes along because sorting loses the caller's order; results and messages are
      // still addressed by it.
      keyed.emplace_back(ObjectKey(id), i);
    } else {
      results[i] = Lookup(id, messages[i], resolve);
    }
  }
  if (keyed.empty()) return results;
  std::sort(keyed.begin(), keyed.end());

  const std::unique_ptr<leveldb::Iterator> iterator = db_->NewIterator(db::ReadOptions());
  // The iterator only moves forward. If it already stands at or past the key it stays put: a
  // repeated id finds the same record again, and a missing key leaves it on the next larger one.
  // Once it has run off the end, the remaining keys count as missing.
  for (size_t k = 0; k < keyed.size(); ++k) {
    const leveldb::Slice key(keyed[k].first);
    if (k == 0) {
      iterator->Seek(key);
    } else if (iterator->Valid() && iterator->key().compare(key) < 0) {
      // One step reaches the next record when nothing lies between; a step costs about half a
      // seek, so a record further on is sought rather than stepped to.
      iterator->Next();
      // Standing on k1 and wanting k3 with k2 stored between, the step lands on k2, and the seek
      // then goes straight to k3.
      if (iterator->Valid() && iterator->key().compare(key) < 0) iterator->Seek(key);
    }
    // Tested before the key comparison, since an iterator that hit an error is also not valid and
    // would pass for a missing record.
    if (!iterator->status().ok()) {
      LOG(ERROR) << "DB read error at " << keyed[k].first << ": " << iterator->status().ToString();
      CountFailedRead();
      // The rest one by one: each read tells its own failure from a missing record.
      for (; k < keyed.size(); ++k) {
        const size_t i = keyed[k].second;
        results[i] = Lookup(ids[i], messages[i], resolve);
      }
      break;
    }
    const size_t i = keyed[k].second;
    if (iterator->Valid() && iterator->key() == key) {
      // Parsed straight from the iterator's buffer, which holds only until the iterator moves
      // again.
      messages[i]->ParsePartialFromArray(iterator->value().data(),
                                         static_cast<int>(iterator->value().size()));
      results[i] = ReadResult::kFound;
    } else if (resolve && ID::IsTempId(ids[i])) {
      // Lookup begins with the temporary key again and then follows the replacement. An id that is
      // not followed keeps the kNotFound set at the start.
      results[i] = Lookup(ids[i], messages[i], resolve);
    }
  }
  return results;
}

ReadResult StoreReader::ReadChunk(leveldb::Slice thread_id, leveldb::Slice row_id,
                                  CellChunk* chunk) const {
  std::string value;
  const ReadResult result = Get(ChunkKey(thread_id, row_id), &value);
  if (result == ReadResult::kFound) ParseAsFarAsPossible(value, chunk);
  return result;
}

bool StoreReader::ReadCellChunk(leveldb::Slice thread_id, leveldb::Slice row_id, CellChunk* chunk,
                                bool resolve) const {
  return LookupCellChunk(thread_id, row_id, chunk, resolve) == ReadResult::kFound;
}

ReadResult StoreReader::LookupCellChunk(leveldb::Slice thread_id, leveldb::Slice row_id,
                                        CellChunk* chunk, bool resolve) const {
  // The pair is tried as given first. With thread T replaced by t and row R by r, the reads go (T,
  // R), then (t, r), then (t, R), and stop at the first that is found or fails.
  ReadResult result = ReadChunk(thread_id, row_id, chunk);
  if (result != ReadResult::kNotFound || !resolve) return result;

  std::string real_thread_id;
  if (ID::IsTempId(thread_id)) {
    // A temporary thread that the server has not named has no other chunk.
    result = Get(TempIdKey(thread_id), &real_thread_id);
    if (result != ReadResult::kFound) return result;
  }
  std::string real_row_id;
  if (ID::IsTempId(row_id)) {
    result = Get(TempIdKey(row_id), &real_row_id);
    // A failure ends the search, but a row without a server id does not: its chunk may lie under
    // the thread's real id with the row still temporary. An empty `real_row_id` stands for that
    // case below.
    if (result == ReadResult::kFailed) return result;
    if (result == ReadResult::kNotFound) real_row_id.clear();
  }
  if (!real_row_id.empty()) {
    result = ReadChunk(real_thread_id.empty() ? thread_id : leveldb::Slice(real_thread_id),
                       real_row_id, chunk);
    if (result != ReadResult::kNotFound) return result;
  }
  // Reached when the thread has a server id and no chunk was found under a server row id.
  if (!real_thread_id.empty()) return ReadChunk(real_thread_id, row_id, chunk);
  return ReadResult::kNotFound;
}

ReadResult StoreReader::FindTempObject(leveldb::Slice id) const {
  const proto::id::Type kind = ID::Type(id);
  // Compares with the bare limit instead of calling HasObjectKey, so the one excepted kind is
  // turned away here as well.
  if (!ID::IsTempId(id) || static_cast<int>(kind) >= kFirstKindWithoutCharacter) {
    return ReadResult::kNotFound;
  }
  const std::string key = ObjectKeyForType(kind, id);
  std::unique_ptr<leveldb::Iterator> iterator = db_->NewIterator(db::ReadOptions());
  // Seek stops at the first key at or after the wanted one, so the keys must be compared for
  // equality. Only presence matters, and the value is not parsed.
  iterator->Seek(key);
  if (iterator->Valid() && iterator->key() == leveldb::Slice(key)) return ReadResult::kFound;
  // Not standing on the key means absence only if the iterator is free of errors.
  if (iterator->status().ok()) return ReadResult::kNotFound;
  LOG(ERROR) << "DB read error at " << key << ": " << iterator->status().ToString();
  CountFailedRead();
  return ReadResult::kFailed;
}

bool StoreReader::ReadType(proto::id::Type kind, const KindVisitor& visit) const {
  if (kind == proto::id::CELL_SECTION || !HasObjectKey(kind)) {
    LOG(WARN) << "Not implemented for cell sections";
    return true;
  }
  const std::unique_ptr<google::protobuf::Message> message = Type::Get(kind).New();
  if (message == nullptr) return true;  // No class, so nothing of the kind is stored.
  // An empty id leaves just the part of the key that all objects of the kind share, and the scan's
  // suffix is then the id. The visitor's message is overwritten by the next record, so a visitor
  // that keeps one must copy it.
  return Walk(*db_, ObjectKeyForType(kind, ""), false, [&](const db::PrefixScan& scan) {
    message->Clear();
    message->ParsePartialFromArray(scan.value().data(), static_cast<int>(scan.value().size()));
    visit(scan.suffix(), *message);
  });
}

bool StoreReader::LoadType(proto::id::Type kind, Payload* payload) const {
  if (kind == proto::id::CELL_SECTION || !HasObjectKey(kind)) {
    LOG(WARN) << "Not implemented for cell sections";
    return true;
  }
  return Walk(*db_, ObjectKeyForType(kind, ""), false, [&](const db::PrefixScan& scan) {
    // The object is added to the payload first and parsed in place, so a value that parses in part
    // stays there with what was read. A null answer skips the record.
    google::protobuf::Message* object = AddObjectToPayload(payload, scan.suffix());
    if (object != nullptr) {
      object->ParsePartialFromArray(scan.value().data(), static_cast<int>(scan.value().size()));
    }
  });
}

bool StoreReader::ForEachObject(const ObjectVisitor& visit, const std::string& id_prefix) const {
  bool ok = Walk(*db_, kObjectSpace, false, [&](const db::PrefixScan& scan) {
    // "<kind character>/<id>"; CRM records have a two-character segment and are left out.
    const leveldb::Slice rest = scan.suffix();
    // In "a/xyz" the slash is at index 1 and the id starts at index 2; "ab/xyz" has a letter there
    // and is skipped. The size is tested first, so that index 1 exists.
    if (rest.size() < 2 || rest[1] != '/') return;
    const leveldb::Slice id(rest.data() + 2, rest.size() - 2);
    // The kind character stands before the id in the key, so `id_prefix` cannot narrow the walk
    // and is tested on each record.
    if (!id.starts_with(id_prefix)) return;
    const Type& type = Type::Get(id);
    const std::unique_ptr<google::protobuf::Message> message = type.New();
    if (message == nullptr) return;
    // Whole records only: the visitors act on what they are given.
    if (!message->ParsePartialFromArray(scan.value().data(),
                                        static_cast<int>(scan.value().size()))) {
      return;
    }
    visit(type, id, *message);
  });

  const Type& cell_type = Type::Get(proto::id::CELL_SECTION);
  const std::string chunks = kChunkSpace + id_prefix;
  // `&=` runs this walk even when the first one failed, so the cell sections are still visited.
  // Each walk takes its own snapshot, so a write between the two may show up in the second only.
  ok &= Walk(*db_, chunks, false, [&](const db::PrefixScan& scan) {
    // Cut from the whole key, because the scan's suffix would lack the part of the thread id that
    // `id_prefix` already matched: with prefix "ab", thread "abc" would come out as "c".
    const leveldb::Slice rest(scan.key().data() + sizeof(kChunkSpace) - 1,
                              scan.key().size() - (sizeof(kChunkSpace) - 1));
    const std::string thread_id(rest.data(), FindChunkSeparatorIndex(rest));
    CellChunk chunk;
    chunk.ParsePartialFromArray(scan.value().data(), static_cast<int>(scan.value().size()));
    for (CellChunk::Row& row : *chunk.mutable_rows()) {
      for (CellChunk::Cell& cell : *row.mutable_cells()) {
        // Creates an empty section for a cell that has none, so the visitor also gets sections
        // with an empty id. The thread id is set on the parsed copy, not in the store.
        Section* section = cell.mutable_cell_section();
        section->set_thread_id(thread_id);
        visit(cell_type, section->id(), *section);
      }
    }
  });
  return ok;
}

bool StoreReader::ReadFragments(const std::string& prefix,
                                std::vector<proto::fragments::Fragment>* fragments) const {
  // Held for the whole walk, so a caller must not already hold this lock unless it can be taken
  // twice by one thread.
  Lock lock(store_mutex_);
  return Walk(*db_, prefix, true, [&](const db::PrefixScan& scan) {
    // Appends to what the vector already holds. After a read error the fragments added so far stay
    // in it.
    fragments->emplace_back().ParsePartialFromArray(scan.value().data(),
                                                    static_cast<int>(scan.value().size()));
  });
}

bool StoreReader::ReadFragments(std::vector<proto::fragments::Fragment>* fragments) const {
  return ReadFragments(kFragmentSpace, fragments);
}

}  // namespace syncer
