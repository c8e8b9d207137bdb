/*
 * Drives the checksum operations against a small store and reads the stored records back to check
 * them. A typical test commits objects or cell chunks through the helper store, so that their part
 * checksums are folded in the same write, then compares the object, row, group and root records
 * with XORs worked out by hand. Verification often follows as a second opinion, since it
 * recomputes the records from the stored objects. Other tests plant wrong records, make writes
 * fail or delete keys, to pin down which state must survive and which must go.
 */
#include "syncer/core/checksum/checksum.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "proto/api.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/checksum/checksum_test_util.h"
#include "syncer/core/checksum/refold.h"
#include "syncer/core/checksum/write_status.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/records/changes.h"
#include "testing/fault_env.h"

namespace syncer {
namespace {

using checksum_test::ChecksumStore;
using checksum_test::kBucketRowId;
using checksum_test::kFolderId;
using checksum_test::kMessageId;
using checksum_test::kOtherMessageId;
using checksum_test::kOtherThreadId;
using checksum_test::kRowId;
using checksum_test::kThreadId;
using checksum_test::LoadMarker;
using checksum_test::MakeChunk;
using checksum_test::MakeMessage;
using checksum_test::MakeThread;
using records_test::LogCapture;

// The three values share no set bit, so each XOR of a subset is distinct and a wrong sum shows
// which part is missing or was folded twice. P ^ Q ^ R, for example, is 0x7777000000000111, and
// taking Q out again gives 0x5555000000000101.
constexpr uint64_t P = 0x1111000000000001;
constexpr uint64_t Q = 0x2222000000000010;
constexpr uint64_t R = 0x4444000000000100;

// Matches a substring of a single line, so a test can name the telling part of a message and
// ignore the rest.
bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// GoogleTest constructs the fixture anew for each test, so the records, the in-memory root sets
// and the delegate set in one test do not reach the next.
class ChecksumTest : public ::testing::Test {
 protected:
  ChecksumStore s_;
};

TEST_F(ChecksumTest, FoldsObjectsByXorAndSequencesByMaximum) {
  // There is no stored record yet, so the delta is the whole part checksum: the object, group and
  // root records all start at P.
  s_.Commit(MakeMessage(kMessageId, kThreadId, P, 7));
  // The text form shows that the object record holds the hash and no other field. The sequence is
  // kept by the group record.
  EXPECT_EQ(s_.Value(ChecksumObjectKey(kMessageId))->ShortDebugString(),
            "hash: " + std::to_string(P));
  EXPECT_EQ(s_.Value(ChecksumGroupKey(kThreadId, proto::id::MESSAGE))->hash(), P);
  EXPECT_EQ(s_.Value(ChecksumGroupKey(kThreadId, proto::id::MESSAGE))->sequence(), 7);
  EXPECT_EQ(s_.Value(ChecksumRootKey(kThreadId))->hash(), P);
  EXPECT_TRUE(s_.Has(ChecksumFreshKey(kThreadId)));

  // The same object again with Q and an older sequence: P ^ P ^ Q, and the sequence stays.
  s_.Commit(MakeMessage(kMessageId, kThreadId, Q, 3));
  EXPECT_EQ(s_.Value(ChecksumObjectKey(kMessageId))->hash(), Q);
  EXPECT_EQ(s_.Value(ChecksumGroupKey(kThreadId, proto::id::MESSAGE))->hash(), Q);
  EXPECT_EQ(s_.Value(ChecksumGroupKey(kThreadId, proto::id::MESSAGE))->sequence(), 7);
  EXPECT_EQ(s_.Value(ChecksumRootKey(kThreadId))->hash(), Q);

  // A thread is its own root. Its part goes into the group of its own kind and into the same root
  // record as its messages, so the root moves from Q to Q ^ R while the message group stays at Q.
  s_.Commit(MakeThread(kThreadId, R, 9));
  EXPECT_EQ(s_.Value(ChecksumRootKey(kThreadId))->hash(), Q ^ R);
  // The group keeps its high-water mark, which the objects no longer show.
  EXPECT_FALSE(s_.Verify());
  // The part checksum is unchanged, so the delta is Q ^ Q = 0 and no hash moves. The stored object
  // now has sequence 7 again, which is what verification computes for the group and finds there.
  s_.Commit(MakeMessage(kMessageId, kThreadId, Q, 7));
  uint64_t root_xor = 0;
  EXPECT_TRUE(s_.Verify(&root_xor));
  EXPECT_EQ(root_xor, Q ^ R);
  // With a single root in the store, the compound checksum is that root's hash.
  EXPECT_EQ(s_.checksum().XorRootChecksums(), Q ^ R);
}

// Two folds under one root in one batch: each reads what the other left in the batch.
TEST_F(ChecksumTest, FoldsOfOneBatchBuildOnEachOther) {
  const syncer::Thread thread = MakeThread(kThreadId, P, 1);
  const syncer::Message first = MakeMessage(kMessageId, kThreadId, Q, 2);
  const syncer::Message second = MakeMessage(kOtherMessageId, kThreadId, R, 3);
  // This is the first message's id once more with another part, so its fold has to find Q in the
  // batch; the database has no record of it yet.
  const syncer::Message again = MakeMessage(kMessageId, kThreadId, R, 4);
  const CellChunk row = MakeChunk(kThreadId, kRowId, {{"c1", P, 5}});
  const CellChunk same_bucket = MakeChunk(kThreadId, kBucketRowId, {{"c1", Q, 6}});
  s_.Commit({{&thread, &first, &second, &again}, {&row, &same_bucket}});

  // The group goes from Q to Q ^ R with the second message. The repeated message then has the
  // delta Q ^ R, which brings the group to 0, the XOR of the two final parts.
  EXPECT_EQ(s_.Value(ChecksumGroupKey(kThreadId, proto::id::MESSAGE))->hash(), R ^ R);
  EXPECT_EQ(s_.Value(ChecksumGroupKey(kThreadId, proto::id::MESSAGE))->sequence(), 4);
  EXPECT_EQ(s_.Value(ChecksumGroupKey(kThreadId, proto::id::CELL_SECTION))->hash(), P ^ Q);
  // The two row ids fall into one bucket and so share a record. The second fold must add its entry
  // to the record that the first left in the batch, or the first row would be lost.
  EXPECT_EQ(s_.Record<RowChecksums>(ChecksumRowKey(kThreadId, kRowId))->checksums_size(), 2);
  // The messages cancel and the thread's P cancels the P of the first row, so the expected root
  // hash comes to Q.
  EXPECT_EQ(s_.Value(ChecksumRootKey(kThreadId))->hash(), P ^ (R ^ R) ^ (P ^ Q));
  EXPECT_TRUE(s_.Verify());

  // The same as a fresh store given only the final records, each written on its own.
  ChecksumStore fresh;
  for (const google::protobuf::Message* object :
       {static_cast<const google::protobuf::Message*>(&thread),
        static_cast<const google::protobuf::Message*>(&again),
        static_cast<const google::protobuf::Message*>(&second)}) {
    fresh.Commit(*object);
  }
  fresh.Commit({{}, {&row}});
  fresh.Commit({{}, {&same_bucket}});
  // XOR and maximum do not depend on order, and a replaced part cancels out. The overwritten
  // version of the first message, with part Q and sequence 2, therefore leaves no trace beside the
  // final 4.
  EXPECT_EQ(checksum_test::ComparableChecksums(*fresh.store().db()),
            checksum_test::ComparableChecksums(*s_.store().db()));
}

TEST_F(ChecksumTest, RootRecordCarriesTheRootsOwnFlags) {
  syncer::Thread thread = MakeThread(kThreadId, P, 1);
  thread.set_is_guest(true);
  thread.set_deleted(true);
  s_.Commit(thread);
  EXPECT_TRUE(s_.Value(ChecksumRootKey(kThreadId))->is_guest());
  // The root record exists with hash P, but the walk behind the compound checksum skips guest
  // roots, which leaves the XOR of nothing.
  EXPECT_EQ(s_.checksum().XorRootChecksums(), 0u) << "a guest root is left out";

  // A child's update keeps deleted but not is_guest, so the root comes back into the sum.
  s_.Commit(MakeMessage(kMessageId, kThreadId, Q, 2));
  // The presence of the field is tested, not its value: a child's fold builds a new root value and
  // copies only the deleted flag into it.
  EXPECT_FALSE(s_.Value(ChecksumRootKey(kThreadId))->has_is_guest());
  EXPECT_TRUE(s_.Value(ChecksumRootKey(kThreadId))->deleted());
  EXPECT_EQ(s_.checksum().XorRootChecksums(), P ^ Q);

  // Writing the thread again has the delta P ^ P = 0, so it restores the guest flag without
  // touching the hash. Verification needs this, because it compares the flags with those of the
  // stored thread.
  s_.Commit(thread);
  EXPECT_TRUE(s_.Value(ChecksumRootKey(kThreadId))->is_guest());
  EXPECT_TRUE(s_.Verify());
}

// The unknown part checksum asks the server for the group again: its markers go, the root
// metadata stays.
TEST_F(ChecksumTest, UnknownPartChecksumClearsTheGroupsMarkers) {
  s_.Commit(MakeThread(kThreadId, P, 1));
  // The thread's kind is the root's own kind, so its one group record holds both the marker and
  // the metadata the marker points at. That lets the test see the marker fields go while the
  // metadata beside them stays.
  ASSERT_TRUE(s_.checksum().UpdateGroupMarkers(LoadMarker(kThreadId, proto::id::THREAD, 40, 4),
                                               nullptr, s_.lock()));
  ASSERT_EQ(s_.Value(ChecksumGroupKey(kThreadId, proto::id::THREAD))->load_object_marker_sequence(),
            40);

  s_.Commit(MakeThread(kThreadId, kChecksumUnknown, 2));
  const auto group = s_.Value(ChecksumGroupKey(kThreadId, proto::id::THREAD));
  EXPECT_FALSE(group->has_load_object_marker_sequence());
  EXPECT_FALSE(group->has_load_object_metadata_index());
  EXPECT_EQ(group->root_metadata_size(), 1);
  // The delta is P ^ kChecksumUnknown, and the P already in the group cancels, leaving the unknown
  // value itself.
  EXPECT_EQ(group->hash(), kChecksumUnknown);
}

// Server data that used to end the process: a sequence of 0 is folded, an object without a root
// is stored without being folded, and neither it nor a chunk without ids ends the process.
TEST_F(ChecksumTest, LogsBadServerDataInsteadOfEndingTheProcess) {
  LogCapture log;
  s_.Commit(MakeMessage(kMessageId, kThreadId, P, 0));
  EXPECT_TRUE(Contains(log.Lines(LogMessage::ERROR), "Sequence 0 for abcADmessag"));
  EXPECT_EQ(s_.Value(ChecksumRootKey(kThreadId))->hash(), P);

  // The object has a part and a sequence but an empty root id. Update returns before its first
  // put, so the write stores the object and adds no checksum record for it.
  s_.Commit(MakeMessage(kOtherMessageId, "", Q, 1));
  EXPECT_TRUE(Contains(log.Lines(LogMessage::ERROR), "No root id for abcADmessah"));
  EXPECT_FALSE(s_.Has(ChecksumObjectKey(kOtherMessageId)));
  EXPECT_TRUE(s_.Has(ObjectKey(kOtherMessageId)));

  // These calls fold into a batch that is not committed, so what they would have written can be
  // measured directly.
  leveldb::WriteBatch batch;
  db::WriteView view(s_.store().db(), &batch);
  EXPECT_FALSE(s_.checksum().Tombstone(&view, Type::Get(kOtherMessageId),
                                       MakeMessage(kOtherMessageId, "", Q, 1)));
  s_.checksum().UpdateCellChunk(&view, MakeChunk("", kRowId, {{"c1", P, 1}}));
  // This chunk has a thread but no rows, hence no first row to take a row id from. The chunk
  // before it has a row but no thread.
  CellChunk no_rows;
  no_rows.set_thread_id(kThreadId);
  s_.checksum().UpdateCellChunk(&view, no_rows);
  // A batch as large as an empty one holds neither a put nor a delete, so all three calls returned
  // before writing.
  EXPECT_EQ(batch.ApproximateSize(), leveldb::WriteBatch().ApproximateSize());

  // A zero part is logged and still folded. It leaves the hashes as they were but gives the
  // message an object record, which verification expects to find.
  s_.Commit(MakeMessage("abcADzeroes", kThreadId, 0, 1));
  EXPECT_TRUE(Contains(log.Lines(LogMessage::ERROR), "part_checksum for abcADzeroes is zero"));
  // Verification agrees: the folded sequence 0 and the message kept out of the records.
  EXPECT_TRUE(s_.Verify());
}

TEST_F(ChecksumTest, FoldsOnlyTheServersCellsOfAChunk) {
  // The chunk's only cell is temporary, so the fold returns before it touches a record. Otherwise
  // the row would gain an entry with checksum 0.
  const CellChunk temporary = MakeChunk(kThreadId, kRowId, {{"c1", P, 1, true}});
  s_.Commit({{}, {&temporary}});
  EXPECT_FALSE(s_.Has(ChecksumRowKey(kThreadId, kRowId)));

  // The third cell is temporary, so neither its R nor its sequence 9 may count: the row folds to P
  // ^ Q with sequence max(4, 2) = 4.
  const CellChunk mixed =
      MakeChunk(kThreadId, kRowId, {{"c1", P, 4}, {"c2", Q, 2}, {"c3", R, 9, true}});
  s_.Commit({{}, {&mixed}});
  const auto rows = s_.Record<RowChecksums>(ChecksumRowKey(kThreadId, kRowId));
  ASSERT_EQ(rows->checksums_size(), 1);
  EXPECT_EQ(rows->checksums(0).checksum(), P ^ Q);
  EXPECT_EQ(rows->checksums(0).sequence(), 4);
  EXPECT_FALSE(s_.Has(ChecksumFreshKey(kThreadId))) << "rows mark no root fresh";

  // Cells that cancel are folded as they are, so that the records still match the cells.
  LogCapture log;
  // The entry of this row holds P ^ Q and the new row sum is P ^ P = 0, so the delta is P ^ Q and
  // the root drops to 0. The entry stays in its record with checksum 0.
  const CellChunk cancelling = MakeChunk(kThreadId, kRowId, {{"c1", P, 4}, {"c2", P, 5}});
  s_.Commit({{}, {&cancelling}});
  EXPECT_EQ(s_.Value(ChecksumRootKey(kThreadId))->hash(), 0u);
  EXPECT_FALSE(log.Lines(LogMessage::ERROR).empty());
  EXPECT_TRUE(s_.Verify());
}

TEST_F(ChecksumTest, TombstoneTakesAnObjectOut) {
  const syncer::Message message = MakeMessage(kMessageId, kThreadId, P, 1);
  s_.Commit({{&message}, {}});
  s_.Commit(MakeThread(kThreadId, Q, 2));

  leveldb::WriteBatch batch;
  db::WriteView view(s_.store().db(), &batch);
  // This message was never stored. Tombstone returns at the missing object record, before it has
  // deleted or put anything, so the group and root of the thread keep their hashes.
  EXPECT_FALSE(s_.checksum().Tombstone(&view, Type::Get(kOtherMessageId),
                                       MakeMessage(kOtherMessageId, kThreadId, R, 1)));
  EXPECT_EQ(batch.ApproximateSize(), leveldb::WriteBatch().ApproximateSize())
      << "no object record, nothing written";
  EXPECT_TRUE(s_.checksum().Tombstone(&view, Type::Get(kMessageId), message));
  // Tombstone changes only checksum records. The object has to go in the same batch, or
  // verification would compute P for a message whose records no longer count it.
  view.Delete(ObjectKey(kMessageId));
  s_.store().Commit(&batch);
  EXPECT_FALSE(s_.Has(ChecksumObjectKey(kMessageId)));
  // The group record of the last message is not deleted. It stays with hash P ^ P = 0, and
  // verification accepts that for a kind without objects.
  EXPECT_EQ(s_.Value(ChecksumGroupKey(kThreadId, proto::id::MESSAGE))->hash(), 0u);
  EXPECT_EQ(s_.Value(ChecksumRootKey(kThreadId))->hash(), Q);
  EXPECT_TRUE(s_.Verify());
}

TEST_F(ChecksumTest, TombstonesCellRowsInRounds) {
  // Three row records of 60 entries each: a call stops after the record that passes 100.
  uint64_t first_two = 0;
  for (const char bucket : {'a', 'b', 'c'}) {
    for (int i = 0; i < 60; ++i) {
      const std::string row_id = std::string("row") + bucket + "AAAA" + std::to_string(100 + i);
      const CellChunk chunk = MakeChunk(kThreadId, row_id, {{"c", P + i, 1}});
      s_.Commit({{}, {&chunk}});
      // Sums up what one call should take out. The scan runs in key order, so it reaches the
      // records of a and b first; the count is 60 after one and 120 after the other, which passes
      // 100 and ends the call.
      if (bucket != 'c') first_two ^= P + i;
    }
  }
  // Only rows were stored, so the root and the cell-section group have the same hash, and one
  // value serves both checks below.
  const uint64_t before = s_.Value(ChecksumRootKey(kThreadId))->hash();
  leveldb::WriteBatch batch;
  db::WriteView view(s_.store().db(), &batch);
  std::set<std::string> row_ids;
  bool more = false;
  EXPECT_TRUE(s_.checksum().TombstoneCellChunks(&view, kThreadId, &row_ids, &more));
  s_.store().Commit(&batch);
  // The record of c is still there, so the caller has to commit and call again. That call would
  // count 60 entries and clear the flag.
  EXPECT_TRUE(more);
  EXPECT_EQ(row_ids.size(), 120u);
  EXPECT_FALSE(s_.Has(ChecksumRowKey(kThreadId, "rowaAAAA100")));
  EXPECT_TRUE(s_.Has(ChecksumRowKey(kThreadId, "rowcAAAA100")));
  EXPECT_EQ(s_.Value(ChecksumRootKey(kThreadId))->hash(), before ^ first_two);
  EXPECT_EQ(s_.Value(ChecksumGroupKey(kThreadId, proto::id::CELL_SECTION))->hash(),
            before ^ first_two);
}

TEST_F(ChecksumTest, MarksRootsSafeFreshAndOpened) {
  Checksum& checksum = s_.checksum();
  // No object of the folder is stored. Marking a root safe looks at the id alone and needs no root
  // record.
  EXPECT_TRUE(checksum.MarkRootIdChecksummed(kFolderId));
  EXPECT_TRUE(s_.Has(ChecksumSafeKey(kFolderId)));
  EXPECT_FALSE(checksum.MarkRootIdChecksummed("temp:A0123456789abcdef0123456789abcde"));

  s_.Commit(MakeThread(kThreadId, P, 1));
  s_.Commit(MakeThread(kOtherThreadId, Q, 1));
  EXPECT_FALSE(checksum.IsRootIdChecksummed(kThreadId));
  proto::api::ChecksumRequest request;
  checksum.AddRootChecksums(&request);
  // The folder has a safe marker but no root record, so the request lists only the two threads.
  ASSERT_EQ(request.root_data_size(), 2);
  // Both threads are fresh but not yet safe, and the request tells the server so.
  EXPECT_TRUE(request.root_data(0).never_matched());
  EXPECT_TRUE(request.fix_dirty_recipe3_compound());

  Changes changes(Source_Type_CHECKSUM);
  EXPECT_TRUE(checksum.PromoteFreshRoots(&changes, s_.lock()));
  EXPECT_TRUE(checksum.IsRootIdChecksummed(kThreadId));
  EXPECT_TRUE(checksum.IsRootIdChecksummed(kOtherThreadId));
  EXPECT_FALSE(s_.Has(ChecksumFreshKey(kThreadId)));
  // An empty scan counts as success, so a caller can promote without first checking that there is
  // something to do.
  EXPECT_TRUE(checksum.PromoteFreshRoots(&changes, s_.lock())) << "nothing fresh";

  Checksum reopened(s_.store().db());
  // A new Checksum over the same database starts with an empty set. This root is marked before the
  // load to show that loading adds the stored markers to what the set already holds.
  EXPECT_TRUE(reopened.MarkRootIdChecksummed(kMessageId));
  reopened.LoadSafeRootIds();
  for (const char* root : {kThreadId, kOtherThreadId, kFolderId, kMessageId}) {
    EXPECT_TRUE(reopened.IsRootIdChecksummed(root)) << root;
  }

  // The opened marker is independent of the safe one: this root is already safe and still counts
  // as not opened.
  EXPECT_EQ(checksum.WasRootOpened(kThreadId), ReadResult::kNotFound);
  EXPECT_TRUE(checksum.MarkRootOpened(kThreadId));
  EXPECT_EQ(checksum.WasRootOpened(kThreadId), ReadResult::kFound);
}

TEST_F(ChecksumTest, FailedPromotionIsReportedAndKeepsTheFreshMarkers) {
  struct Reporter : WriteErrorReporter {
    void RecordWriteError(const std::string& message) override { messages.push_back(message); }
    std::vector<std::string> messages;
  } reporter;
  s_.checksum().set_delegate(&reporter);
  s_.Commit(MakeThread(kThreadId, P, 1));
  // The fault begins after the thread is committed, so that its fresh marker exists and the
  // promotion's own commit is the write that fails.
  s_.store().env()->SetFault(testing::FaultInjectingEnv::kWrite, true);
  LogCapture log;
  Changes changes(Source_Type_CHECKSUM);
  EXPECT_FALSE(s_.checksum().PromoteFreshRoots(&changes, s_.lock()));
  s_.store().env()->SetFault(testing::FaultInjectingEnv::kWrite, false);
  EXPECT_TRUE(changes.leveldb_write_error());
  EXPECT_EQ(reporter.messages.size(), 1u);
  EXPECT_TRUE(Contains(log.Lines(LogMessage::ERROR), "DB write error: "));
  // The in-memory set must not run ahead of the store. If the root were taken as safe here, memory
  // would claim a marker that was never written.
  EXPECT_FALSE(s_.checksum().IsRootIdChecksummed(kThreadId));
  // The delete of the fresh marker shares the failed commit with the safe marker's put, so the
  // root is still there for a later promotion to find.
  EXPECT_TRUE(s_.Has(ChecksumFreshKey(kThreadId)));
}

TEST_F(ChecksumTest, BuildsRequestsFromRootAndGroupRecords) {
  s_.Commit(MakeThread(kThreadId, P, 5));
  s_.Commit(MakeMessage(kMessageId, kThreadId, Q, 6));
  proto::api::RootData markers;
  markers.set_root_id(kThreadId);
  markers.add_root_metadata()->set_view_mode(true);
  // The metadata is required: an update with group entries and no root metadata is refused as a
  // whole.
  markers.add_group_data()->set_id_type(proto::id::MESSAGE);
  markers.mutable_group_data(0)->set_checksum_marker_sequence(0);
  ASSERT_TRUE(s_.checksum().UpdateGroupMarkers(markers, nullptr, s_.lock()));
  // A kind suffix that names no kind is left out.
  s_.store().Put(ChecksumGroupPrefix(kThreadId) + "999", "");

  proto::api::SyncerResponse response;
  response.add_root_ids_to_sync(kThreadId);
  // The folder has no records at all. The response asks for it all the same, to see what a root
  // unknown to the store looks like in the request.
  response.add_root_ids_to_sync(kFolderId);
  response.add_load_object_types(proto::id::THREAD);
  proto::api::ChecksumRequest request;
  s_.checksum().GetAllRootData(&request, response);
  ASSERT_EQ(request.root_data_size(), 2);
  const proto::api::RootData& thread = request.root_data(0);
  EXPECT_EQ(thread.checksum(), P ^ Q);
  ASSERT_EQ(thread.group_data_size(), 2);
  EXPECT_EQ(thread.group_data(0).id_type(), proto::id::THREAD);
  EXPECT_EQ(thread.group_data(1).id_type(), proto::id::MESSAGE);
  // Presence has to be carried over separately from the value, because a marker sequence of 0
  // reads the same as an absent field.
  EXPECT_TRUE(thread.group_data(1).has_checksum_marker_sequence()) << "present though 0";
  EXPECT_EQ(thread.root_metadata_size(), 1);
  // A root without records still gets its entry, with the checksum field set and no groups, so the
  // server has an answer for each root it asked about.
  EXPECT_TRUE(request.root_data(1).has_checksum());
  EXPECT_EQ(request.root_data(1).group_data_size(), 0);

  proto::api::ObjectRequest object_request;
  s_.checksum().FillObjectRequest(kThreadId, &object_request);
  EXPECT_EQ(object_request.id(), kThreadId);
  EXPECT_EQ(object_request.group_data_size(), 2);
  EXPECT_EQ(object_request.root_metadata_size(), 1);

  google::protobuf::RepeatedPtrField<std::string> ids;
  // Only the first id has an object record. The cell is not recorded under its own id, as cells
  // are summed by row, and the other message was never stored; both are left out, not reported as
  // 0.
  for (const char* id : {kMessageId, "s:x9kAPq7Lm2B;c1", kOtherMessageId}) ids.Add(id);
  std::map<std::string, uint64_t> part_checksums;
  s_.checksum().ReadObjectChecksums(ids, &part_checksums);
  EXPECT_EQ(part_checksums, (std::map<std::string, uint64_t>{{kMessageId, Q}}));

  EXPECT_EQ(s_.checksum().ReadRootChecksum(kThreadId), P ^ Q);
  EXPECT_EQ(s_.checksum().ReadRootChecksum(kFolderId), 0u);
  google::protobuf::RepeatedPtrField<std::string> ignored;
  ignored.Add(kThreadId);
  // Ignoring a root filters it out of the walk and leaves its record alone, so taking it off the
  // list brings back the same sum.
  s_.checksum().AddIgnoredRootIds(ignored);
  EXPECT_EQ(s_.checksum().XorRootChecksums(), 0u);
  s_.checksum().RemoveIgnoredRootIds(ignored);
  EXPECT_EQ(s_.checksum().XorRootChecksums(), P ^ Q);
}

TEST_F(ChecksumTest, ProbesTellDirtyRootsFromFailedOnes) {
  s_.Commit(MakeThread(kThreadId, P, 1));
  s_.Commit(MakeThread(kOtherThreadId, Q, 1));
  s_.store().Put(DirtyKey(kThreadId), "");
  s_.store().Put(DirtyKey("temp:D0123456789abcdef0123456789abcde"), "");
  // An edited chunk is marked under its root and row, apart from the marks of single objects. The
  // set of dirty roots has to be gathered from both sorts of mark.
  s_.store().Put(DirtyChunkKey(kFolderId, kRowId), "");

  std::unique_ptr<std::set<std::string>> dirty;
  std::string reason = "untouched";
  proto::api::RootProbe probe;
  probe.set_root_id(kThreadId);
  probe.set_checksum(P);
  // The hashes agree, so the answer is true although the thread is dirty. The reason is left as it
  // was and the set of dirty roots is not built.
  EXPECT_TRUE(s_.checksum().CheckRootForProbe(s_.reader(), probe, &reason, &dirty));
  EXPECT_EQ(reason, "untouched");
  EXPECT_EQ(dirty, nullptr);

  probe.set_checksum(Q);
  EXPECT_FALSE(s_.checksum().CheckRootForProbe(s_.reader(), probe, &reason, &dirty));
  EXPECT_EQ(reason, "dirty");
  // The first disagreement builds the set. The folder is in it through its chunk's mark, and the
  // temporary object's mark adds nothing.
  EXPECT_EQ(*dirty, (std::set<std::string>{kThreadId, kFolderId}));

  reason = "untouched";
  probe.set_root_id(kOtherThreadId);
  probe.set_checksum(P);
  EXPECT_FALSE(s_.checksum().CheckRootForProbe(s_.reader(), probe, &reason, &dirty));
  // This root has a record that differs and no local edits, so neither reason applies and the
  // caller's text is kept.
  EXPECT_EQ(reason, "untouched");
  probe.set_root_id(kFolderId);
  // A missing record must not pass for a hash of 0. The folder is in the dirty set too, so this
  // also shows that "failed" goes before "dirty".
  probe.set_checksum(0);
  EXPECT_FALSE(s_.checksum().CheckRootForProbe(s_.reader(), probe, &reason, &dirty));
  EXPECT_EQ(reason, "failed");
}

// Verification recomputes the records from the objects; each planted difference is found.
TEST_F(ChecksumTest, VerificationFindsEachPlantedDifference) {
  const struct {
    const char* name;
    std::function<void(ChecksumStore*)> plant;
    const char* warning;
  } kCases[] = {
      {"nothing", [](ChecksumStore*) {}, nullptr},
      {"object hash",
       [](ChecksumStore* s) {
         s->store().Put(ChecksumObjectKey(kMessageId), ChecksumValue().SerializeAsString());
       },
       "Mismatched part checksum for abcADmessag"},
      {"object sequence",
       [](ChecksumStore* s) {
         // The hash is right, but a stored object record has no sequence, so the extra field alone
         // must count as a disagreement.
         ChecksumValue value;
         value.set_hash(Q);
         value.set_sequence(1);
         s->store().Put(ChecksumObjectKey(kMessageId), value.SerializeAsString());
       },
       "Mismatched part checksum for abcADmessag"},
      {"extra object record",
       [](ChecksumStore* s) {
         s->store().Put(ChecksumObjectKey(kOtherMessageId), ChecksumValue().SerializeAsString());
       },
       "Extra part checksum in storage with none computed for abcADmessah"},
      {"missing group",
       [](ChecksumStore* s) {
         leveldb::WriteBatch batch;
         batch.Delete(ChecksumGroupKey(kThreadId, proto::id::MESSAGE));
         s->store().Commit(&batch);
       },
       "Missing group checksum for checksum/group/abcAAthread/3, computed"},
      {"stray group",
       [](ChecksumStore* s) {
         // Nothing of this kind is stored under the thread, so no group is computed to set against
         // the record and its hash R.
         ChecksumValue value;
         value.set_hash(R);
         s->store().Put(ChecksumGroupKey(kThreadId, proto::id::USER), value.SerializeAsString());
       },
       "Missing part checksums for checksum/group/abcAAthread/4"},
      {"row",
       [](ChecksumStore* s) {
         // The entry names the right row but has neither checksum nor sequence, where the chunk
         // gives R and 3.
         RowChecksums rows;
         rows.add_checksums()->set_row_id(kRowId);
         s->store().Put(ChecksumRowKey(kThreadId, kRowId), rows.SerializeAsString());
       },
       "Mismatched row checksum for x9kAPq7Lm2B"},
      {"root flag stored as false",
       [](ChecksumStore* s) {
         ChecksumValue value = *s->Value(ChecksumRootKey(kThreadId));
         // A fold sets the flag only when it is true, so a stored false differs from the absent
         // field that verification computes.
         value.set_deleted(false);
         s->store().Put(ChecksumRootKey(kThreadId), value.SerializeAsString());
       },
       "Mismatched root checksum for checksum/root/abcAAthread"},
      {"unused metadata",
       [](ChecksumStore* s) {
         ChecksumValue value = *s->Value(ChecksumGroupKey(kThreadId, proto::id::THREAD));
         // No marker in the root's groups points at index 0, so the metadata is left over.
         value.add_root_metadata()->set_metadata_index(0);
         s->store().Put(ChecksumGroupKey(kThreadId, proto::id::THREAD), value.SerializeAsString());
       },
       "Mismatched number of root ids needing and having metadata indexes: 0 needed 1 found"},
  };
  for (const auto& c : kCases) {
    // Each case gets a store of its own, so that one planted difference cannot hide or cause the
    // next.
    ChecksumStore s;
    const syncer::Thread thread = MakeThread(kThreadId, P, 1);
    const syncer::Message message = MakeMessage(kMessageId, kThreadId, Q, 2);
    const CellChunk chunk = MakeChunk(kThreadId, kRowId, {{"c1", R, 3}});
    s.Commit({{&thread, &message}, {&chunk}});
    c.plant(&s);
    LogCapture log;
    uint64_t root_xor = 0;
    EXPECT_EQ(s.Verify(&root_xor), c.warning == nullptr) << c.name;
    if (c.warning != nullptr)
      EXPECT_TRUE(Contains(log.Lines(LogMessage::WARN), c.warning)) << c.name;
    // The sum is the same in each case because it comes from the stored root hash, and no case
    // changes that: the plants touch object, row and group records or a root flag.
    EXPECT_EQ(root_xor, P ^ Q ^ R) << c.name;
    EXPECT_TRUE(Contains(log.Lines(LogMessage::INFO), "Read 3 total objects")) << c.name;
  }
}

TEST_F(ChecksumTest, VerificationOfAnEmptyOrUnmatchedPrefix) {
  s_.Commit(MakeThread(kThreadId, P, 1));
  for (const char* prefix : {"", "zzz"}) {
    ChecksumStore empty;
    LogCapture log;
    // Starts at a value other than 0, to show that verification overwrites it even when it finds
    // no root.
    uint64_t root_xor = 7;
    // The empty prefix runs on a store without objects, and "zzz" on the one that holds a thread
    // no key of which matches. Both must agree with themselves and count 0 everywhere, so the
    // prefix has to limit the stored records as well as the objects.
    EXPECT_TRUE((*prefix == 0 ? empty : s_).Verify(&root_xor, prefix)) << prefix;
    EXPECT_EQ(root_xor, 0u);
    EXPECT_EQ(log.Lines(LogMessage::INFO),
              (std::vector<std::string>{"Read 0 total objects", "Examined 0 part checksums",
                                        "Examined 0 row checksums", "Examined 0 group checksums",
                                        "Examined 0 root checksums"}));
  }
}

TEST_F(ChecksumTest, RebuildRewritesOneRootFromCollectedChecksums) {
  syncer::Thread thread = MakeThread(kThreadId, P, 5);
  thread.set_is_guest(true);
  const CellChunk chunk = MakeChunk(kThreadId, kRowId, {{"c1", R, 7}});
  s_.Commit({{}, {&chunk}});
  s_.Commit(MakeMessage(kMessageId, kThreadId, Q, 6));
  s_.Commit(thread);  // Last: a child's or a row's update drops the guest flag.
  proto::api::RootData markers;
  markers.set_root_id(kThreadId);
  markers.add_root_metadata()->set_modality(1);
  markers.add_group_data()->set_id_type(proto::id::MESSAGE);
  markers.mutable_group_data(0)->set_load_object_marker_sequence(9);
  ASSERT_TRUE(s_.checksum().UpdateGroupMarkers(markers, nullptr, s_.lock()));
  // Promotion removes the fresh marker, so the one found after the rebuild can only come from the
  // rebuild.
  ASSERT_TRUE(s_.checksum().PromoteFreshRoots(nullptr, s_.lock()));

  // The rows of one bucket both land in its record; a requested kind without objects gets 0.
  ASSERT_TRUE(s_.checksum().RebuildChecksumsForRoot(
      kThreadId, {proto::id::USER, proto::id::MESSAGE}, {{kMessageId, P}},
      {{kRowId, Q}, {kBucketRowId, R}}, false, nullptr));
  const auto rows = s_.Record<RowChecksums>(ChecksumRowKey(kThreadId, kRowId));
  ASSERT_EQ(rows->checksums_size(), 2);
  EXPECT_EQ(rows->checksums(0).checksum(), Q);
  EXPECT_EQ(rows->checksums(0).sequence(), 7) << "the stored sequence stays";
  // The hash is present and 0, not absent: a kind that was asked for gets a record even when
  // nothing was collected for it.
  EXPECT_EQ(s_.Value(ChecksumGroupKey(kThreadId, proto::id::USER))->ShortDebugString(), "hash: 0");
  const auto messages = s_.Value(ChecksumGroupKey(kThreadId, proto::id::MESSAGE));
  EXPECT_EQ(messages->hash(), P);
  // The part checksums passed in carry no sequences, so the stored sequence and the server's
  // marker have to be kept from the old record.
  EXPECT_EQ(messages->sequence(), 6);
  EXPECT_EQ(messages->load_object_marker_sequence(), 9);
  const auto root = s_.Value(ChecksumRootKey(kThreadId));
  EXPECT_EQ(root->hash(), P ^ P ^ Q ^ R) << "the thread's group stays in the root";
  EXPECT_TRUE(root->is_guest());
  EXPECT_TRUE(s_.Has(ChecksumFreshKey(kThreadId)));
  EXPECT_EQ(s_.Value(ChecksumGroupKey(kThreadId, proto::id::THREAD))->hash(), P)
      << "a kind not asked for is left alone";

  // This time the marker sequences are to be cleared, and the root metadata goes with them. No
  // part is passed for the thread's kind, so its hash becomes 0.
  ASSERT_TRUE(
      s_.checksum().RebuildChecksumsForRoot(kThreadId, {proto::id::THREAD}, {}, {}, true, nullptr));
  const auto cleared = s_.Value(ChecksumGroupKey(kThreadId, proto::id::THREAD));
  EXPECT_EQ(cleared->root_metadata_size(), 0);
  EXPECT_EQ(cleared->hash(), 0u);
}

// The server sums every group of the root; a rebuild of some keeps the others in the root.
TEST_F(ChecksumTest, ARebuildOfSomeKindsKeepsTheOthersInTheRoot) {
  const CellChunk chunk = MakeChunk(kThreadId, kRowId, {{"c1", R, 7}});
  s_.Commit({{}, {&chunk}});
  s_.Commit(MakeMessage(kMessageId, kThreadId, Q, 6));
  s_.Commit(MakeThread(kThreadId, P, 5));
  const struct {
    std::set<int32_t> kinds;
    std::map<std::string, uint64_t> parts;
    std::map<std::string, uint64_t> rows;
  } kCases[] = {
      {{proto::id::MESSAGE}, {{kMessageId, Q}}, {}},
      {{proto::id::CELL_SECTION}, {}, {{kRowId, R}}},
      {{proto::id::THREAD}, {{kThreadId, P}}, {}},
  };
  for (const auto& c : kCases) {
    // Each case rebuilds a single kind from the value it already has. A root summed from that kind
    // alone would come to Q, R or P and not to the XOR of all three.
    ASSERT_TRUE(
        s_.checksum().RebuildChecksumsForRoot(kThreadId, c.kinds, c.parts, c.rows, false, nullptr));
    EXPECT_EQ(s_.checksum().ReadRootChecksum(kThreadId), P ^ Q ^ R) << *c.kinds.begin();
    EXPECT_TRUE(s_.Verify()) << *c.kinds.begin();
  }
  // Now the value changes: the message's Q gives way to R, which cancels the row's R, so the root
  // comes to P.
  ASSERT_TRUE(s_.checksum().RebuildChecksumsForRoot(kThreadId, {proto::id::MESSAGE},
                                                    {{kMessageId, R}}, {}, false, nullptr));
  EXPECT_EQ(s_.checksum().ReadRootChecksum(kThreadId), P ^ R ^ R);
}

TEST_F(ChecksumTest, GroupMarkersShareAndDropRootMetadata) {
  // A negative load or sum means that marker is left out of the update, so each call sends one
  // sort of marker for one kind.
  const auto update = [&](proto::id::Type kind, int64_t load, int64_t sum, int modality) {
    proto::api::RootData data;
    data.set_root_id(kThreadId);
    data.add_root_metadata()->set_modality(modality);
    proto::api::GroupData* group = data.add_group_data();
    group->set_id_type(kind);
    if (load >= 0) group->set_load_object_marker_sequence(load);
    if (sum >= 0) group->set_checksum_marker_sequence(sum);
    return s_.checksum().UpdateGroupMarkers(data, nullptr, s_.lock());
  };
  const auto group = [&](proto::id::Type kind) {
    return s_.Value(ChecksumGroupKey(kThreadId, kind));
  };

  ASSERT_TRUE(update(proto::id::MESSAGE, 10, -1, 1));
  EXPECT_EQ(group(proto::id::MESSAGE)->ShortDebugString(), "load_object_marker_sequence: 10")
      << "index 0 is the absent field's value";
  // No thread object was stored. The metadata goes into the record of the root's own kind whatever
  // group the marker belongs to, so this record exists without a hash.
  EXPECT_EQ(group(proto::id::THREAD)->ShortDebugString(),
            "root_metadata { modality: 1 metadata_index: 0 }");

  ASSERT_TRUE(update(proto::id::USER, 11, -1, 1));
  EXPECT_EQ(group(proto::id::THREAD)->root_metadata_size(), 1) << "equal metadata is shared";
  // Different metadata takes the next index. The user group still points at index 0, so that entry
  // has to stay for now.
  ASSERT_TRUE(update(proto::id::MESSAGE, 12, -1, 2));
  EXPECT_EQ(group(proto::id::MESSAGE)->load_object_metadata_index(), 1);
  ASSERT_TRUE(update(proto::id::USER, 13, -1, 3));
  EXPECT_EQ(group(proto::id::THREAD)->ShortDebugString(),
            "root_metadata { modality: 2 metadata_index: 1 } "
            "root_metadata { modality: 3 metadata_index: 2 }")
      << "index 0 was dropped when its last marker moved";

  LogCapture log;
  // One group brings a load-object marker and the other a checksum marker. An update with both
  // sorts is refused before anything is stored, which the unchanged message group and metadata
  // show.
  proto::api::RootData both;
  both.set_root_id(kThreadId);
  both.add_root_metadata()->set_modality(1);
  both.add_group_data()->set_id_type(proto::id::MESSAGE);
  both.mutable_group_data(0)->set_load_object_marker_sequence(20);
  both.add_group_data()->set_id_type(proto::id::USER);
  both.mutable_group_data(1)->set_checksum_marker_sequence(21);
  const std::string before = group(proto::id::THREAD)->ShortDebugString();
  EXPECT_FALSE(s_.checksum().UpdateGroupMarkers(both, nullptr, s_.lock()));
  EXPECT_TRUE(Contains(log.Lines(LogMessage::ERROR), "unexpectedly seen; ignoring."));
  EXPECT_EQ(group(proto::id::MESSAGE)->load_object_marker_sequence(), 12);
  EXPECT_EQ(group(proto::id::THREAD)->ShortDebugString(), before);

  both.clear_root_metadata();
  EXPECT_FALSE(s_.checksum().UpdateGroupMarkers(both, nullptr, s_.lock()));
  // With neither groups nor metadata there is nothing to refuse, so an empty update succeeds.
  both.clear_group_data();
  EXPECT_TRUE(s_.checksum().UpdateGroupMarkers(both, nullptr, s_.lock()));
}

// A repair can keep some group records of a root and lose others, or lose every object of a
// group and keep its record. The refold keeps the server's markers of a group that lost nothing
// and still has their metadata; a group that lost objects loses its markers, as a group whose
// checksum became unknown does, and nothing is left that points nowhere.
TEST_F(ChecksumTest, ARefoldKeepsTheServersMarkersOfTheGroupsThatLostNothing) {
  const struct {
    const char* name;
    std::string lost_key;  // Besides the message's object, when `message_lost`.
    bool message_lost;
    bool marker_kept;
    bool root_safe;
  } kCases[] = {
      {"nothing lost", "", false, true, true},
      {"the group with the metadata", ChecksumGroupKey(kThreadId, proto::id::THREAD), false, false,
       false},
      {"the group with the marker", ChecksumGroupKey(kThreadId, proto::id::MESSAGE), false, false,
       false},
      {"every object of the marked group", ObjectKey(kMessageId), true, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ChecksumStore store;
    const syncer::Thread thread = MakeThread(kThreadId, P, 1);
    const syncer::Message message = MakeMessage(kMessageId, kThreadId, Q, 2);
    store.Commit(thread);
    store.Commit(message);
    ASSERT_TRUE(store.checksum().UpdateGroupMarkers(LoadMarker(kThreadId, proto::id::MESSAGE, 5, 7),
                                                    nullptr, store.lock()));
    ASSERT_TRUE(store.checksum().MarkRootIdChecksummed(kThreadId));
    leveldb::WriteBatch damage;
    // Only the named key goes. In the last case the message's object disappears while its group
    // record, marker included, stays behind for the refold to deal with.
    if (!c.lost_key.empty()) damage.Delete(c.lost_key);
    store.store().Commit(&damage);

    StoreFolds folds;
    FoldObject(Type::Get(proto::id::THREAD), kThreadId, thread, &folds);
    // The folds stand for what a reading of the surviving objects would give, so a lost message
    // must be left out here as well.
    if (!c.message_lost) FoldObject(Type::Get(proto::id::MESSAGE), kMessageId, message, &folds);
    ASSERT_TRUE(store.checksum().RefoldRoots(folds, nullptr));
    EXPECT_TRUE(store.Verify());
    const auto group = store.Value(ChecksumGroupKey(kThreadId, proto::id::MESSAGE));
    // In the last case no object folds into the message group and its marker is not kept, so the
    // record has to go altogether.
    ASSERT_EQ(group != nullptr, !c.message_lost || c.marker_kept);
    if (group != nullptr) {
      // An absent marker reads as 0. When the thread's group is lost, the message group still has
      // its marker of 5 but not the metadata it points at, so the marker is dropped too.
      EXPECT_EQ(group->load_object_marker_sequence(), c.marker_kept ? 5 : 0);
      EXPECT_EQ(group->has_hash(), !c.message_lost);
    }
    EXPECT_EQ(store.Value(ChecksumGroupKey(kThreadId, proto::id::THREAD))->root_metadata_size(),
              c.marker_kept ? 1 : 0);
    // A root that lost a marker may no longer count as safe, in the store or in memory. If the two
    // disagreed, the answer would change once the markers were loaded again.
    EXPECT_EQ(store.Has(ChecksumSafeKey(kThreadId)), c.root_safe);
    EXPECT_EQ(store.checksum().IsRootIdChecksummed(kThreadId), c.root_safe);
  }
}

// A marker of the cell-section group keeps that group's hash and sequence.
TEST_F(ChecksumTest, CellGroupMarkersKeepTheRowSums) {
  const CellChunk chunk = MakeChunk(kThreadId, kRowId, {{"c1", R, 3}});
  s_.Commit({{}, {&chunk}});
  proto::api::RootData data;
  data.set_root_id(kThreadId);
  data.add_root_metadata()->set_modality(1);
  data.add_group_data()->set_id_type(proto::id::CELL_SECTION);
  data.mutable_group_data(0)->set_checksum_marker_sequence(5);
  ASSERT_TRUE(s_.checksum().UpdateGroupMarkers(data, nullptr, s_.lock()));
  const auto group = s_.Value(ChecksumGroupKey(kThreadId, proto::id::CELL_SECTION));
  EXPECT_EQ(group->hash(), R);
  EXPECT_EQ(group->sequence(), 3);
  EXPECT_EQ(group->checksum_marker_sequence(), 5);
}

}  // namespace
}  // namespace syncer
