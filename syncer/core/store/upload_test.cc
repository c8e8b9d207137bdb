// Uploads end to end: claim, answer, restore, editor edits, tombstones and snapshots.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "leveldb/write_batch.h"
#include "proto/id.pb.h"
#include "proto/rollouts.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/checksum/checksum.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/db/log_file.h"
#include "syncer/core/db/record_sequences.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/test_util.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/storage_test_util.h"

namespace syncer {
namespace {

// The store of these tests, with a budget of 100 bytes for local document snapshots.
class Fixture : public store_test::TestStorage {
 public:
  Fixture() : TestStorage(nullptr, /*snapshot_capacity=*/100) {}
  size_t Count(const std::string& prefix) const { return Dump(prefix).size(); }

  // Stores, as the server sent it, a section of `root_id` that its checksums count as `part`.
  void PutServerSection(const std::string& root_id, int64_t sequence, uint64_t part) {
    Section section;
    section.set_id(ID::NewId(proto::id::SECTION, root_id.substr(0, 4)));
    section.set_thread_id(root_id);
    section.set_root_id(root_id);
    section.set_sequence(sequence);
    section.set_part_checksum(part);
    db().Put(ObjectKey(section.id()), section.SerializePartialAsString());
  }
};

// Copies every claimed cell of `request` into `response` as the server settles it: neither dirty
// nor pending, and with the sequence that `settle` gives it.
template <typename Settle>
void AddSettledCells(const Payload& request, Payload* response, Settle settle) {
  for (const auto& entry : request.document_cell_sections()) {
    auto* answer = response->add_document_cell_sections();
    answer->set_thread_id(entry.thread_id());
    answer->set_document_id(entry.document_id());
    for (const Section& cell : entry.cell_sections()) {
      Section* copy = answer->add_cell_sections();
      *copy = cell;
      copy->clear_dirty();
      copy->clear_pending();
      copy->set_sequence(settle(cell));
    }
  }
}

struct Claim {
  bool ok = false;
  Payload payload;
};

Claim ClaimAll(Storage& storage) {
  Claim claim;
  std::string client_id;
  int64_t sequence = 0;
  Changes changes(Source::SAVE_PAYLOADS);
  claim.ok = storage.ClaimDirtyObjects(&claim.payload, &client_id, &sequence, &changes);
  return claim;
}

// Stands in for the server: gives every claimed object and cell a server id and a sequence,
// and keeps the last version of each as the model of what the server holds.
class ModelServer {
 public:
  Payload Answer(const Payload& request) {
    Payload response;
    for (const syncer::Thread& thread : request.threads()) {
      syncer::Thread* answer = response.add_threads();
      *answer = thread;
      Settle(answer, thread.id(), proto::id::THREAD);
      held[answer->id()] = answer->inbox_position();
    }
    for (const Section& section : request.sections()) {
      Section* answer = response.add_sections();
      *answer = section;
      Settle(answer, section.id(), proto::id::SECTION);
      texts[answer->id()] = answer->content().text().text();
    }
    AddSettledCells(request, &response, [this](const Section& cell) {
      cells[cell.id()] = cell.position();
      return ++sequence_;
    });
    return response;
  }
  std::map<std::string, int64_t> held;       // thread id -> inbox position
  std::map<std::string, std::string> texts;  // section id -> text
  std::map<std::string, std::string> cells;  // cell id -> position

