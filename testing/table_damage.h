// Damage to one table file of a store on disk, as a disk error or a copy cut short leaves it, for
// the tests of what the start-up makes of it. The store must be closed.
#ifndef TESTING_TABLE_DAMAGE_H_
#define TESTING_TABLE_DAMAGE_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "leveldb/env.h"
#include "leveldb/iterator.h"
#include "leveldb/options.h"
#include "leveldb/table.h"

namespace syncer::testing {

enum class TableDamage { kNewestCutInHalf, kLargestCutInHalf, kNewestEmptied };
inline constexpr TableDamage kTableDamages[] = {
    TableDamage::kNewestCutInHalf, TableDamage::kLargestCutInHalf, TableDamage::kNewestEmptied};

inline const char* TableDamageName(TableDamage damage) {
  switch (damage) {
    case TableDamage::kNewestCutInHalf:
      return "newest cut in half";
    case TableDamage::kLargestCutInHalf:
      return "largest cut in half";
    case TableDamage::kNewestEmptied:
      return "newest emptied";
  }
  return "";
}

// The table files of the store in the folder `path`, oldest first: leveldb numbers its files in
// the order it makes them.
inline std::vector<std::filesystem::path> TableFiles(const std::string& path) {
  std::vector<std::filesystem::path> tables;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    if (entry.path().extension() == ".ldb") tables.push_back(entry.path());
  }
  std::sort(tables.begin(), tables.end());
  return tables;
}

// Damages one table of the store, whose oldest table must be its largest and not its newest,
// so that each damage meets another file. Returns the damaged file's name; empty when the store
// is not of that shape (a test failure is recorded).
inline std::string DamageTable(const std::string& path, TableDamage damage) {
  const std::vector<std::filesystem::path> tables = TableFiles(path);
  EXPECT_GE(tables.size(), 2u);
  if (tables.size() < 2) return "";
  const auto largest =
      std::max_element(tables.begin(), tables.end(), [](const auto& a, const auto& b) {
        return std::filesystem::file_size(a) < std::filesystem::file_size(b);
      });
  EXPECT_EQ(largest, tables.begin()) << "the oldest table is to be the largest";
  const std::filesystem::path& victim =
      damage == TableDamage::kLargestCutInHalf ? *largest : tables.back();
  const auto size = std::filesystem::file_size(victim);
  std::filesystem::resize_file(victim, damage == TableDamage::kNewestEmptied ? 0 : size / 2);
  return victim.filename().string();
}

// The keys that the table file at `file` holds, in order, as the store wrote them (without
// leveldb's sequence and kind). Empty when the table cannot be read.
inline std::vector<std::string> TableKeys(const std::filesystem::path& file) {
  leveldb::Env* env = leveldb::Env::Default();
  leveldb::RandomAccessFile* opened = nullptr;
  if (!env->NewRandomAccessFile(file.string(), &opened).ok()) return {};
  const std::unique_ptr<leveldb::RandomAccessFile> owned(opened);
  leveldb::Table* table = nullptr;
  if (!leveldb::Table::Open(leveldb::Options(), opened, std::filesystem::file_size(file), &table)
           .ok()) {
    return {};
  }
  const std::unique_ptr<leveldb::Table> owned_table(table);
  std::vector<std::string> keys;
  const std::unique_ptr<leveldb::Iterator> it(table->NewIterator(leveldb::ReadOptions()));
  // A stored key ends in eight bytes of sequence number and kind.
  constexpr size_t kSequenceAndKind = 8;
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    if (it->key().size() >= kSequenceAndKind) {
      keys.emplace_back(it->key().data(), it->key().size() - kSequenceAndKind);
    }
  }
  return keys;
}

// A table of the store whose keys all begin with `prefix`; empty when there is none.
inline std::filesystem::path TableOnlyOf(const std::string& path, const std::string& prefix) {
  for (const std::filesystem::path& table : TableFiles(path)) {
    const std::vector<std::string> keys = TableKeys(table);
    if (!keys.empty() && std::all_of(keys.begin(), keys.end(), [&](const std::string& key) {
          return key.starts_with(prefix);
        })) {
      return table;
    }
  }
  return {};
}

// Damage in the middle of a table's records, where the disk leaves its blocks: a third of the way
// in lies a data block (the index, the filter and the footer are at the end).
enum class BlockDamage { kByteFlipped, kBytesZeroed, kCutInHalf };
inline const char* BlockDamageName(BlockDamage damage) {
  switch (damage) {
    case BlockDamage::kByteFlipped:
      return "one byte flipped";
    case BlockDamage::kBytesZeroed:
      return "64 bytes zeroed";
    case BlockDamage::kCutInHalf:
      return "cut in half";
  }
  return "";
}
inline void DamageBlock(const std::filesystem::path& table, BlockDamage damage) {
  const auto size = std::filesystem::file_size(table);
  if (damage == BlockDamage::kCutInHalf) {
    std::filesystem::resize_file(table, size / 2);
    return;
  }
  std::fstream file(table, std::ios::in | std::ios::out | std::ios::binary);
  const auto at = static_cast<std::streamoff>(size / 3);
  file.seekg(at);
  const char byte = static_cast<char>(file.peek() ^ 0x10);
  file.seekp(at);
  if (damage == BlockDamage::kByteFlipped) {
    file.put(byte);
  } else {
    file.write(std::string(64, '\0').data(), 64);
  }
}

}  // namespace syncer::testing

#endif  // TESTING_TABLE_DAMAGE_H_
