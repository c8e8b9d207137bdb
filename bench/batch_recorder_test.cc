#include "bench/batch_recorder.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/scratch.h"
#include "leveldb/db.h"
#include "leveldb/write_batch.h"

namespace bench {
namespace {

// A batch as a line of text a step, for comparing two batches.
std::string Describe(const leveldb::WriteBatch& batch) {
  struct Lines : leveldb::WriteBatch::Handler {
    void Put(const leveldb::Slice& key, const leveldb::Slice& value) override {
      text += "put " + key.ToString() + " " + std::to_string(value.size()) + " " +
              std::to_string(std::hash<std::string>()(value.ToString())) + "\n";
    }
    void Delete(const leveldb::Slice& key) override { text += "delete " + key.ToString() + "\n"; }
    std::string text;
  } lines;
  EXPECT_TRUE(batch.Iterate(&lines).ok());
  return lines.text;
}

// A batch of one put whose contents are exactly `size` bytes.
leveldb::WriteBatch PutOfContentsSize(size_t size) {
  leveldb::WriteBatch batch;
  for (size_t value = 0; batch.ApproximateSize() < size; ++value) {
    batch.Clear();
    batch.Put("k", std::string(value, 'v'));
  }
  EXPECT_EQ(batch.ApproximateSize(), size);
  return batch;
}

TEST(BatchRecorderTest, ReadsBackEveryCommitInOrder) {
  ScratchDir folder("recorder-test");
  BatchRecorder recorder;
  leveldb::Options options;
  options.create_if_missing = true;
  options.env = &recorder;
  // Small, so that the writes below fill several logs one after the other.
  options.write_buffer_size = 64 << 10;
  std::vector<leveldb::WriteBatch> written;
  // The first record ends 3 bytes short of the log's first block, which leaves a tail too
  // short for a header: the next record starts in the next block.
  constexpr size_t kBlock = 32768, kHeader = 7;
  written.push_back(PutOfContentsSize(kBlock - kHeader - 3));
  std::mt19937 random(11);
  for (int i = 0; i < 300; ++i) {
    leveldb::WriteBatch& batch = written.emplace_back();
    // Mostly small, now and then larger than a block: such a record is cut into fragments.
    const size_t value =
        i % 50 == 7 ? 100'000 : std::uniform_int_distribution<size_t>(0, 3000)(random);
    batch.Put("key" + std::to_string(i), std::string(value, static_cast<char>('a' + i % 26)));
    if (i % 3 == 0) batch.Delete("key" + std::to_string(i / 2));
  }
  size_t mark = 0;
  {
    leveldb::DB* opened = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(options, folder.path(), &opened).ok());
    std::unique_ptr<leveldb::DB> db(opened);
    mark = recorder.count();
    for (leveldb::WriteBatch& batch : written) {
      ASSERT_TRUE(db->Write(leveldb::WriteOptions(), &batch).ok());
    }
  }
  ASSERT_TRUE(recorder.ok());
  const std::vector<std::string> recorded = recorder.Since(mark);
  ASSERT_EQ(recorded.size(), written.size());
  for (size_t i = 0; i < written.size(); ++i) {
    leveldb::WriteBatch parsed;
    ASSERT_TRUE(ParseBatch(recorded[i], &parsed)) << i;
    EXPECT_EQ(Describe(parsed), Describe(written[i])) << i;
    // A record cut short is no batch.
    EXPECT_FALSE(ParseBatch(recorded[i].substr(0, recorded[i].size() - 1), &parsed)) << i;
  }
}

}  // namespace
}  // namespace bench
