// Helpers of the checksum tests: objects as the server sends them, and store writes that fold
// them the way the store does, one batch per write.
#ifndef SYNCER_CORE_CHECKSUM_CHECKSUM_TEST_UTIL_H_
#define SYNCER_CORE_CHECKSUM_CHECKSUM_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "leveldb/write_batch.h"
#include "platform/mutex.h"
#include "proto/api.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/checksum/checksum.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/db/prefix_scan.h"
#include "syncer/core/db/write_view.h"
#include "syncer/core/records/store_reader.h"
#include "syncer/core/records/test_util.h"
#include "syncer/core/records/type.h"

namespace syncer::checksum_test {

constexpr char kThreadId[] = "abcAAthread";
constexpr char kOtherThreadId[] = "abcAAthreae";
constexpr char kFolderId[] = "abcAOfolder";
constexpr char kMessageId[] = "abcADmessag";
constexpr char kOtherMessageId[] = "abcADmessah";
// Two rows of one bucket: their first 8 characters agree.
constexpr char kRowId[] = "x9kAPq7Lm2B";
constexpr char kBucketRowId[] = "x9kAPq7Lzzz";

inline syncer::Thread MakeThread(const std::string& id, uint64_t part, int64_t sequence) {
  syncer::Thread thread;
  thread.set_id(id);
  thread.set_part_checksum(part);
  thread.set_sequence(sequence);
  return thread;
}

inline syncer::Message MakeMessage(const std::string& id, const std::string& root_id, uint64_t part,
                                   int64_t sequence) {
  syncer::Message message;
  message.set_id(id);
  message.set_root_id(root_id);
  message.set_part_checksum(part);
  message.set_sequence(sequence);
  return message;
}

// The server's load-object marker `sequence` on the group of `kind` under `root_id`, pointing at
// metadata of that modality.
inline proto::api::RootData LoadMarker(const std::string& root_id, proto::id::Type kind,
                                       int64_t sequence, uint64_t modality) {
  proto::api::RootData update;
  update.set_root_id(root_id);
  update.add_root_metadata()->set_modality(modality);
  proto::api::GroupData* group = update.add_group_data();
  group->set_id_type(kind);
  group->set_load_object_marker_sequence(sequence);
  return update;
}

// A chunk of one row; cells are (column, part checksum, sequence).
struct Cell {
  std::string column;
  uint64_t part;
  int64_t sequence;
  bool temporary = false;
};
inline CellChunk MakeChunk(const std::string& thread_id, const std::string& row_id,
                           const std::vector<Cell>& cells) {
  CellChunk chunk;
  chunk.set_thread_id(thread_id);
  CellChunk::Row* row = chunk.add_rows();
  row->set_row_id(row_id);
  for (const Cell& cell : cells) {
    CellChunk::Cell* added = row->add_cells();
    added->set_col_id(cell.column);
    syncer::Section* section = added->mutable_cell_section();
    // A cell id is temporary when its row or its column is.
    section->set_id(cell.temporary ? "temp:s:" + row_id + ";temp:" + cell.column
                                   : "s:" + row_id + ";" + cell.column);
    section->set_part_checksum(cell.part);
    section->set_sequence(cell.sequence);
  }
  return chunk;
}

// Every checksum record and marker of `db` as text, for comparing a store written step by step
// with a fresh one given only the final objects. Group and row sequences are high-water marks
// that a removal or an older version never lowers, so they are left out.
inline std::map<std::string, std::string> ComparableChecksums(const db::DB& db) {
  std::map<std::string, std::string> records;
  for (db::PrefixScan scan(db, db::ReadOptions(), "checksum/"); scan.Valid(); scan.Next()) {
    const std::string key = scan.key().ToString();
    if (key.starts_with(kChecksumRowSpace)) {
      RowChecksums rows;
      rows.ParsePartialFromString(scan.value().ToString());
      for (RowChecksum& entry : *rows.mutable_checksums()) entry.clear_sequence();
      records[key] = rows.ShortDebugString();
    } else if (key.starts_with(kChecksumGroupSpace)) {
      ChecksumValue group;
      group.ParsePartialFromString(scan.value().ToString());
      group.clear_sequence();
      records[key] = group.ShortDebugString();
    } else {
      ChecksumValue value;
      value.ParsePartialFromString(scan.value().ToString());
      records[key] = value.ShortDebugString();
    }
  }
  return records;
}

// A store with its checksum object, written the way the store writes.
class ChecksumStore {
 public:
  ChecksumStore() : checksum_(store_.db()) {}

  // One store write: every object and chunk is put and folded in one batch.
  struct Write {
    std::vector<const google::protobuf::Message*> objects;
    std::vector<const CellChunk*> chunks;
  };
  void Commit(const Write& write) {
    leveldb::WriteBatch batch;
    db::WriteView view(store_.db(), &batch);
    ChecksumBatch folds(&checksum_, &view);
    for (const google::protobuf::Message* object : write.objects) {
      const Type& type = Type::Get(type_id(*object));
      view.Put(ObjectKey(type.id(*object)), object->SerializePartialAsString());
      type.UpdateChecksum(&batch, *object, &folds);
    }
    for (const CellChunk* chunk : write.chunks) {
      view.Put(ChunkKey(chunk->thread_id(), chunk->rows(0).row_id()),
               chunk->SerializePartialAsString());
      checksum_.UpdateCellChunk(&view, *chunk);
    }
    store_.Commit(&batch);
  }
  void Commit(const google::protobuf::Message& object) { Commit(Write{{&object}, {}}); }

  // The stored record under `key`, or null when there is none.
  template <typename M>
  std::unique_ptr<M> Record(const std::string& key) const {
    std::string value;
    if (!store_.db()->Get(db::ReadOptions(), key, &value).ok()) return nullptr;
    auto record = std::make_unique<M>();
    record->ParseFromString(value);
    return record;
  }
  std::unique_ptr<ChecksumValue> Value(const std::string& key) const {
    return Record<ChecksumValue>(key);
  }
  bool Has(const std::string& key) const {
    std::string value;
    return store_.db()->Get(db::ReadOptions(), key, &value).ok();
  }

  bool Verify(uint64_t* root_xor = nullptr, const std::string& prefix = "") const {
    return checksum_.Verify(reader_, root_xor, prefix);
  }

  records_test::TestStore& store() { return store_; }
  Checksum& checksum() { return checksum_; }
  const StoreReader& reader() const { return reader_; }
  Mutex* lock() { return &lock_; }

 private:
  static std::string type_id(const google::protobuf::Message& object) {
    return Type::Get(proto::id::THREAD).id(object);
  }

  records_test::TestStore store_;
  Mutex lock_;
  StoreReader reader_{store_.db(), &lock_};
  Checksum checksum_;
};

}  // namespace syncer::checksum_test

#endif  // SYNCER_CORE_CHECKSUM_CHECKSUM_TEST_UTIL_H_
