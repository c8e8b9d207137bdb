#include "syncer/core/db/store_records.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "leveldb/env.h"
#include "leveldb/iterator.h"
#include "leveldb/options.h"
#include "leveldb/table.h"
#include "syncer/core/db/log_file.h"
#include "syncer/core/db/store_failure.h"
#include "syncer/core/db/store_folder.h"

namespace syncer::db {
namespace {

// The kinds of record in a log's batches, as leveldb writes them.
constexpr uint8_t kDeletion = 0;
constexpr uint8_t kValue = 1;
// A batch begins with its first sequence number (8 bytes) and its count of records (4).
constexpr size_t kBatchHeader = 12;

// A record as a table keys it (its user key, then 8 bytes of sequence number and kind), reduced
// to 64 bits: two records of different keys share it with a chance of one in 2^64.
uint64_t Fingerprint(std::string_view internal_key) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a, then a finishing mix.
  for (const char byte : internal_key) {
    hash ^= static_cast<uint8_t>(byte);
    hash *= 1099511628211ull;
  }
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdull;
  hash ^= hash >> 33;
  return hash;
}

uint64_t DecodeFixed64(const char* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[i]);
  return value;
}

// What one readable table holds.
struct TableRecords {
  uint64_t number = 0;
  std::vector<uint64_t> records;  // Fingerprints, in the table's order.
  std::string last_key;           // The user key of its last readable record.
};

// The records of the table `file` that read with their checksums; nothing when it cannot be
// opened as a table.
std::optional<TableRecords> ReadTable(leveldb::Env* env, const std::string& file, uint64_t number) {
  uint64_t size = 0;
  leveldb::RandomAccessFile* raw_file = nullptr;
  if (!env->GetFileSize(file, &size).ok() || !env->NewRandomAccessFile(file, &raw_file).ok()) {
    return std::nullopt;
  }
  const std::unique_ptr<leveldb::RandomAccessFile> reading(raw_file);
  leveldb::Table* raw_table = nullptr;
  if (!leveldb::Table::Open(leveldb::Options(), reading.get(), size, &raw_table).ok()) {
    return std::nullopt;
  }
  const std::unique_ptr<leveldb::Table> table(raw_table);
  leveldb::ReadOptions options;
  options.verify_checksums = true;
  options.fill_cache = false;
  TableRecords read;
  read.number = number;
  // The walk steps over a block that fails its checksum to the next.
  const std::unique_ptr<leveldb::Iterator> walk(table->NewIterator(options));
  for (walk->SeekToFirst(); walk->Valid(); walk->Next()) {
    const leveldb::Slice key = walk->key();
    if (key.size() < 8) continue;
    read.records.push_back(Fingerprint(std::string_view(key.data(), key.size())));
    read.last_key.assign(key.data(), key.size() - 8);
  }
  if (read.records.empty()) return std::nullopt;
  return read;
}

// The records of the log `file`, keyed as a table keys them; nothing when a record cannot be
// read as a batch, as a converted log would then not hold them all.
std::optional<std::vector<uint64_t>> ReadLog(leveldb::Env* env, const std::string& file) {
  LogRecords log;
  if (!ReadLogFile(env, file, &log).ok()) return std::nullopt;
  std::vector<uint64_t> records;
  std::string internal_key;
  for (const std::string& batch : log.records) {
    if (batch.size() < kBatchHeader) return std::nullopt;
    const uint64_t first = DecodeFixed64(batch.data());
    std::string_view in(batch);
    in.remove_prefix(kBatchHeader);
    for (uint64_t sequence = first; !in.empty(); ++sequence) {
      const auto kind = static_cast<uint8_t>(in.front());
      in.remove_prefix(1);
      std::string_view key;
      std::string_view value;
      if ((kind != kValue && kind != kDeletion) || !ReadLengthPrefixed(&in, &key) ||
          (kind == kValue && !ReadLengthPrefixed(&in, &value))) {
        return std::nullopt;
      }
      internal_key.assign(key);
      const uint64_t tag = sequence << 8 | kind;
      for (int i = 0; i < 8; ++i) internal_key.push_back(static_cast<char>(tag >> (8 * i)));
      records.push_back(Fingerprint(internal_key));
    }
  }
  return records;
}

