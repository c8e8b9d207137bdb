/*
 * Runs StoreReader against a real leveldb store held in memory and checks what each kind of read
 * answers. The tests write raw records straight into the store under the keys that ObjectKey,
 * ChunkKey, TempIdKey and FragmentKey build, then read them back through the reader and compare
 * results, messages and log lines. The fixture shares one store, one mutex and one reader within a
 * test. The tests of read errors go further: they flush the store, build a second reader on the
 * reopened database and switch an injected read fault on and off.
 */
#include "syncer/core/records/store_reader.h"

#include <gtest/gtest.h>

#include "platform/mutex.h"
#include "proto/fragments.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/records/test_util.h"
#include "syncer/core/records/type.h"

namespace syncer {
namespace {

// The two thread ids differ only in the last byte, d before e, so their keys are neighbours and
// kThreadId sorts first. The walk and batch tests rely on that order.
constexpr char kThreadId[] = "abcAAthread";
constexpr char kOtherThreadId[] = "abcAAthreae";
constexpr char kMessageId[] = "abcADmessag";
constexpr char kTempThreadId[] = "temp:A0123456789abcdef0123456789abcde";
constexpr char kTempRowId[] = "temp:C0123456789abcdef0123456789abcde";

class StoreReaderTest : public ::testing::Test {
 protected:
  void PutThread(const std::string& id, const std::string& title) {
    syncer::Thread thread;
    thread.set_id(id);
    thread.set_title(title);
    store_.Put(ObjectKey(id), thread.SerializeAsString());
  }
  // Stores a chunk of one row with one cell. Row "r1" and column "c1" give the section id
  // "s:r1;c1". The section's own thread_id stays unset, which lets the walk test see that the
  // reader supplies it.
  void PutChunk(const std::string& thread_id, const std::string& row_id, const std::string& col) {
    CellChunk chunk;
    chunk.set_thread_id(thread_id);
    CellChunk::Row* row = chunk.add_rows();
    row->set_row_id(row_id);
    row->add_cells()->mutable_cell_section()->set_id("s:" + row_id + ";" + col);
    store_.Put(ChunkKey(thread_id, row_id), chunk.SerializeAsString());
  }

  records_test::TestStore store_;
  Mutex mutex_;
  // Declared last because it is built from the store's database pointer and the mutex.
  // TestStore::Flush replaces the database, so after a flush a test has to build a new reader
  // instead of using this one.
  StoreReader reader_{store_.db(), &mutex_};
};

TEST_F(StoreReaderTest, RefusesIdsThatAreNeverStored) {
  const struct {
    const char* id;
    LogMessage::Level level;
    const char* logged;  // null: nothing logged
  } kCases[] = {
      {"navigation:abc", LogMessage::WARN, nullptr},
      {"s:r1;c1", LogMessage::WARN, "Cell s:r1;c1 should not be read directly."},
      {"abcQxthread", LogMessage::ERROR, "Attempt to read an invalid object ID 'abcQxthread'"},
  };
  for (const auto& c : kCases) {
    // A fresh capture for each case keeps the lines of one id out of the check of the next.
    records_test::LogCapture log;
    syncer::Thread thread;
    EXPECT_EQ(reader_.Lookup(c.id, &thread, true), ReadResult::kNotFound) << c.id;
    const auto lines = log.Lines(c.level);
    if (c.logged == nullptr) {
      // Looks at messages of every level, so the level given in such a case plays no part.
      EXPECT_TRUE(log.Messages().empty()) << c.id;
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.logged});
    }
  }
}

TEST_F(StoreReaderTest, ReadsAnIdOfAnotherKindAsNotFound) {
  // A message id whose record holds a thread's bytes, and a thread read into a message.
  PutThread(kThreadId, "Plans");
  // These bytes are a well-formed field 1 of length 3 holding "xyz", so they parse as a thread.
  // The read below is therefore refused for the kind that the id names, not for a parse error.
  store_.Put(ObjectKey(kMessageId), "\x0a\x03xyz");
  syncer::Message message;
  EXPECT_FALSE(reader_.Read(kThreadId, &message, false));
  EXPECT_EQ(message.ByteSizeLong(), 0u);
  syncer::Thread thread;
  EXPECT_FALSE(reader_.Read(kMessageId, &thread, false));
  EXPECT_TRUE(reader_.Read(kThreadId, &thread, false));
  EXPECT_EQ(thread.title(), "Plans");
}