 private:
  // A record created on the device keeps the server id it was first given, also when its
  // answer was lost and it is uploaded again.
  template <typename Record>
  void Settle(Record* record, const std::string& sent_id, proto::id::Type kind) {
    record->clear_dirty();
    record->clear_pending();
    record->set_sequence(++sequence_);
    if (ID::IsTempId(sent_id)) {
      auto& real = real_ids_[sent_id];
      if (real.empty()) real = ID::NewId(kind, "");
      record->set_temp_id(sent_id);
      record->set_id(real);
    }
  }
  int64_t sequence_ = 0;
  std::map<std::string, std::string> real_ids_;
};

syncer::Thread DirtyThread(const std::string& id, int64_t inbox_position) {
  syncer::Thread thread;
  thread.set_id(id);
  thread.set_inbox_position(inbox_position);
  thread.add_dirty(syncer::Thread::kInboxPositionFieldNumber);
  return thread;
}

// The chunk of the thread's row "row-1", whose one cell has an edit not yet uploaded.
CellChunk ChunkWithADirtyCell(const std::string& thread_id) {
  CellChunk chunk;
  chunk.set_thread_id(thread_id);
  auto* row = chunk.add_rows();
  row->set_row_id("row-1");
  auto* cell = row->add_cells();
  cell->set_col_id("col-1");
  cell->mutable_cell_section()->set_id("s:row-1;col-1");
  cell->mutable_cell_section()->add_dirty(Section::kContentFieldNumber);
  return chunk;
}

// A new thread claimed for its upload, and a message written into it meanwhile, dirty and under
// the thread's temporary id, which the thread's answer will rename.
struct SentThread {
  std::string thread_id;
  Claim claim;
  syncer::Message message;
};

SentThread WriteMessageIntoAThreadBeingSent(Storage& storage) {
  SentThread sent;
  sent.thread_id = ID::NewTempThreadId("");
  Changes changes(Source::LOCAL);
  EXPECT_TRUE(storage.Write(DirtyThread(sent.thread_id, 5), &changes));
  sent.claim = ClaimAll(storage);
  sent.message.set_id(ID::NewTempId(proto::id::MESSAGE));
  sent.message.set_thread_id(sent.thread_id);
  sent.message.set_text("written while the thread was sent");
  sent.message.add_dirty(syncer::Message::kEditMessageBundleFieldNumber);
  EXPECT_TRUE(storage.Write(sent.message, &changes));
  return sent;
}

TEST(UploadTest, ClaimAnswerAndRestoreMoveTheMarks) {
  Fixture f;
  const std::string temp_id = ID::NewTempThreadId("");
  Changes changes(Source::LOCAL);
  ASSERT_TRUE(f.storage().Write(DirtyThread(temp_id, 5), &changes));

  Claim claim = ClaimAll(f.storage());
  ASSERT_TRUE(claim.ok);
  ASSERT_EQ(claim.payload.threads_size(), 1);
  EXPECT_EQ(claim.payload.threads(0).dirty_size(), 1);
  EXPECT_FALSE(ClaimAll(f.storage()).payload.threads(0).pending().empty());

  // A lost upload: the claim comes back as dirty.
  ASSERT_TRUE(f.storage().RestorePendingObjects());
  syncer::Thread stored;
  ASSERT_TRUE(f.storage().Read(temp_id, &stored, false));
  EXPECT_EQ(stored.dirty_size(), 1);
  EXPECT_EQ(stored.pending_size(), 0);

  claim = ClaimAll(f.storage());
  ModelServer server;
  Changes saved(Source::SAVE_PAYLOADS);
  ASSERT_TRUE(f.storage().SavePayloads(claim.payload, server.Answer(claim.payload), &saved));
  EXPECT_EQ(f.Count("dirty/"), 0u);
  EXPECT_EQ(f.Count(ObjectKeyForType(proto::id::THREAD, "temp")), 0u);
  ASSERT_TRUE(f.storage().Read(temp_id, &stored, true));
  EXPECT_EQ(stored.inbox_position(), 5);
  EXPECT_EQ(stored.source(), Source::SAVE_PAYLOADS);
}

// Each write that leaves a record dirty or claimed puts its mark in the same batch: the claim, the
// restore of a lost upload, an answer that renames a temporary id in a dirty record, for objects
// and for cell chunks. A damaged file (a log cut short that the next open reads as far as it
// goes) that took only the batch with an earlier version of the mark would leave the record
// stored unsettled with no mark, and its edit would never go up.
TEST(UploadTest, EveryWriteThatLeavesARecordUnsettledPutsItsMarkBesideIt) {
  Fixture f;
  const SentThread sent = WriteMessageIntoAThreadBeingSent(f.storage());
  const syncer::Message& message = sent.message;
  ModelServer server;
  Changes saved(Source::SAVE_PAYLOADS);
  ASSERT_TRUE(
      f.storage().SavePayloads(sent.claim.payload, server.Answer(sent.claim.payload), &saved));
  Changes changes(Source::LOCAL);
  ASSERT_EQ(ClaimAll(f.storage()).payload.messages_size(), 1);
  ASSERT_TRUE(f.storage().RestorePendingObjects());

  const CellChunk chunk = ChunkWithADirtyCell(ID::NewId(proto::id::THREAD, ""));
  leveldb::WriteBatch batch;
  ASSERT_TRUE(f.storage().WriteObjects({}, {&chunk}, &batch, &changes));
  ASSERT_EQ(ClaimAll(f.storage()).payload.document_cell_sections_size(), 1);
  ASSERT_TRUE(f.storage().RestorePendingObjects());

  const std::string message_key = ObjectKey(message.id());
  const std::string chunk_key = ChunkKey(chunk.thread_id(), "row-1");
  const std::map<std::string, std::string> marks = {
      {message_key, DirtyKey(message.id())},
      {chunk_key, DirtyChunkKey(chunk.thread_id(), "row-1")}};
  std::map<std::string, int> unsettled_writes;
  std::vector<std::string> children;
  ASSERT_TRUE(f.db().env()->GetChildren("/store", &children).ok());
  for (const std::string& name : children) {
    if (!name.ends_with(".log")) continue;
    db::LogRecords log;
    ASSERT_TRUE(db::ReadLogFile(f.db().env(), "/store/" + name, &log).ok());
    for (const std::string& record : log.records) {
      std::set<std::string> puts;
      std::set<std::string> unsettled;
      db::ForEachBatchRecord(record, [&](const db::FileRecord& put) {
        if (put.deletion) return;
        const std::string key(put.key);
        puts.insert(key);
        const std::string value(put.value);
        syncer::Message stored;
        CellChunk stored_chunk;
        if (key == message_key && stored.ParseFromString(value) &&
            (stored.dirty_size() > 0 || stored.pending_size() > 0)) {
          unsettled.insert(key);
        }
        if (key == chunk_key && stored_chunk.ParseFromString(value)) {
          for (const auto& stored_row : stored_chunk.rows()) {
            for (const auto& stored_cell : stored_row.cells()) {
              const Section& section = stored_cell.cell_section();
              if (section.dirty_size() > 0 || section.pending_size() > 0) unsettled.insert(key);
            }
          }
        }
      });
      for (const std::string& key : unsettled) {
        ++unsettled_writes[key];
        EXPECT_TRUE(puts.contains(marks.at(key))) << "a write of " << key << " without its mark";
      }
    }
  }
  // At least each write named above: the message written, renamed by the answer, claimed and
  // restored; the chunk written, claimed and restored.
  EXPECT_GE(unsettled_writes[message_key], 4);
  EXPECT_GE(unsettled_writes[chunk_key], 3);
}

TEST(UploadTest, AClaimedCellNeverAnsweredIsClaimedAgainAfterARestart) {
  Fixture f;
  const CellChunk chunk = ChunkWithADirtyCell(ID::NewId(proto::id::THREAD, ""));
  leveldb::WriteBatch batch;
  Changes changes(Source::LOCAL);
  ASSERT_TRUE(f.storage().WriteObjects({}, {&chunk}, &batch, &changes));
  ASSERT_EQ(ClaimAll(f.storage()).payload.document_cell_sections(0).cell_sections_size(), 1);

  f.Reopen();  // The upload died with the process.
  EXPECT_EQ(ClaimAll(f.storage()).payload.document_cell_sections(0).cell_sections_size(), 0);
  ASSERT_TRUE(f.storage().RestorePendingObjects());
  EXPECT_EQ(ClaimAll(f.storage()).payload.document_cell_sections(0).cell_sections_size(), 1);
}

TEST(UploadTest, AFailedReadFailsTheClaimAndKeepsTheMarks) {
  Fixture f;
  Changes changes(Source::LOCAL);
  ASSERT_TRUE(f.storage().Write(DirtyThread(ID::NewId(proto::id::THREAD, ""), 5), &changes));
  f.Reopen();
  f.db().env()->SetFault(testing::FaultInjectingEnv::kRead, true);
  EXPECT_FALSE(ClaimAll(f.storage()).ok);
  f.db().env()->SetFault(testing::FaultInjectingEnv::kRead, false);
  EXPECT_EQ(f.Count("dirty/"), 1u);
  EXPECT_TRUE(ClaimAll(f.storage()).ok);
}

// An answer names the new id of a thread that a dirty message not yet uploaded refers to by its
// temporary id: the message must be moved to the new id, or the answer not stored at all.
TEST(UploadTest, AnAnswerWhoseDirtyReferrersCannotBeFoundIsNotStored) {
  Fixture f;
  const SentThread sent = WriteMessageIntoAThreadBeingSent(f.storage());
  const std::string& thread_id = sent.thread_id;
  const Claim& claim = sent.claim;
  const syncer::Message& message = sent.message;
  ModelServer server;
  const Payload answer = server.Answer(claim.payload);
  ASSERT_EQ(answer.threads_size(), 1);
  ASSERT_NE(answer.threads(0).id(), thread_id);

  // The first table read, the walk of the dirty marks, fails.
  f.Reopen();
  f.db().env()->SetFaultWindow(testing::FaultInjectingEnv::kRead, 0, 1);
  Changes saved(Source::SAVE_PAYLOADS);
  const bool stored = f.storage().SavePayloads(claim.payload, answer, &saved);
  f.db().env()->SetFault(testing::FaultInjectingEnv::kRead, false);
  EXPECT_FALSE(stored);
  if (!stored) ASSERT_TRUE(f.storage().SavePayloads(claim.payload, answer, &saved));
  syncer::Message read;
  ASSERT_TRUE(f.storage().Read(message.id(), &read, false));
  EXPECT_EQ(read.thread_id(), answer.threads(0).id());
}

TEST(UploadTest, AMessageEditedDuringItsUploadKeepsItsNewText) {
  Fixture f;
  const std::string thread_id = ID::NewId(proto::id::THREAD, "");
  syncer::Message message;
  message.set_id(ID::NewId(proto::id::MESSAGE, ""));
  message.set_thread_id(thread_id);
  message.set_sequence(3);
  message.set_text("first");
  message.add_dirty(syncer::Message::kEditMessageBundleFieldNumber);
  Changes changes(Source::LOCAL);
  ASSERT_TRUE(f.storage().Write(message, &changes));
  Claim claim = ClaimAll(f.storage());
  ASSERT_EQ(claim.payload.messages_size(), 1);

  syncer::Message edited;
  ASSERT_TRUE(f.storage().Read(message.id(), &edited, false));
  edited.set_text("second");
  edited.add_dirty(syncer::Message::kEditMessageBundleFieldNumber);
  ASSERT_TRUE(f.storage().Write(edited, &changes));

  Payload response;
  syncer::Message* answer = response.add_messages();
  *answer = claim.payload.messages(0);
  answer->clear_dirty();
  answer->set_sequence(4);
  Changes saved(Source::SAVE_PAYLOADS);
  ASSERT_TRUE(f.storage().SavePayloads(claim.payload, response, &saved));
  syncer::Message stored;
  ASSERT_TRUE(f.storage().Read(message.id(), &stored, false));
  EXPECT_EQ(stored.text(), "second");
  EXPECT_EQ(stored.sequence(), 4);
  EXPECT_EQ(stored.pending_size(), 0);
  EXPECT_EQ(f.Count("dirty/"), 1u);
}

TEST(UploadTest, EditorInputThatCannotBeStoredIsSkippedAndTheRestWritten) {
  Fixture f;
  records_test::LogCapture log;
  const std::string thread_id = ID::NewId(proto::id::THREAD, "");
  const std::string document_id = ID::NewId(proto::id::DOCUMENT, "");
  const std::string good_id = ID::NewId(proto::id::SECTION, "");
  const auto section = [](const std::string& id, const std::string& position) {
    Section s;
    if (!id.empty()) s.set_id(id);
    if (!position.empty()) s.set_position(position);
    return s;
  };
  const struct {
    Section bad;
    std::string thread_id;
    const char* log;
  } kCases[] = {
      {section("short", "a"), thread_id, "local.id().size() >= 11"},
      {section("", "a"), thread_id, "local.id().size() >= 11"},
      {section(ID::NewId(proto::id::MESSAGE, ""), "a"), thread_id, "proto::id::SECTION"},
      {section(ID::NewId(proto::id::SECTION, ""), ""), thread_id, "dirty_size() > 0"},
      {section("s:row-1;col-1", "a"), "", "no thread id"},
  };
  for (const auto& c : kCases) {
    DocumentData data;
    *data.add_sections() = c.bad;
    *data.add_sections() = section(good_id, "b");
    Changes changes(Source::LOCAL);
    EXPECT_FALSE(f.storage().UpdateFromEditor(c.thread_id, document_id, data, &changes,
                                              proto::rollouts::RolloutState()))
        << c.log;
    Section stored;
    EXPECT_TRUE(f.storage().Read(good_id, &stored, false)) << c.log;
    bool logged = false;
    for (const auto& line : log.Lines(LogMessage::ERROR)) {
      logged = logged || line.find(c.log) != std::string::npos;
    }
    EXPECT_TRUE(logged) << c.log;
  }
  EXPECT_EQ(f.Count("dchunk/"), 0u);

  // A mark stored without a thread id by an older version: the claim drops it and goes on.
  f.db().Put(DirtyChunkKey("", "row-1"), "");
  EXPECT_TRUE(ClaimAll(f.storage()).ok);
  EXPECT_EQ(f.Count("dchunk/"), 0u);
}

TEST(UploadTest, TombstonesIgnoreKindsWithoutObjectsAndStopWhenWritesFail) {
  Fixture f;
  records_test::LogCapture log;
  Changes changes(Source::PARTIAL);
  proto::id::GroupTombstone kindless;
  kindless.set_root_id(ID::NewId(proto::id::THREAD, ""));
  kindless.set_group_id_type(static_cast<proto::id::Type>(70));
  kindless.set_tombstone_type(proto::id::GroupTombstone::ALL);
  EXPECT_TRUE(f.storage().Tombstone(kindless, &changes));

  // A temporary object under the root is not the server's to drop.
  const std::string temp_id = ID::NewTempThreadId("");
  ASSERT_TRUE(f.storage().Write(DirtyThread(temp_id, 5), &changes));
  proto::id::GroupTombstone threads;
  threads.set_root_id(temp_id);
  threads.set_group_id_type(proto::id::THREAD);
  threads.set_tombstone_type(proto::id::GroupTombstone::ALL);
  EXPECT_TRUE(f.storage().Tombstone(threads, &changes));
  syncer::Thread stored;
  EXPECT_TRUE(f.storage().Read(temp_id, &stored, false));

  // Rows of a spreadsheet under a store that refuses writes: the removal ends. More rows than
  // one pass of the checksum's tombstone takes, so that a pass that could not commit would be
  // followed by another that finds the same rows.
  const std::string thread_id = ID::NewId(proto::id::THREAD, "");
  Payload payload;
  syncer::Thread* thread = payload.add_threads();
  thread->set_id(thread_id);
  thread->set_sequence(1);
  constexpr int kRowsBeyondOnePass = 150;
  for (int r = 0; r < kRowsBeyondOnePass; ++r) {
    CellChunk chunk;
    chunk.set_thread_id(thread_id);
    auto* row = chunk.add_rows();
    row->set_row_id("row-" + std::to_string(r));
    auto* cell = row->add_cells();
    cell->set_col_id("col-1");
    cell->mutable_cell_section()->set_id("s:row-" + std::to_string(r) + ";col-1");
    cell->mutable_cell_section()->set_sequence(1);
    leveldb::WriteBatch batch;
    ASSERT_TRUE(f.storage().WriteObjects({}, {&chunk}, &batch, &changes));
  }
  f.db().env()->SetFault(testing::FaultInjectingEnv::kWrite, true);
  proto::id::GroupTombstone cells;
  cells.set_root_id(thread_id);
  cells.set_group_id_type(proto::id::CELL_SECTION);
  cells.set_tombstone_type(proto::id::GroupTombstone::ALL);
  // Returns rather than spinning, and says that rows the server dropped are still stored.
  EXPECT_FALSE(f.storage().Tombstone(cells, &changes));
  EXPECT_TRUE(changes.leveldb_write_error());
  f.db().env()->SetFault(testing::FaultInjectingEnv::kWrite, false);
  f.clock().Advance(std::chrono::minutes(2));
  EXPECT_TRUE(f.storage().Tombstone(cells, &changes));
  EXPECT_TRUE(f.storage().Tombstone(cells, &changes));  // Nothing left to take out.
}

// The kinds without checksums have none to take out, and a tombstone removes them all the same.
TEST(UploadTest, AGroupTombstoneRemovesObjectsOfKindsWithoutChecksums) {
  Fixture f;
  const std::string company_id = ID::NewId(proto::id::COMPANY, "cmpA");
  Payload payload;
  // Each stored with a sequence, under its root: the company, or for a linked record itself.
  const auto fill = [&](auto* object, const std::string& id, const std::string& root_id) {
    object->set_id(id);
    object->set_root_id(root_id);
    object->set_sequence(1);
  };
  const struct {
    std::string id;
    std::string root_id;
  } kCases[] = {
      {ID::NewId(proto::id::INVITED_COMPANY_MEMBER, "cmpA"), company_id},
      {ID::NewId(proto::id::ELEMENT_CONFIG, "cmpA"), company_id},
      {"sr:record1", "sr:record1"},
  };
  fill(payload.add_invited_company_members(), kCases[0].id, kCases[0].root_id);
  fill(payload.add_element_configs(), kCases[1].id, kCases[1].root_id);
  fill(payload.add_brightlane_records(), kCases[2].id, kCases[2].root_id);
  Changes changes(Source::PARTIAL);
  ASSERT_TRUE(f.storage().WritePayload(payload, &changes));
  for (const auto& c : kCases) {
    ASSERT_EQ(f.Count(ObjectKey(c.id)), 1u) << c.id;
    proto::id::GroupTombstone tombstone;
    tombstone.set_root_id(c.root_id);
    tombstone.set_group_id_type(ID::Type(c.id));
    tombstone.set_tombstone_type(proto::id::GroupTombstone::ALL);
    f.storage().Tombstone(tombstone, &changes);
    EXPECT_EQ(f.Count(ObjectKey(c.id)), 0u) << c.id;
  }
  EXPECT_FALSE(changes.leveldb_write_error());
}

// The server resends a thread's group after a tombstone of it while the thread holds an edit
// it has not answered: restored after a lost answer and edited again, then claimed again. Each
// time the edit and its marks stay, and the answer to its upload makes it clean.
TEST(UploadTest, AGroupTombstoneKeepsAnEditTheServerHasNotAnswered) {
  Fixture f;
  const std::string thread_id = ID::NewId(proto::id::THREAD, "");
  const auto server_copy = [&](const std::string& title, int64_t sequence, uint64_t checksum) {
    Payload payload;
    syncer::Thread* thread = payload.add_threads();
    thread->set_id(thread_id);
    thread->set_title(title);
    thread->set_sequence(sequence);
    thread->set_part_checksum(checksum);
    return payload;
  };
  const auto resend = [&](const Payload& payload) {
    proto::id::GroupTombstone tombstone;
    tombstone.set_root_id(thread_id);
    tombstone.set_group_id_type(proto::id::THREAD);
    tombstone.set_tombstone_type(proto::id::GroupTombstone::ALL);
    Changes changes(Source::CHECKSUM);
    f.storage().Tombstone(tombstone, &changes);
    ASSERT_TRUE(f.storage().WritePayload(payload, &changes));
  };
  const auto edit = [&](const std::string& title) {
    syncer::Thread thread;
    ASSERT_TRUE(f.storage().Read(thread_id, &thread, false));
    thread.set_title(title);
    thread.add_dirty(syncer::Thread::kTitleFieldNumber);
    Changes changes(Source::LOCAL);
    ASSERT_TRUE(f.storage().Write(thread, &changes));
  };
  const auto stored = [&] {
    syncer::Thread thread;
    EXPECT_TRUE(f.storage().Read(thread_id, &thread, false));
    return thread;
  };
  Changes changes(Source::PARTIAL);
  ASSERT_TRUE(f.storage().WritePayload(server_copy("Old", 1, 0x11), &changes));
  ASSERT_EQ(f.storage().checksum()->ReadRootChecksum(thread_id), 0x11u);

  // The first upload is carried out but its answer is lost; then the title changes again.
  edit("Mine 1");
  ASSERT_TRUE(ClaimAll(f.storage()).ok);
  ASSERT_TRUE(f.storage().RestorePendingObjects());
  edit("Mine 2");
  resend(server_copy("Mine 1", 2, 0x22));
  EXPECT_EQ(stored().title(), "Mine 2");
  EXPECT_FALSE(stored().dirty().empty());

  const Claim claim = ClaimAll(f.storage());
  ASSERT_EQ(claim.payload.threads_size(), 1);
  EXPECT_EQ(claim.payload.threads(0).title(), "Mine 2");
  resend(server_copy("Mine 1", 2, 0x22));
  EXPECT_EQ(stored().title(), "Mine 2");
  EXPECT_FALSE(stored().pending().empty());

  Changes saved(Source::SAVE_PAYLOADS);
  ASSERT_TRUE(f.storage().SavePayloads(claim.payload, server_copy("Mine 2", 3, 0x33), &saved));
  EXPECT_EQ(stored().title(), "Mine 2");
  EXPECT_EQ(f.Count("dirty/"), 0u);
  EXPECT_EQ(f.storage().checksum()->ReadRootChecksum(thread_id), 0x33u);
}

TEST(UploadTest, SnapshotSavesNeverShareATimeKeyAndEvictTheOldest) {
  Fixture f;
  Changes changes(Source::LOCAL);
  LocalDocumentSnapshot snapshot;
  snapshot.set_dom(std::string(38, 'x'));  // 40 bytes serialized
  // Three saves in one clock tick under a capacity of 100: the first goes to make room.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(f.storage().SaveLocalDocumentSnapshot("doc", snapshot, "1", &changes));
  }
  LocalDocumentSnapshots listed;
  f.storage().GetLocalDocumentSnapshots("doc", &listed);
  ASSERT_EQ(listed.snapshots_size(), 2);
  EXPECT_LT(listed.snapshots(0).snapshot_time_usec(), listed.snapshots(1).snapshot_time_usec());
  std::string total;
  ASSERT_TRUE(
      f.db().db()->Get(db::ReadOptions(), kLocalDocumentSnapshotsStorageSizeKey, &total).ok());
  EXPECT_EQ(total, "80");
}

CellChunk DirtyCellChunk(const std::string& thread_id, const std::string& row_id,
                         const std::string& col_id) {
  CellChunk chunk;
  chunk.set_thread_id(thread_id);
  auto* row = chunk.add_rows();
  row->set_row_id(row_id);
  auto* cell = row->add_cells();
  cell->set_col_id(col_id);
  Section* section = cell->mutable_cell_section();
  section->set_id("s:" + row_id + ";" + col_id);
  section->mutable_parents()->add_ids(row_id);
  section->mutable_parents()->add_ids(col_id);
  section->set_position("p");
  section->add_dirty(Section::kPositionFieldNumber);
  return chunk;
}

// The answer to the claimed cells: each settled with a server sequence.
Payload AnswerCells(const Payload& request) {
  Payload response;
  AddSettledCells(request, &response, [](const Section&) { return int64_t{7}; });
  return response;
}

// The same for the rows of a spreadsheet: a tombstone of the root's cells while one row holds
// an edit, not yet claimed or claimed and not yet answered. The other row of its checksum record
// goes; the edited row keeps its cells, its mark and its checksum entry until the answer.
TEST(UploadTest, ACellTombstoneKeepsARowTheServerHasNotAnswered) {
  constexpr uint64_t kClean = 0xa1;
  constexpr uint64_t kEdited = 0xb2;
  constexpr uint64_t kAnswered = 0xc3;
  // Both rows fall into one checksum record.
  const std::string clean_row = "rowbucket-a";
  const std::string edited_row = "rowbucket-b";
  for (const bool claimed : {false, true}) {
    SCOPED_TRACE(claimed ? "claimed" : "not yet claimed");
    Fixture f;
    const std::string thread_id = ID::NewId(proto::id::THREAD, "");
    const auto settled = [&](const std::string& row_id, uint64_t checksum) {
      CellChunk chunk = DirtyCellChunk(thread_id, row_id, "col-1");
      Section* cell = chunk.mutable_rows(0)->mutable_cells(0)->mutable_cell_section();
      cell->clear_dirty();
      cell->set_sequence(1);
      cell->set_part_checksum(checksum);
      return chunk;
    };
    Changes changes(Source::PARTIAL);
    for (const CellChunk& chunk : {settled(clean_row, kClean), settled(edited_row, kEdited)}) {
      leveldb::WriteBatch batch;
      ASSERT_TRUE(f.storage().WriteObjects({}, {&chunk}, &batch, &changes));
    }
    ASSERT_EQ(f.storage().checksum()->ReadRootChecksum(thread_id), kClean ^ kEdited);

    CellChunk edit = settled(edited_row, kEdited);
    Section* cell = edit.mutable_rows(0)->mutable_cells(0)->mutable_cell_section();
    cell->set_position("q");
    cell->add_dirty(Section::kPositionFieldNumber);
    leveldb::WriteBatch batch;
    Changes local(Source::LOCAL);
    ASSERT_TRUE(f.storage().WriteObjects({}, {&edit}, &batch, &local));
    Claim claim;
    if (claimed) claim = ClaimAll(f.storage());

    proto::id::GroupTombstone tombstone;
    tombstone.set_root_id(thread_id);
    tombstone.set_group_id_type(proto::id::CELL_SECTION);
    tombstone.set_tombstone_type(proto::id::GroupTombstone::ALL);
    Changes checked(Source::CHECKSUM);
    f.storage().Tombstone(tombstone, &checked);
    CellChunk stored;
    EXPECT_FALSE(f.storage().ReadCellChunk(&stored, false, thread_id, clean_row));
    ASSERT_TRUE(f.storage().ReadCellChunk(&stored, false, thread_id, edited_row));
    EXPECT_EQ(stored.rows(0).cells(0).cell_section().position(), "q");
    EXPECT_EQ(f.Count("dchunk/"), 1u);
    EXPECT_EQ(f.storage().checksum()->ReadRootChecksum(thread_id), kEdited);

    if (!claimed) claim = ClaimAll(f.storage());
    ASSERT_EQ(claim.payload.document_cell_sections_size(), 1);
    Payload answer = AnswerCells(claim.payload);
    answer.mutable_document_cell_sections(0)->mutable_cell_sections(0)->set_part_checksum(
        kAnswered);
    Changes saved(Source::SAVE_PAYLOADS);
    ASSERT_TRUE(f.storage().SavePayloads(claim.payload, answer, &saved));
    ASSERT_TRUE(f.storage().ReadCellChunk(&stored, false, thread_id, edited_row));
    EXPECT_EQ(stored.rows(0).cells(0).cell_section().position(), "q");
    EXPECT_EQ(f.Count("dchunk/"), 0u);
    EXPECT_EQ(f.storage().checksum()->ReadRootChecksum(thread_id), kAnswered);
  }
}

TEST(UploadTest, AnAnsweredRowThatCannotBeWrittenFailsTheAnswerAndStaysClaimed) {
  Fixture f;
  const std::string thread_id = ID::NewId(proto::id::THREAD, "");
  const CellChunk chunk = DirtyCellChunk(thread_id, "row-1", "col-1");
  leveldb::WriteBatch batch;
  Changes changes(Source::LOCAL);
  ASSERT_TRUE(f.storage().WriteObjects({}, {&chunk}, &batch, &changes));
  Claim claim = ClaimAll(f.storage());
  ASSERT_TRUE(claim.ok);

  f.db().env()->SetFault(testing::FaultInjectingEnv::kWrite, true);
  Changes saved(Source::SAVE_PAYLOADS);
  EXPECT_FALSE(f.storage().SavePayloads(claim.payload, AnswerCells(claim.payload), &saved));
  EXPECT_TRUE(saved.leveldb_write_error());
  f.db().env()->SetFault(testing::FaultInjectingEnv::kWrite, false);
  f.Reopen();

  // The cell is still claimed: given back, it goes up again.
  ASSERT_TRUE(f.storage().RestorePendingObjects());
  claim = ClaimAll(f.storage());
  ASSERT_EQ(claim.payload.document_cell_sections_size(), 1);
  EXPECT_EQ(claim.payload.document_cell_sections(0).cell_sections_size(), 1);
}

// Rows run in ascending order, so the clashing row comes first: neither its answer nor its
// revert may hold back the rows after it.
TEST(UploadTest, ARowWhoseChunkHoldsAnotherRowIsPassedOverAndTheOthersSettle) {
  for (const bool answered : {true, false}) {
    Fixture f;
    records_test::LogCapture log;
    const std::string thread_id = ID::NewId(proto::id::THREAD, "");
    for (const char* row : {"row-a", "row-b"}) {
      const CellChunk chunk = DirtyCellChunk(thread_id, row, "col-1");
      leveldb::WriteBatch batch;
      Changes changes(Source::LOCAL);
      ASSERT_TRUE(f.storage().WriteObjects({}, {&chunk}, &batch, &changes));
    }
    Claim claim = ClaimAll(f.storage());
    ASSERT_TRUE(claim.ok);
    const std::string clashing =
        DirtyCellChunk(thread_id, "row-z", "col-1").SerializePartialAsString();
    f.db().Put(ChunkKey(thread_id, "row-a"), clashing);

    const Payload response = answered ? AnswerCells(claim.payload) : Payload();
    Changes saved(Source::SAVE_PAYLOADS);
    EXPECT_TRUE(f.storage().SavePayloads(claim.payload, response, &saved)) << answered;
    std::string value;
    ASSERT_TRUE(f.db().db()->Get(db::ReadOptions(), ChunkKey(thread_id, "row-a"), &value).ok());
    EXPECT_EQ(value, clashing) << answered;
    CellChunk settled;
    ASSERT_TRUE(f.storage().ReadCellChunk(&settled, false, thread_id, "row-b"));
    const Section& cell = settled.rows(0).cells(0).cell_section();
    EXPECT_EQ(cell.pending_size(), 0) << answered;
    EXPECT_EQ(cell.sequence(), answered ? 7 : 0) << answered;
    EXPECT_TRUE(
        f.db().db()->Get(db::ReadOptions(), DirtyChunkKey(thread_id, "row-b"), &value).IsNotFound())
        << answered;
    const std::vector<std::string> errors = log.Lines(LogMessage::ERROR);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), "Found unexpected row mismatch row-z row-a"),
              1)
        << answered;
  }
}

