/*
 * Runs prefix scans against a real store in both directions and compares the keys they give with
 * lists written out by hand. The fixture stores every key as its own value, so one list checks
 * keys and values together. The last test makes reads fail, to tell a broken walk from an empty
 * range.
 */
#include "syncer/core/db/prefix_scan.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "syncer/core/db/db.h"
#include "testing/fault_env.h"
#include "testing/fault_store.h"

namespace syncer::db {
namespace {

using Direction = PrefixScan::Direction;
using Keys = std::vector<std::string>;

class PrefixScanTest : public testing::FaultStoreTest {
 protected:
  void Put(const Keys& keys) {
    for (const std::string& key : keys) ASSERT_TRUE(db_->Put(WriteOptions(), key, key).ok());
  }

  // Gives the values met, at most `limit` of them, and checks on the way that prefix and suffix
  // together make up the whole key.
  Keys Scan(const std::string& prefix, Direction direction, size_t limit = 100) {
    Keys keys;
    for (PrefixScan scan(*db_, ReadOptions(), prefix, direction);
         scan.Valid() && keys.size() < limit; scan.Next()) {
      EXPECT_EQ(scan.key().ToString(), prefix + scan.suffix().ToString());
      keys.push_back(scan.value().ToString());
    }
    return keys;
  }
};

TEST_F(PrefixScanTest, WalksExactlyThePrefixFromEitherEnd) {
  const std::string ff = "\xff";
  // "ab0" sorts right after the "ab/" keys, since '0' follows '/', so it catches a scan that runs
  // one key too far.
  Put({"a", "ab/1", "ab/2", "ab/3", "ab0", "ab" + ff, "ab" + ff + ff, "b"});
  const struct {
    std::string prefix;
    Keys ascending;
  } kCases[] = {
      {"ab/", {"ab/1", "ab/2", "ab/3"}},
      {"ab" + ff, {"ab" + ff, "ab" + ff + ff}},  // no key sorts after the range's end
      {"b", {"b"}},                              // the store's last key
      {"a", {"a", "ab/1", "ab/2", "ab/3", "ab0", "ab" + ff, "ab" + ff + ff}},
      {"", {"a", "ab/1", "ab/2", "ab/3", "ab0", "ab" + ff, "ab" + ff + ff, "b"}},
      {"ab/4", {}},
      {"c", {}},
      {"0", {}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Scan(c.prefix, Direction::kAscending), c.ascending) << c.prefix;
    Keys descending = c.ascending;
    std::reverse(descending.begin(), descending.end());
    EXPECT_EQ(Scan(c.prefix, Direction::kDescending), descending) << c.prefix;
  }
  // With a limit of one, a descending scan must give the range's last key, so it has to start from
  // that end.
  EXPECT_EQ(Scan("ab/", Direction::kDescending, 1), Keys{"ab/3"});
}

TEST_F(PrefixScanTest, PrefixEndIsTheFirstKeyPastTheRange) {
  const struct {
    std::string prefix, end;
  } kCases[] = {{"ab", "ac"}, {"a\xff", "b"}, {"a\xff\xff", "b"}, {"\xff\xff", ""}, {"", ""}};
  for (const auto& c : kCases) EXPECT_EQ(PrefixEnd(c.prefix), c.end) << c.prefix;
}

TEST_F(PrefixScanTest, ReportsAReadErrorApartFromTheEnd) {
  Put({"p/1", "p/2"});
  Open();  // moves the records from the log into a table, which reads go to
  env_->SetFault(testing::FaultInjectingEnv::kRead, true);
  for (Direction direction : {Direction::kAscending, Direction::kDescending}) {
    // The constructor already seeks, so the failed read shows before any call of Next.
    PrefixScan scan(*db_, ReadOptions(), "p/", direction);
    EXPECT_FALSE(scan.Valid());
    EXPECT_TRUE(scan.status().IsIOError()) << scan.status().ToString();
  }
  env_->SetFault(testing::FaultInjectingEnv::kRead, false);
  // The same open store must answer in full once reads work again.
  EXPECT_EQ(Scan("p/", Direction::kAscending), (Keys{"p/1", "p/2"}));
}

}  // namespace
}  // namespace syncer::db