TEST_F(StoreReaderTest, FollowsReplacedTemporaryIds) {
  PutThread(kThreadId, "Plans");
  store_.Put(TempIdKey(kTempThreadId), kThreadId);
  syncer::Thread thread;
  // Without resolving, the temporary id is looked up as it stands, and no object is stored under
  // it yet.
  EXPECT_FALSE(reader_.Read(kTempThreadId, &thread, false));
  EXPECT_TRUE(reader_.Read(kTempThreadId, &thread, true));
  EXPECT_EQ(thread.id(), kThreadId);
  // FindTempObject asks for an object stored under the temporary id itself. The replacement that
  // Read has just followed does not count.
  EXPECT_EQ(reader_.FindTempObject(kTempThreadId), ReadResult::kNotFound);
  PutThread(kTempThreadId, "Draft");
  EXPECT_EQ(reader_.FindTempObject(kTempThreadId), ReadResult::kFound);
  // A thread is stored under this id, but the id is not a temporary one.
  EXPECT_EQ(reader_.FindTempObject(kThreadId), ReadResult::kNotFound);
}

TEST_F(StoreReaderTest, TellsReadErrorsFromMissingRecords) {
  PutThread(kThreadId, "Plans");
  PutThread(kTempThreadId, "Draft");
  PutChunk(kThreadId, "r1", "c1");
  // The records must be in table files, since a read served from the memory table would not meet
  // the fault.
  store_.Flush();
  StoreReader reader(store_.db(), &mutex_);
  records_test::LogCapture log;
  store_.env()->SetFault(testing::FaultInjectingEnv::kRead, true);
  syncer::Thread thread;
  CellChunk chunk;
  EXPECT_EQ(reader.Lookup(kThreadId, &thread, true), ReadResult::kFailed);
  // Read folds a failure and a missing record into false; Lookup is the call that tells them
  // apart.
  EXPECT_FALSE(reader.Read(kThreadId, &thread, true));
  EXPECT_EQ(reader.LookupCellChunk(kThreadId, "r1", &chunk, true), ReadResult::kFailed);
  EXPECT_FALSE(reader.ReadType(proto::id::THREAD, [](auto&&...) {}));
  EXPECT_EQ(reader.FindTempObject(kTempThreadId), ReadResult::kFailed);
  EXPECT_FALSE(log.Lines(LogMessage::ERROR).empty());
  store_.env()->SetFault(testing::FaultInjectingEnv::kRead, false);
  // The same reader recovers once the fault is gone, and an id that was never stored now gives
  // kNotFound instead of kFailed.
  EXPECT_EQ(reader.Lookup(kThreadId, &thread, true), ReadResult::kFound);
  EXPECT_EQ(reader.Lookup(kOtherThreadId, &thread, true), ReadResult::kNotFound);
}

