/*
 * Drives Presence with a fake clock that stands still unless a test moves it, so the age limits
 * can be checked to the exact second. The fixture wraps sessions into a Payload and passes them to
 * Update; results are read back through queries and through the presence ids that the change set
 * serializes. Whether a session is still kept is found out by clearing the sessions and looking at
 * what gets reported.
 */
#include "syncer/core/indexes/presence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "proto/syncer.pb.h"
#include "syncer/core/records/changes.h"
#include "testing/fake_clock.h"

namespace syncer {
namespace {

using std::chrono::seconds;

// Microseconds, ending on a whole second, so ages given in seconds stay exact when Presence cuts
// times to seconds.
constexpr int64_t kNowUsec = 1'700'000'000'000'000;
constexpr char kSelf[] = "UsrA9Eself01";
constexpr char kMaya[] = "UsrA9Emaya01";
constexpr char kThreadA[] = "ThrA9Aplan01";
constexpr char kThreadB[] = "ThrA9Abudg01";

// A session of `user` on `thread` that last reported `age_seconds` ago.
Session MakeSession(const std::string& user, const std::string& session_id,
                    const std::string& thread, int64_t age_seconds, bool active = true) {
  Session session;
  session.set_user_id(user);
  session.set_session_id(session_id);
  if (!thread.empty()) session.set_thread_id(thread);
  session.set_active(active);
  // The stored time is in milliseconds: an age of 61 gives 1'699'999'939'000, and a negative age
  // gives a time in the future.
  session.set_now(kNowUsec / 1000 - age_seconds * 1000);
  return session;
}

// The ids a change set reports as present (users, threads, folders).
std::set<std::string> Reported(const Changes& changes) {
  ChangesData data;
  changes.Serialize(&data);
  return std::set<std::string>(data.presence_ids().begin(), data.presence_ids().end());
}

class PresenceTest : public ::testing::Test {
 protected:
  void Update(const std::vector<Session>& sessions, Changes* changes,
              const std::vector<UserPresence>& presences = {}) {
    Payload payload;
    for (const Session& s : sessions) *payload.add_sessions() = s;
    for (const UserPresence& p : presences) *payload.add_presence_updates() = p;
    presence_.Update(payload.sessions(), payload.presence_updates(), changes);
  }
  // Whether the session is still kept: ClearSessions reports every kept one.
  bool Kept(const std::string& user) {
    // This empties the session maps, so a second call answers false, and checks that need the
    // session must come before it.
    Changes cleared(Source_Type_PARTIAL);
    presence_.ClearSessions(&cleared);
    return Reported(cleared).count(user) > 0;
  }