// For each fingerprint, the highest-numbered table that holds it.
class Holders {
 public:
  explicit Holders(const std::vector<TableRecords>& tables) {
    for (const TableRecords& table : tables) {
      for (const uint64_t record : table.records) held_.emplace_back(record, table.number);
    }
    std::sort(held_.begin(), held_.end());
  }

  // The highest-numbered table that holds `record`; 0 when none does.
  uint64_t Highest(uint64_t record) const {
    auto end = std::upper_bound(held_.begin(), held_.end(), std::make_pair(record, UINT64_MAX));
    return end != held_.begin() && std::prev(end)->first == record ? std::prev(end)->second : 0;
  }

 private:
  std::vector<std::pair<uint64_t, uint64_t>> held_;  // Fingerprint and table number, sorted.
};

}  // namespace

std::set<uint64_t> ReplacedByTheirRecords(leveldb::Env* env, const std::string& path,
                                          const std::vector<std::string>& files,
                                          const std::vector<LevelZeroTable>& level_zero) {
  std::vector<TableRecords> tables;
  std::map<uint64_t, std::string> logs;  // By number, the file's name.
  for (const std::string& name : files) {
    const std::optional<uint64_t> number = StoreFileNumber(name);
    if (!number || !IsTableOrLogName(name)) continue;
    if (name.ends_with(".log")) {
      logs[*number] = name;
    } else if (std::optional<TableRecords> table = ReadTable(env, path + "/" + name, *number)) {
      tables.push_back(std::move(*table));
    }
  }
  const Holders holders(tables);
  std::map<uint64_t, const TableRecords*> by_number;
  for (const TableRecords& table : tables) by_number[table.number] = &table;

  // How far, in key order, the tables numbered above a table that hold its records reach; none
  // when no such table holds one.
  const auto reach = [&](const TableRecords& table) {
    std::optional<std::string> furthest;
    for (const uint64_t record : table.records) {
      const uint64_t holder = holders.Highest(record);
      if (holder <= table.number) continue;
      const std::string& last = by_number.at(holder)->last_key;
      if (!furthest || last > *furthest) furthest = last;
    }
    return furthest;
  };

  std::set<uint64_t> replaced;
  std::map<uint64_t, std::optional<std::string>> reached;
  for (const TableRecords& table : tables) {
    const std::optional<std::string> furthest = reach(table);
    reached[table.number] = furthest;
    if (furthest && *furthest >= table.last_key) replaced.insert(table.number);
  }

  // Level 0's runs of overlapping tables, in the order of their smallest keys.
  std::vector<LevelZeroTable> sorted = level_zero;
  std::sort(sorted.begin(), sorted.end(), [](const LevelZeroTable& a, const LevelZeroTable& b) {
    return a.smallest < b.smallest;
  });
  for (size_t begin = 0; begin < sorted.size();) {
    size_t end = begin + 1;
    std::string largest = sorted[begin].largest;
    while (end < sorted.size() && sorted[end].smallest <= largest) {
      largest = std::max(largest, sorted[end].largest);
      ++end;
    }
    // The compaction that took one of the run took all of it; its new tables reach as far as the
    // furthest that any of the run's readable tables tells.
    bool taken = false;
    std::optional<std::string> furthest;
    for (size_t i = begin; i < end; ++i) {
      taken = taken || replaced.contains(sorted[i].number);
      const auto found = reached.find(sorted[i].number);
      if (found != reached.end() && found->second && (!furthest || *found->second > *furthest)) {
        furthest = found->second;
      }
    }
    for (size_t i = begin; taken && furthest && i < end; ++i) {
      const auto table = by_number.find(sorted[i].number);
      // A table that cannot be read is known by the keys the manifest gave it.
      const std::string& last =
          table != by_number.end() ? table->second->last_key : sorted[i].largest;
      if (last <= *furthest) replaced.insert(sorted[i].number);
    }
    begin = end;
  }

  for (const auto& [log_number, name] : logs) {
    const std::optional<std::vector<uint64_t>> records = ReadLog(env, path + "/" + name);
    if (!records || records->empty()) continue;
    const uint64_t number = log_number;
    const bool flushed = std::all_of(records->begin(), records->end(), [&](uint64_t record) {
      return holders.Highest(record) > number;
    });
    if (flushed) replaced.insert(number);
  }
  return replaced;
}

}  // namespace syncer::db