// A server that echoes a record under its temporary id names a root that cannot be marked safe.
TEST(UploadTest, AnAnswerUnderATemporaryRootIdMarksNothingSafe) {
  Fixture f;
  records_test::LogCapture log;
  const std::string temp_id = ID::NewTempThreadId("");
  Changes changes(Source::LOCAL);
  ASSERT_TRUE(f.storage().Write(DirtyThread(temp_id, 5), &changes));
  Claim claim = ClaimAll(f.storage());
  ASSERT_EQ(claim.payload.threads_size(), 1);
  Payload response;
  syncer::Thread* echo = response.add_threads();
  *echo = claim.payload.threads(0);
  echo->clear_pending();
  echo->set_temp_id(temp_id);
  echo->set_sequence(1);

  Changes saved(Source::SAVE_PAYLOADS);
  EXPECT_TRUE(f.storage().SavePayloads(claim.payload, response, &saved));
  EXPECT_EQ(f.Count(ChecksumSafeKey("")), 0u);
  EXPECT_FALSE(f.storage().checksum()->IsRootIdChecksummed(temp_id));
  bool logged = false;
  for (const auto& line : log.Lines(LogMessage::ERROR)) {
    logged = logged || line == "Cannot mark the temporary root " + temp_id + " checksummed";
  }
  EXPECT_TRUE(logged);
}

