/*
 * Checks Storage through its public calls and through the raw records they leave behind: a test
 * writes objects or payloads into a TestStorage, then compares Dump of a key prefix, Read, the
 * checksums and what the delegate recorded. The Changes passed to a write carries a Source, and a
 * bad object refuses a local write but is merely skipped in a server payload. Tests that build a
 * batch themselves hold the storage mutex while they do so. Failures come from switches on the
 * database environment, which stay on until a test turns them off. Two tests also take a fresh
 * store, given the same final input, as the measure for the checksum records.
 */
#include "syncer/core/store/storage.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "leveldb/write_batch.h"
#include "proto/fragments.pb.h"
#include "proto/rollouts.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/checksum/checksum.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/db/prefix_scan.h"
#include "syncer/core/db/write_view.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/index.h"
#include "syncer/core/records/test_util.h"
#include "syncer/core/store/delegates.h"
#include "syncer/core/store/storage_test_util.h"
#include "testing/fake_clock.h"

namespace syncer {
namespace {

using store_test::kSecond;
using store_test::TestStorage;

// Inbox position follows the sequence, so two versions of one thread differ in both. The part is
// the value that the checksum tests expect to find XORed into the thread's root.
syncer::Thread MakeThread(const std::string& id, int64_t sequence, uint64_t part) {
  syncer::Thread thread;
  thread.set_id(id);
  thread.set_sequence(sequence);
  thread.set_part_checksum(part);
  thread.set_inbox_position(sequence);
  return thread;
}

// The thread doubles as the root, so the message's part folds into the same root checksum as its
// thread's. Creation time is derived from the sequence, 3 giving 30, so messages with different
// sequences also differ in time.
syncer::Message MakeMessage(const std::string& id, const std::string& thread_id, int64_t sequence,
                            uint64_t part) {
  syncer::Message message;
  message.set_id(id);
  message.set_thread_id(thread_id);
  message.set_root_id(thread_id);
  message.set_sequence(sequence);
  message.set_part_checksum(part);
  message.set_created_usec(sequence * 10);
  return message;
}

TEST(StorageTest, RefusesObjectsWithoutAnIdOfTheirOwnKind) {
  TestStorage t;
  records_test::LogCapture log;
  const std::string thread_id = ID::NewId(proto::id::THREAD, "");
  const syncer::Thread good = MakeThread(thread_id, 1, 7);
  syncer::Thread empty_id = MakeThread("", 1, 7);
  // A message id in a thread record.
  syncer::Thread wrong_kind = MakeThread(ID::NewId(proto::id::MESSAGE, ""), 1, 7);
  // The good thread goes first in both writes, so the empty database below proves that one bad
  // object refuses the whole write, including what came before it.
  for (const syncer::Thread* bad : {&empty_id, &wrong_kind}) {
    Changes changes(Source::LOCAL);
    EXPECT_FALSE(t.storage().Write({&good, bad}, &changes));
  }
  EXPECT_TRUE(t.Dump("").empty());
  // One error for each of the two refused writes.
  EXPECT_EQ(log.Lines(LogMessage::ERROR).size(), 2u);

  // From the server, bad objects are skipped and the rest is written.
  Payload payload;
  *payload.add_threads() = wrong_kind;
  *payload.add_threads() = good;
  *payload.add_threads() = empty_id;
  // The good thread sits between the two bad ones in the payload, so this fails both if a bad
  // object ends the loop and if it fails the call.
  Changes changes(Source::PARTIAL);
  EXPECT_TRUE(t.storage().WritePayload(payload, &changes));
  syncer::Thread stored;
  EXPECT_TRUE(t.storage().Read(thread_id, &stored, false));
  EXPECT_EQ(t.Dump("object/").size(), 1u);
}

// A stored record is used as far as it parsed, so its id may be gone or of another kind. Every
// path that overwrites or rewrites it leaves it alone with a logged error, and goes on.
TEST(StorageTest, AStoredRecordWithoutItsIdIsLeftAloneByEveryWrite) {
  TestStorage t;
  records_test::LogCapture log;
  const std::string damaged_id = ID::NewId(proto::id::THREAD, "");
  const std::string foreign_id = ID::NewId(proto::id::THREAD, "");
  const std::string good_id = ID::NewId(proto::id::THREAD, "");
  Payload payload;
  *payload.add_threads() = MakeThread(good_id, 1, 7);
  Changes changes(Source::PARTIAL);
  // A healthy thread of the same type is stored first; the rewrite at the end has to reach it in
  // spite of the damaged ones.
  ASSERT_TRUE(t.storage().WritePayload(payload, &changes));
  // One record lost its id, the other holds a message's.
  t.db().Put(ObjectKey(damaged_id), MakeThread("", 1, 7).SerializePartialAsString());
  // Putting straight into the database bypasses the id check that Storage makes on a write, which
  // is the only way such a record can be set up here.
  t.db().Put(ObjectKey(foreign_id),
             MakeThread(ID::NewId(proto::id::MESSAGE, ""), 1, 7).SerializePartialAsString());
  // Keeps the raw bytes of both records, so that the final comparison notices even a rewrite that
  // parses to the same fields.
  const std::map<std::string, std::string> planted = {
      {ObjectKey(damaged_id), t.Dump(ObjectKey(damaged_id)).begin()->second},
      {ObjectKey(foreign_id), t.Dump(ObjectKey(foreign_id)).begin()->second}};

  for (const std::string& id : {damaged_id, foreign_id}) {
    Payload newer;
    *newer.add_threads() = MakeThread(id, 2, 8);
    Changes server(Source::PARTIAL);
    // Sequence 2 is newer than the stored 1, so age gives no reason to skip this thread. The call
    // still succeeds, because a record left alone is not a failure for a server payload.
    EXPECT_TRUE(t.storage().WritePayload(newer, &server)) << id;
    Changes answer(Source::SAVE_PAYLOADS);
    // The same thread is passed first in the second payload, as an answer, and then in the first
    // payload, as a revert. Both must step over the damaged record and report success.
    EXPECT_TRUE(t.storage().SavePayloads(Payload(), newer, &answer)) << id;
    Changes revert(Source::SAVE_PAYLOADS);
    EXPECT_TRUE(t.storage().SavePayloads(newer, Payload(), &revert)) << id;
    syncer::Thread edit = MakeThread(id, 2, 8);
    edit.add_dirty(syncer::Thread::kInboxPositionFieldNumber);
    Changes local(Source::LOCAL);
    // A local edit is the exception: it is refused, so the caller learns that the edit was not
    // stored.
    EXPECT_FALSE(t.storage().Write(edit, &local)) << id;
  }
  EXPECT_TRUE(t.storage().RewriteObjectsOfType(proto::id::THREAD, nullptr));

  for (const auto& [key, value] : planted) EXPECT_EQ(t.Dump(key).begin()->second, value);
  syncer::Thread rewritten;
  ASSERT_TRUE(t.storage().Read(good_id, &rewritten, false));
  // The payload stored this thread with part 7, so a different value shows that the rewrite really
  // ran over it and did not stop at a damaged record.
  EXPECT_EQ(rewritten.part_checksum(), 666u);
  EXPECT_FALSE(log.Lines(LogMessage::ERROR).empty());
}

// Covers two versions of one object in a single write, where the second version has to replace the
// first one although neither was in the database before the call.
TEST(StorageTest, AnIdTwiceInOneWriteLeavesOnlyTheLastVersionsEntriesAndFolds) {
  TestStorage t;
  const std::string thread_id = ID::NewId(proto::id::THREAD, "");
  const syncer::Thread first = MakeThread(thread_id, 1, 0x10);
  const syncer::Thread second = MakeThread(thread_id, 2, 0x20);
  const syncer::Message message = MakeMessage(ID::NewId(proto::id::MESSAGE, ""), thread_id, 1, 0x3);
  Changes changes(Source::LOCAL);
  // The message stands between the two thread versions, so the root checksum is touched by another
  // object before the thread's part changes. Folding goes 0x10, then 0x13 with the message, and
  // must end at 0x23 once 0x10 is taken out and 0x20 put in.
  ASSERT_TRUE(t.storage().Write({&first, &message, &second}, &changes));

  std::vector<std::string> all;
  ASSERT_TRUE(Index(t.db().db()).Read("Thread/all", &all));
  EXPECT_EQ(all, std::vector<std::string>{thread_id});
  // The raw entries are counted as well, since an entry left over from the first version would be
  // a second key under this list's prefix.
  EXPECT_EQ(t.Dump(IndexListPrefix("Thread/all")).size(), 1u);
  // Both folds under the root survive: the root holds the thread's last part and the message's.
  uint64_t root_xor = 0;
  EXPECT_TRUE(t.checksum().Verify(t.storage().reader(), &root_xor, ""));
  EXPECT_EQ(t.checksum().ReadRootChecksum(thread_id), 0x20u ^ 0x3u);
}

// The index keys a batch deletes.
class DeletedIndexKeys final : public leveldb::WriteBatch::Handler {
 public:
  // Iterate replays the batch into Put and Delete, so the set is complete once the constructor
  // returns and the batch need not outlive it. A key is recorded when a delete was issued for it,
  // even if the same batch also puts it.
  explicit DeletedIndexKeys(const leveldb::WriteBatch& batch) { batch.Iterate(this); }
  void Put(const leveldb::Slice&, const leveldb::Slice&) override {}
  void Delete(const leveldb::Slice& key) override {
    // The slice points into the batch's own memory, so the key is copied to stay valid after the
    // batch is gone.
    if (key.starts_with(kIndexSpace)) keys.insert(key.ToString());
  }
  std::set<std::string> keys;
};

// A message of a thread of its own at a fixed time, so that every version files it under the
// same sort keys.
struct ListedMessage {
  ListedMessage() : message(MakeMessage(ID::NewId(proto::id::MESSAGE, ""), thread_id, 1, 0x3)) {
    // Replaces the time of 10 that MakeMessage derives from sequence 1. Key relies on this same
    // 5000.
    message.set_created_usec(5000);
  }
  // Builds a newer version, sequence 2 after 1, with the same id, thread and time. Since its sort
  // keys do not move, any index entry that goes away does so because of the two flags and not
  // because of a new position.
  syncer::Message Next(bool has_references, bool deleted) const {
    syncer::Message next = message;
    next.set_sequence(message.sequence() + 1);
    next.set_has_references(has_references);
    next.set_deleted(deleted);
    next.set_text("edited");
    return next;
  }
  // Spells out the full index key of this message in a per-thread list. The list name needs its
  // trailing slash, because the thread id is appended directly to it.
  std::string Key(const std::string& list) const {
    return IndexKey(list + thread_id, Index::Uint64SortKey(5000, false), message.id());
  }

