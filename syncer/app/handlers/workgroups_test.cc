// The workgroup handlers, called as the interface calls them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "proto/handlers/read_state.pb.h"
#include "proto/handlers/workgroups.pb.h"
#include "syncer/app/handlers/handlers_test_support.h"

namespace syncer::handlers_test {
namespace {

// Drives the workgroup handlers against a store that holds the signed-in user, and checks the
// records, dirty field numbers, reported changes and metrics they leave behind. The Put helpers
// store minimal records under fresh ids and hand back an id or a copy, so a test that alters such
// a copy must put it again for a handler to see it. Call serves where the response is needed and
// Run where success alone counts. Dirty lists are compared in order, so moving the marks about
// inside a handler breaks these tests.
class WorkgroupsTest : public HandlersTest {
 protected:
  WorkgroupsTest() : HandlersTest(SignedInUserId()) {
    User me;
    me.set_id(SignedInUserId());
    Put(me);
  }

  // Only the id is returned, because requests and memberships refer to users by id.
  std::string PutUser() {
    User user;
    user.set_id(NewId(proto::id::USER));
    Put(user);
    return user.id();
  }

  // By default this gives a folder that CreateWorkgroup accepts: shared, with no parent and no
  // workgroup.
  Folder PutFolder(proto::folders::FolderEnum::Type type = proto::folders::FolderEnum::SHARED) {
    Folder folder;
    folder.set_id(NewId(proto::id::FOLDER));
    folder.set_folder_type(type);
    Put(folder);
    return folder;
  }

  // The link goes one way, as the folder does not learn the workgroup's id. The folder id is not
  // checked, so an empty or unknown one can be given to set up a refusal.
  Workgroup PutWorkgroup(const std::string& folder_id) {
    Workgroup workgroup;
    workgroup.set_id(NewId(proto::id::WORKGROUP));
    workgroup.set_folder_id(folder_id);
    Put(workgroup);
    return workgroup;
  }