// A new cell that carries nothing but its id cannot be stored: the edit fails, and the row that
// another cell changed is written without it.
TEST(UploadTest, ANewCellWithOnlyItsIdFailsTheEditAndStaysOutOfItsRow) {
  Fixture f;
  records_test::LogCapture log;
  const std::string thread_id = ID::NewId(proto::id::THREAD, "");
  DocumentData data;
  Section* edited = data.add_sections();
  edited->set_id("s:row-1;col-1");
  edited->mutable_parents()->add_ids("row-1");
  edited->mutable_parents()->add_ids("col-1");
  edited->set_position("a");
  data.add_sections()->set_id("s:row-1;col-2");

  Changes changes(Source::LOCAL);
  EXPECT_FALSE(f.storage().UpdateFromEditor(thread_id, ID::NewId(proto::id::DOCUMENT, ""), data,
                                            &changes, proto::rollouts::RolloutState()));
  CellChunk chunk;
  ASSERT_TRUE(f.storage().ReadCellChunk(&chunk, false, thread_id, "row-1"));
  ASSERT_EQ(chunk.rows(0).cells_size(), 1);
  EXPECT_EQ(chunk.rows(0).cells(0).col_id(), "col-1");
  EXPECT_EQ(log.Lines(LogMessage::ERROR),
            std::vector<std::string>{"CHECK failed: local.dirty_size() > 0"});
}