// A batch reads each id as Lookup would, whatever the order of the ids and whatever lies between
// their keys, and puts each record where its id was asked for.
TEST_F(StoreReaderTest, LookupManyReadsEachIdAsLookupDoes) {
  // Threads "abcAAthr00" to "abcAAthr19" lie side by side; every third is asked for, last first,
  // so the walk both steps and seeks.
  std::vector<std::string> ids;
  for (int i = 19; i >= 0; --i) {
    const std::string id = "abcAAthr" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "x";
    PutThread(id, "t" + std::to_string(i));
    // Keeps 18, 15, 12, 9, 6, 3 and 0, so `asked` becomes 7 and the ids run against key order.
    if (i % 3 == 0) ids.push_back(id);
  }
  const size_t asked = ids.size();
  store_.Put(TempIdKey(kTempThreadId), "abcAAthr03x");
  store_.Put(ObjectKey(kMessageId), syncer::Message().SerializeAsString());
  // Eight special ids follow, in the order of the eight expected results below: a replaced
  // temporary id, a message id, a repeated thread, a missing thread, three ids that are refused,
  // and a temporary id without a replacement.
  for (const char* id : {kTempThreadId, kMessageId, "abcAAthr00x", "abcAAmissin", "navigation:a",
                         "s:r1;c1", "abcQxthread", "temp:A0123456789abcdef0123456789abcdf"}) {
    ids.push_back(id);
  }
  const std::vector<ReadResult> kFound(asked, ReadResult::kFound);

  // Only the result of the replaced temporary id depends on `resolve`.
  for (const bool resolve : {true, false}) {
    std::vector<syncer::Thread> threads(ids.size());
    std::vector<google::protobuf::Message*> messages;
    // The pointers go into `threads`, which must not grow after this.
    for (syncer::Thread& thread : threads) messages.push_back(&thread);
    const std::vector<ReadResult> results = reader_.LookupMany(ids, messages, resolve);

    std::vector<ReadResult> expected = kFound;
    expected.insert(expected.end(),
                    {resolve ? ReadResult::kFound : ReadResult::kNotFound, ReadResult::kNotFound,
                     ReadResult::kFound, ReadResult::kNotFound, ReadResult::kNotFound,
                     ReadResult::kNotFound, ReadResult::kNotFound, ReadResult::kNotFound});
    EXPECT_EQ(results, expected) << resolve;
    for (size_t i = 0; i < ids.size(); ++i) {
      syncer::Thread alone;
      EXPECT_EQ(reader_.Lookup(ids[i], &alone, resolve), results[i]) << ids[i];
      // Compares contents for ids that were not found too, so a batch may not leave data in a
      // message where a single lookup leaves none.
      EXPECT_EQ(threads[i].SerializeAsString(), alone.SerializeAsString()) << ids[i];
    }
    EXPECT_EQ(threads[0].title(), "t18");
    EXPECT_EQ(threads[asked - 1].title(), "t0");
    // Index 7 + 2 = 9 is the second request for "abcAAthr00x"; the first is at index 6.
    EXPECT_EQ(threads[asked + 2].title(), "t0") << "an id asked twice is read twice";
  }
  EXPECT_TRUE(reader_.LookupMany({}, {}, true).empty());
}

TEST_F(StoreReaderTest, LookupManyTellsReadErrorsFromMissingRecords) {
  PutThread(kThreadId, "Plans");
  PutThread(kOtherThreadId, "Other");
  store_.Flush();
  StoreReader reader(store_.db(), &mutex_);
  records_test::LogCapture log;
  store_.env()->SetFault(testing::FaultInjectingEnv::kRead, true);
  syncer::Thread thread;
  syncer::Thread other;
  // Descending key order, so the titles checked at the end show that each record reached the
  // message paired with its id.
  const std::vector<std::string> ids = {kOtherThreadId, kThreadId};
  const std::vector<google::protobuf::Message*> messages = {&other, &thread};
  EXPECT_EQ(reader.LookupMany(ids, messages, true),
            (std::vector<ReadResult>{ReadResult::kFailed, ReadResult::kFailed}));
  EXPECT_FALSE(log.Lines(LogMessage::ERROR).empty());
  store_.env()->SetFault(testing::FaultInjectingEnv::kRead, false);
  EXPECT_EQ(reader.LookupMany(ids, messages, true),
            (std::vector<ReadResult>{ReadResult::kFound, ReadResult::kFound}));
  EXPECT_EQ(other.title(), "Other");
  EXPECT_EQ(thread.title(), "Plans");
}