  // The level is left unset. UpdateWorkgroupMembers skips levels below zero, so the removal test
  // depends on an unset level not being negative.
  WorkgroupMember PutMember(const std::string& workgroup_id, const std::string& user_id) {
    WorkgroupMember member;
    member.set_id(NewId(proto::id::WORKGROUP_MEMBER));
    member.set_workgroup_id(workgroup_id);
    member.set_user_id(user_id);
    Put(member);
    return member;
  }
};

TEST_F(WorkgroupsTest, CreateWorkgroupMakesMembersAndInvitationsInOneWrite) {
  const std::string user = PutUser();
  proto::handlers::CreateWorkgroup_Request request;
  request.set_name("Design");
  request.set_company_id(NewId(proto::id::COMPANY));
  request.add_member_user_ids(user);
  request.add_member_user_ids(NewId(proto::id::USER));  // Not stored: skipped.
  request.add_invite_contacts()->add_emails("ada@example.com");
  // An explicit false is not stored, so the field is expected to be absent below and not merely
  // false.
  request.set_should_create_default_chat_channel(false);
  proto::handlers::CreateWorkgroup_Response response;
  ASSERT_TRUE(Call(proto::handlers::CREATE_WORKGROUP, request, &response));

  const Workgroup workgroup = Stored<Workgroup>(response.workgroup_id());
  // The six characters are the "temp:" prefix and one letter for the kind of record, R for a
  // workgroup and O for a folder.
  EXPECT_EQ(response.workgroup_id().substr(0, 6), "temp:R");
  // A new record carries this single mark, not one for each field that was filled in.
  EXPECT_EQ(Dirty(workgroup), std::vector<int>{1});
  EXPECT_EQ(workgroup.name(), "Design");
  EXPECT_EQ(workgroup.workgroup_type(), proto::teams::Enum::BUSINESS);
  EXPECT_FALSE(workgroup.has_should_create_default_chat_channel());
  // No folder is made: the server makes it, and the id stands in until then.
  EXPECT_EQ(workgroup.folder_id().substr(0, 6), "temp:O");
  // The three are the workgroup, one member and one invitation. The unknown user adds nothing, and
  // no folder is written for the placeholder id.
  EXPECT_EQ(changes_->ids().size(), 3u);

  const std::vector<std::string> members = List("WorkgroupMember/" + response.workgroup_id());
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(Stored<WorkgroupMember>(members[0]).user_id(), user);
  // Invitations are listed under the folder id, which here is still the placeholder, while members
  // are listed under the workgroup id.
  const std::vector<std::string> invited = List("InvitedFolderMember/" + workgroup.folder_id());
  ASSERT_EQ(invited.size(), 1u);
  EXPECT_EQ(Stored<InvitedFolderMember>(invited[0]).email(), "ada@example.com");
}

TEST_F(WorkgroupsTest, CreateWorkgroupTakesOverOnlyAnUnparentedSharedFolder) {
  const Folder free_folder = PutFolder();
  // This folder and the next two each break one condition of the handler, so each refusal has a
  // single cause. The fourth id in the loop belongs to no stored folder.
  Folder with_parent = PutFolder();
  // PutFolder has stored the folder already; the altered copy replaces it under the same id.
  with_parent.set_parent_id(NewId(proto::id::FOLDER));
  Put(with_parent);
  Folder with_workgroup = PutFolder();
  with_workgroup.set_workgroup_id(NewId(proto::id::WORKGROUP));
  Put(with_workgroup);
  const Folder private_folder = PutFolder(proto::folders::FolderEnum::PRIVATE);

  proto::handlers::CreateWorkgroup_Request request;
  request.set_company_id(NewId(proto::id::COMPANY));
  for (const std::string& refused :
       {with_parent.id(), with_workgroup.id(), private_folder.id(), NewId(proto::id::FOLDER)}) {
    request.set_folder_id(refused);
    EXPECT_FALSE(Run(proto::handlers::CREATE_WORKGROUP, request)) << refused;
    // The folder is checked before the workgroup is created, so a refusal must leave no change
    // behind.
    EXPECT_TRUE(changes_->ids().empty());
  }
  // The folder is acceptable now, which leaves the missing company as the only ground for refusal.
  // The same folder is taken over successfully afterwards, so the refused call has not claimed it.
  request.clear_company_id();
  request.set_folder_id(free_folder.id());
  EXPECT_FALSE(Run(proto::handlers::CREATE_WORKGROUP, request));

  request.set_company_id(NewId(proto::id::COMPANY));
  proto::handlers::CreateWorkgroup_Response response;
  ASSERT_TRUE(Call(proto::handlers::CREATE_WORKGROUP, request, &response));
  EXPECT_EQ(Stored<Workgroup>(response.workgroup_id()).folder_id(), free_folder.id());
  const Folder folder = Stored<Folder>(free_folder.id());
  EXPECT_EQ(folder.workgroup_id(), response.workgroup_id());
  EXPECT_TRUE(folder.dirty().empty());
}

TEST_F(WorkgroupsTest, UpdateWorkgroupMarksEachSettingAndNeedsAMembershipForTheBadge) {
  const Workgroup stored = PutWorkgroup(PutFolder().id());
  proto::handlers::UpdateWorkgroup_Request request;
  request.set_workgroup_id(stored.id());
  // Present but empty, which makes the handler clear the name and still mark it.
  request.set_name("");
  request.set_icon("rocket");
  request.set_invite_link_enabled(true);
  request.mutable_company_privacy_settings()->set_company_mode(proto::teams::WorkgroupEnum::EDIT);
  // Calling the accessor is enough to make the field present, though empty, and so to require the
  // membership.
  request.mutable_badge_settings();
  // Without the user's own membership nothing of the request is applied.
  EXPECT_FALSE(Run(proto::handlers::UPDATE_WORKGROUP, request));
  // The name and icon could be applied without a membership, but the check comes before all the
  // settings, so they are held back too.
  EXPECT_TRUE(Stored<Workgroup>(stored.id()).dirty().empty());

  // The request is sent again unchanged, so the new membership is what turns the refusal into a
  // success.
  const WorkgroupMember me = PutMember(stored.id(), SignedInUserId());
  ASSERT_TRUE(Run(proto::handlers::UPDATE_WORKGROUP, request));
  const Workgroup workgroup = Stored<Workgroup>(stored.id());
  EXPECT_FALSE(workgroup.has_name());
  // The numbers follow the handler's order: 6 for the name, 40 for the icon, 43 for the invite
  // link, 49 for the badge and 22 for the company privacy.
  EXPECT_EQ(Dirty(workgroup), (std::vector<int>{6, 40, 43, 49, 22}));
  EXPECT_EQ(workgroup.invite_link().updated_by(), SignedInUserId());
  EXPECT_EQ(workgroup.invite_link().updated_usec(), kNow);
  // A privacy type left unset takes its default.
  EXPECT_EQ(workgroup.company_privacy_settings().privacy_type(),
            proto::teams::WorkgroupEnum::SECRET);
  // The comparison above would pass for an unset field as well, since a getter returns the
  // default. This shows that the default was really written.
  EXPECT_TRUE(workgroup.company_privacy_settings().has_privacy_type());
  // The badge settings are marked on the user's membership as well as on the workgroup.
  EXPECT_EQ(Dirty(Stored<WorkgroupMember>(me.id())), std::vector<int>{14});
}

TEST_F(WorkgroupsTest, PinnedThreadsAreRemovedAddedAndMovedByTheirOwnDirtyLists) {
  Workgroup stored = PutWorkgroup(PutFolder().id());
  // The pin goes into the local copy, and the store sees it only after the Put below.
  proto::teams::PinnedThread* old_pin = stored.add_pinned_threads();
  old_pin->set_thread_id("t1");
  old_pin->set_position("b");
  Put(stored);

  proto::handlers::UpdateWorkgroup_Request request;
  request.set_workgroup_id(stored.id());
  // The lambda holds the request by reference, so each call adds one entry to it. The values are
  // filled in every time, and the dirty numbers decide which of them the handler applies.
  auto pin = [&request](const std::string& thread_id, const std::string& position,
                        const std::vector<int>& dirty) {
    proto::teams::PinnedThread* entry = request.add_pinned_threads();
    entry->set_thread_id(thread_id);
    entry->set_position(position);
    entry->set_is_removed(thread_id == "t1");
    for (int number : dirty) entry->add_dirty(number);
  };
  pin("t1", "z", {3});     // Removes the stored pin; its position stays.
  pin("t2", "c", {2});     // Not pinned yet and not marked 3: ignored.
  pin("t3", "d", {2, 3});  // Pinned whole, then moved to its own position once more.
  ASSERT_TRUE(Run(proto::handlers::UPDATE_WORKGROUP, request));

  const Workgroup workgroup = Stored<Workgroup>(stored.id());
  // The workgroup gets one mark for the whole list; the details are in the entries' own lists.
  EXPECT_EQ(Dirty(workgroup), std::vector<int>{53});
  // The removed t1 keeps its place with the flag set, t3 is appended, and t2 leaves no entry.
  ASSERT_EQ(workgroup.pinned_threads_size(), 2);
  EXPECT_TRUE(workgroup.pinned_threads(0).is_removed());
  EXPECT_EQ(workgroup.pinned_threads(0).position(), "b");
  EXPECT_EQ(Dirty(workgroup.pinned_threads(0)), std::vector<int>{3});
  EXPECT_EQ(workgroup.pinned_threads(1).thread_id(), "t3");
  EXPECT_EQ(workgroup.pinned_threads(1).position(), "d");
  // The 2 and 3 were copied along with the entry, and the position pass then added the second 2.
  EXPECT_EQ(Dirty(workgroup.pinned_threads(1)), (std::vector<int>{2, 3, 2}));
}

TEST_F(WorkgroupsTest, UpdateWorkgroupMembersAddsRemovesAndInvites) {
  const Folder folder = PutFolder();
  const Workgroup stored = PutWorkgroup(folder.id());
  const std::string added = PutUser();
  const std::string leaving = PutUser();
  const WorkgroupMember leaving_member = PutMember(stored.id(), leaving);
  const WorkgroupMember my_member = PutMember(stored.id(), SignedInUserId());
  InvitedFolderMember invitation;
  // The removal finds the invitation by this id, so it needs no contact or level here.
  invitation.set_id(NewId(proto::id::INVITED_FOLDER_MEMBER));
  invitation.set_folder_id(folder.id());
  Put(invitation);

  proto::handlers::UpdateWorkgroupMembers_Request request;
  request.set_workgroup_id(stored.id());
  request.add_add_user_ids(added);
  // The signed-in user is a member already, and is both added and removed in this one call.
  request.add_add_user_ids(SignedInUserId());
  request.add_remove_user_ids(leaving);
  request.add_remove_user_ids(leaving);  // Named twice: one working copy, removed once.
  request.add_remove_user_ids(SignedInUserId());
  request.add_remove_user_ids(PutUser());  // No member: skipped.
  request.add_invite_contacts()->add_phone_numbers("+1 555 0100");
  request.add_remove_invited_member_ids(invitation.id());
  ASSERT_TRUE(Run(proto::handlers::UPDATE_WORKGROUP_MEMBERS, request));

  // A single 8 shows that the second mention of this user added no further mark.
  EXPECT_EQ(Dirty(Stored<WorkgroupMember>(leaving_member.id())), std::vector<int>{8});
  EXPECT_EQ(Stored<WorkgroupMember>(my_member.id()).level(),
            proto::teams::WorkgroupMemberEnum::REMOVED);
  EXPECT_EQ(Dirty(Stored<InvitedFolderMember>(invitation.id())), std::vector<int>{9});
  // Both added and removed: the removal wins.
  const Workgroup workgroup = Stored<Workgroup>(stored.id());
  EXPECT_EQ(workgroup.member_level(), proto::teams::WorkgroupMemberEnum::REMOVED);
  // The level is written once, after both the additions and the removals are done.
  EXPECT_EQ(Dirty(workgroup), std::vector<int>{18});

  std::vector<std::string> events;
  for (const RecordedMetric& metric : TakeMetrics()) {
    // Name and user are joined in the order of recording. The user named twice for removal must
    // give one event, and all removals come before the additions.
    events.push_back(metric.name + " " + metric.labels.at("user_id"));
    EXPECT_EQ(metric.labels.at("workgroup_id"), stored.id());
  }
  EXPECT_EQ(events,
            (std::vector<std::string>{
                "remove_workgroup_member " + leaving, "remove_workgroup_member " + SignedInUserId(),
                "add_workgroup_member " + added, "add_workgroup_member " + SignedInUserId()}));

  // A removed member has left the list: neither call finds it again.
  request.clear_add_user_ids();
  ASSERT_TRUE(Run(proto::handlers::UPDATE_WORKGROUP_MEMBERS, request));
  EXPECT_EQ(Dirty(Stored<WorkgroupMember>(leaving_member.id())), std::vector<int>{8});
  proto::handlers::UpdateWorkgroupMember_Request relevel;
  relevel.set_workgroup_id(stored.id());
  relevel.set_user_id(leaving);
  EXPECT_FALSE(Run(proto::handlers::UPDATE_WORKGROUP_MEMBER, relevel));
}

TEST_F(WorkgroupsTest, AMissingWorkgroupOrFolderRefusesTheCall) {
  const std::string missing = NewId(proto::id::WORKGROUP);
  // An empty folder id and one that names no stored folder are both refused by
  // UpdateWorkgroupMembers, as is a workgroup that is not stored.
  const Workgroup without_folder = PutWorkgroup("");
  const Workgroup folder_not_stored = PutWorkgroup(NewId(proto::id::FOLDER));
  proto::handlers::UpdateWorkgroup_Request update;
  update.set_workgroup_id(missing);
  update.set_name("New");
  EXPECT_FALSE(Run(proto::handlers::UPDATE_WORKGROUP, update));
  proto::handlers::PurgeWorkgroup_Request purge;
  purge.set_workgroup_id(missing);
  EXPECT_FALSE(Run(proto::handlers::PURGE_WORKGROUP, purge));
  for (const std::string& id : {missing, without_folder.id(), folder_not_stored.id()}) {
    proto::handlers::UpdateWorkgroupMembers_Request members;
    members.set_workgroup_id(id);
    // The user is stored, so the empty changes show that the workgroup and folder checks come
    // before any member is made.
    members.add_add_user_ids(PutUser());
    EXPECT_FALSE(Run(proto::handlers::UPDATE_WORKGROUP_MEMBERS, members)) << id;
    EXPECT_TRUE(changes_->ids().empty());
  }
}

TEST_F(WorkgroupsTest, UpdateWorkgroupMemberWritesTheRequestsDefaultLevel) {
  const Workgroup workgroup = PutWorkgroup(PutFolder().id());
  const WorkgroupMember member = PutMember(workgroup.id(), PutUser());
  // Leaving the level out is the case under test: such a request removes the member.
  proto::handlers::UpdateWorkgroupMember_Request request;
  request.set_workgroup_id(workgroup.id());
  request.set_user_id(member.user_id());
  ASSERT_TRUE(Run(proto::handlers::UPDATE_WORKGROUP_MEMBER, request));
  const WorkgroupMember stored = Stored<WorkgroupMember>(member.id());
  EXPECT_EQ(stored.level(), proto::teams::WorkgroupMemberEnum::REMOVED);
  EXPECT_EQ(Dirty(stored), std::vector<int>{8});
}

TEST_F(WorkgroupsTest, PurgeWorkgroupDeletesItAndFreesItsFolder) {
  Folder folder = PutFolder();
  const Workgroup workgroup = PutWorkgroup(folder.id());
  // PutWorkgroup leaves the folder without this id. Unless it is set first, finding it cleared
  // after the purge would prove nothing.
  folder.set_workgroup_id(workgroup.id());
  Put(folder);
  proto::handlers::PurgeWorkgroup_Request request;
  request.set_workgroup_id(workgroup.id());
  ASSERT_TRUE(Run(proto::handlers::PURGE_WORKGROUP, request));
  EXPECT_EQ(Dirty(Stored<Workgroup>(workgroup.id())), std::vector<int>{3});
  const Folder freed = Stored<Folder>(folder.id());
  EXPECT_FALSE(freed.has_workgroup_id());
  EXPECT_TRUE(freed.is_root_shared_folder());
  // The folder has changed in two fields but carries no mark, whereas the workgroup's deletion
  // above is marked.
  EXPECT_TRUE(freed.dirty().empty());

  // Without its folder the workgroup is still written deleted, and the call fails.
  const Workgroup orphan = PutWorkgroup(NewId(proto::id::FOLDER));
  request.set_workgroup_id(orphan.id());
  EXPECT_FALSE(Run(proto::handlers::PURGE_WORKGROUP, request));
  EXPECT_TRUE(Stored<Workgroup>(orphan.id()).deleted());
}

TEST_F(WorkgroupsTest, ObservationsAndSeenTimes) {
  // An empty list succeeds because the fixture has stored the user, and it must write nothing.
  proto::handlers::MarkWorkgroupsAsObserved_Request observed;
  ASSERT_TRUE(Run(proto::handlers::MARK_WORKGROUPS_AS_OBSERVED, observed));
  EXPECT_TRUE(changes_->ids().empty());
  observed.add_workgroup_ids("w1");
  observed.add_workgroup_ids("w2");
  observed.add_workgroup_ids("w1");
  ASSERT_TRUE(Run(proto::handlers::MARK_WORKGROUPS_AS_OBSERVED, observed));
  const User user = Stored<User>(SignedInUserId());
  // Three ids were sent, and the repeated w1 shares the entry of its first mention.
  ASSERT_EQ(user.workgroup_observations_size(), 2);
  EXPECT_EQ(user.workgroup_observations(0).observed_usec(), kNow);
  EXPECT_EQ(Dirty(user), std::vector<int>{46});

  // The workgroup id belongs to no stored record; the handler needs only the membership.
  const WorkgroupMember member = PutMember(NewId(proto::id::WORKGROUP), SignedInUserId());
  proto::handlers::MarkWorkgroupAsSeen_Request seen;
  seen.set_workgroup_member_id(member.id());
  // Moving the clock sets the seen time apart from the earlier kNow: five seconds are 5,000,000
  // microseconds.
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(Run(proto::handlers::MARK_WORKGROUP_AS_SEEN, seen));
  const WorkgroupMember stored = Stored<WorkgroupMember>(member.id());
  EXPECT_EQ(stored.view_state().last_seen_usec(), kNow + 5'000'000);
  EXPECT_EQ(Dirty(stored), std::vector<int>{13});
  // The id is of the right kind but names no stored membership, so the call is refused.
  seen.set_workgroup_member_id(NewId(proto::id::WORKGROUP_MEMBER));
  EXPECT_FALSE(Run(proto::handlers::MARK_WORKGROUP_AS_SEEN, seen));
}

}  // namespace
}  // namespace syncer::handlers_test
