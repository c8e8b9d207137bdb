#include <gtest/gtest.h>

#include <string>

#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/storage_test_util.h"

namespace syncer {
namespace {

using store_test::TestStorage;

// `count` new sections of the thread, each of sequence 1 and its own part checksum (1, 2...).
Payload SectionsOf(const std::string& thread_id, int count) {
  Payload payload;
  for (int i = 0; i < count; ++i) {
    syncer::Section* section = payload.add_sections();
    section->set_id(ID::NewId(proto::id::SECTION, ""));
    section->set_thread_id(thread_id);
    section->set_sequence(1);
    section->set_part_checksum(i + 1);
  }
  return payload;
}

// A stored chunk that holds another row than its key names is logged and left alone; the rest of
// the payload is written, so that the answer is not refused again and again.
TEST(PayloadWriterTest, AChunkOfAnotherRowIsLeftAndThePayloadGoesOn) {
  TestStorage t;
  const std::string thread_id = ID::NewId(proto::id::THREAD, "");
  const Payload sections = SectionsOf(thread_id, 4);
  std::vector<std::string> ids;
  for (const syncer::Section& section : sections.sections()) ids.push_back(section.id());
  Changes changes(Source::PARTIAL);
  ASSERT_TRUE(t.storage().WritePayload(sections, &changes));
  const std::string& clashing = ids[0];
  const std::string& other_row = ids[1];
  const std::string& good_row = ids[2];
  const std::string& column = ids[3];
  CellChunk stored;
  stored.set_thread_id(thread_id);
  stored.add_rows()->set_row_id(other_row);
  t.db().Put(ChunkKey(thread_id, clashing), stored.SerializeAsString());

  Payload cells;
  auto* entry = cells.add_document_cell_sections();
  entry->set_thread_id(thread_id);
  entry->set_document_id("doc");
  for (const std::string& row : {clashing, good_row}) {
    syncer::Section* cell = entry->add_cell_sections();
    cell->set_id("s:" + row + ";" + column);
    cell->mutable_parents()->add_ids(row);
    cell->mutable_parents()->add_ids(column);
    cell->set_sequence(1);
    cell->set_part_checksum(9);
  }
  records_test::LogCapture log;
  EXPECT_TRUE(t.storage().WritePayload(cells, &changes));
  EXPECT_EQ(
      log.Lines(LogMessage::ERROR),
      std::vector<std::string>{"Found unexpected row mismatch " + other_row + " " + clashing});
  EXPECT_EQ(t.Dump(ChunkKey(thread_id, clashing)).begin()->second, stored.SerializeAsString());
  CellChunk written;
  ASSERT_TRUE(t.storage().ReadCellChunk(&written, false, thread_id, good_row));
  ASSERT_EQ(written.rows(0).cells_size(), 1);
  EXPECT_EQ(written.rows(0).cells(0).col_id(), column);
}

// The store skips its reads ahead of keys that it never wrote: a record put by any other path
// since it opened (a raw put here) is read all the same, and a download's older copy leaves it.
TEST(PayloadWriterTest, ADownloadReadsARecordThatAnotherPathWroteSinceTheStoreOpened) {
  TestStorage t;
  const std::string thread_id = ID::NewId(proto::id::THREAD, "");
  // Enough objects of one root for a walk ahead of them.
  const Payload page = SectionsOf(thread_id, 12);
  syncer::Section newer = page.sections(5);
  newer.set_sequence(7);
  newer.set_part_checksum(99);
  t.db().Put(ObjectKey(newer.id()), newer.SerializeAsString());
  Changes changes(Source::PARTIAL);
  ASSERT_TRUE(t.storage().WritePayload(page, &changes));
  EXPECT_EQ(t.Dump(ObjectKey(newer.id())).begin()->second, newer.SerializeAsString());
  syncer::Section written;
  ASSERT_TRUE(written.ParseFromString(t.Dump(ObjectKey(page.sections(6).id())).begin()->second));
  EXPECT_EQ(written.part_checksum(), 7);
}

}  // namespace
}  // namespace syncer
