// The company handlers, called as the interface calls them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/handlers/companies.pb.h"
#include "syncer/app/handlers/handlers_test_support.h"

namespace syncer::handlers_test {
namespace {

// Every test starts with one stored company that has nothing but an id. company_ is the copy that
// was put; the handlers work on the stored record, so results are read back with Stored.
class CompaniesTest : public HandlersTest {
 protected:
  CompaniesTest() {
    company_.set_id(NewId(proto::id::COMPANY));
    Put(company_);
  }

  // `kind` has to fit Record, as nothing here checks that the two belong together. The record
  // returned is a copy: a test that changes it must Put it again for the handler to see the
  // change.
  template <typename Record>
  Record PutRecord(proto::id::Type kind) {
    Record record;
    record.set_id(NewId(kind));
    record.set_company_id(company_.id());
    Put(record);
    return record;
  }

  // The hash serves as a label, so the expected order of a logo can be written as a list of
  // hashes.
  static proto::files::Image Image(int width, int height, const std::string& hash) {
    proto::files::Image image;
    image.set_width(width);
    image.set_height(height);
    image.set_hash(hash);
    return image;
  }

  Company company_;
};

TEST_F(CompaniesTest, UpdateCompanyMembersChangesMembersAndInvitations) {
  CompanyMember member = PutRecord<CompanyMember>(proto::id::COMPANY_MEMBER);
  member.set_user_id("user7");
  // Starts disabled so that enabling it is a visible change.
  member.set_disabled(true);
  Put(member);
  const auto invitation = PutRecord<InvitedCompanyMember>(proto::id::INVITED_COMPANY_MEMBER);
  const auto reminded = PutRecord<InvitedCompanyMember>(proto::id::INVITED_COMPANY_MEMBER);

  proto::handlers::UpdateCompanyMembers_Request request;
  request.set_company_id(company_.id());
  request.add_enable_member_ids(member.id());
  request.add_disable_member_ids(NewId(proto::id::COMPANY_MEMBER));  // Not stored: skipped.
  proto::users::AddressBookContact* contact = request.add_invite_contacts();
  contact->set_name("Ada");
  contact->add_emails("ada@example.com");
  contact->set_suppress_invite_notification(true);
  request.add_invite_user_ids("user9");
  request.add_remove_invited_member_ids(invitation.id());
  request.add_remind_invited_member_ids(reminded.id());
  ASSERT_TRUE(Run(proto::handlers::UPDATE_COMPANY_MEMBERS, request));

  const CompanyMember enabled = Stored<CompanyMember>(member.id());
  EXPECT_FALSE(enabled.disabled());
  // Dirty lists field numbers. Here 11 stands for "disabled", the one field the handler marks on a
  // member; on invitations 9 is the level and 13 the reminder.
  EXPECT_EQ(Dirty(enabled), std::vector<int>{11});
  EXPECT_EQ(Dirty(Stored<InvitedCompanyMember>(invitation.id())), std::vector<int>{9});
  EXPECT_TRUE(Stored<InvitedCompanyMember>(reminded.id()).send_reminder());
  EXPECT_EQ(Dirty(Stored<InvitedCompanyMember>(reminded.id())), std::vector<int>{13});

  std::vector<InvitedCompanyMember> made;
  for (const std::string& id : changes_->ids()) {
    // The changes also name the records that were there before. Only the invitations made by this
    // run have temporary ids.
    if (!ID::IsTempId(id)) continue;
    made.push_back(Stored<InvitedCompanyMember>(id));
    EXPECT_EQ(made.back().company_id(), company_.id());
    EXPECT_EQ(Dirty(made.back()), std::vector<int>{1});
  }
  ASSERT_EQ(made.size(), 2u);
  // The order of the ids says nothing about which invitation was made first, so the two are told
  // apart by content: the one made from a contact has an email.
  const bool first_is_contact = made[0].has_email();
  const InvitedCompanyMember& by_contact = made[first_is_contact ? 0 : 1];
  EXPECT_EQ(by_contact.contact_info(), "ada@example.com");
  EXPECT_EQ(by_contact.name(), "Ada");
  EXPECT_TRUE(by_contact.suppress_notification());
  EXPECT_EQ(made[first_is_contact ? 1 : 0].user_id(), "user9");

  const std::vector<RecordedMetric> metrics = TakeMetrics();
  // One metric for the whole request: the member that is not stored gives none, and neither do the
  // four kinds of invitation change.
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0].name, "enable_company_member");
  EXPECT_EQ(metrics[0].labels, (std::map<std::string, std::string>{{"company_id", company_.id()},
                                                                   {"user_id", "user7"}}));

