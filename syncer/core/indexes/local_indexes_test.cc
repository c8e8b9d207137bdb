/*
 * Drives one in-memory LocalIndexes through its setters and checks what its getters and a Changes
 * set then report. Most tests walk a table of rows against the same object, so a row starts from
 * the state the rows above it left, and reordering rows can change the expected results. Counts
 * are compared as differences from the row before, and list changes are read from the serialized
 * change set through Replaced. Signal tests pass small explicit microsecond values as marks, so
 * nothing here waits on a clock.
 */
#include "syncer/core/indexes/local_indexes.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proto/syncer.pb.h"
#include "syncer/core/records/changes.h"

namespace syncer {
namespace {

using IdList = LocalIndexes::IdList;

constexpr char kSelf[] = "UsrA9Eself1";

// The lists a change set marks as replaced.
std::vector<std::string> Replaced(const Changes& changes) {
  // Changes is inspected through its serialized form. Entries flagged in_place are skipped, so an
  // empty result means that no list was replaced, not that the change set is empty.
  ChangesData data;
  changes.Serialize(&data);
  std::vector<std::string> names;
  for (const auto& index : data.indexes()) {
    if (!index.in_place()) names.push_back(index.index_id());
  }
  return names;
}

// Sets no unseen or badge time, so it suits the unread list; the unseen count test fills its
// signals by hand.
Signal MakeSignal(const std::string& id, int64_t display_usec, int64_t unread_usec) {
  Signal signal;
  signal.set_id(id);
  signal.set_display_usec(display_usec);
  signal.set_unread_usec(unread_usec);
  return signal;
}

// GoogleTest constructs a new fixture for each test, so lists, counts and marks don't carry over
// from one test to another.
class LocalIndexesTest : public ::testing::Test {
 protected:
  IdList Get(const std::string& name) {
    IdList ids;
    // The lookup result is checked here as well, so a list that was never published fails the test
    // instead of passing for an empty one. The check is not fatal: the caller still gets the empty
    // ids.
    EXPECT_TRUE(indexes_.GetIndex(name, &ids)) << name;
    return ids;
  }

