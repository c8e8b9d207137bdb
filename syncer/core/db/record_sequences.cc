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

uint64_t DecodeFixed64(const char* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[i]);
  return value;
}

void Note(const std::set<std::string>& keys, std::string_view key, uint64_t sequence,
          std::map<std::string, uint64_t>* newest) {
  const auto found = keys.find(std::string(key));
  if (found == keys.end()) return;
  uint64_t& held = (*newest)[*found];
  held = std::max(held, sequence);
}

void ReadTable(leveldb::Env* env, const std::string& file, const std::set<std::string>& keys,
               std::map<std::string, uint64_t>* newest) {
  uint64_t size = 0;
  leveldb::RandomAccessFile* raw_file = nullptr;
  if (!env->GetFileSize(file, &size).ok() || !env->NewRandomAccessFile(file, &raw_file).ok()) {
    return;
  }
  const std::unique_ptr<leveldb::RandomAccessFile> reading(raw_file);
  leveldb::Table* raw_table = nullptr;
  if (!leveldb::Table::Open(leveldb::Options(), reading.get(), size, &raw_table).ok()) return;
  const std::unique_ptr<leveldb::Table> table(raw_table);
  leveldb::ReadOptions options;
  options.verify_checksums = true;
  options.fill_cache = false;
  // The walk steps over a block that fails its checksum to the next.
  const std::unique_ptr<leveldb::Iterator> walk(table->NewIterator(options));
  for (walk->SeekToFirst(); walk->Valid(); walk->Next()) {
    const leveldb::Slice key = walk->key();
    if (key.size() < kTagSize) continue;
    const uint64_t tag = DecodeFixed64(key.data() + key.size() - kTagSize);
    if ((tag & 0xff) != kValue) continue;
    Note(keys, std::string_view(key.data(), key.size() - kTagSize), tag >> 8, newest);
  }
}

void ReadLog(leveldb::Env* env, const std::string& file, const std::set<std::string>& keys,
             std::map<std::string, uint64_t>* newest) {
  LogRecords log;
  if (!ReadLogFile(env, file, &log).ok()) return;
  for (const std::string& batch : log.records) {
    if (batch.size() < kBatchHeader) continue;
    std::string_view in(batch);
    in.remove_prefix(kBatchHeader);
    for (uint64_t sequence = DecodeFixed64(batch.data()); !in.empty(); ++sequence) {
      const auto kind = static_cast<uint8_t>(in.front());
      in.remove_prefix(1);
      std::string_view key;
      std::string_view value;
      if (kind == kDeletion && ReadLengthPrefixed(&in, &key)) continue;
      if (kind != kValue || !ReadLengthPrefixed(&in, &key) || !ReadLengthPrefixed(&in, &value)) {
        break;  // The rest of the batch cannot be framed.
      }
      Note(keys, key, sequence, newest);
    }
  }
}

}  // namespace

std::map<std::string, uint64_t> NewestPuts(leveldb::Env* env, const std::string& folder,
                                           const std::set<std::string>& keys) {
  std::map<std::string, uint64_t> newest;
  if (keys.empty()) return newest;
  for (const std::string& name : StoreFilesIn(env, folder)) {
    if (!IsTableOrLogName(name)) continue;
    const std::string file = folder + "/" + name;
    if (name.ends_with(".log")) {
      ReadLog(env, file, keys, &newest);
    } else {
      ReadTable(env, file, keys, &newest);
    }
  }
  return newest;
}

}  // namespace syncer::db
