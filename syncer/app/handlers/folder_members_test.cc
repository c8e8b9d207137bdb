// Sharing folders, removing their members and joining them, called as the interface calls them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "proto/access.pb.h"
#include "proto/handlers/folders.pb.h"
#include "proto/teams-common.pb.h"
#include "syncer/app/handlers/folder_test_support.h"

namespace syncer::handlers_test {
namespace {

using proto::folders::FolderEnum_Class_STANDARD;
using proto::folders::FolderEnum_Type_PRIVATE;
using proto::folders::FolderEnum_Type_SHARED;
using Permit = proto::access::FolderPermits;

// Sends requests to change a folder's members or to join a folder through Run and then reads back
// what was stored. The Put helpers first set up folders, members and invitations, then Update or
// Join sends one request, and Stored, List and Members fetch the records afterwards. The checks
// cover the values, the numbers of the changed fields and the recorded metrics, since a handler
// has to get all three right. Refused requests are checked as well: they must leave changes_
// empty.
class FolderMembersTest : public FolderTest {
 protected:
  // Sets no level and no dirty fields, so whatever a test later finds there was put there by the
  // handler. The returned copy keeps the id, by which a member can still be read once the folder
  // no longer lists it.
  FolderMember PutMember(const std::string& folder_id, const std::string& user_id) {
    FolderMember member;
    member.set_id(NewId(proto::id::FOLDER_MEMBER));
    member.set_folder_id(folder_id);
    member.set_user_id(user_id);
    Put(member);
    return member;
  }

  // The members the folder lists, by user id.
  std::map<std::string, FolderMember> Members(const std::string& folder_id) {
    // Keyed by user, so two memberships of one user would show as one entry; the size counts
    // users, not records.
    std::map<std::string, FolderMember> members;
    for (const std::string& id : List("FolderMember/" + folder_id)) {
      const FolderMember member = Stored<FolderMember>(id);
      members[member.user_id()] = member;
    }
    return members;
  }

  bool Update(const proto::handlers::UpdateFolderMembers_Request& request) {
    return Run(proto::handlers::UPDATE_FOLDER_MEMBERS, request);
  }

  bool Join(const std::string& folder_id) {
    proto::handlers::JoinFolder_Request request;
    request.set_folder_id(folder_id);
    return Run(proto::handlers::JOIN_FOLDER, request);
  }

