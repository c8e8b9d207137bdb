/*
 * Checks the record helpers on small hand-made messages, with no database behind them. The mark,
 * field, cell and path tests compare the message or result after a call. The chunk tests run
 * several calls on one chunk, so each step depends on the state the one before left. Log lines and
 * the replayed content of a write batch show the effects that the chunk itself does not.
 */
#include "syncer/core/records/record_helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "leveldb/write_batch.h"
#include "proto/syncer.pb.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/records/test_util.h"

namespace syncer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Both need to count as temporary for ID::IsTempId, or the row and thread branches of the chunk
// tests would not run.
constexpr char kTempRow[] = "temp:C0123456789abcdef0123456789abcde";
constexpr char kTempThread[] = "temp:A0123456789abcdef0123456789abcde";

TEST(RecordHelpersTest, MovesMarksBetweenDirtyAndPending) {
  syncer::Thread thread;
  // Mark 12 repeats within one list and 9 stands in both, so the expected 3, 9, 12 covers both
  // kinds of repeat as well as the order.
  for (int mark : {12, 9, 12}) thread.add_dirty(mark);
  for (int mark : {9, 3}) thread.add_pending(mark);
  MoveDirtyToPending(&thread);
  EXPECT_THAT(thread.dirty(), IsEmpty());
  EXPECT_THAT(thread.pending(), ElementsAre(3, 9, 12));

  syncer::Section section;
  section.add_dirty(5);
  // Nothing is pending yet, so the call must refuse and leave the dirty mark alone.
  EXPECT_FALSE(MovePendingToDirty(&section));
  EXPECT_THAT(section.dirty(), ElementsAre(5));
  section.add_pending(2);
  section.add_pending(5);
  EXPECT_TRUE(MovePendingToDirty(&section));
  EXPECT_THAT(section.dirty(), ElementsAre(2, 5));
  EXPECT_THAT(section.pending(), IsEmpty());
}

TEST(RecordHelpersTest, ClearLocalFieldsKeepsWhatIsUploaded) {
  syncer::Section section;
  section.set_id("abcACsec000");
  // Touching the submessage is enough to make has_content() true, so an empty one can show that
  // the field survives.
  section.mutable_content();
  section.set_resolved(true);
  section.set_font(syncer::Section::H1_FONT);
  section.add_parsed_markup();
  section.set_source(Source::LOCAL);
  section.set_temp_id("temp:x");
  // Resolved, font, parsed markup and source must be gone afterwards, while id, content and
  // temp_id stay. A field renumbered across kFirstLocalField would fail here.
  ClearLocalFields(&section);
  EXPECT_FALSE(section.has_resolved());
  EXPECT_FALSE(section.has_font());
  EXPECT_EQ(section.parsed_markup_size(), 0);
  EXPECT_FALSE(section.has_source());
  EXPECT_TRUE(section.has_content());
  EXPECT_EQ(section.id(), "abcACsec000");
  EXPECT_EQ(section.temp_id(), "temp:x");
}

TEST(RecordHelpersTest, ChunksAndCellIds) {
  CellChunk chunk;
  EXPECT_FALSE(ChunkHasDirtyCells(chunk));
  chunk.add_rows()->add_cells();  // a cell without a section is tested as an empty one
  int calls = 0;
  EXPECT_FALSE(AnyCellSection(chunk, [&](const syncer::Section& section) {
    ++calls;
    return section.has_id();
  }));
  EXPECT_EQ(calls, 1);
  // The mark is pending only, and it sits on the second cell. The walk has to get past the cell
  // without a section, and pending alone has to count.
  chunk.mutable_rows(0)->add_cells()->mutable_cell_section()->add_pending(8);
  EXPECT_TRUE(ChunkHasDirtyCells(chunk));

  syncer::Section cell;
  cell.set_id("s:r1;c1");
  EXPECT_EQ(GetCellRowId(cell), "r1");
  EXPECT_EQ(GetCellColId(cell), "c1");
  // With exactly two parents, these win over the r1 and c1 in the id.
  for (const char* parent : {"r9", "c9"}) cell.mutable_parents()->add_ids(parent);
  EXPECT_EQ(GetCellRowId(cell), "r9");
  EXPECT_EQ(GetCellColId(cell), "c9");
  // A third parent makes the count differ from two, so the row is taken from the id again.
  cell.mutable_parents()->add_ids("x");
  EXPECT_EQ(GetCellRowId(cell), "r1");
}

