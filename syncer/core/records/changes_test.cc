/*
 * Pins down what a Changes set keeps, sends and logs, without a store or an interface. Each test
 * reports into a set it builds itself, then reads the result through data(), Serialize or LogText.
 * Serialize is run both in its plain form and in the form for the interface, since the two differ
 * in index ids and parcel data. Nothing is shared between tests, but order within a test matters:
 * first reports win, and an id mapping must precede the reports that use it.
 */
#include "syncer/core/records/changes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "proto/syncer.pb.h"
#include "syncer/core/records/test_util.h"
#include "syncer/core/records/type.h"

namespace syncer {
namespace {

using ::testing::ElementsAre;

// A section with no dirty entries, so kInitialAndDirty and kAllButSections leave it out of the
// payload.
syncer::Section CleanSection() {
  syncer::Section section;
  section.set_id("abcACsec000");
  section.set_thread_id("abcAAxxxxxx");
  return section;
}

TEST(ChangesTest, CopiesChangedObjectsAsTheCachePolicySays) {
  syncer::Message message;
  message.set_id("abcADmsg000");
  syncer::Thread thread;
  thread.set_id("abcAAxxxxxx");
  syncer::Section dirty = CleanSection();
  dirty.set_id("abcACsec001");
  // One dirty entry is enough to have the section copied under every policy, hence 1, 1 and then 2
  // with the clean one under kAll.
  dirty.add_dirty(12);
  const struct {
    CachePolicy policy;
    int sections, messages;
  } kCases[] = {
      {CachePolicy::kInitialAndDirty, 1, 0},
      {CachePolicy::kAllButSections, 1, 1},
      {CachePolicy::kAll, 2, 1},
  };
  for (const auto& c : kCases) {
    Changes changes(Source::LISTEN);
    changes.set_cache_policy(c.policy);
    changes.AddObject(Type::Get(proto::id::SECTION), CleanSection(), false);
    changes.AddObject(Type::Get(proto::id::SECTION), dirty, false);
    changes.AddObject(Type::Get(proto::id::MESSAGE), message, false);
    changes.AddObject(Type::Get(proto::id::THREAD), thread, false);
    EXPECT_EQ(changes.data().sections_size(), c.sections) << static_cast<int>(c.policy);
    EXPECT_EQ(changes.data().messages_size(), c.messages) << static_cast<int>(c.policy);
    EXPECT_EQ(changes.data().threads_size(), 1);
    ChangesData data;
    changes.Serialize(&data);
    // The policy limits only the copied objects: all four ids are sent in every case, sorted by id
    // and not in the order of the reports.
    EXPECT_THAT(data.ids(),
                ElementsAre("abcAAxxxxxx", "abcACsec000", "abcACsec001", "abcADmsg000"));
  }
}

TEST(ChangesTest, CountsAnObjectOnceAndRefusesCellSections) {
  Changes changes(Source::LISTEN);
  syncer::Thread thread;
  thread.set_id("abcAAxxxxxx");
  thread.set_sequence(1);
  changes.AddObject(Type::Get(proto::id::THREAD), thread, false);
  // The second report of the same id is dropped whole, so the payload keeps sequence 1 and is not
  // updated to 2.
  thread.set_sequence(2);
  changes.AddObject(Type::Get(proto::id::THREAD), thread, false);
  ASSERT_EQ(changes.data().threads_size(), 1);
  EXPECT_EQ(changes.data().threads(0).sequence(), 1);

  records_test::LogCapture log;
  syncer::Section cell;
  cell.set_id("s:r1;c1");
  changes.AddObject(Type::Get(proto::id::CELL_SECTION), cell, false);
  EXPECT_EQ(log.Lines(LogMessage::WARN),
            std::vector<std::string>{"AddObject should not be called on cell: s:r1;c1"});
  // The refused cell section adds nothing to the total. Only the first 27 characters are compared,
  // because the elapsed time that follows varies.
  EXPECT_EQ(changes.LogText(Source::LISTEN).substr(0, 27), "LISTEN: 1 THREAD: 1 total i");
}

TEST(ChangesTest, AListOnceReportedAsChangedStaysMarkedForReload) {
  const std::string temp_id = "temp:D0123456789abcdef0123456789abcde";
  Changes changes(Source::LOCAL);
  // The mapping has to be known before the temporary id is reported below; that report is then
  // filed under abcADmsg000.
  changes.AddTempId(temp_id, "abcADmsg000");
  // Reported out of order and one twice: lists and their ids come out in order, each once.
  changes.AddIndexChange("Thread/inbox", "t1", false);
  changes.AddIndexChange("Thread/all", "t3", true);
  // The one report for this list that is not in place; the in-place reports before and after it do
  // not outweigh it.
  changes.AddIndexChange("Thread/all", "t2", false);
  changes.AddIndexChange("Message/t", temp_id, true);
  changes.AddIndexChange("Thread/all", "t1", true);
  changes.AddIndexChange("Thread/inbox", "t1", true);

  for (const bool for_js : {false, true}) {
    ChangesData data;
    changes.Serialize(&data, for_js);
    ASSERT_EQ(data.indexes_size(), 3);
    EXPECT_EQ(data.indexes(0).index_id(), "Message/t");
    EXPECT_TRUE(data.indexes(0).in_place());
    EXPECT_FALSE(data.indexes(1).in_place());
    EXPECT_FALSE(data.indexes(2).in_place());
    if (for_js) {
      EXPECT_EQ(data.indexes(0).ids_size(), 0);
    } else {
      EXPECT_THAT(data.indexes(0).ids(), ElementsAre("abcADmsg000"));
      EXPECT_THAT(data.indexes(1).ids(), ElementsAre("t1", "t2", "t3"));
      EXPECT_THAT(data.indexes(2).ids(), ElementsAre("t1"));
    }
    EXPECT_FALSE(data.indexes(0).has_reload());
    ASSERT_EQ(data.temp_ids_size(), 1);
    EXPECT_TRUE(data.has_data());
  }
  EXPECT_EQ(changes.GetIndexIds("Thread/inbox"), std::set<std::string>{"t1"});
}

TEST(ChangesTest, EmptinessAndPresence) {
  Changes changes(Source::LISTEN);
  changes.AddTempId("temp:A1", "a");
  EXPECT_TRUE(changes.empty());

  Session session;
  session.set_user_id("u1");
  session.set_thread_id("t1");
  session.set_messaging("t1-5,u2-7");
  session.set_folder_union("abcAOfold01,abcAOfold02");  // 23 characters: two folders
  // The ids come out as users, threads, folders, then messaging keys. t1 is named both as thread
  // and in the messaging list but appears once, which leaves only u2 at the end.
  changes.AddPresence(session);
  session.Clear();
  session.set_folder_union("abcAOfold03,abcAOfold0");  // 22 characters: one folder
  changes.AddPresence(session);
  EXPECT_FALSE(changes.empty());
  EXPECT_TRUE(changes.empty_ignoring_presence());
  ChangesData data;
  changes.Serialize(&data);
  EXPECT_THAT(data.presence_ids(),
              ElementsAre("u1", "t1", "abcAOfold01", "abcAOfold02", "abcAOfold03", "u2"));

  Changes failed(Source::LISTEN);
  // A failed write must reach the interface even when no object changed, so it makes the set
  // non-empty with presence ignored too.
  failed.set_leveldb_write_error();
  EXPECT_FALSE(failed.empty(true));
  ChangesData failed_data;
  failed.Serialize(&failed_data);
  EXPECT_TRUE(failed_data.leveldb_write_error());
  EXPECT_FALSE(failed_data.has_unseen_signals_count_changed());
}

TEST(ChangesTest, SerializesCellRowsAndConvertsParcelsForTheInterface) {
  Changes changes(Source::EDIT_DOCUMENT);
  changes.AddCellRow("d", "sheet", "r2");
  changes.AddCellRow("d", "sheet", "r1");
  // A repeated row is sent once but still counted: two changed rows are serialized, while the log
  // line says 3 CELL ROW.
  changes.AddCellRow("d", "sheet", "r1");
  Parcel parcel;
  parcel.set_type(Parcel::ELEMENT_RESOURCE_MANIFEST);
  parcel.set_key("k");
  parcel.set_data("");
  changes.AddParcel(parcel);
  changes.AddPendingParcel(Parcel::THUMBNAIL);
  changes.AddPendingParcel(Parcel::THUMBNAIL);

  ChangesData stored, for_js;
  changes.Serialize(&stored);
  changes.SerializeForJs(&for_js);
  ASSERT_EQ(stored.cell_sections_size(), 1);
  EXPECT_EQ(stored.cell_sections(0).container_id(), "sheet");
  ASSERT_EQ(stored.cell_sections(0).changed_rows_size(), 2);
  EXPECT_EQ(stored.cell_sections(0).changed_rows(0).row_id(), "r1");
  EXPECT_EQ(stored.data().parcels(0).data(), "");
  EXPECT_EQ(for_js.data().parcels(0).data(), "[]");

  const std::string text = changes.LogText(Source::EDIT_DOCUMENT);
  // The total adds up all kinds: 3 rows, 1 parcel and 2 pending parcels make 6.
  const std::string expected =
      "EDIT_DOCUMENT: 3 CELL ROW, 1 PARCEL (1 ELEMENT_RESOURCE_MANIFEST), "
      "2 PENDING_PARCEL (2 THUMBNAIL): 6 total in ";
  EXPECT_EQ(text.substr(0, expected.size()), expected);
  EXPECT_EQ(text.substr(text.size() - 2), "ms");
  EXPECT_EQ(Changes(Source::LISTEN).LogText(Source::LISTEN), "");
}

// The first dash ends the key, so "x--3" gives x the value -3. A number too large for 64 bits
// stops at the maximum instead of wrapping.
TEST(ChangesTest, ParsesUserTimestampLists) {
  const struct {
    const char* text;
    std::map<std::string, int64_t> expected;
  } kCases[] = {
      {"a-5,b", {{"a", 5}, {"b", 0}}},
      {"a-5,", {{"a", 5}, {"", 0}}},
      {"x--3", {{"x", -3}}},
      {"", {{"", 0}}},
      {"y- 12z", {{"y", 12}}},
      {"z-99999999999999999999", {{"z", std::numeric_limits<int64_t>::max()}}},
  };
  for (const auto& c : kCases) {
    // A new map for each case, since the parser only adds or overwrites keys and entries of an
    // earlier case would remain.
    std::map<std::string, int64_t> out;
    ParseUserTimestampList(c.text, &out);
    EXPECT_EQ(out, c.expected) << c.text;
  }
}

}  // namespace
}  // namespace syncer
