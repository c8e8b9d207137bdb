/*
 * Pins down the bytes of keys and sort keys, then runs the list operations against the fixture's
 * database. Entries are put through UpdateEntry and committed before they are read, since reads do
 * not see a pending batch. The last test turns read faults on in the store's environment and off
 * again, to tell a failed read from an empty list.
 */
#include "syncer/core/records/index.h"

#include <gtest/gtest.h>

#include <limits>

#include "leveldb/write_batch.h"
#include "proto/syncer.pb.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/test_util.h"

namespace syncer {
namespace {

// Takes a list of bytes because a string built from a plain literal would end at the first zero
// byte, and these keys hold zeros.
std::string Bytes(std::initializer_list<uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(IndexTest, SortKeysAreTheirFixedBytes) {
  EXPECT_EQ(Index::MakeKey("Thread/all", "k#", "id"), "index/Thread/all/k##id");
  EXPECT_EQ(Index::Uint64SortKey(1, false), Bytes({0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(Index::Uint64SortKey(1, true), Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}));
  const struct {
    // Keys of larger values are smaller. For 1.5 the bits are 3FF8000000000000; with the sign bit
    // set they are BFF8000000000000, whose complement is the key. For -1.5 the key equals the bits
    // BFF8000000000000 minus 1. Both zeros share one key, and NaN sorts ahead of infinity.
    double value;
    std::string key;
  } kDoubles[] = {
      {1.5, Bytes({0x40, 0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {0.0, Bytes({0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {-0.0, Bytes({0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {-1.5, Bytes({0xBF, 0xF7, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {std::numeric_limits<double>::infinity(),
       Bytes({0x00, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {std::numeric_limits<double>::quiet_NaN(),
       Bytes({0x00, 0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const auto& c : kDoubles) EXPECT_EQ(Index::DoubleSortKey(c.value), c.key) << c.value;
  EXPECT_EQ(Index::DecodeSortKey(Index::Uint64SortKey(1, true), true), 1u);
  // One byte too few here and one too many below: both decode to 0.
  EXPECT_EQ(Index::DecodeSortKey("1234567", false), 0u);
  EXPECT_EQ(Index::DecodeSortKey("123456789", false), 0u);
}

// Gives each test a store of its own, with an index over it and a collector that gathers the
// reports of all Put calls in the test.
class IndexListTest : public ::testing::Test {
 protected:
  // Puts the entries and commits them.
  void Put(const std::string& list,
           const std::vector<std::pair<std::string, std::string>>& entries) {
    leveldb::WriteBatch batch;
    for (const auto& [id, sort_key] : entries) {
      Index::UpdateEntry(&batch, &changes_, list, id, sort_key, false);
    }
    store_.Commit(&batch);
  }
  std::vector<std::string> Read(const std::string& list) {
    std::vector<std::string> ids;
    EXPECT_TRUE(index_.Read(list, &ids));
    return ids;
  }

  // Must stay ahead of index_, which takes the database pointer from it on construction and does
  // not own it.
  records_test::TestStore store_;
  Index index_{store_.db()};
  Changes changes_{Source::LOCAL};
};

TEST_F(IndexListTest, ReadsInSortKeyThenIdOrderFromEitherEnd) {
  // Put out of order on purpose: m2 and m3 share the sort key 2, so their ids decide, and 300
  // follows 2 because the keys compare as numbers of fixed width, not as decimal text.
  Put("Message/t1", {{"m3", Index::Uint64SortKey(2, false)},
                     {"m1", Index::Uint64SortKey(300, false)},
                     {"m2", Index::Uint64SortKey(2, false)}});
  // This list name begins with the other one; the "/" after the list name keeps its entry out of
  // reads of "Message/t1".
  Put("Message/t1x", {{"other", ""}});
  Put("Thread/all", {{"t", Index::DoubleSortKey(-1.0)}, {"u", Index::DoubleSortKey(2.0)}});

  EXPECT_EQ(Read("Message/t1"), (std::vector<std::string>{"m2", "m3", "m1"}));
  EXPECT_EQ(Read("Thread/all"), (std::vector<std::string>{"u", "t"}));

  // The entry already present shows that a read appends.
  std::vector<std::string> ids = {"kept"};
  EXPECT_TRUE(index_.Read("Message/t1", Index::End::kLast, 2, &ids));
  EXPECT_EQ(ids, (std::vector<std::string>{"kept", "m1", "m3"}));
  ids.clear();
  EXPECT_TRUE(index_.Read("Message/t1", Index::End::kFirst, 1, &ids));
  EXPECT_EQ(ids, std::vector<std::string>{"m2"});
  EXPECT_TRUE(index_.HasEntries("Message/t1"));
  EXPECT_FALSE(index_.HasEntries("Message/t2"));
  EXPECT_TRUE(index_.HasEntry("Message/t1", Index::Uint64SortKey(2, false), "m3"));
  // m3 is in the list, but under the sort key 2, and the lookup needs the exact key.
  EXPECT_FALSE(index_.HasEntry("Message/t1", Index::Uint64SortKey(300, false), "m3"));
  EXPECT_FALSE(index_.HasEntry("Message/t1x", Index::Uint64SortKey(2, false), "m3"));
  EXPECT_EQ(changes_.GetIndexIds("Message/t1"), (std::set<std::string>{"m1", "m2", "m3"}));
}

TEST_F(IndexListTest, ReadEntriesCutsTheIdOffByLength) {
  // The sort key of s1 holds both separators. The empty one of s2 leaves "#s2" as the suffix, and
  // "#" sorts before "a", so s2 is expected first.
  Put("Section/d", {{"s1", "a#b/"}, {"s2", ""}});
  std::vector<std::pair<std::string, std::string>> entries;
  EXPECT_TRUE(index_.ReadEntries("Section/d", &entries));
  EXPECT_EQ(entries,
            (std::vector<std::pair<std::string, std::string>>{{"s2", ""}, {"s1", "a#b/"}}));
}

TEST_F(IndexListTest, ClearAndMoveWorkOnWholeListNames) {
  Put("Thread/all", {{"t1", "a"}});
  Put("ThreadMember/t1", {{"tm", "a"}});
  Put("Message/temp:A1", {{"m1", "a"}, {"m2", "b"}});
  // Stores nothing: a list without entries exists by name alone, yet its rename has to be
  // recorded.
  Put("FolderObject/folder/temp:A1", {});

  leveldb::WriteBatch batch;
  // The trailing "/" spares "ThreadMember/t1", which the prefix "Thread" would clear too.
  EXPECT_TRUE(index_.Clear(&batch, "Thread/"));
  EXPECT_TRUE(index_.MoveChildLists(&batch, "temp:A1", "abcAAxxxxxx",
                                    {"Message", "FolderObject/folder"}, &changes_));
  store_.Commit(&batch);

  EXPECT_TRUE(Read("Thread/all").empty());
  EXPECT_EQ(Read("ThreadMember/t1"), std::vector<std::string>{"tm"});
  EXPECT_TRUE(Read("Message/temp:A1").empty());
  EXPECT_EQ(Read("Message/abcAAxxxxxx"), (std::vector<std::string>{"m1", "m2"}));
  ChangesData data;
  changes_.Serialize(&data);
  ASSERT_EQ(data.index_temp_ids_size(), 2);  // also the rename of the empty list
  // FolderObject comes out first although Message leads in the call, so these positions do not
  // follow the order of the call.
  EXPECT_EQ(data.index_temp_ids(0).temp_id(), "FolderObject/folder/temp:A1");
  EXPECT_EQ(data.index_temp_ids(1).real_id(), "Message/abcAAxxxxxx");
}

TEST_F(IndexListTest, ReportsReadErrorsAndKeepsWhatItRead) {
  Put("Thread/all", {{"t1", "a"}});
  // leveldb answers from memory without touching a file until the entry is written to a table, and
  // the read fault would then have nothing to act on.
  store_.Flush();
  Index index(store_.db());
  store_.env()->SetFault(testing::FaultInjectingEnv::kRead, true);
  std::vector<std::string> ids;
  EXPECT_FALSE(index.Read("Thread/all", &ids));
  // The entry exists, but a failed point read answers false all the same.
  EXPECT_FALSE(index.HasEntry("Thread/all", "a", "t1"));
  leveldb::WriteBatch batch;
  EXPECT_FALSE(index.Clear(&batch));
  store_.env()->SetFault(testing::FaultInjectingEnv::kRead, false);
  EXPECT_TRUE(index.Read("Thread/all", &ids));
  // `ids` was not cleared in between, so the single t1 also shows that the failed read appended
  // nothing.
  EXPECT_EQ(ids, std::vector<std::string>{"t1"});
}

}  // namespace
}  // namespace syncer
