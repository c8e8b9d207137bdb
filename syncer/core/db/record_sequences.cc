/*
 * Finds the highest sequence number at which each of a set of keys was put, by reading the store's
 * table and log files directly rather than through an open database. NewestPuts lists the files
 * and sends tables to ForEachTableRecord and the batches of logs to ForEachBatchRecord. Both hand
 * each record to a visitor, which here keeps the maximum per key.
 */
#include "syncer/core/db/record_sequences.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include "leveldb/env.h"
#include "leveldb/iterator.h"
#include "leveldb/options.h"
#include "leveldb/table.h"
#include "syncer/core/db/log_file.h"
#include "syncer/core/db/store_failure.h"
#include "syncer/core/db/store_folder.h"

namespace syncer::db {
namespace {

// The kinds of record, as leveldb writes them in a table's keys and a log's batches.
constexpr uint8_t kDeletion = 0;
constexpr uint8_t kValue = 1;
// A table's key is the record's key, then 8 bytes: the sequence number and the kind.
constexpr size_t kTagSize = 8;
// A batch begins with its first sequence number (8 bytes) and its count of records (4).
constexpr size_t kBatchHeader = 12;

// Lowest byte first, whatever the machine's own byte order: the bytes 01 05 followed by six zeros
// give 0x501.
uint64_t DecodeFixed64(const char* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[i]);
  return value;
}

// Deletions are passed over, so a key put at 7 and deleted at 9 still reports 7. A key with no put
// gets no entry at all.
void Note(const std::set<std::string>& keys, const FileRecord& record,
          std::map<std::string, uint64_t>* newest) {
  if (record.deletion) return;
  const auto found = keys.find(std::string(record.key));
  if (found == keys.end()) return;
  // A new entry starts at 0, and the maximum makes the order of files and records irrelevant: 7
  // and then 4 leaves 7.
  uint64_t& held = (*newest)[*found];
  held = std::max(held, record.sequence);
}

}  // namespace

leveldb::Status ForEachTableRecord(leveldb::Env* env, const std::string& file,
                                   const RecordVisitor& visit) {
  uint64_t size = 0;
  leveldb::RandomAccessFile* raw_file = nullptr;
  leveldb::Status status = env->GetFileSize(file, &size);
  if (status.ok()) status = env->NewRandomAccessFile(file, &raw_file);
  // Declared before the table, which reads through this file, so that it is destroyed after it.
  const std::unique_ptr<leveldb::RandomAccessFile> reading(raw_file);
  leveldb::Table* raw_table = nullptr;
  if (status.ok())
    status = leveldb::Table::Open(leveldb::Options(), reading.get(), size, &raw_table);
  const std::unique_ptr<leveldb::Table> table(raw_table);
  if (!status.ok()) return status;
  leveldb::ReadOptions options;
  options.verify_checksums = true;
  options.fill_cache = false;
  // The walk steps over a block that fails its checksum to the next, and keeps the failure.
  const std::unique_ptr<leveldb::Iterator> walk(table->NewIterator(options));
  for (walk->SeekToFirst(); walk->Valid(); walk->Next()) {
    const leveldb::Slice key = walk->key();
    // Without this check the subtraction below would wrap around and read before the key.
    if (key.size() < kTagSize) {
      return leveldb::Status::Corruption(file, "a key shorter than its sequence number");
    }
    // The low byte is the kind and the rest the sequence number: 0x501 is a put at sequence 5.
    const uint64_t tag = DecodeFixed64(key.data() + key.size() - kTagSize);
    FileRecord record;
    record.key = std::string_view(key.data(), key.size() - kTagSize);
    record.sequence = tag >> 8;
    record.deletion = (tag & 0xff) == kDeletion;
    if (!record.deletion)
      record.value = std::string_view(walk->value().data(), walk->value().size());
    // The record's key and value point into the iterator's memory, so a visitor must copy what it
    // wants to keep past its call.
    visit(record);
  }
  return walk->status();
}

// False means that the batch is malformed, but the records before the bad one have been visited by
// then.
bool ForEachBatchRecord(std::string_view batch, const RecordVisitor& visit) {
  if (batch.size() < kBatchHeader) return false;
  FileRecord record;
  record.sequence = DecodeFixed64(batch.data());
  // Only the first sequence number is stored, and each record takes the next one: a batch that
  // begins at 10 with three records holds 10, 11 and 12.
  for (batch.remove_prefix(kBatchHeader); !batch.empty(); ++record.sequence) {
    const auto kind = static_cast<uint8_t>(batch.front());
    batch.remove_prefix(1);
    record.deletion = kind == kDeletion;
    record.value = {};
    if ((kind != kValue && kind != kDeletion) || !ReadLengthPrefixed(&batch, &record.key) ||
        (kind == kValue && !ReadLengthPrefixed(&batch, &record.value))) {
      return false;
    }
    visit(record);
  }
  return true;
}

leveldb::Status NewestPuts(FolderEnv* env, const std::string& folder,
                           const std::set<std::string>& keys,
                           std::map<std::string, uint64_t>* newest) {
  newest->clear();
  if (keys.empty()) return leveldb::Status::OK();
  const auto note = [&](const FileRecord& record) { Note(keys, record, newest); };
  std::vector<std::string> files;
  leveldb::Status status = StoreFilesIn(env, folder, &files);
  if (!status.ok()) return status;
  for (const std::string& name : files) {
    if (!IsTableOrLogName(name)) continue;
    const std::string file = folder + "/" + name;
    if (!name.ends_with(".log")) {
      status = ForEachTableRecord(env, file, note);
    } else {
      LogRecords log;
      status = ReadLogFile(env, file, &log);
      if (status.ok()) {
        for (const std::string& batch : log.records) ForEachBatchRecord(batch, note);
      }
    }
    // Only a failure that counts as the system's ends the search. After any other the walk goes on
    // to the next file, and what was noted from this one stays.
    if (IsSystemFailure(status, folder)) return status;
  }
  return leveldb::Status::OK();
}

}  // namespace syncer::db