TEST(UploadTest, ADroppedMergeKeepsTheThumbnailItsOverwriteLetGo) {
  Fixture f;
  f.storage().set_parcels_enabled(true);
  const auto document = [](const std::string& id, int64_t sequence) {
    syncer::Document d;
    d.set_id(id);
    d.set_thread_id(ID::NewId(proto::id::THREAD, ""));
    d.set_sequence(sequence);
    d.set_updated_usec(5);
    return d;
  };
  const std::string kept_id = ID::NewId(proto::id::DOCUMENT, "");
  const std::string other_id = ID::NewId(proto::id::DOCUMENT, "");
  Payload stored;
  *stored.add_documents() = document(kept_id, 9);
  *stored.add_documents() = document(other_id, 1);
  Parcel thumbnail;
  thumbnail.set_type(Parcel::THUMBNAIL);
  thumbnail.set_key(kept_id);
  thumbnail.set_version("5");
  thumbnail.set_data("png");
  *stored.add_parcels() = thumbnail;
  Changes changes(Source::PARTIAL);
  ASSERT_TRUE(f.storage().WritePayload(stored, &changes));

  // The first answer is older than the stored copy and is dropped; the second is written.
  Payload response;
  *response.add_documents() = document(kept_id, 3);
  *response.add_documents() = document(other_id, 2);
  Changes saved(Source::SAVE_PAYLOADS);
  ASSERT_TRUE(f.storage().SavePayloads(Payload(), response, &saved));
  Parcel parcel;
  EXPECT_TRUE(f.storage().ReadParcel(Parcel::THUMBNAIL, &parcel, kept_id));
  syncer::Document kept;
  ASSERT_TRUE(f.storage().Read(kept_id, &kept, false));
  EXPECT_EQ(kept.sequence(), 9);
}

