// Damage to one table file of a store on disk, as a disk error or a copy cut short leaves it, for
// the tests of what the start-up makes of it. The store must be closed.
#ifndef TESTING_TABLE_DAMAGE_H_
#define TESTING_TABLE_DAMAGE_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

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

}  // namespace syncer::testing

#endif  // TESTING_TABLE_DAMAGE_H_
