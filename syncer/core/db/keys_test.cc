/*
 * Checks the key builders and the sort-key codec in two ways. The plain tests compare results byte
 * for byte with literals, which pins the stored format, and cover the inputs that end the process
 * or fall back to a default. The KeyOrderTest cases write built keys into a real store on an
 * in-memory environment and read them back by prefix. What they assert is therefore the order and
 * separation that leveldb's own key comparison gives, not one recomputed here.
 */
#include "syncer/core/db/keys.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "proto/id.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/prefix_scan.h"
#include "testing/fault_env.h"

namespace syncer {
namespace {

// The key cases expect the type letter A for this one and C for the next, so renumbering either
// enum value would change stored keys and fail here.
constexpr Parcel_Type kThumbnail = Parcel::THUMBNAIL;
constexpr Parcel_Type kElementResourceManifest = Parcel::ELEMENT_RESOURCE_MANIFEST;

// Takes the bytes as ints because most expected keys hold zero bytes: a std::string built from a
// plain literal would stop at the first one.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string text;
  for (int byte : bytes) text += static_cast<char>(byte);
  return text;
}

// The expected strings are spelled out rather than assembled from the space constants, so an edit
// to a constant fails here instead of moving both sides together.
TEST(KeysTest, BuildsEveryKeyForm) {
  // The eight raw bytes of the number 1, most significant first. They serve both as the expected
  // time in the snapshot keys and as a ready sort key for IndexKey.
  const std::string one = Bytes({0, 0, 0, 0, 0, 0, 0, 1});
  const struct {
    std::string key, expected;
  } kCases[] = {
      {ObjectKey("abcAAxxxxxx"), "object/A/abcAAxxxxxx"},
      {ObjectKey("sr:001"), "object/sr/sr:001"},
      {ObjectKeyForType(proto::id::MESSAGE, ""), "object/D/"},
      {ObjectKeyForType(proto::id::SIGNAL, "x"), "object/e/x"},
      {ObjectKeyForType(proto::id::BRIGHTLANE_RECORD, ""), "object/sr/"},
      {DirtyKey("id1"), "dirty/id1"},
      {TempIdKey("temp:Aabc"), "tempid/temp:Aabc"},
      {ChunkPrefix("t1"), "chunk/t1/"},
      {ChunkKey("t1", "r1"), "chunk/t1/r1"},
      {DirtyChunkPrefix("t1"), "dchunk/t1/"},
      {DirtyChunkKey("t1", "r1"), "dchunk/t1/r1"},
      {FragmentKey("c1", "f1"), "fragment/c1/f1"},
      {ParcelKey(kThumbnail, "k"), "parcel/data/A/k"},
      {ParcelKey(kElementResourceManifest, "k"), "parcel/data/C/k"},
      {ParcelPendingKey(kThumbnail, "k"), "parcel/pending/A/k"},
      {ParcelDownloadKey(kThumbnail, "k", "7"), "parcel/download/A/k/7"},
      {ParcelDownloadKey(kThumbnail, "k", ""), "parcel/download/A/k/"},
      {LocalDocumentSnapshotPrefix("d1"), "local-document-snapshots/d1/"},
      {LocalDocumentSnapshotKey("d1", 1), "local-document-snapshots/d1/" + one},
      {LocalDocumentSnapshotMetadataKey(1), "local-document-snapshots-metadata/" + one},
      {kLocalDocumentSnapshotsStorageSizeKey, "local-document-snapshots-storage-size/"},
      {PreferenceKey("client_id"), kClientIdKey},
      {kClientIdKey, "preference/client_id"},
      {kMaxClientSequenceKey, "preference/max_client_sequence"},
      {IndexListPrefix("Message/t1"), "index/Message/t1/"},
      {IndexKey("Thread/all", one, "id1"), "index/Thread/all/" + one + "#id1"},
      {ChecksumObjectKey("o1"), "checksum/object/o1"},
      {ChecksumRowPrefix("r1"), "checksum/row/r1/"},
      {ChecksumRowKey("r1", "x9kAPq7Lm2B"), "checksum/row/r1/x9kAPq7LwAA"},
      {ChecksumGroupPrefix("r1"), "checksum/group/r1/"},
      {ChecksumGroupKey("r1", proto::id::CELL_SECTION), "checksum/group/r1/79"},
      {ChecksumGroupKey("r1", proto::id::THREAD), "checksum/group/r1/0"},
      {ChecksumGroupKey("r1", -1), "checksum/group/r1/-1"},
      {ChecksumRootPrefix(), "checksum/root/"},
      {ChecksumRootKey("r1"), "checksum/root/r1"},
      {ChecksumSafeKey("r1"), "checksum/safe/r1"},
      {ChecksumFreshKey(""), "checksum/fresh/"},
      {ChecksumOpenedKey("r1"), "checksum/opened/r1"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.key, c.expected);
}

// EXPECT_DEATH runs each call in a child process and matches the pattern against what it prints to
// stderr. The pattern is a regular expression, hence the escaped parentheses around the cast.
TEST(KeysTest, EndsTheProcessOnKindsAndParcelTypesWithoutACharacter) {
  // CELL_SECTION is 79, as its group key above shows, so it has no place among the 62 kind
  // characters. Group keys print the kind as a decimal number and so still accept it.
  EXPECT_DEATH(ObjectKeyForType(proto::id::CELL_SECTION, "s:r;c"), "CHECK failed: type < 62");
  EXPECT_DEATH(ObjectKeyForType(proto::id::NAVIGATION_OBJECT, "n"), "CHECK failed: type < 62");
  // 26 is the first value refused: 'A' + 25 is 'Z'.
  EXPECT_DEATH(ParcelKey(static_cast<Parcel_Type>(26), "k"), "CHECK failed: \\(int\\)type < 26");
}

// Base 62 here counts A-Z as 0-25, a-z as 26-51 and 0-9 as 52-61. For "x9kAPq7Lm2B", character 6
// counted from zero is '7', or 59; rounded down to a multiple of 16 that is 48, written 'w', so
// the bucket is "x9kAPq7L" + "w" + "AA". The \xff case covers a byte that is negative where char
// is signed.
TEST(KeysTest, BucketsRowsByTheirFirstEightCharacters) {
  const struct {
    std::string row_id, bucket;
  } kCases[] = {
      {"x9kAPq7Lm2B", "x9kAPq7LwAA"},  // '7' is 59: the fourth bucket
      {"x9kAPq7Lzzz", "x9kAPq7LwAA"},  // shares its first eight characters
      {"abcdefAxxxx", "abcdefAxAAA"},  // 'A' 0
      {"abcdefPxxxx", "abcdefPxAAA"},  // 'P' 15
      {"abcdefZxxxx", "abcdefZxQAA"},  // 'Z' 25
      {"abcdefgxxxx", "abcdefgxgAA"},  // 'g' 32
      {"abcdef9xxxx", "abcdef9xwAA"},  // '9' 61
      {"abcdefZ", "abcdefZQAA"},       // shorter than eight: the whole id
      // Not from the service: no character 6, or one outside base 62, takes the first bucket.
      {"abcdef", "abcdefAAA"},
      {"", "AAA"},
      {"abcdef-xxxx", "abcdef-xAAA"},
      {"abcdef\xffxxxx", "abcdef\xffxAAA"},
  };
  for (const auto& c : kCases) EXPECT_EQ(RowBucket(c.row_id), c.bucket) << c.row_id;
}

// The double cases follow from the IEEE 754 bits. A non-negative value has every bit but the sign
// inverted: 1.5 is 0x3FF8000000000000 and becomes 0x4007FFFFFFFFFFFF. A negative one is its bits
// minus one: -1.5 is 0xBFF8000000000000 and becomes 0xBFF7FFFFFFFFFFFF. Both rules take the two
// zeros to 0x7FFFFFFFFFFFFFFF. A NaN sorts outside the infinity of its sign. TimeKey(-1) is all
// 0xFF, so a negative time sorts after every non-negative one.
TEST(KeysTest, EncodesSortKeys) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    std::string key, expected;
  } kCases[] = {
      {Uint64SortKey(1, false), Bytes({0, 0, 0, 0, 0, 0, 0, 1})},
      {Uint64SortKey(0, false), Bytes({0, 0, 0, 0, 0, 0, 0, 0})},
      {Uint64SortKey(0x0102030405060708, false), Bytes({1, 2, 3, 4, 5, 6, 7, 8})},
      {Uint64SortKey(1, true), Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE})},
      {Uint64SortKey(0, true), Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {DoubleSortKey(1.5), Bytes({0x40, 0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {DoubleSortKey(1.0), Bytes({0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {DoubleSortKey(0.0), Bytes({0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {DoubleSortKey(-0.0), Bytes({0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {DoubleSortKey(-1.5), Bytes({0xBF, 0xF7, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {DoubleSortKey(kInf), Bytes({0x00, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {DoubleSortKey(-kInf), Bytes({0xFF, 0xEF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {DoubleSortKey(std::nan("")), Bytes({0x00, 0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {DoubleSortKey(-std::nan("")), Bytes({0xFF, 0xF7, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {TimeKey(0x0102030405060708), Bytes({1, 2, 3, 4, 5, 6, 7, 8})},
      {TimeKey(-1), Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.key, c.expected);

  EXPECT_EQ(DecodeSortKey(Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}), true), 1u);
  EXPECT_EQ(DecodeSortKey(Bytes({1, 2, 3, 4, 5, 6, 7, 8}), false), 0x0102030405060708u);
  // Seven bytes, then nine: a wrong length gives 0 whichever flag is passed, with no inversion
  // applied. A caller can't tell that from a key that really encodes 0.
  EXPECT_EQ(DecodeSortKey(Bytes({0, 0, 0, 0, 0, 0, 1}), false), 0u);
  EXPECT_EQ(DecodeSortKey(Bytes({0, 0, 0, 0, 0, 0, 0, 0, 1}), true), 0u);
}

// The orders below are what the store's readers rely on; they are checked in a real store.
class KeyOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db::Options options;
    options.set_create_if_missing(true);
    options.set_env(env_.get());
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs with a null
    // db_.
    ASSERT_TRUE(db::DB::Open(options, "/store", &db_).ok());
  }

  // The assertion returns from this helper only; the calling test is marked failed but carries on.
  // Writing the same key twice would replace the first record, so tests keep their keys distinct.
  void Put(const std::string& key, const std::string& value) {
    ASSERT_TRUE(db_->Put(db::WriteOptions(), key, value).ok());
  }

  // The values under `prefix`, in key order.
  std::vector<std::string> Values(const std::string& prefix) {
    std::vector<std::string> values;
    for (db::PrefixScan scan(*db_, db::ReadOptions(), prefix); scan.Valid(); scan.Next()) {
      // Copied out because a slice from a leveldb iterator holds only until the iterator moves.
      values.push_back(scan.value().ToString());
    }
    return values;
  }

  // Declared before db_ so that it is destroyed after it: the store holds only a raw pointer to
  // this environment.
  std::unique_ptr<testing::FaultInjectingEnv> env_ = testing::FaultInjectingEnv::InMemory();
  std::unique_ptr<db::DB> db_;
};

TEST_F(KeyOrderTest, IndexListsSortByNumberThenId) {
  // A fixed seed, so that a failure can be repeated.
  std::mt19937_64 random(7);
  std::vector<uint64_t> numbers = {0, 1, 255, 256, std::numeric_limits<uint64_t>::max()};
  // The shift of 0 to 63 bits spreads the numbers over all magnitudes; unshifted, nearly all would
  // fill the top byte and the lower bytes would hardly decide the order. Large shifts also produce
  // duplicates.
  for (int i = 0; i < 200; ++i) numbers.push_back(random() >> (random() % 64));
  std::vector<double> doubles = {0.0,
                                 -0.0,
                                 1.0,
                                 -1.0,
                                 1e300,
                                 -1e-300,
                                 std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity()};
  std::uniform_real_distribution<double> spread(-1e6, 1e6);
  for (int i = 0; i < 200; ++i) doubles.push_back(spread(random));

  for (size_t i = 0; i < numbers.size(); ++i) {
    // The index makes each id unique, so equal numbers, and 0.0 and -0.0 with their shared sort
    // key, stay separate records. The size checks below depend on it.
    const std::string id = "id" + std::to_string(i);
    Put(IndexKey("Up", Uint64SortKey(numbers[i], false), id), std::to_string(numbers[i]));
    Put(IndexKey("Down", Uint64SortKey(numbers[i], true), id), std::to_string(numbers[i]));
  }
  for (size_t i = 0; i < doubles.size(); ++i) {
    // The value is the position in `doubles`, not the number: std::to_string prints six decimals
    // and would turn -1e-300 into a zero.
    Put(IndexKey("Double", DoubleSortKey(doubles[i]), "id" + std::to_string(i)), std::to_string(i));
  }

  std::vector<uint64_t> up, down;
  for (const std::string& v : Values(IndexListPrefix("Up"))) up.push_back(std::stoull(v));
  for (const std::string& v : Values(IndexListPrefix("Down"))) down.push_back(std::stoull(v));
  EXPECT_EQ(up.size(), numbers.size());
  EXPECT_TRUE(std::is_sorted(up.begin(), up.end()));
  // Ascending when read backwards means descending, with duplicates allowed.
  EXPECT_TRUE(std::is_sorted(down.rbegin(), down.rend()));

  std::vector<double> by_key;
  for (const std::string& v : Values(IndexListPrefix("Double"))) {
    by_key.push_back(doubles[std::stoul(v)]);
  }
  EXPECT_EQ(by_key.size(), doubles.size());
  EXPECT_TRUE(std::is_sorted(by_key.begin(), by_key.end(), std::greater<>()));
}

TEST_F(KeyOrderTest, SpacesListsAndRowsDoNotRunIntoEachOther) {
  // One sort key for every index record, so only the list name and the id can order them.
  const std::string sort = Uint64SortKey(5, false);
  Put(IndexKey("Thread/workgroup", sort, "t1"), "list");
  // Read after "list" under the shared prefix: there the parent's key goes on with the sort key,
  // whose first byte is 0, and this one with 'w'.
  Put(IndexKey("Thread/workgroup/w1", sort, "t2"), "child list");
  Put(IndexKey("ThreadMember/all", sort, "m1"), "other kind");
  Put(IndexKey("Thread/all", sort, "b"), "b");
  Put(IndexKey("Thread/all", sort, "a"), "a");
  Put(ChunkKey("t1", "r2"), "t1 r2");
  Put(ChunkKey("t1", "r1"), "t1 r1");
  // "chunk/t1/" and "chunk/t10/" part at the slash, which is why a prefix must end with it;
  // "chunk/t1" would match both threads.
  Put(ChunkKey("t10", "r1"), "t10");
  Put(DirtyChunkKey("t1", "r1"), "dirty t1");
  // Written before the older one, so the expected order can come only from the keys.
  Put(LocalDocumentSnapshotKey("d1", 300), "300");
  Put(LocalDocumentSnapshotKey("d1", 2), "2");
  Put(LocalDocumentSnapshotMetadataKey(2), "metadata");
  Put(kLocalDocumentSnapshotsStorageSizeKey, "size");
  Put(ObjectKey("abcAAxxxxxx"), "thread");
  Put(ObjectKey("abcADxxxxxx"), "message");
  Put(ParcelDownloadKey(kThumbnail, "k", "1"), "k 1");
  Put(ParcelDownloadKey(kThumbnail, "k2", "1"), "k2 1");

  // Each case scans one prefix and lists exactly what it must return, so a record leaking in from
  // a neighbouring space, list or thread fails as surely as a missing one.
  const struct {
    std::string prefix;
    std::vector<std::string> values;
  } kCases[] = {
      // A list's prefix also covers the child lists named after it: readers pass full names.
      {IndexListPrefix("Thread/workgroup"), {"list", "child list"}},
      {IndexListPrefix("Thread/all"), {"a", "b"}},  // equal sort keys: by id
      {std::string(kIndexSpace) + "Thread/", {"a", "b", "list", "child list"}},
      {ChunkPrefix("t1"), {"t1 r1", "t1 r2"}},
      {DirtyChunkPrefix("t1"), {"dirty t1"}},
      {LocalDocumentSnapshotPrefix("d1"), {"2", "300"}},  // oldest first
      {kLocalDocumentSnapshotMetadataSpace, {"metadata"}},
      {kLocalDocumentSnapshotsStorageSizeKey, {"size"}},
      {ObjectKeyForType(proto::id::THREAD, ""), {"thread"}},
      {kObjectSpace, {"thread", "message"}},
      {ParcelDownloadKey(kThumbnail, "k", ""), {"k 1"}},
  };
  for (const auto& c : kCases) EXPECT_EQ(Values(c.prefix), c.values) << c.prefix;
}

// Only the first slash counts, so a row id may contain one but a thread id may not.
TEST(KeysTest, FindsTheChunkSeparator) {
  EXPECT_EQ(FindChunkSeparatorIndex("t1/r1"), 2);
  EXPECT_EQ(FindChunkSeparatorIndex("t1/r1/x"), 2);
  EXPECT_EQ(FindChunkSeparatorIndex("t1"), 0);
}

}  // namespace
}  // namespace syncer