TEST(UploadTest, ChecksumsRebuiltFromTheStoredObjectsOfTheRootAlone) {
  Fixture f;
  const std::string root_id = ID::NewId(proto::id::THREAD, "abcA");
  // Shares the prefix of the root's id, nothing more.
  const std::string neighbour_id = ID::NewId(proto::id::THREAD, "abcA");
  uint64_t expected = 77;  // The row's one cell with a server id.
  for (const std::string& root : {root_id, neighbour_id}) {
    for (int i = 0; i < 3; ++i) {
      const uint64_t part = uint64_t{0x1234567} * (i + 1) + (root == root_id ? 0 : 0x100);
      f.PutServerSection(root, i + 1, part);
      if (root == root_id) expected ^= part;
    }
  }
  CellChunk chunk = DirtyCellChunk(root_id, "row-1", "col-1");
  chunk.mutable_rows(0)->mutable_cells(0)->mutable_cell_section()->clear_dirty();
  chunk.mutable_rows(0)->mutable_cells(0)->mutable_cell_section()->set_part_checksum(77);
  auto* temp_cell = chunk.mutable_rows(0)->add_cells();
  temp_cell->set_col_id("col-2");
  temp_cell->mutable_cell_section()->set_id("temp:row-1;col-2");
  temp_cell->mutable_cell_section()->set_part_checksum(99);
  f.db().Put(ChunkKey(root_id, "row-1"), chunk.SerializePartialAsString());

  proto::id::RebuildChecksumsForRoot request;
  request.set_root_id(root_id);
  request.add_group_id_types(proto::id::SECTION);
  request.add_group_id_types(proto::id::CELL_SECTION);  // Has no object keys: passed over.
  request.set_cell_sections(true);
  Changes changes(Source::PARTIAL);
  ASSERT_TRUE(f.storage().RebuildChecksumsForRoot(request, &changes));
  EXPECT_EQ(f.storage().checksum()->ReadRootChecksum(root_id), expected);
  EXPECT_EQ(f.storage().checksum()->ReadRootChecksum(neighbour_id), 0u);
}