  // Has to be declared before message: members are initialised in declaration order, and the
  // constructor passes this id to MakeMessage.
  const std::string thread_id = ID::NewId(proto::id::THREAD, "");
  syncer::Message message;
};

// A local write replaces the stored version; a revert or a rewrite writes over it in place,
// handing it to WriteObject. Either way the batch that the store commits is returned.
enum class Path { kReplaced, kInPlace };

// On the replaced path Storage finds the old version itself and the stored argument goes unused.
// On the in-place path the caller supplies it, so it must match what the database holds as far as
// the index is concerned.
leveldb::WriteBatch WriteOver(TestStorage& t, Path path, const syncer::Message& stored,
                              const syncer::Message& next) {
  leveldb::WriteBatch batch;
  Changes changes(Source::LOCAL);
  if (path == Path::kReplaced) {
    // This overload of Write is called with the mutex already held; it fills the given batch and
    // commits it, which is why callers can check the database right afterwards.
    Lock lock(t.storage().mutex());
    EXPECT_TRUE(t.storage().Write({&next}, &batch, &changes));
    return batch;
  }
  t.InWrite([&](leveldb::WriteBatch* in_write, db::WriteView* view) {
    t.storage().WriteObject(t.storage().kinds().Get(proto::id::MESSAGE), next, &stored, view,
                            &changes);
    // Copied inside the callback, the one place where the batch is handed out.
    batch = *in_write;
  });
  return batch;
}

// Runs four cases: each path with a version that merely loses its references and with one that is
// deleted too. Every case gets its own store, so no entry carries over.
TEST(StorageTest, AWriteTakesOutTheIndexEntriesItsStoredVersionHad) {
  for (const Path path : {Path::kReplaced, Path::kInPlace}) {
    for (const bool deleted : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << "in place " << (path == Path::kInPlace) << ", deleted " << deleted);
      TestStorage t;
      ListedMessage m;
      m.message.set_has_references(true);
      Changes changes(Source::PARTIAL);
      ASSERT_TRUE(t.storage().Write(m.message, &changes));
      // One entry in the thread's message list and one in its reference list.
      ASSERT_EQ(t.Dump(kIndexSpace).size(), 2u);

      const leveldb::WriteBatch batch = WriteOver(t, path, m.message, m.Next(false, deleted));
      // Looks at the batch and not just at the outcome, so the delete is known to have been issued
      // for exactly the key under which the old version was filed.
      EXPECT_TRUE(DeletedIndexKeys(batch).keys.count(m.Key("Message/reference/")));
      // Losing the references leaves the entry in the message list, so one remains; a deleted
      // message leaves that list as well, so none does.
      EXPECT_EQ(t.Dump(kIndexSpace).size(), deleted ? 0u : 1u);
      EXPECT_EQ(t.Dump(kIndexSpace).count(m.Key("Message/")), deleted ? 0u : 1u);
    }
  }
}

TEST(StorageTest, AWriteDeletesNoIndexEntryThatWasNeverStored) {
  // A message without references is never in its thread's reference list, new or written over.
  TestStorage t;
  ListedMessage m;
  {
    leveldb::WriteBatch batch;
    Changes changes(Source::LOCAL);
    Lock lock(t.storage().mutex());
    // Nothing is stored under this id yet, so there is no old entry and the batch should hold no
    // index delete.
    ASSERT_TRUE(t.storage().Write({&m.message}, &batch, &changes));
    EXPECT_TRUE(DeletedIndexKeys(batch).keys.empty());
    // The interface still hears of the list.
    EXPECT_EQ(changes.GetIndexIds("Message/reference/" + m.thread_id).count(m.message.id()), 1u);
  }
  for (const Path path : {Path::kReplaced, Path::kInPlace}) {
    SCOPED_TRACE(path == Path::kInPlace);
    // Both passes share one store. In the second, m.message is still passed as the stored version
    // although the first pass has written over it; for the index the two are alike, with the same
    // time and no references.
    const leveldb::WriteBatch batch = WriteOver(t, path, m.message, m.Next(false, false));
    EXPECT_EQ(DeletedIndexKeys(batch).keys.count(m.Key("Message/reference/")), 0u);
    EXPECT_EQ(t.Dump(kIndexSpace),
              (std::map<std::string, std::string>{{m.Key("Message/"), m.message.id()}}));
  }
}

TEST(StorageTest, AFailedReadOrCommitChangesNothingAndIsReported) {
  TestStorage t;
  const std::string thread_id = ID::NewId(proto::id::THREAD, "");
  const syncer::Thread stored = MakeThread(thread_id, 1, 5);
  Changes first(Source::LOCAL);
  ASSERT_TRUE(t.storage().Write(stored, &first));
  // A dump of the whole database, against which both kinds of failure are compared, so that a
  // stray index, dirty or checksum record would show up too.
  const auto before = t.Dump("");
  // The record now lies in a table file not yet opened, where reads can fail.
  t.Reopen();

  syncer::Thread edited = MakeThread(thread_id, 2, 6);
  edited.add_dirty(syncer::Thread::kTitleFieldNumber);
  t.db().env()->SetFault(testing::FaultInjectingEnv::kRead, true);
  Changes read_failure(Source::LOCAL);
  // Write has to look up the stored thread first. If a failed read were taken for a missing
  // record, the edit would overwrite a version that nobody had compared it with.
  EXPECT_FALSE(t.storage().Write(edited, &read_failure));
  Payload payload;
  *payload.add_threads() = MakeThread(thread_id, 3, 6);
  Changes payload_failure(Source::PARTIAL);
  EXPECT_FALSE(t.storage().WritePayload(payload, &payload_failure));
  // Dump reads the database too, so the fault has to be off before comparing.
  t.db().env()->SetFault(testing::FaultInjectingEnv::kRead, false);
  EXPECT_EQ(t.Dump(""), before);

  // This time the lookup succeeds and the failure comes at the commit, which is the case that sets
  // the write error flag and reports a metric.
  t.db().env()->SetFault(testing::FaultInjectingEnv::kWrite, true);
  Changes write_failure(Source::LOCAL);
  EXPECT_FALSE(t.storage().Write(edited, &write_failure));
  t.db().env()->SetFault(testing::FaultInjectingEnv::kWrite, false);
  EXPECT_TRUE(write_failure.leveldb_write_error());
  // The list holds a single metric, so the two failed reads above did not count as write errors.
  EXPECT_EQ(t.delegate().metrics, std::vector<std::string>{"leveldb_write_error:message"});
  // The edit carries a dirty title and would have scheduled an upload had it been committed.
  EXPECT_TRUE(t.delegate().uploads.empty());
  EXPECT_EQ(t.Dump(""), before);
}

// Switches the disk's writes off once `count` objects were committed, so that the commit of the
// next one fails.
class FailWritesAfter final : public WriteObserver {
 public:
  FailWritesAfter(testing::FaultInjectingEnv* env, int count) : env_(env), left_(count) {}
  void ObjectWritten(const Type&, const google::protobuf::Message&, const db::WriteView*,
                     Changes*) override {
    // Acts once, when the count reaches zero: with 2, the second object trips it. Later calls take
    // the count below zero and do nothing, so a test can clear the fault without it coming back.
    if (--left_ == 0) env_->SetFault(testing::FaultInjectingEnv::kWrite, true);
  }
  void KindsWritten(const std::set<int>&, Changes*) override {}