  // These are ids only. No User record is stored under them here, and the handler still accepts
  // them as members.
  const std::string alice_ = NewId(proto::id::USER);
  const std::string bob_ = NewId(proto::id::USER);
};

// One request uses all three ways in: sharing, adding and inviting. The user is not named in it,
// yet must end up as a member too.
TEST_F(FolderMembersTest, SharingAPrivateFolderTakesItOutOfItsParentWithItsOwnerFirst) {
  const Folder parent = PutFolder();
  const Folder folder = PutFolder(FolderEnum_Class_STANDARD, FolderEnum_Type_PRIVATE, &parent);
  proto::handlers::UpdateFolderMembers_Request request;
  request.set_folder_id(folder.id());
  request.add_share_user_ids(alice_);
  request.add_add_user_ids(bob_);
  proto::users::AddressBookContact* contact = request.add_invite_contacts();
  contact->set_name("Carol");
  contact->add_emails("carol@example.com");
  // A contact may have several addresses, but one invitation is made, for the first of them.
  contact->add_emails("c@example.com");
  contact->add_phone_numbers("+15550100");
  contact->set_suppress_invite_notification(true);
  ASSERT_TRUE(Update(request));

  const Folder stored = Stored<Folder>(folder.id());
  EXPECT_EQ(stored.folder_type(), FolderEnum_Type_SHARED);
  EXPECT_FALSE(stored.has_parent_id());
  // The parent is cleared, which leaves no value in the record, so its number in the dirty list is
  // the only trace of that change. The comparison also fixes the order: type first, then parent.
  EXPECT_EQ(Dirty(stored),
            (std::vector<int>{Folder::kFolderTypeFieldNumber, Folder::kParentIdFieldNumber}));
  const std::map<std::string, FolderMember> members = Members(folder.id());
  // The user, Alice and Bob. Carol is only invited and must not be counted here.
  ASSERT_EQ(members.size(), 3);
  for (const auto& [user, member] : members) {
    // A record made here is marked with 1 alone, not with a number for each field that was filled
    // in.
    EXPECT_EQ(Dirty(member), std::vector<int>{1}) << user;
    EXPECT_EQ(member.created_usec(), kNow);
    EXPECT_TRUE(member.has_level());
  }
  const std::vector<std::string> invited = List("InvitedFolderMember/" + folder.id());
  ASSERT_EQ(invited.size(), 1);
  const InvitedFolderMember invitation = Stored<InvitedFolderMember>(invited[0]);
  EXPECT_EQ(invitation.email(), "carol@example.com");
  EXPECT_EQ(invitation.phone(), "+15550100");
  // The contact has both an email and a phone number; the phone number is the one that becomes the
  // contact info.
  EXPECT_EQ(invitation.contact_info(), "+15550100");
  EXPECT_EQ(invitation.name(), "Carol");
  EXPECT_TRUE(invitation.suppress_notification());
  // Unlike the new members above, an invitation starts without a level.
  EXPECT_FALSE(invitation.has_level());

  const std::vector<RecordedMetric> metrics = TakeMetrics();
  // One event for each of the three members and one for them all together; the invitation adds
  // none.
  ASSERT_EQ(metrics.size(), 4);
  // The user comes first, then the shared ids, then the added ones. The joined list in the last
  // event keeps the same order.
  const std::vector<std::string> order{user_id(), alice_, bob_};
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(metrics[i].name, "add_folder_member");
    EXPECT_EQ(metrics[i].labels.at("user_id"), order[i]);
  }
  EXPECT_EQ(metrics[3].name, "add_folder_member_multi");
  EXPECT_EQ(metrics[3].labels.at("recipient_ids"), user_id() + "," + alice_ + "," + bob_);
}

// Field 2 shares the folder; field 3 only adds members.
TEST_F(FolderMembersTest, OnlySharingOrInvitingMakesAPrivateFolderShared) {
  // Each row sends one kind of entry alone, so that the effect of one cannot hide behind another.
  const struct {
    bool share, add, invite, shared;
  } kCases[] = {
      {true, false, false, true},
      {false, true, false, false},
      {false, false, true, true},
  };
  for (const auto& c : kCases) {
    // Every round needs a fresh private folder with a parent, because sharing changes both the
    // type and the parent.
    const Folder parent = PutFolder();
    const Folder folder = PutFolder(FolderEnum_Class_STANDARD, FolderEnum_Type_PRIVATE, &parent);
    proto::handlers::UpdateFolderMembers_Request request;
    request.set_folder_id(folder.id());
    if (c.share) request.add_share_user_ids(alice_);
    if (c.add) request.add_add_user_ids(alice_);
    // An email alone is enough for an invitation; neither name nor phone is set.
    if (c.invite) request.add_invite_contacts()->add_emails("carol@example.com");
    ASSERT_TRUE(Update(request));
    const Folder stored = Stored<Folder>(folder.id());
    EXPECT_EQ(stored.folder_type() == FolderEnum_Type_SHARED, c.shared) << c.share << c.invite;
    EXPECT_EQ(stored.has_parent_id(), !c.shared);
    // The user joins the members only when the folder becomes shared. In the second row Alice is
    // added, but the folder stays private, keeps its parent and gets no membership for the user.
    EXPECT_EQ(Members(folder.id()).contains(user_id()), c.shared);
  }
}

TEST_F(FolderMembersTest, RemovesMembersAndInvitations) {
  const Folder folder = PutFolder(FolderEnum_Class_STANDARD, FolderEnum_Type_SHARED);
  const FolderMember alice = PutMember(folder.id(), alice_);
  const FolderMember bob = PutMember(folder.id(), bob_);
  // Only the id and the folder are set, so the removal has to work by id without any contact data.
  InvitedFolderMember invitation;
  invitation.set_id(NewId(proto::id::INVITED_FOLDER_MEMBER));
  invitation.set_folder_id(folder.id());
  Put(invitation);

  proto::handlers::UpdateFolderMembers_Request request;
  request.set_folder_id(folder.id());
  // The unknown user stands between Alice and Bob: an id without a membership has to be skipped,
  // not end the loop or fail the request, or Bob would stay a member.
  for (const std::string& id : {alice_, NewId(proto::id::USER), bob_}) {
    request.add_remove_user_ids(id);
  }
  request.add_remove_invited_member_ids(invitation.id());
  request.add_remove_invited_member_ids(NewId(proto::id::INVITED_FOLDER_MEMBER));
  ASSERT_TRUE(Update(request));

  for (const FolderMember& member : {alice, bob}) {
    const FolderMember stored = Stored<FolderMember>(member.id());
    // Removing keeps the record and changes its level. It can still be read by id, while the
    // folder's list, checked below, no longer has it.
    EXPECT_EQ(stored.level(), proto::folders::FolderMemberEnum_Level_REMOVED);
    EXPECT_EQ(Dirty(stored), std::vector<int>{FolderMember::kLevelFieldNumber});
  }
  EXPECT_TRUE(Members(folder.id()).empty());
  EXPECT_EQ(Dirty(Stored<InvitedFolderMember>(invitation.id())),
            std::vector<int>{InvitedFolderMember::kLevelFieldNumber});
  // Removing others leaves the folder record alone; only the user's own leaving, tested next, can
  // change it.
  EXPECT_TRUE(Stored<Folder>(folder.id()).dirty().empty());
  const std::vector<RecordedMetric> metrics = TakeMetrics();
  // Two single events and the joint one. Neither the unknown user nor the invitations add an
  // event, and the joint list names only those who were really removed.
  ASSERT_EQ(metrics.size(), 3);
  EXPECT_EQ(metrics[0].labels.at("user_id"), alice_);
  EXPECT_EQ(metrics[1].labels.at("user_id"), bob_);
  EXPECT_EQ(metrics[2].name, "remove_folder_member_multi");
  EXPECT_EQ(metrics[2].labels.at("recipient_ids"), alice_ + "," + bob_);
}

// A user who leaves keeps the folder through an inheriting parent's membership, or through the
// company's access to the root's workgroup; else it becomes inaccessible. A loop of inheriting
// parents ends the walk.
TEST_F(FolderMembersTest, LeavingAFolderKeepsWhatOtherAccessRemains) {
  enum class Access { kNone, kParentMember, kCompany, kParentLoop };
  const struct {
    Access access;
    // The field numbers expected on the folder after the user has left; empty means that the
    // folder is not touched at all.
    std::vector<int> dirty;
  } kCases[] = {
      {Access::kNone, {Folder::kInaccessibleFieldNumber}},
      {Access::kParentMember, {}},
      {Access::kCompany, {Folder::kPermitsFieldNumber}},
      {Access::kParentLoop, {Folder::kInaccessibleFieldNumber}},
  };
  // The company is set for all rows, so the first row also shows that belonging to a company gives
  // no access by itself: its root has no workgroup.
  user_.set_company_id(NewId(proto::id::COMPANY));
  Put(user_);
  for (const auto& c : kCases) {
    Folder root = PutFolder(FolderEnum_Class_STANDARD, FolderEnum_Type_SHARED);
    Folder folder = PutFolder(FolderEnum_Class_STANDARD, FolderEnum_Type_SHARED, &root);
    // The membership is on the parent only, so the folder has to look upwards to find it.
    if (c.access == Access::kParentMember) PutMember(root.id(), user_id());
    if (c.access == Access::kCompany) {
      Workgroup workgroup;
      workgroup.set_id(NewId(proto::id::WORKGROUP));
      // The workgroup belongs to the user's own company and is open to it for editing, which is
      // what the permits below are derived from.
      workgroup.set_company_id(user_.company_id());
      workgroup.mutable_company_privacy_settings()->set_privacy_type(
          proto::teams::WorkgroupEnum_PrivacyType_OPEN);
      workgroup.mutable_company_privacy_settings()->set_company_mode(
          proto::teams::WorkgroupEnum_CompanyAccessMode_EDIT);
      Put(workgroup);
      // Only the root names the workgroup. The folder being left does not, so the handler has to
      // go through the root to find it.
      root.set_workgroup_id(workgroup.id());
      Put(root);
    }
    if (c.access == Access::kParentLoop) {
      // The folder's parent is the root and the root's parent is now the folder, so a walk that
      // did not remember where it had been would never end.
      root.set_parent_id(folder.id());
      Put(root);
    }
    // Stored last, as the membership that the request takes away. Except in the parent member row
    // it is the only one the user has here.
    const FolderMember mine = PutMember(folder.id(), user_id());

    proto::handlers::UpdateFolderMembers_Request request;
    request.set_folder_id(folder.id());
    request.add_remove_user_ids(user_id());
    ASSERT_TRUE(Update(request));
    EXPECT_EQ(Stored<FolderMember>(mine.id()).level(),
              proto::folders::FolderMemberEnum_Level_REMOVED);
    const Folder stored = Stored<Folder>(folder.id());
    EXPECT_EQ(Dirty(stored), c.dirty) << static_cast<int>(c.access);
    // With a loop the walk finds no membership, so the result is the same as with no access at
    // all.
    EXPECT_EQ(stored.inaccessible(), c.access == Access::kNone || c.access == Access::kParentLoop);
    if (c.access == Access::kCompany) {
      // The repeated field is copied into a vector to compare it whole, so both the set of permits
      // and their order are checked.
      EXPECT_EQ(
          std::vector<int>(stored.permits().permits().begin(), stored.permits().permits().end()),
          (std::vector<int>{Permit::GUEST, Permit::READ, Permit::CREATE_THREAD,
                            Permit::CREATE_OR_MOVE_CHILD_FOLDER, Permit::DELETE_OBJECT,
                            Permit::JOIN}));
      EXPECT_EQ(stored.permits().source(), proto::access::COMPANY);
    }
  }
}

// Three ids fail for different reasons: no such folder, a path whose root is not stored, and a
// root whose workgroup is not stored.
TEST_F(FolderMembersTest, RefusesAFolderWithoutItsRootOrItsRootsWorkgroup) {
  Folder no_root = PutFolder();
  // The path lists ids from the root down to the folder itself, separated by commas. Its first id
  // is new and has no record, so the root cannot be found.
  no_root.set_full_path(NewId(proto::id::FOLDER) + "," + no_root.id());
  Put(no_root);
  Folder root = PutFolder();
  root.set_workgroup_id(NewId(proto::id::WORKGROUP));
  Put(root);
  const Folder in_workgroup = PutFolder(FolderEnum_Class_STANDARD, FolderEnum_Type_PRIVATE, &root);
  for (const std::string& id : {NewId(proto::id::FOLDER), no_root.id(), in_workgroup.id()}) {
    proto::handlers::UpdateFolderMembers_Request request;
    request.set_folder_id(id);
    request.add_share_user_ids(alice_);
    EXPECT_FALSE(Update(request)) << id;
    // A refusal must come before anything is written, even though the folder itself was found in
    // two of the cases.
    EXPECT_TRUE(changes_->ids().empty());
  }
  EXPECT_TRUE(TakeMetrics().empty());
}

TEST_F(FolderMembersTest, JoinsAFolderThroughTheArchive) {
  Folder folder = PutFolder(FolderEnum_Class_STANDARD, FolderEnum_Type_SHARED);
  // Two permits to start with, so that the check below can tell a replaced list from one that was
  // added to.
  folder.mutable_permits()->add_permits(Permit::READ);
  folder.mutable_permits()->add_permits(Permit::JOIN);
  Put(folder);
  ASSERT_TRUE(Join(folder.id()));

  const Folder stored = Stored<Folder>(folder.id());
  // The whole list gives way to the single permit ALL: two entries before, one after.
  EXPECT_EQ(stored.permits().permits_size(), 1);
  EXPECT_EQ(stored.permits().permits(0), Permit::ALL);
  EXPECT_EQ(Dirty(stored), std::vector<int>{Folder::kPermitsFieldNumber});
  EXPECT_TRUE(Members(folder.id()).contains(user_id()));
  // Looked up by the object, because a link without a position does not appear in its folder's own
  // list.
  const std::vector<std::string> links = List("FolderObject/object/" + folder.id());
  ASSERT_EQ(links.size(), 1);
  const FolderObject link = Stored<FolderObject>(links[0]);
  EXPECT_EQ(link.folder_id(), user_.archive_folder_id());
  EXPECT_FALSE(link.has_position());
  EXPECT_TRUE(TakeMetrics().empty());
}

// A folder that lists what may be done in it must allow joining.
TEST_F(FolderMembersTest, JoinsOnlyAFolderThatAllowsIt) {
  // The first row lists nothing and so forbids nothing. ALL includes joining, while a list with
  // neither JOIN nor ALL refuses it.
  const struct {
    std::vector<Permit::PermitType> permits;
    bool joined;
  } kCases[] = {
      {{}, true},
      {{Permit::READ, Permit::JOIN}, true},
      {{Permit::ALL}, true},
      {{Permit::READ, Permit::CREATE_THREAD}, false},
  };
  for (const auto& c : kCases) {
    Folder folder = PutFolder(FolderEnum_Class_STANDARD, FolderEnum_Type_SHARED);
    for (const Permit::PermitType permit : c.permits) folder.mutable_permits()->add_permits(permit);
    Put(folder);
    EXPECT_EQ(Join(folder.id()), c.joined) << c.permits.size();
    // A refused join writes nothing, and a successful one must have written something.
    EXPECT_EQ(changes_->ids().empty(), !c.joined);
  }
  EXPECT_FALSE(Join(NewId(proto::id::FOLDER)));
}

}  // namespace
}  // namespace syncer::handlers_test