  // The same request with a company that is not stored fails as a whole, although the ids in its
  // lists are still good.
  request.set_company_id(NewId(proto::id::COMPANY));
  EXPECT_FALSE(Run(proto::handlers::UPDATE_COMPANY_MEMBERS, request));
}

TEST_F(CompaniesTest, AnInvitationNamedTwiceKeepsBothChanges) {
  const auto invitation = PutRecord<InvitedCompanyMember>(proto::id::INVITED_COMPANY_MEMBER);
  proto::handlers::UpdateCompanyMembers_Request request;
  request.set_company_id(company_.id());
  request.add_remove_invited_member_ids(invitation.id());
  request.add_remind_invited_member_ids(invitation.id());
  ASSERT_TRUE(Run(proto::handlers::UPDATE_COMPANY_MEMBERS, request));
  // One working copy: the reminder does not undo the withdrawal.
  const InvitedCompanyMember stored = Stored<InvitedCompanyMember>(invitation.id());
  EXPECT_EQ(stored.level(), proto::teams::InvitedCompanyMemberEnum::REMOVED);
  EXPECT_TRUE(stored.send_reminder());
  // The numbers come in the order of marking: the handler goes through the removals before the
  // reminders, whichever was added to the request first.
  EXPECT_EQ(Dirty(stored), (std::vector<int>{9, 13}));
}

TEST_F(CompaniesTest, LogoImagesStayOrderedByWidth) {
  struct Case {
    std::vector<proto::files::Image> stored;
    proto::files::Image added;
    std::vector<std::string> hashes;
  };
  // In the first case the new image goes in ahead of "old", which is then dropped for having the
  // same size. In the second no stored image is as wide as 256, so the new one goes to the end.
  const std::vector<Case> cases = {
      {{Image(32, 32, "s"), Image(64, 64, "old"), Image(128, 128, "l")},
       Image(64, 64, "new"),
       {"s", "new", "l"}},
      {{Image(32, 32, "s")}, Image(256, 256, "xl"), {"s", "xl"}},
      {{}, Image(64, 64, "only"), {"only"}},
      // Same width, another height: both kept, the new one first.
      {{Image(64, 32, "wide")}, Image(64, 64, "square"), {"square", "wide"}},
  };
  for (const Case& c : cases) {
    // Each case puts a fresh copy under the same id, so the logo left by the case before is
    // overwritten.
    Company company = company_;
    company.clear_logo();
    for (const proto::files::Image& image : c.stored) *company.mutable_logo()->add_images() = image;
    Put(company);
    proto::handlers::UpdateCompany_Request request;
    request.set_company_id(company.id());
    *request.mutable_logo_image() = c.added;
    ASSERT_TRUE(Run(proto::handlers::UPDATE_COMPANY, request));
    std::vector<std::string> hashes;
    const Company stored = Stored<Company>(company.id());
    for (const auto& image : stored.logo().images()) {
      hashes.push_back(image.hash());
    }
    EXPECT_EQ(hashes, c.hashes) << c.added.hash();
  }
}

