/*
 * Checks the index rules on single objects built in memory, with no store behind them. A helper
 * flattens the rows of an object into a map from list and id to the removal flag. A lookup with
 * `at` throws when the row is missing and so fails the test, while `count` shows that no row was
 * made at all. Tests change one object step by step, so a later expectation depends on the fields
 * set before it.
 */
#include "syncer/core/store/index_rules.h"

#include <gtest/gtest.h>

#include <map>

#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/records/index.h"

namespace syncer {
namespace {

// list -> removed, for the rows of one object.
std::map<std::string, bool> Rows(proto::id::Type kind, const google::protobuf::Message& object,
                                 bool remove = false) {
  std::map<std::string, bool> rows;
  for (const IndexRow& row : IndexRows(kind, object, "me", remove)) {
    // The id is part of the key because an object can file ids other than its own, as a reply does
    // with its parent. Two rows with the same list and id would collapse into one, and the later
    // flag would win.
    rows[row.list + "#" + row.id] = row.removed;
  }
  return rows;
}

TEST(IndexRulesTest, ThreadsLeaveTheInboxListsWhenHiddenButKeepTheirOtherLists) {
  syncer::Thread thread;
  thread.set_id("AAAAAAAAAAA");
  thread.set_inbox_position(0);
  thread.set_is_chat_channel(true);
  thread.add_workgroup_entities()->set_workgroup_id("w1");
  thread.mutable_workgroup_entities(0)->set_self_is_member(true);
  thread.add_workgroup_entities()->set_workgroup_id("w2");  // neither flag: no rows
  // Taken as the plain vector because the map keeps neither the order of the rows nor their sort
  // keys.
  std::vector<IndexRow> rows = IndexRows(proto::id::THREAD, thread, "me", false);
  // Position 0 is present: listed, and last.
  EXPECT_EQ(rows[0].list, "Thread/all");
  EXPECT_FALSE(rows[0].removed);
  // Eight 0xff bytes are the highest key of that length in byte order, so nothing of the same
  // length sorts after it.
  EXPECT_EQ(rows[0].sort_key, std::string(8, '\xff'));
  std::map<std::string, bool> listed = Rows(proto::id::THREAD, thread);
  EXPECT_FALSE(listed.at("Thread/workgroup/w1#AAAAAAAAAAA"));
  EXPECT_FALSE(listed.at("Thread/channel/workgroup/w1#AAAAAAAAAAA"));
  // No row is not the same as a removed row: w2 is left out entirely, while the homepage row below
  // is present and marked removed.
  EXPECT_EQ(listed.count("Thread/workgroup/w2#AAAAAAAAAAA"), 0u);
  EXPECT_TRUE(listed.at("Thread/homepage#AAAAAAAAAAA"));

  // Nothing else changes here, so the flips that follow come from this setting alone.
  thread.mutable_notification_settings()->set_show_in_inbox(false);
  listed = Rows(proto::id::THREAD, thread);
  EXPECT_TRUE(listed.at("Thread/all#AAAAAAAAAAA"));
  EXPECT_TRUE(listed.at("Thread/channel/all#AAAAAAAAAAA"));
  EXPECT_FALSE(listed.at("Thread/channel/affinity#AAAAAAAAAAA"));
  EXPECT_FALSE(listed.at("Thread/workgroup/w1#AAAAAAAAAAA"));

  // Both fields are cleared so that the removal below can only come from the missing position. An
  // absent position is removed, whereas the explicit 0 above was listed.
  thread.clear_inbox_position();
  thread.clear_notification_settings();
  EXPECT_TRUE(Rows(proto::id::THREAD, thread).at("Thread/all#AAAAAAAAAAA"));
}

TEST(IndexRulesTest, ARepliesFilesItsParentInTheReplyChain) {
  const std::string parent = ID::NewId(proto::id::MESSAGE, "");
  syncer::Message reply;
  reply.set_id(ID::NewId(proto::id::MESSAGE, ""));
  reply.set_thread_id("T");
  reply.mutable_annotation()->set_id(parent);
  reply.mutable_annotation()->set_is_last_for_annotation(true);
  const std::map<std::string, bool> rows = Rows(proto::id::MESSAGE, reply);
  EXPECT_TRUE(rows.at("Message/T#" + reply.id()));
  // This row carries the parent's id, not the reply's: writing the reply puts an entry that
  // belongs to another message.
  EXPECT_FALSE(rows.at("Message/reply-chain/T#" + parent));
  EXPECT_FALSE(rows.at("Message/annotation/" + parent + "#" + reply.id()));

  // A message with replies leaves the chain itself when it is removed.
  syncer::Message answered;
  // The same id as the reply's parent, so the chain entry looked up below is the very one the
  // reply filed.
  answered.set_id(parent);
  answered.set_thread_id("T");
  answered.set_has_replies(true);
  // An ordinary pass yields no chain row for the answered message itself; only the removal pass
  // adds one, already marked removed.
  EXPECT_EQ(Rows(proto::id::MESSAGE, answered).count("Message/reply-chain/T#" + parent), 0u);
  EXPECT_TRUE(Rows(proto::id::MESSAGE, answered, true).at("Message/reply-chain/T#" + parent));
}

TEST(IndexRulesTest, RemovalConditionsOfSectionsMembersAndFolderObjects) {
  syncer::Section highlight;
  highlight.set_id("s1");
  highlight.set_document_id("D");
  highlight.set_deleted(true);
  highlight.set_section_class(proto::section::Section::CONTROL_CLASS);
  highlight.set_type(proto::section::Section::CONTROL_HIGHLIGHT_TYPE);
  highlight.mutable_parents()->add_ids("P");
  EXPECT_FALSE(Rows(proto::id::SECTION, highlight).at("Section/D#s1"));
  EXPECT_FALSE(Rows(proto::id::SECTION, highlight).at("Section/child/P#s1"));
  // Class and deleted flag stay as they were, so the type alone turns the kept row into a removed
  // one.
  highlight.set_type(proto::section::Section::TEXT_TYPE);
  EXPECT_TRUE(Rows(proto::id::SECTION, highlight).at("Section/D#s1"));

  syncer::CompanyMember member;
  member.set_id("m1");
  member.set_company_id("C");
  member.set_disabled(true);
  std::map<std::string, bool> rows = Rows(proto::id::COMPANY_MEMBER, member);
  // Disabling moves the member from one list to the other: both rows are present, with opposite
  // flags.
  EXPECT_TRUE(rows.at("CompanyMember/C#m1"));
  EXPECT_FALSE(rows.at("CompanyMember/disabled/C#m1"));

  syncer::InvitedThreadMember invited;
  invited.set_id("i1");
  invited.set_thread_id("T");
  invited.set_level(proto::threads::InvitedThreadMemberEnum::JOINED);
  EXPECT_TRUE(Rows(proto::id::INVITED_THREAD_MEMBER, invited).at("InvitedThreadMember/T#i1"));

  syncer::FolderObject object;
  object.set_id("o1");
  object.set_folder_id("F");
  object.set_object_id("X");
  rows = Rows(proto::id::FOLDER_OBJECT, object);
  // With just these three ids set, the folder's list drops the object while the list named after
  // the object keeps it.
  EXPECT_TRUE(rows.at("FolderObject/folder/F#o1"));
  EXPECT_FALSE(rows.at("FolderObject/object/X#o1"));
}

TEST(IndexRulesTest, MembershipsFollowTheirOwnSimplerRules) {
  syncer::Thread thread;
  thread.set_id("T");
  thread.set_thread_class(proto::threads::ThreadEnum::CHANNEL);
  // No inbox position is set, yet `Thread/all` is reported; in the first test IndexRows marks that
  // list removed for a thread without a position.
  const auto lists = MembershipLists(proto::id::THREAD, thread);
  std::vector<std::string> names;
  for (const auto& [list, id] : lists) names.push_back(list);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Thread/all", "Thread/channel/affinity", "Thread/homepage"}));
  syncer::Folder folder;
  folder.set_id("F");
  EXPECT_TRUE(MembershipLists(proto::id::FOLDER, folder).empty());
}

}  // namespace
}  // namespace syncer