TEST_F(StoreReaderTest, ResolvesCellChunksOnlyThroughAKnownThread) {
  PutChunk(kThreadId, "r1", "c1");
  store_.Put(TempIdKey(kTempRowId), "r1");
  CellChunk chunk;
  EXPECT_TRUE(reader_.ReadCellChunk(kThreadId, kTempRowId, &chunk, true));
  // Unresolved, the temporary row id is used literally, and the chunk is stored under "r1".
  EXPECT_FALSE(reader_.ReadCellChunk(kThreadId, kTempRowId, &chunk, false));
  // The thread's temporary id was never replaced: no chunk, though the row resolves.
  EXPECT_FALSE(reader_.ReadCellChunk(kTempThreadId, kTempRowId, &chunk, true));
  store_.Put(TempIdKey(kTempThreadId), kThreadId);
  EXPECT_TRUE(reader_.ReadCellChunk(kTempThreadId, kTempRowId, &chunk, true));
  // Thread and row resolve independently: a temporary thread id works with a final row id.
  EXPECT_TRUE(reader_.ReadCellChunk(kTempThreadId, "r1", &chunk, true));
}

TEST_F(StoreReaderTest, WalksKindsObjectsAndCellSections) {
  // Written in reverse, so the ascending order expected below comes from the keys.
  PutThread(kOtherThreadId, "b");
  PutThread(kThreadId, "a");
  store_.Put(ObjectKey(kMessageId), syncer::Message().SerializeAsString());
  store_.Put(ObjectKey("sr:001"), syncer::BrightlaneRecord().SerializeAsString());
  // A lone 0xff is a truncated varint and does not parse as a message. ReadType and LoadType still
  // report this record, while ForEachObject leaves it out.
  store_.Put(ObjectKey("abcAAbroken"), "\xff");
  PutChunk(kThreadId, "r1", "c1");
  store_.Put(std::string(kChunkSpace) + "noseparator", CellChunk().SerializeAsString());

  std::vector<std::string> ids;
  EXPECT_TRUE(reader_.ReadType(
      proto::id::THREAD, [&](leveldb::Slice id, const auto&) { ids.push_back(id.ToString()); }));
  EXPECT_EQ(ids, (std::vector<std::string>{"abcAAbroken", kThreadId, kOtherThreadId}));

  Payload payload;
  EXPECT_TRUE(reader_.LoadType(proto::id::THREAD, &payload));
  EXPECT_EQ(payload.threads_size(), 3);
  // The unparsable record sorts first and takes index 0, so index 1 is kThreadId.
  EXPECT_EQ(payload.threads(1).title(), "a");

  records_test::LogCapture log;
  EXPECT_TRUE(reader_.ReadType(proto::id::CELL_SECTION, [](auto&&...) { FAIL(); }));
  EXPECT_EQ(log.Lines(LogMessage::WARN),
            std::vector<std::string>{"Not implemented for cell sections"});

  std::vector<std::string> visited;
  EXPECT_TRUE(reader_.ForEachObject(
      [&](const Type& type, leveldb::Slice id, const google::protobuf::Message& object) {
        visited.push_back(std::to_string(type.type()) + ":" + id.ToString());
        if (type.type() == proto::id::CELL_SECTION) {
          EXPECT_EQ(static_cast<const syncer::Section&>(object).thread_id(), kThreadId);
        }
      },
      "abcA"));
  // The prefix "abcA" drops "sr:001". The cell section is visited although its own id lacks the
  // prefix, because its thread's id has it, and it comes after the plain objects.
  EXPECT_EQ(visited, (std::vector<std::string>{"0:abcAAthread", "0:abcAAthreae", "3:abcADmessag",
                                               "79:s:r1;c1"}));
}

TEST_F(StoreReaderTest, ReadFragmentsAppends) {
  proto::fragments::Fragment fragment;
  fragment.set_id("f1");
  store_.Put(FragmentKey("c", "f1"), fragment.SerializeAsString());
  // Starts with one element, so the fragment read must land at index 1 and leave the existing one
  // in place.
  std::vector<proto::fragments::Fragment> fragments(1);
  EXPECT_TRUE(reader_.ReadFragments(&fragments));
  ASSERT_EQ(fragments.size(), 2u);
  EXPECT_EQ(fragments[1].id(), "f1");
}

}  // namespace
}  // namespace syncer