TEST_F(CompaniesTest, UpdateCompanyAppliesItsFieldsInOrder) {
  Company company = company_;
  Company_SlackTeam* team = company.add_slack_teams();
  team->set_team_id("T1");
  Put(company);

  proto::handlers::UpdateCompany_Request request;
  request.set_company_id(company.id());
  request.mutable_logo()->add_images()->set_hash("whole");
  *request.mutable_logo_image() = Image(10, 10, "ignored");  // A whole logo wins.
  request.set_name("Orbit");
  request.set_subdomain("orbit");
  request.mutable_slack_team()->set_team_id("T1");
  request.mutable_slack_team()->mutable_settings()->set_auto_join(true);
  ASSERT_TRUE(Run(proto::handlers::UPDATE_COMPANY, request));
  Company stored = Stored<Company>(company.id());
  // In the order the handler marks them, not sorted: logo, name, subdomain and then the linked
  // teams. The logo appears once, because the single image was never looked at.
  EXPECT_EQ(Dirty(stored), (std::vector<int>{25, 6, 24, 38}));
  ASSERT_EQ(stored.logo().images_size(), 1);
  EXPECT_EQ(stored.logo().images(0).hash(), "whole");
  EXPECT_TRUE(stored.slack_teams(0).settings().auto_join());

  // A team that is not linked changes nothing, and the company is still written.
  Put(company);
  proto::handlers::UpdateCompany_Request other;
  other.set_company_id(company.id());
  other.mutable_slack_team()->set_team_id("T2");
  ASSERT_TRUE(Run(proto::handlers::UPDATE_COMPANY, other));
  // No field is marked dirty, yet the id is among the changes: the handler marks the company as
  // changed before it looks at any field of the request.
  EXPECT_TRUE(Stored<Company>(company.id()).dirty().empty());
  EXPECT_EQ(changes_->ids().count(company.id()), 1u);
}

TEST_F(CompaniesTest, ElementPreferencesReplaceTheTouchedKeysAndNoteThemDirty) {
  Company company = company_;
  proto::elements::ElementPreferences* stored_prefs = company.add_element_preferences();
  stored_prefs->set_element_config_id("chart");
  // The update below carries no time of its own, and this value has to survive the merge.
  stored_prefs->set_last_updated_usec(11);
  for (const char* key : {"k1", "k2"}) {
    auto* pref = stored_prefs->add_prefs();
    pref->set_key(key);
    pref->set_value("old");
  }
  Put(company);

  proto::handlers::UpdateCompany_Request request;
  request.set_company_id(company.id());
  proto::elements::ElementPreferences* update = request.mutable_element_preferences();
  update->set_element_config_id("chart");
  update->add_prefs()->set_key("k1");  // No value: deletes k1.
  auto* added = update->add_prefs();
  added->set_key("k3");
  added->set_value("new");
  ASSERT_TRUE(Run(proto::handlers::UPDATE_COMPANY, request));
  // Run twice on purpose. The second run finds k1 gone and k3 in place, so the preferences stay as
  // they are, but it is still noted as an update of its own.
  ASSERT_TRUE(Run(proto::handlers::UPDATE_COMPANY, request));

  const Company stored = Stored<Company>(company.id());
  // Marks are not merged: the field appears once for each run.
  EXPECT_EQ(Dirty(stored), (std::vector<int>{60, 60}));
  ASSERT_EQ(stored.element_preferences_size(), 1);
  const auto& prefs = stored.element_preferences(0);
  EXPECT_EQ(prefs.last_updated_usec(), 11);
  std::vector<std::string> keys;
  for (const auto& pref : prefs.prefs()) keys.push_back(pref.key() + "=" + pref.value());
  // k1 is deleted and k3 added, while k2, which the update does not name, keeps its old value and
  // comes after the touched key.
  EXPECT_EQ(keys, (std::vector<std::string>{"k3=new", "k2=old"}));
  // Each update leaves a dirty entry of its own.
  ASSERT_EQ(stored.dirty_element_preferences_size(), 2);
  // The entry names every key of the request, including k1, which the second run no longer found.
  // Deleted keys have to be listed too, since the preferences themselves no longer show them.
  EXPECT_EQ(std::vector<std::string>(stored.dirty_element_preferences(1).keys().begin(),
                                     stored.dirty_element_preferences(1).keys().end()),
            (std::vector<std::string>{"k1", "k3"}));
}

}  // namespace
}  // namespace syncer::handlers_test