// A read error that ends the walk of a root's objects or rows part-way leaves the stored checksums
// as they were, rather than rebuilt from the part walked, and the rebuild runs once reads work.
TEST(UploadTest, ARebuildWhoseWalkFailsKeepsTheStoredChecksums) {
  struct Case {
    const char* name;
    bool objects;
  };
  for (const Case& c : {Case{"objects", true}, Case{"rows", false}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const std::string root_id = ID::NewId(proto::id::THREAD, "abcA");
    proto::id::RebuildChecksumsForRoot request;
    request.set_root_id(root_id);
    if (c.objects) {
      request.add_group_id_types(proto::id::SECTION);
      for (int i = 0; i < 3; ++i) f.PutServerSection(root_id, i + 1, uint64_t{0x1234567} * (i + 1));
    } else {
      request.set_cell_sections(true);
      CellChunk chunk = DirtyCellChunk(root_id, "row-1", "col-1");
      chunk.mutable_rows(0)->mutable_cells(0)->mutable_cell_section()->clear_dirty();
      chunk.mutable_rows(0)->mutable_cells(0)->mutable_cell_section()->set_part_checksum(77);
      f.db().Put(ChunkKey(root_id, "row-1"), chunk.SerializePartialAsString());
    }
    Changes changes(Source::PARTIAL);
    ASSERT_TRUE(f.storage().RebuildChecksumsForRoot(request, &changes));
    const uint64_t rebuilt = f.storage().checksum()->ReadRootChecksum(root_id);
    ASSERT_NE(rebuilt, 0u);

    // The walk's first table read fails; the checksum records read after it do not.
    f.Reopen();
    f.db().env()->SetFaultWindow(testing::FaultInjectingEnv::kRead, 0, 1);
    EXPECT_FALSE(f.storage().RebuildChecksumsForRoot(request, &changes));
    f.db().env()->SetFault(testing::FaultInjectingEnv::kRead, false);
    EXPECT_EQ(f.storage().checksum()->ReadRootChecksum(root_id), rebuilt);
    ASSERT_TRUE(f.storage().RebuildChecksumsForRoot(request, &changes));
    EXPECT_EQ(f.storage().checksum()->ReadRootChecksum(root_id), rebuilt);
  }
}

TEST(UploadTest, RewritingAKindMarksTheSelectedChecksumsUnknown) {
  Fixture f;
  Payload payload;
  for (int i = 0; i < 2; ++i) {
    syncer::Thread* thread = payload.add_threads();
    thread->set_id(ID::NewId(proto::id::THREAD, ""));
    thread->set_sequence(1);
    thread->set_part_checksum(5);
  }
  Changes changes(Source::PARTIAL);
  ASSERT_TRUE(f.storage().WritePayload(payload, &changes));
  const std::string chosen = payload.threads(0).id();
  const std::string left = payload.threads(1).id();
  const auto value_of = [&](const std::string& id) {
    std::string value;
    EXPECT_TRUE(f.db().db()->Get(db::ReadOptions(), ObjectKey(id), &value).ok());
    return value;
  };
  const std::string left_before = value_of(left);

  EXPECT_TRUE(f.storage().RewriteObjectsOfType(proto::id::FOLDER, nullptr));  // None stored.
  const auto only_chosen = [&](const google::protobuf::Message& m) {
    return static_cast<const syncer::Thread&>(m).id() == chosen;
  };
  EXPECT_TRUE(f.storage().RewriteObjectsOfType(proto::id::THREAD, only_chosen));
  syncer::Thread rewritten;
  ASSERT_TRUE(f.storage().Read(chosen, &rewritten, false));
  EXPECT_EQ(rewritten.part_checksum(), 666u);
  EXPECT_EQ(rewritten.modality(), 666u);
  EXPECT_EQ(value_of(left), left_before);

  f.db().env()->SetFault(testing::FaultInjectingEnv::kWrite, true);
  EXPECT_FALSE(f.storage().RewriteObjectsOfType(proto::id::THREAD, nullptr));
  f.db().env()->SetFault(testing::FaultInjectingEnv::kWrite, false);
  // A walk of the kind that a read error ends has not rewritten all of it.
  f.Reopen();
  f.db().env()->SetFault(testing::FaultInjectingEnv::kRead, true);
  EXPECT_FALSE(f.storage().RewriteObjectsOfType(proto::id::THREAD, nullptr));
  f.db().env()->SetFault(testing::FaultInjectingEnv::kRead, false);
}

// Edits of threads, sections and spreadsheet cells, claims, answers, lost uploads, failed disk
// writes and restarts in a random order: in the end the server holds every edit and the store
// nothing unsettled.
TEST(UploadTest, RandomInterleavingLosesNoEdit) {
  Fixture f;
  ModelServer server;
  std::mt19937 random(20240611);
  const std::string sheet_id = ID::NewId(proto::id::THREAD, "");
  std::vector<std::string> thread_ids;
  std::vector<std::string> section_ids;
  // First id of a record -> its last accepted value.
  std::map<std::string, int64_t> accepted_threads;
  std::map<std::string, std::string> accepted_texts;
  std::map<std::string, std::string> accepted_cells;
  int64_t next_value = 1;
  const auto pick = [&](std::vector<std::string>* ids, const std::string& fresh) {
    if (ids->empty() || random() % 3 == 0) {
      ids->push_back(fresh);
      return fresh;
    }
    return (*ids)[random() % ids->size()];
  };
  const auto edit_thread = [&] {
    const std::string id = pick(&thread_ids, ID::NewTempThreadId(""));
    syncer::Thread thread;
    if (!f.storage().Read(id, &thread, true)) thread.set_id(id);
    thread.set_inbox_position(next_value++);
    thread.add_dirty(syncer::Thread::kInboxPositionFieldNumber);
    Changes changes(Source::LOCAL);
    if (f.storage().Write(thread, &changes)) accepted_threads[id] = thread.inbox_position();
  };
  const auto edit_section = [&] {
    const std::string id = pick(&section_ids, ID::NewTempId(proto::id::SECTION));
    Section section;
    if (!f.storage().Read(id, &section, true)) {
      section.set_id(id);
      section.set_thread_id(sheet_id);
    }
    section.mutable_content()->mutable_text()->set_text("text " + std::to_string(next_value++));
    section.add_dirty(Section::kContentFieldNumber);
    Changes changes(Source::LOCAL);
    if (f.storage().Write(section, &changes)) {
      accepted_texts[id] = section.content().text().text();
    }
  };
  const auto edit_cell = [&] {
    const std::string row_id = "row-" + std::to_string(random() % 3);
    const std::string col_id = "col-" + std::to_string(random() % 2);
    CellChunk chunk;
    if (!f.storage().ReadCellChunk(&chunk, false, sheet_id, row_id)) {
      chunk = DirtyCellChunk(sheet_id, row_id, col_id);
    }
    Section* cell = nullptr;
    for (auto& c : *chunk.mutable_rows(0)->mutable_cells()) {
      if (c.col_id() == col_id) cell = c.mutable_cell_section();
    }
    if (cell == nullptr) {
      *chunk.mutable_rows(0)->add_cells() =
          DirtyCellChunk(sheet_id, row_id, col_id).rows(0).cells(0);
      cell = chunk.mutable_rows(0)->mutable_cells()->rbegin()->mutable_cell_section();
    }
    cell->set_position("p" + std::to_string(next_value++));
    if (cell->dirty_size() == 0) cell->add_dirty(Section::kPositionFieldNumber);
    leveldb::WriteBatch batch;
    Changes changes(Source::LOCAL);
    if (f.storage().WriteObjects({}, {&chunk}, &batch, &changes)) {
      accepted_cells[cell->id()] = cell->position();
    }
  };
  const auto claim_and_answer = [&] {
    Claim claim = ClaimAll(f.storage());
    if (!claim.ok) return true;
    Changes changes(Source::SAVE_PAYLOADS);
    return f.storage().SavePayloads(claim.payload, server.Answer(claim.payload), &changes);
  };

  for (int step = 0; step < 600; ++step) {
    switch (random() % 8) {
      case 0:
        edit_thread();
        break;
      case 1:
        edit_section();
        break;
      case 2:
        edit_cell();
        break;
      case 3:
      case 4:
        if (!claim_and_answer()) f.storage().RestorePendingObjects();
        break;
      case 5:  // an upload that never arrived
        ClaimAll(f.storage());
        f.storage().RestorePendingObjects();
        break;
      case 6:  // the disk fails for a while
        f.db().env()->SetFault(testing::FaultInjectingEnv::kWrite, random() % 2 == 0);
        break;
      case 7:  // restart; a failed log write is forgotten only on reopening
        f.db().env()->SetFault(testing::FaultInjectingEnv::kWrite, false);
        f.Reopen();
        f.storage().RestorePendingObjects();
        break;
    }
  }
  f.db().env()->SetFault(testing::FaultInjectingEnv::kWrite, false);
  f.Reopen();
  ASSERT_TRUE(f.storage().RestorePendingObjects());
  for (int round = 0; round < 3; ++round) ASSERT_TRUE(claim_and_answer());

  EXPECT_EQ(f.Count("dirty/"), 0u);
  EXPECT_EQ(f.Count("dchunk/"), 0u);
  EXPECT_EQ(f.Count(ObjectKeyForType(proto::id::THREAD, "temp")), 0u);
  EXPECT_EQ(f.Count(ObjectKeyForType(proto::id::SECTION, "temp")), 0u);
  EXPECT_FALSE(accepted_threads.empty() || accepted_texts.empty() || accepted_cells.empty());
  for (const auto& [id, position] : accepted_threads) {
    syncer::Thread stored;
    ASSERT_TRUE(f.storage().Read(id, &stored, true)) << id;
    ASSERT_EQ(server.held.count(stored.id()), 1u) << id;
    EXPECT_EQ(server.held[stored.id()], position) << id;
  }
  for (const auto& [id, text] : accepted_texts) {
    Section stored;
    ASSERT_TRUE(f.storage().Read(id, &stored, true)) << id;
    ASSERT_EQ(server.texts.count(stored.id()), 1u) << id;
    EXPECT_EQ(server.texts[stored.id()], text) << id;
  }
  for (const auto& [id, position] : accepted_cells) EXPECT_EQ(server.cells[id], position) << id;
}

}  // namespace
}  // namespace syncer