 private:
  testing::FaultInjectingEnv* const env_;
  int left_;
};

// Checks that objects and their checksums are committed together, so that a payload cut off
// halfway leaves a smaller but consistent root, and that repeating the payload does not fold the
// parts already stored a second time.
TEST(StorageTest, AFailedCommitInsideARootLeavesChecksumsThatARetryCompletes) {
  const std::string thread_id = ID::NewId(proto::id::THREAD, "");
  Payload payload;
  *payload.add_threads() = MakeThread(thread_id, 1, 0x10000);
  // Enough objects under the root for their records to be looked up in one walk.
  for (int i = 0; i < 10; ++i) {
    *payload.add_messages() =
        MakeMessage(ID::NewId(proto::id::MESSAGE, ""), thread_id, 2 + i, uint64_t{1} << i);
  }
  TestStorage t;
  {
    // The thread and one message commit, the next message's commit fails.
    FailWritesAfter observer(t.db().env(), 2);
    // A second Storage built from the parts of the first, with the observer added. Both work on
    // the same database, so t can examine what this one left behind.
    Storage failing(t.ObservedParts(&observer));
    Changes changes(Source::PARTIAL);
    EXPECT_FALSE(failing.WritePayload(payload, &changes));
    EXPECT_TRUE(changes.leveldb_write_error());
  }
  t.db().env()->SetFault(testing::FaultInjectingEnv::kWrite, false);
  // leveldb takes no write after a failed one until it is opened again.
  t.Reopen();
  // The thread and the first message, as the observer allowed.
  EXPECT_EQ(t.Dump("object/").size(), 2u);
  EXPECT_TRUE(t.checksum().Verify(t.storage().reader(), nullptr, ""));

  // The server sends the page again: every checksum record is as if the first try never was.
  Changes retry(Source::PARTIAL);
  ASSERT_TRUE(t.storage().WritePayload(payload, &retry));
  EXPECT_TRUE(t.checksum().Verify(t.storage().reader(), nullptr, ""));
  TestStorage fresh;
  Changes once(Source::PARTIAL);
  ASSERT_TRUE(fresh.storage().WritePayload(payload, &once));
  // Compares the records themselves, because Verify alone would not show a leftover that differs
  // from an uninterrupted write.
  EXPECT_EQ(t.Dump("checksum/"), fresh.Dump("checksum/"));
  // Each message owns one bit from 0 to 9, together 0x3ff, and the thread owns bit 16. XOR cancels
  // a part folded twice, so a repeated fold would show as a missing bit: the sum must be 0x103ff.
  EXPECT_EQ(t.checksum().ReadRootChecksum(thread_id), 0x10000u ^ 0x3ffu);
}

// A root's objects mark it fresh once a run; a payload after the marker was promoted must mark
// it again, in short runs and in runs whose records are looked up together.
TEST(StorageTest, EveryPayloadMarksItsRootsFreshAfterAPromotion) {
  for (const int messages : {1, 10}) {
    TestStorage t;
    const std::string thread_id = ID::NewId(proto::id::THREAD, "");
    int64_t sequence = 0;
    // Every call makes new messages under the same root. The sequence runs on across calls, so
    // with 10 messages the second page holds 11 to 20; the remainder by 60 keeps the shift within
    // 64 bits.
    const auto page = [&] {
      Payload payload;
      for (int i = 0; i < messages; ++i) {
        ++sequence;
        *payload.add_messages() = MakeMessage(ID::NewId(proto::id::MESSAGE, ""), thread_id,
                                              sequence, uint64_t{1} << (sequence % 60));
      }
      return payload;
    };
    Changes changes(Source::PARTIAL);
    ASSERT_TRUE(t.storage().WritePayload(page(), &changes));
    // One marker for the root, however many messages the page had.
    EXPECT_EQ(t.Dump(kChecksumFreshSpace).size(), 1u) << messages;
    ASSERT_TRUE(t.checksum().PromoteFreshRoots(&changes, t.storage().mutex()));
    ASSERT_TRUE(t.Dump(kChecksumFreshSpace).empty());
    // The promotion removed the marker, so a store that remembered the root as already marked from
    // the first payload would leave the space empty here.
    ASSERT_TRUE(t.storage().WritePayload(page(), &changes));
    EXPECT_EQ(t.Dump(kChecksumFreshSpace).size(), 1u) << messages;
    EXPECT_TRUE(t.checksum().Verify(t.storage().reader(), nullptr, ""));
  }
}

TEST(StorageTest, AServerWriteClearsALeftoverDirtyMarkInShortAndLongRuns) {
  for (const int messages : {1, 10}) {
    TestStorage t;
    const std::string thread_id = ID::NewId(proto::id::THREAD, "");
    Payload payload;
    for (int i = 0; i < messages; ++i) {
      *payload.add_messages() =
          MakeMessage(ID::NewId(proto::id::MESSAGE, ""), thread_id, 1 + i, uint64_t{1} << i);
    }
    // A mark whose record is gone, one in the table files and one still in memory.
    const std::string stale = payload.messages(0).id();
    t.db().Put(DirtyKey(stale), "");
    t.Reopen();
    // With one message this is the same id as the stale one, so its mark exists both in a table
    // file and in memory. With ten, the first and the last message have one mark each.
    const std::string recent = payload.messages(messages - 1).id();
    t.db().Put(DirtyKey(recent), "");
    Changes changes(Source::PARTIAL);
    ASSERT_TRUE(t.storage().WritePayload(payload, &changes));
    // An empty id turns the dirty key into the prefix of all dirty marks.
    EXPECT_TRUE(t.Dump(DirtyKey("")).empty()) << messages;
    EXPECT_EQ(t.Dump(kObjectSpace).size(), static_cast<size_t>(messages)) << messages;
  }
}

TEST(StorageTest, DirtyWritesScheduleTheUpload) {
  TestStorage t;
  // Puts the last save one second back, which the expected delays below are counted from.
  t.storage().set_last_save_payloads_usec(t.clock().NowMicros() - 1 * kSecond);
  syncer::Section typing;
  typing.set_id(ID::NewId(proto::id::SECTION, ""));
  typing.set_root_id("root");
  typing.add_dirty(syncer::Section::kContentFieldNumber);
  syncer::Section moved = typing;
  // The copy keeps the id and the dirty content and adds a changed parent, which is what makes it
  // urgent.
  moved.add_dirty(syncer::Section::kParentsFieldNumber);
  const syncer::Thread clean = MakeThread(ID::NewId(proto::id::THREAD, ""), 1, 1);
  Changes changes(Source::LOCAL);
  ASSERT_TRUE(t.storage().Write(typing, &changes));
  ASSERT_TRUE(t.storage().Write(moved, &changes));
  ASSERT_TRUE(t.storage().Write(clean, &changes));
  // Typing alone waits 9 seconds, which is ten after the last save; the changed parent goes out at
  // once with 0. The clean thread schedules nothing, so there is no third value.
  EXPECT_EQ(t.delegate().uploads, (std::vector<double>{9, 0}));
  // Both section writes share an id and therefore a mark, and the clean thread gets none.
  EXPECT_EQ(t.Dump(DirtyKey("")).size(), 1u);
}

// Typing in a new section waits less while someone else is on its thread.
TEST(StorageTest, TypingInANewEditorSectionWaitsLessWhileOthersAreOnItsThread) {
  class OnThread final : public PresenceSource {
   public:
    explicit OnThread(std::string thread_id) : thread_id_(std::move(thread_id)) {}
    bool HasOtherActiveUsers(const std::string& object_id) override {
      // Answers for a single thread, so the shorter delay appears only if the store asks about the
      // thread being edited.
      return object_id == thread_id_;
    }

   private:
    const std::string thread_id_;
  };
  const std::string thread_id = ID::NewId(proto::id::THREAD, "");
  for (const bool others : {true, false}) {
    // In the second case someone is still present, but on an unrelated thread. It is declared
    // before the store, which holds a pointer to it, and so outlives it.
    OnThread presence(others ? thread_id : ID::NewId(proto::id::THREAD, ""));
    TestStorage t(&presence);
    t.storage().set_last_save_payloads_usec(t.clock().NowMicros() - 1 * kSecond);
    DocumentData data;
    syncer::Section* typed = data.add_sections();
    typed->set_id(ID::NewId(proto::id::SECTION, ""));
    typed->mutable_content()->mutable_text()->set_text("a");
    Changes changes(Source::LOCAL);
    ASSERT_TRUE(t.storage().UpdateFromEditor(thread_id, ID::NewId(proto::id::DOCUMENT, ""), data,
                                             &changes, proto::rollouts::RolloutState()));
    // The last save was one second ago, so the waits end 3 seconds after it with company and 10
    // without.
    EXPECT_EQ(t.delegate().uploads, (std::vector<double>{others ? 2.0 : 9.0})) << others;
  }
}

TEST(StorageTest, ServerObjectsReplaceOnlyOlderCleanCopies) {
  TestStorage t;
  const std::string thread_id = ID::NewId(proto::id::THREAD, "");
  syncer::Thread dirty = MakeThread(thread_id, 5, 1);
  dirty.add_dirty(syncer::Thread::kTitleFieldNumber);
  Changes changes(Source::LOCAL);
  ASSERT_TRUE(t.storage().Write(dirty, &changes));
  Payload payload;
  // Sequence 6 beats the stored 5, so the dirty title is the one thing that can keep the local
  // copy in place.
  syncer::Thread* incoming = payload.add_threads();
  *incoming = MakeThread(thread_id, 6, 2);
  incoming->set_force_root_id_has_checksummed(true);
  ASSERT_TRUE(t.storage().WritePayload(payload, &changes));
  syncer::Thread stored;
  ASSERT_TRUE(t.storage().Read(thread_id, &stored, false));
  EXPECT_EQ(stored.sequence(), 5);
  // Not written, but its root is marked checksummed as the server asked.
  EXPECT_TRUE(t.checksum().IsRootIdChecksummed(thread_id));
}

TEST(StorageTest, APayloadWithOnlyEmptyFragmentCollectionsStillWritesItsParcels) {
  TestStorage t;
  Payload payload;
  // A collection with an id and no fragments leaves nothing to write for itself, and must not end
  // the payload before the parcels are reached.
  payload.add_fragment_collections()->set_id("empty");
  Parcel* thumbnail = payload.add_parcels();
  thumbnail->set_type(Parcel::THUMBNAIL);
  thumbnail->set_key("doc");
  thumbnail->set_version("4");
  thumbnail->set_data("png");
  Parcel* manifest = payload.add_parcels();
  manifest->set_type(Parcel::ELEMENT_RESOURCE_MANIFEST);
  manifest->set_key("app");
  manifest->set_version("1");
  manifest->set_data("bytes");
  // Requests for versions 3 and 5 of the thumbnail: version 4 satisfies only the first.
  {
    leveldb::WriteBatch batch;
    // The mutex is held from building the write state to the commit. Storage adds the requests to
    // the batch through the state's view, and they reach the database with the explicit Commit.
    Lock lock(t.storage().mutex());
    Storage::WriteState state(&t.storage(), &batch);
    for (const char* version : {"3", "5"}) {
      t.storage().AddParcelDownload(state.view(), Parcel::THUMBNAIL, "doc", version);
    }
    t.db().Commit(&batch);
  }
  Changes changes(Source::GET_PARCELS);
  EXPECT_TRUE(t.storage().WritePayload(payload, &changes));

  Parcel read;
  ASSERT_TRUE(t.storage().ReadParcel(Parcel::THUMBNAIL, &read, "doc"));
  EXPECT_EQ(read.type(), Parcel::THUMBNAIL);
  EXPECT_EQ(read.key(), "doc");
  EXPECT_EQ(read.data(), "png");
  // The manifest is stored as pending: the ordinary read does not find it, while the pending one
  // does.
  EXPECT_FALSE(t.storage().ReadParcel(Parcel::ELEMENT_RESOURCE_MANIFEST, &read, "app"));
  EXPECT_TRUE(t.storage().ReadPendingParcel(Parcel::ELEMENT_RESOURCE_MANIFEST, "app", &read));
  google::protobuf::RepeatedPtrField<Parcel> downloads;
  t.storage().ReadParcelDownloads(&downloads);
  // Version 4 settles the request for 3 and leaves the one for 5, which still needs a newer
  // parcel.
  ASSERT_EQ(downloads.size(), 1);
  EXPECT_EQ(downloads[0].version(), "5");
  EXPECT_EQ(t.delegate().parcels_added, 1);
  EXPECT_EQ(t.delegate().pending_parcels_added, 1);
}

TEST(StorageTest, ANewFolderKeepsItsTemporaryRecordDeletedWhenItsChildrenMove) {
  TestStorage t;
  // The folder starts under a temporary id, which the child refers to as its parent until the
  // server's answer supplies the real one.
  const std::string temp_id = ID::NewTempId(proto::id::FOLDER);
  const std::string real_id = ID::NewId(proto::id::FOLDER, "");
  syncer::Folder folder;
  folder.set_id(temp_id);
  folder.set_full_path(temp_id);
  folder.add_dirty(syncer::Folder::kTitleFieldNumber);
  syncer::Folder child;
  child.set_id(ID::NewTempId(proto::id::FOLDER));
  child.set_parent_id(temp_id);
  child.add_dirty(syncer::Folder::kParentIdFieldNumber);
  Changes changes(Source::LOCAL);
  ASSERT_TRUE(t.storage().Write({&folder, &child}, &changes));

  // The server's answer names the folder.
  syncer::Folder named = folder;
  named.set_id(real_id);
  // The named version remembers the temporary id it replaces, and has no dirty fields left because
  // the answer settles them.
  named.set_temp_id(temp_id);
  named.clear_dirty();
  {
    leveldb::WriteBatch batch;
    Lock lock(t.storage().mutex());
    Storage::WriteState state(&t.storage(), &batch);
    const Type& type = t.storage().kinds().Get(proto::id::FOLDER);
    // Three steps share one batch and one commit: the record under the temporary id is retired,
    // the folder is written under its real id, with a null stored version as nothing exists there
    // yet, and the children are pointed to it. Moving the children must not bring the retired
    // record back.
    t.storage().OverwriteExisting(type, named, folder, state.view(), &changes);
    t.storage().WriteObject(type, named, nullptr, state.view(), &changes);
    type.MoveChildren(&batch, &t.storage(), named, temp_id, real_id, &changes);
    t.db().Commit(&batch);
  }
  syncer::Folder read;
  EXPECT_FALSE(t.storage().Read(temp_id, &read, false));
  ASSERT_TRUE(t.storage().Read(child.id(), &read, false));
  // The child was found by its own unchanged id; only its parent moved.
  EXPECT_EQ(read.parent_id(), real_id);
}

// Objects and cells written and overwritten at random, from the server and as local edits that
// the server then answers, end with checksums that verification accepts and with the same index
// lists and checksum records as a fresh store given only the final versions.
TEST(StorageTest, RandomWritesEndAsAFreshStoreOfTheFinalRecords) {
  // A fixed seed makes the choices the same on every run, so the step number printed on failure is
  // of use.
  std::mt19937_64 random(20240611);
  // Gives an index from 0 to n - 1; n must not be zero.
  const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  std::vector<std::string> threads;
  for (int i = 0; i < 4; ++i) threads.push_back(ID::NewId(proto::id::THREAD, ""));
  struct Cell {
    std::string thread_id, row_id, col_id;
  };
  std::vector<std::string> messages, sections;
  // Chosen once per object, so rewriting an object never moves it to another root.
  std::map<std::string, std::string> root_of;
  for (int i = 0; i < 12; ++i) {
    messages.push_back(ID::NewId(proto::id::MESSAGE, ""));
    root_of[messages.back()] = threads[pick(threads.size())];
    sections.push_back(ID::NewId(proto::id::SECTION, ""));
    root_of[sections.back()] = threads[pick(threads.size())];
  }
  std::map<std::string, int64_t> sequence;
  std::map<std::string, Payload> latest;  // id -> a payload holding its last version
  // The first version of an id is 1 and each later one is higher, so every payload is newer than
  // what is stored and should take effect.
  const auto next = [&](const std::string& id) { return ++sequence[id]; };

  TestStorage t;
  // The rows and columns of the cells are sections; store them first.
  for (const std::string& id : sections) {
    Payload payload;
    syncer::Section* s = payload.add_sections();
    s->set_id(id);
    s->set_thread_id(root_of[id]);
    s->set_document_id("doc-" + root_of[id]);
    s->set_position_path(std::to_string(pick(100)));
    s->set_sequence(next(id));
    // Setting the lowest bit keeps the part from being zero, which would leave an XOR unchanged
    // and hide a missed fold.
    s->set_part_checksum(random() | 1);
    latest[id] = payload;
    Changes changes(Source::PARTIAL);
    ASSERT_TRUE(t.storage().WritePayload(payload, &changes));
  }
  for (int step = 0; step < 300; ++step) {
    Payload payload;
    std::string id;
    switch (pick(4)) {
      case 0: {
        id = threads[pick(threads.size())];
        syncer::Thread* thread = payload.add_threads();
        *thread = MakeThread(id, next(id), random() | 1);
        thread->set_unread_count(static_cast<int32_t>(pick(3)));
        thread->set_starred(pick(2) == 0);
        break;
      }
      case 1: {
        id = messages[pick(messages.size())];
        syncer::Message* message = payload.add_messages();
        *message = MakeMessage(id, root_of[id], next(id), random() | 1);
        // Deletion is drawn anew for each version, so a deleted message can come back later and
        // has to regain its index entries.
        message->set_deleted(pick(4) == 0);
        message->set_has_references(pick(2) == 0);
        break;
      }
      case 2: {
        id = sections[pick(sections.size())];
        syncer::Section* s = payload.add_sections();
        s->set_id(id);
        s->set_thread_id(root_of[id]);
        s->set_document_id("doc-" + root_of[id]);
        s->set_position_path(std::to_string(pick(100)));
        s->set_deleted(pick(5) == 0);
        s->set_sequence(next(id));
        s->set_part_checksum(random() | 1);
        break;
      }
      default: {
        // A cell of a row and column that are stored sections of one thread.
        const std::string& row = sections[pick(sections.size())];
        const std::string& col = sections[pick(sections.size())];
        // The id is made from the row and column, so drawing the same pair again overwrites the
        // same cell.
        id = "s:" + row + ";" + col;
        auto* entry = payload.add_document_cell_sections();
        entry->set_thread_id(root_of[row]);
        entry->set_document_id("doc-" + root_of[row]);
        entry->set_spreadsheet_id("sheet");
        syncer::Section* cell = entry->add_cell_sections();
        cell->set_id(id);
        cell->mutable_parents()->add_ids(row);
        cell->mutable_parents()->add_ids(col);
        cell->set_sequence(next(id));
        cell->set_part_checksum(random() | 1);
        break;
      }
    }
    // Replaces the whole payload of the id, so earlier versions are not part of the comparison.
    latest[id] = payload;
    Changes changes(Source::PARTIAL);
    ASSERT_TRUE(t.storage().WritePayload(payload, &changes)) << step;
  }
  EXPECT_TRUE(t.checksum().Verify(t.storage().reader(), nullptr, ""));

  TestStorage fresh;
  Payload final_records;
  // Merging appends the repeated fields, giving one payload with a single version of each id,
  // ordered by id and not by the time of writing. The result must therefore not depend on write
  // order either.
  for (const auto& [id, payload] : latest) final_records.MergeFrom(payload);
  Changes changes(Source::PARTIAL);
  ASSERT_TRUE(fresh.storage().WritePayload(final_records, &changes));
  EXPECT_TRUE(fresh.checksum().Verify(fresh.storage().reader(), nullptr, ""));
  // An entry that an overwritten version failed to take out would appear in the first store alone.
  EXPECT_EQ(t.Dump("index/"), fresh.Dump("index/"));
  EXPECT_EQ(t.Dump("checksum/"), fresh.Dump("checksum/"));
  EXPECT_EQ(t.Dump("object/"), fresh.Dump("object/"));
}

}  // namespace
}  // namespace syncer
