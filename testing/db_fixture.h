// The fixture of the tests of the store's wrapper and of its repair: a fresh store folder a test,
// removed after it, and the stores that those tests start from.
#ifndef TESTING_DB_FIXTURE_H_
#define TESTING_DB_FIXTURE_H_

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "gtest/gtest.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/repair/destroy_db.h"
#include "syncer/core/db/store_folder.h"

namespace syncer::db {

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "orva_db_test_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
            std::to_string(getpid());
    ASSERT_TRUE(DestroyDB(path_, Options()).ok());
  }
  // A repair leaves a folder of what it set aside, which DestroyDB keeps.
  void TearDown() override { std::filesystem::remove_all(path_); }

  std::unique_ptr<DB> OpenNew() {
    Options options;
    options.set_create_if_missing(true);
    std::unique_ptr<DB> db;
    EXPECT_TRUE(DB::Open(options, path_, &db).ok());
    return db;
  }

  std::string Read(const DB& db, const std::string& key, const ReadOptions& options = {}) {
    std::string value;
    leveldb::Status status = db.Get(options, key, &value);
    if (status.IsNotFound()) return "(none)";
    EXPECT_TRUE(status.ok()) << status.ToString();
    return value;
  }

  // A store whose keys "a0".."a99" lie in its first table and "b0".."b39" in its second, the
  // smaller and newer one.
  void MakeTwoTables() {
    const struct {
      char prefix;
      int count;
    } kLives[] = {{'a', 100}, {'b', 40}, {'c', 0}};
    for (const auto& life : kLives) {
      std::unique_ptr<DB> db = OpenNew();
      ASSERT_NE(db, nullptr);
      for (int i = 0; i < life.count; ++i) {
        ASSERT_TRUE(
            db->Put(WriteOptions(), life.prefix + std::to_string(i), std::string(100, 'v')).ok());
      }
    }
  }

  // A store of one table of `count` keys "k0".. with values of random bytes, which leveldb keeps
  // uncompressed, so that a byte changed on the disk is a byte changed in a value.
  std::map<std::string, std::string> MakeRandomTable(int count) {
    std::map<std::string, std::string> values;
    std::mt19937 random(7);
    {
      std::unique_ptr<DB> db = OpenNew();
      for (int i = 0; i < count; ++i) {
        std::string value(100, '\0');
        for (char& c : value) c = static_cast<char>(random());
        const std::string key = "k" + std::to_string(i);
        EXPECT_TRUE(db->Put(WriteOptions(), key, value).ok());
        values[key] = value;
      }
    }
    OpenNew();  // Turns the log into the table.
    return values;
  }

  // The names of the store's files, and of what a repair set aside, with their sizes.
  std::map<std::string, uintmax_t> Files() {
    std::map<std::string, uintmax_t> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path_)) {
      const std::string name = entry.path().lexically_relative(path_).string();
      if (!entry.is_regular_file() || !IsDataFileName(entry.path().filename().string())) continue;
      files[name] = entry.file_size();
    }
    return files;
  }

  std::string path_;
};

}  // namespace syncer::db

#endif  // TESTING_DB_FIXTURE_H_