  // Declared before presence_, which keeps a pointer to it: members are built in this order and
  // destroyed in reverse.
  testing::FakeClock clock_{kNowUsec};
  Presence presence_{kSelf, &clock_};
};

TEST_F(PresenceTest, KeepsAndCountsSessionsByTheirAge) {
  const struct {
    const char* name;
    int64_t age_seconds;  // Negative: reported from the future.
    bool active, active2, has_now;
    bool kept, live;
  } kCases[] = {
      {"61 s old expires", 61, true, false, true, false, false},
      {"60 s old is kept", 60, true, false, true, true, false},
      {"19 s old is live", 19, true, false, true, true, true},
      {"20 s old is not", 20, true, false, true, true, false},
      {"future and active2 is live", -30, false, true, true, true, true},
      {"inactive is not live", 0, false, false, true, true, false},
      {"without a time never lives or expires", 0, true, false, false, true, false},
  };
  // The clock does not move between cases. Kept clears the sessions at the end of each one, so the
  // key of s1 is used again without replacing anything.
  for (const auto& c : kCases) {
    Session session = MakeSession(kMaya, "s1", kThreadA, c.age_seconds, c.active);
    session.set_active2(c.active2);
    if (!c.has_now) session.clear_now();
    Changes changes(Source_Type_PARTIAL);
    Update({session}, &changes);
    EXPECT_EQ(Reported(changes).count(kMaya), 1u) << c.name;  // Reported, even when expired.
    EXPECT_EQ(presence_.HasOtherActiveUsers(kThreadA), c.live) << c.name;
    EXPECT_EQ(Kept(kMaya), c.kept) << c.name;
  }
}

TEST_F(PresenceTest, ExpiryPassesRunAtMostEveryFiveSeconds) {
  Changes first(Source_Type_PARTIAL);
  // This first Update runs an expiry pass, which both sessions outlast at 58 and 0 seconds; the 5
  // seconds count from here.
  Update({MakeSession(kMaya, "s1", kThreadA, 58), MakeSession(kMaya, "s2", "", 0)}, &first);

  clock_.Advance(seconds(3));  // s1 is 61 s old now, but a pass ran 3 s ago.
  Changes early(Source_Type_PARTIAL);
  Update({}, &early);
  EXPECT_TRUE(Reported(early).empty());

  // Now exactly 5 seconds have gone since the first pass, which is enough: s1 is 63 s old and
  // goes, s2 is 5 s old and stays.
  clock_.Advance(seconds(2));
  Changes due(Source_Type_PARTIAL);
  Update({}, &due);
  EXPECT_EQ(Reported(due), (std::set<std::string>{kMaya, kThreadA}));  // Only s1 went.
  Changes cleared(Source_Type_PARTIAL);
  presence_.ClearSessions(&cleared);
  EXPECT_EQ(Reported(cleared), (std::set<std::string>{kMaya}));  // s2, which shows no thread.
}

TEST_F(PresenceTest, ASessionThatMovesLeavesTheObjectsItNoLongerShows) {
  Session session = MakeSession(kMaya, "s1", kThreadA, 0);
  session.set_folder_union("FldA9Ofld01,FldA9Ofld02");
  Changes first(Source_Type_PARTIAL);
  Update({session}, &first);

  session.set_thread_id(kThreadB);
  session.set_folder_union("FldA9Ofld02");
  // The later time lets the new report take over the entry of FldA9Ofld02, which both reports
  // show; with an equal time the old session would stay stored there.
  session.set_now(session.now() + 1000);
  Changes moved(Source_Type_PARTIAL);
  Update({session}, &moved);
  // The replaced session is reported beside the new one.
  EXPECT_EQ(Reported(moved),
            (std::set<std::string>{kMaya, kThreadA, kThreadB, "FldA9Ofld01", "FldA9Ofld02"}));
  for (const auto& [object, present] : std::map<std::string, bool>{
           {kThreadA, false}, {"FldA9Ofld01", false}, {kThreadB, true}, {"FldA9Ofld02", true}}) {
    std::set<std::string> users;
    presence_.GetActiveUserIds(object, &users);
    EXPECT_EQ(users.count(kMaya) > 0, present) << object;
  }
}

// An id needs all its 11 characters: in the second text the piece at offset 12 has 10, and the
// third text has 10 in all, so neither piece is taken.
TEST(SessionObjectIdsTest, TakesWholeElevenCharacterPieces) {
  const struct {
    const char* folder_union;
    std::set<std::string> ids;
  } kCases[] = {
      {"FldA9Ofld01,FldA9Ofld02", {"FldA9Ofld01", "FldA9Ofld02"}},  // 23 characters.
      {"FldA9Ofld01,FldA9Ofld0", {"FldA9Ofld01"}},                  // 22.
      {"FldA9Ofld0", {}},
  };
  for (const auto& c : kCases) {
    Session session;
    session.set_folder_union(c.folder_union);
    EXPECT_EQ(SessionObjectIds(session), c.ids) << c.folder_union;
  }
}

TEST_F(PresenceTest, ASecondLiveSessionOfTheUserCountsAsSomeoneElse) {
  Changes changes(Source_Type_PARTIAL);
  Update({MakeSession(kSelf, "desk", kThreadA, 0)}, &changes);
  EXPECT_FALSE(presence_.HasOtherActiveUsers(kThreadA));
  // Both sessions show the same thread, so the object map has one entry for the user; the walk
  // over the user map finds desk and phone and reaches two.
  Update({MakeSession(kSelf, "phone", kThreadA, 0)}, &changes);
  EXPECT_TRUE(presence_.HasOtherActiveUsers(kThreadA));
  EXPECT_FALSE(presence_.HasOtherActiveUsers(kThreadB));
}

TEST_F(PresenceTest, TypingIsReadFromActiveSessionsOnly) {
  Session typing = MakeSession(kMaya, "s1", kThreadA, 0);
  typing.set_messaging(std::string(kThreadA) + "-1700000000123," + kThreadB + "-5");
  // This session is live through active2, but GetActiveUsers asks for `active`, so its typing time
  // of 42 must not appear.
  Session active2_only = MakeSession("UsrA9Eomar01", "s2", kThreadA, 0, /*active=*/false);
  active2_only.set_active2(true);
  active2_only.set_messaging(std::string(kThreadA) + "-42");
  Changes changes(Source_Type_PARTIAL);
  Update({typing, active2_only}, &changes);

  std::map<std::string, int64_t> users;
  presence_.GetActiveUsers(kThreadA, &users);
  EXPECT_EQ(users, (std::map<std::string, int64_t>{{kMaya, 1700000000123}}));
}

TEST_F(PresenceTest, ClearingSessionsKeepsThePresenceRecords) {
  UserPresence reachable;
  reachable.set_user_id("UsrA9Eomar01");
  // An age of 299 is the last whole second inside the limit of 300, so the one-second step below
  // ends it.
  reachable.set_last_reachable(kNowUsec / 1000 - 299'000);
  Changes changes(Source_Type_PARTIAL);
  Update({MakeSession(kMaya, "s1", kThreadA, 0)}, &changes, {reachable});
  EXPECT_EQ(Reported(changes).count("UsrA9Eomar01"), 1u);
  EXPECT_TRUE(presence_.IsUserOnline(kMaya));

  // Kept does the clearing this test is about: after it kMaya has neither a session nor a presence
  // record to be online by.
  EXPECT_TRUE(Kept(kMaya));
  EXPECT_FALSE(presence_.IsUserOnline(kMaya));
  EXPECT_TRUE(presence_.IsUserOnline("UsrA9Eomar01"));
  clock_.Advance(seconds(1));  // 300 s: no longer reachable.
  EXPECT_FALSE(presence_.IsUserOnline("UsrA9Eomar01"));
  Presence::Info info;
  presence_.GetInfo("UsrA9Eomar01", &info);
  EXPECT_FALSE(info.online);
  EXPECT_EQ(info.last_online, kNowUsec / 1'000'000 - 299);
}

}  // namespace
}  // namespace syncer