TEST(RecordHelpersTest, PositionPathFollowsTheFirstParentUpwards) {
  // Positions a, b, c; the section c has parents [A, B].
  std::map<std::string, syncer::Section> sections;
  auto make = [&](const std::string& id, const std::string& position,
                  const std::vector<std::string>& parents) {
    syncer::Section& section = sections[id];
    section.set_id(id);
    section.set_position(position);
    for (const std::string& parent : parents) section.mutable_parents()->add_ids(parent);
  };
  make("A", "a", {});
  make("B", "b", {"A"});
  make("C", "c", {"A", "B"});
  make("X", "x", {"Y"});  // a cycle of parents
  make("Y", "y", {"X"});
  // PositionPath wants pointers, while `sections` owns the values. Map nodes do not move, so the
  // pointers stay good.
  std::map<std::string, syncer::Section*> by_id;
  for (auto& [id, section] : sections) by_id[id] = &section;

  EXPECT_EQ(PositionPath(nullptr, by_id), "");
  EXPECT_EQ(PositionPath(&sections["A"], by_id), "a");
  EXPECT_EQ(PositionPath(&sections["C"], by_id), "a-b-c");
  // From X the walk adds y, comes back to X, finds it visited and stops, which leaves y-x.
  EXPECT_EQ(PositionPath(&sections["X"], by_id), "y-x");
  // Removes A from the lookup only. C still finds B through its second parent id, then stops at
  // the missing container, so the path begins at b.
  by_id.erase("A");
  EXPECT_EQ(PositionPath(&sections["C"], by_id), "b-c");
}

TEST(RecordHelpersTest, InitializesChunksAndRefusesAnotherRow) {
  records_test::LogCapture log;
  CellChunk chunk;
  EXPECT_TRUE(InitializeChunk("t", "d", "sheet", "r1", &chunk));
  EXPECT_EQ(chunk.thread_id(), "t");
  EXPECT_EQ(chunk.container_id(), "sheet");
  ASSERT_EQ(chunk.rows_size(), 1);
  EXPECT_TRUE(InitializeChunk("t", "d", "", "r1", &chunk));
  // One temporary id and one server id pass as the same row. The chunk keeps r1, as the log text
  // checked at the end shows.
  EXPECT_TRUE(InitializeChunk("t", "d", "", kTempRow, &chunk));
  EXPECT_FALSE(InitializeChunk("t", "d", "", "r2", &chunk));
  EXPECT_EQ(chunk.rows_size(), 1);
  // Exactly one line: the accepted calls log no error, and the refused one logs the stored id
  // before the requested one.
  EXPECT_EQ(log.Lines(LogMessage::ERROR),
            std::vector<std::string>{"Found unexpected row mismatch r1 r2"});
}

TEST(RecordHelpersTest, ResolvingTempIdsDeletesTheChunkUnderItsOldKey) {
  // Replays the batch and keeps the deleted keys in the order they were queued; puts are ignored.
  struct Deletes : leveldb::WriteBatch::Handler {
    void Put(const leveldb::Slice&, const leveldb::Slice&) override {}
    void Delete(const leveldb::Slice& key) override { keys.push_back(key.ToString()); }
    std::vector<std::string> keys;
  };
  CellChunk chunk;
  chunk.set_thread_id("t");
  chunk.set_document_id("temp:B0123456789abcdef0123456789abcde");
  chunk.add_rows()->set_row_id("r");
  leveldb::WriteBatch batch;
  EXPECT_TRUE(ResolveChunkTempIds("t", "d", "r", &chunk, &batch));
  EXPECT_EQ(chunk.document_id(), "d");
  // Only the document id was temporary, so the chunk keeps its key and the batch stays as small as
  // an empty one.
  EXPECT_EQ(batch.ApproximateSize(), leveldb::WriteBatch().ApproximateSize());
  // No temporary id is left, so a second call changes nothing and says so.
  EXPECT_FALSE(ResolveChunkTempIds("t", "d", "r", &chunk, &batch));

  chunk.set_thread_id(kTempThread);
  chunk.mutable_rows(0)->set_row_id(kTempRow);
  EXPECT_TRUE(ResolveChunkTempIds("t", "d", "r", &chunk, &batch));
  EXPECT_EQ(chunk.thread_id(), "t");
  EXPECT_EQ(chunk.rows(0).row_id(), "r");
  Deletes deletes;
  ASSERT_TRUE(batch.Iterate(&deletes).ok());
  // The deletes name the temporary ids, although the chunk already holds the real ones.
  EXPECT_EQ(deletes.keys, (std::vector<std::string>{ChunkKey(kTempThread, kTempRow),
                                                    DirtyChunkKey(kTempThread, kTempRow)}));
}

}  // namespace
}  // namespace syncer