  LocalIndexes indexes_{kSelf, proto::rollouts::RolloutState()};
};

TEST_F(LocalIndexesTest, PublishesAListOnlyWhenItChanged) {
  IdList ids;
  // A list that was never set is not found, which differs from a list that is set and empty. The
  // last row relies on this: its first, empty value must still be reported.
  EXPECT_FALSE(indexes_.GetIndex("Contact/recent", &ids));
  const struct {
    const char* name;
    IdList list;
    bool reported;
  } kCases[] = {
      {"Contact/recent", {"CntA9Jone1", "CntA9Jtwo1"}, true},
      {"Contact/recent", {"CntA9Jone1", "CntA9Jtwo1"}, false},
      {"Contact/recent", {"CntA9Jtwo1", "CntA9Jone1"}, true},  // Another order is a change.
      {"Contact/siteInvite", {}, true},                        // So is a first, empty one.
  };
  for (const auto& c : kCases) {
    // A new change set for each row keeps the report of an earlier row out of this one. The second
    // row repeats the first row's ids, so its set must stay without a replaced list.
    Changes changes(Source_Type_PARTIAL);
    auto list = std::make_shared<const IdList>(c.list);
    indexes_.SetIndex(c.name, &changes, list);
    EXPECT_EQ(!Replaced(changes).empty(), c.reported) << c.name;
    EXPECT_EQ(Get(c.name), c.list) << c.name;
  }
}

TEST_F(LocalIndexesTest, CountsUnreadChatThreads) {
  const struct {
    const char* id;
    int32_t unread_count;
    proto::threads::ThreadEnum_Class thread_class;
    Thread_ReadState state;
    bool deleted;
    bool unread;
  } kCases[] = {
      {"ThrA9Agrp01", 3, proto::threads::ThreadEnum_Class_GROUP_CHAT, Thread_ReadState_SEEN, false,
       true},
      {"ThrA9Atwo01", 1, proto::threads::ThreadEnum_Class_TWO_PERSON_CHAT, Thread_ReadState_UNREAD,
       false, true},
      {"ThrA9Adoc01", 3, proto::threads::ThreadEnum_Class_DOCUMENT, Thread_ReadState_UNREAD, false,
       false},
      {"ThrA9Achn01", 3, proto::threads::ThreadEnum_Class_CHANNEL, Thread_ReadState_UNREAD, false,
       false},
      {"ThrA9Agrp02", 0, proto::threads::ThreadEnum_Class_GROUP_CHAT, Thread_ReadState_UNREAD,
       false, false},
      {"ThrA9Agrp03", 2, proto::threads::ThreadEnum_Class_GROUP_CHAT,
       Thread_ReadState_NO_READ_STATE, false, false},
      {"ThrA9Agrp04", 2, proto::threads::ThreadEnum_Class_GROUP_CHAT, Thread_ReadState_REPLIED,
       true, false},
  };
  for (const auto& c : kCases) {
    Thread thread;
    thread.set_id(c.id);
    thread.set_unread_count(c.unread_count);
    thread.set_thread_class(c.thread_class);
    thread.mutable_inbox_record()->set_sidebar_read_state(c.state);
    thread.set_deleted(c.deleted);
    // The indexes keep the threads of earlier rows, so a row is judged by how much it moves the
    // count: 1 when its thread is unread, else 0.
    const int32_t before = indexes_.NumUnreadThreads();
    indexes_.UpdateThread(thread);
    EXPECT_EQ(indexes_.NumUnreadThreads() - before, c.unread ? 1 : 0) << c.id;
  }
  // Read again, a thread leaves the set.
  Thread read;
  // Only the id is set, so the unread count is the default 0. The table left two unread threads,
  // ThrA9Agrp01 and ThrA9Atwo01; taking out the first leaves 1.
  read.set_id("ThrA9Agrp01");
  indexes_.UpdateThread(read);
  EXPECT_EQ(indexes_.NumUnreadThreads(), 1);
}

TEST_F(LocalIndexesTest, CountsUnseenSignalsAgainstTheSeenMark) {
  constexpr int64_t kMark = 5'000;
  const struct {
    const char* id;
    int64_t unseen_usec, badge_usec;
    bool counted;
  } kCases[] = {
      {"SigA9eAtMrk", kMark, 0, false},             // Seen at the mark.
      {"SigA9eAfter", kMark + 1, 0, true},          // Not badged.
      {"SigA9eBadge", kMark + 1, kMark, false},     // Badged at the mark.
      {"SigA9eLater", kMark + 1, kMark + 1, true},  // Badged after it.
  };
  // The mark is set before any signal arrives, with an empty payload, so the rows below are
  // measured against 5000. A signal unseen at 5000 is not counted, one at 5001 can be.
  indexes_.MarkSignalsSeen(Payload(), kMark);
  EXPECT_EQ(indexes_.SignalsSeenUsec(), kMark);
  for (const auto& c : kCases) {
    Payload payload;
    Signal* signal = payload.add_signals();
    signal->set_id(c.id);
    signal->set_unseen_usec(c.unseen_usec);
    signal->set_badge_usec(c.badge_usec);
    const uint32_t before = indexes_.SignalsNumUnseen();
    indexes_.MarkSignalsSeen(payload, -1);  // The mark stays.
    // The difference is unsigned: a count that fell would wrap to a huge value and fail the check
    // too.
    EXPECT_EQ(indexes_.SignalsNumUnseen() - before, c.counted ? 1u : 0u) << c.id;
  }
  EXPECT_EQ(indexes_.SignalsSeenUsec(), kMark);
  // A later mark sees them all.
  indexes_.MarkSignalsSeen(Payload(), kMark + 1);
  // The two counted signals are both unseen at 5001, which a mark of 5001 now covers, so the count
  // drops from 2 to 0.
  EXPECT_EQ(indexes_.SignalsNumUnseen(), 0u);
}

TEST_F(LocalIndexesTest, ListsUnreadSignalsLatestFirst) {
  Payload payload;
  *payload.add_signals() = MakeSignal("SigA9eOld01", 100, 20);
  *payload.add_signals() = MakeSignal("SigA9eRead1", 300, 10);  // At the read mark.
  *payload.add_signals() = MakeSignal("SigA9eNew01", 200, 20);
  // With the read mark at 10, the signals with unread time 20 are listed and the one at exactly 10
  // is not. Display times 200 and 100 give the order.
  indexes_.UpdateSignals(payload, 10);
  EXPECT_EQ(Get(LocalIndexes::kUnreadSignals), (IdList{"SigA9eNew01", "SigA9eOld01"}));

  const struct {
    const char* id;
    int64_t display_usec, unread_usec;
    bool reported;
  } kSteps[] = {
      {"SigA9eLate1", 400, 20, true},
      {"SigA9eOld01", 900, 20, false},  // Already unread: its display time stays.
      {"SigA9eRead1", 300, 10, false},  // Read, and not listed anyway.
      {"SigA9eNew01", 200, 5, true},    // Read now.
  };
  for (const auto& s : kSteps) {
    Changes changes(Source_Type_PARTIAL);
    indexes_.UpdateSignal(s.id, s.display_usec, s.unread_usec, 10, &changes);
    EXPECT_EQ(Replaced(changes).size(), s.reported ? 1u : 0u) << s.id;
  }
  // SigA9eLate1 stands at 400 and SigA9eOld01 still at 100. Had the step with 900 been taken over,
  // SigA9eOld01 would come first.
  EXPECT_EQ(Get(LocalIndexes::kUnreadSignals), (IdList{"SigA9eLate1", "SigA9eOld01"}));

  Changes changes(Source_Type_PARTIAL);
  // Both remaining signals have unread time 20, so a read mark of 50 empties the list, and the
  // emptied list is reported as replaced.
  indexes_.SetSignalsReadUsec(50, &changes);
  EXPECT_EQ(Replaced(changes), (std::vector<std::string>{LocalIndexes::kUnreadSignals}));
  EXPECT_TRUE(Get(LocalIndexes::kUnreadSignals).empty());
  EXPECT_EQ(indexes_.SignalsReadUsec(), 50);
}

TEST_F(LocalIndexesTest, MembersLeaveTheirTablesWhenRemovedAndComeBack) {
  WorkgroupMember workgroup_member;
  workgroup_member.set_id("WgmA9Smem01");
  workgroup_member.set_user_id("UsrA9Emaya1");
  CompanyMember company_member;
  company_member.set_id("CmmA9dmem01");
  company_member.set_user_id("UsrA9Emaya1");
  company_member.set_company_id("CmpA9cacme1");

  const struct {
    const char* name;
    bool deleted;
    int level;
    bool member;
  } kSteps[] = {
      {"member", false, proto::teams::WorkgroupMemberEnum_Level_MEMBER, true},
      {"removed", false, proto::teams::WorkgroupMemberEnum_Level_REMOVED, false},
      {"member again", false, proto::teams::WorkgroupMemberEnum_Level_MEMBER, true},
      {"deleted", true, proto::teams::WorkgroupMemberEnum_Level_MEMBER, false},
  };
  for (const auto& s : kSteps) {
    workgroup_member.set_deleted(s.deleted);
    workgroup_member.set_level(static_cast<proto::teams::WorkgroupMemberEnum_Level>(s.level));
    company_member.set_deleted(s.deleted);
    // The steps hold workgroup levels; a negative one selects the company enum's own removed
    // level, so both tables go through the same states.
    company_member.set_level(s.level < 0 ? proto::teams::CompanyMemberEnum_Level_REMOVED
                                         : proto::teams::CompanyMemberEnum_Level_MEMBER);
    indexes_.UpdateWorkgroupMember(workgroup_member);
    indexes_.UpdateCompanyMember(company_member);
    // Reset at every step, so that a failed lookup can be seen to leave the caller's string as it
    // was.
    std::string id = "untouched";
    EXPECT_EQ(indexes_.GetWorkgroupMemberIdForUserId("UsrA9Emaya1", &id), s.member) << s.name;
    EXPECT_EQ(id, s.member ? "WgmA9Smem01" : "untouched") << s.name;
    EXPECT_EQ(indexes_.IsCompanyMember("UsrA9Emaya1", "CmpA9cacme1"), s.member) << s.name;
  }

  indexes_.SetThreadIdForDocId("DocA9Bplan1", "ThrA9Aplan1");
  std::string thread_id;
  EXPECT_TRUE(indexes_.GetThreadIdForDocId("DocA9Bplan1", &thread_id));
  EXPECT_EQ(thread_id, "ThrA9Aplan1");
  EXPECT_FALSE(indexes_.GetThreadIdForDocId("DocA9Bnone1", &thread_id));
}

}  // namespace
}  // namespace syncer
