// The handlers of the signed-in user's own records, called as the interface calls them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/handlers/read_state.pb.h"
#include "proto/handlers/users.pb.h"
#include "syncer/app/handlers/handlers_test_support.h"

namespace syncer::handlers_test {
namespace {

// Runs the handlers that change the signed-in user's own records against a stored user, then reads
// the records back to compare values and dirty field numbers. The fixture's constructor fills
// user_ and stores it, and user_ itself stays as seeded unless a test edits it, so putting it
// again returns the store to a known state. Requests go in through Run under their handler id, and
// results come out through Stored. A second fixture signs in without storing a user, and there the
// same calls must be refused.
class UsersTest : public HandlersTest {
 protected:
  UsersTest() : HandlersTest(SignedInUserId()) {
    user_.set_id(SignedInUserId());
    for (const char* color : {"red", "blue", "green"}) {
      user_.add_recently_picked_colors()->set_color(color);
    }
    user_.add_emails()->set_address("ada@example.com");
    user_.add_unverified_emails()->set_address("old@example.com");
    user_.add_unverified_emails()->set_address("new@example.com");
    user_.set_gender(proto::users::Gender::FEMALE);
    Put(user_);
  }

  // The shared data, under each request's own numbers.
  template <typename Request>
  static Request Shared() {
    // Both request types name these fields alike, so one template fills either and the two
    // handlers get equal data.
    Request request;
    request.set_seen_signals_usec(5);
    request.set_read_signals_usec(6);
    request.add_usage_milestones("no_such_milestone");
    request.add_usage_milestones("created_folder");
    request.add_scoped_search_nux_seen_locations(proto::navigation::NavigationLocation(1));
    request.add_recent_task_searches();
    // Green is among the seeded colors and yellow is not. Green is expected to be updated in
    // place, keeping index 2 and taking the time 99, while yellow is appended after it.
    for (const char* color : {"green", "yellow"}) {
      proto::users::RecentlyPickedColor* picked = request.add_recently_picked_colors();
      picked->set_color(color);
      picked->set_last_use_usec(99);
    }
    proto::users::RecentlyPickedImage* image = request.add_recently_picked_images();
    // No image is stored beforehand, yet the deleted entry is expected to be kept as an entry of
    // its own.
    image->mutable_original()->set_hash("h1");
    image->set_deleted(true);
    return request;
  }

  User user_;
};

TEST_F(UsersTest, BothUpdatesApplyTheSharedDataAlike) {
  ASSERT_TRUE(Run(proto::handlers::UPDATE_USER, Shared<proto::handlers::UpdateUser_Request>()));
  const User by_full = Stored<User>(user_.id());
  // Puts the seeded record back so that the second handler starts from the same state as the
  // first. Without this the marks and colors of the first call would still be there.
  Put(user_);
  ASSERT_TRUE(Run(proto::handlers::UPDATE_USER_LIMITED,
                  Shared<proto::handlers::UpdateUserLimited_Request>()));
  const User by_limited = Stored<User>(user_.id());
  EXPECT_EQ(by_full.SerializeAsString(), by_limited.SerializeAsString());

  // Vectors compare element by element, so this fixes the order in which the fields are marked as
  // well as which ones are.
  EXPECT_EQ(Dirty(by_full), (std::vector<int>{30, 106, 24, 96, 81, 84, 98}));
  EXPECT_TRUE(by_full.usage_milestones().created_folder());
  // The nested message keeps a dirty list of its own, apart from the user's.
  EXPECT_EQ(std::vector<int>(by_full.feature_usage().dirty().begin(),
                             by_full.feature_usage().dirty().end()),
            std::vector<int>{2});
  std::vector<std::string> colors;
  for (const auto& picked : by_full.recently_picked_colors()) colors.push_back(picked.color());
  EXPECT_EQ(colors, (std::vector<std::string>{"red", "blue", "green", "yellow"}));
  EXPECT_EQ(by_full.recently_picked_colors(2).last_use_usec(), 99);
  ASSERT_EQ(by_full.recently_picked_images_size(), 1);
  EXPECT_TRUE(by_full.recently_picked_images(0).deleted());
}

TEST_F(UsersTest, UpdateUserMarksOnlyWhatChanged) {
  proto::handlers::UpdateUser_Request request;
  request.set_country("NZ");
  request.set_language("en");
  request.mutable_email_notifications()->set_address("ada@example.com");  // Sends already.
  request.set_gender(proto::users::Gender::FEMALE);                       // Unchanged.
  request.mutable_removed_unverified_email()->set_address("old@example.com");
  request.add_personal_task_thread_ids("");
  request.add_personal_task_thread_ids("x");
  request.mutable_notification_settings()->set_show_in_inbox(false);
  request.mutable_notification_settings()->set_desktop_settings(
      proto::users::NotificationSettings::ALL_ACTIVITY);
  ASSERT_TRUE(Run(proto::handlers::UPDATE_USER, request));

  User user = Stored<User>(user_.id());
  // Repeating the stored address and gender leaves no mark: 23 and 7, which the second request
  // adds, are absent here.
  EXPECT_EQ(Dirty(user), (std::vector<int>{39, 76, 51, 40, 90}));
  EXPECT_EQ(user.personal_task_thread_ids_size(), 1);
  ASSERT_EQ(user.unverified_emails_size(), 1);
  EXPECT_EQ(user.unverified_emails(0).address(), "new@example.com");
  EXPECT_TRUE(user.notification_settings().show_in_inbox());  // The server's to set.
  EXPECT_EQ(user.notification_settings().desktop_settings(),
            proto::users::NotificationSettings::ALL_ACTIVITY);

  // Clearing drops the fields of the first request, so whatever joins the dirty list now comes
  // from these two settings.
  request.Clear();
  request.mutable_email_notifications()->set_address("ada@example.com");
  request.mutable_email_notifications()->set_send_notifications(false);
  request.set_gender(proto::users::Gender::MALE);
  ASSERT_TRUE(Run(proto::handlers::UPDATE_USER, request));
  user = Stored<User>(user_.id());
  // Marks pile up across calls: the five earlier numbers stay in place and the new ones follow
  // them.
  EXPECT_EQ(Dirty(user), (std::vector<int>{39, 76, 51, 40, 90, 23, 7}));
  EXPECT_FALSE(user.emails(0).send_notifications());
}

TEST_F(UsersTest, AVisitHeadsTheSidebarsRecentItems) {
  // The folder is stored before the user record names it, so the first visit below succeeds and
  // changes nothing.
  Folder sidebar;
  sidebar.set_id(NewId(proto::id::FOLDER));
  Put(sidebar);
  proto::handlers::RecordObjectVisit_Request visit;
  const std::string thread_id = NewId(proto::id::THREAD);
  visit.set_object_id(thread_id);
  // No sidebar yet: nothing to keep the visit in.
  EXPECT_TRUE(Run(proto::handlers::RECORD_OBJECT_VISIT, visit));
  EXPECT_TRUE(changes_->ids().empty());

  user_.set_sidebar_folder_id(sidebar.id());
  Put(user_);
  const std::string folder_id = NewId(proto::id::FOLDER);
  // The thread is visited twice, with the folder in between. The last visit must replace the
  // thread's earlier entry and move it to the front, which leaves two items and not three.
  for (const auto& [id, priority] : std::vector<std::pair<std::string, int64_t>>{
           {thread_id, 1}, {folder_id, 2}, {thread_id, 3}}) {
    visit.set_object_id(id);
    visit.set_priority(priority);
    ASSERT_TRUE(Run(proto::handlers::RECORD_OBJECT_VISIT, visit));
  }
  const Folder stored = Stored<Folder>(sidebar.id());
  // The visits are written without any dirty mark on the folder.
  EXPECT_TRUE(stored.dirty().empty());
  const auto& items = stored.generated_sidebar().recent_items();
  ASSERT_EQ(items.size(), 2);
  EXPECT_EQ(items[0].object_id(), thread_id);
  EXPECT_EQ(items[0].priority(), 3);
  EXPECT_EQ(items[0].object_type(), proto::affinity::THREAD);
  EXPECT_EQ(items[1].object_type(), proto::affinity::FOLDER);

  // The user and the sidebar are both in place here, so the kind of the id is what gets this visit
  // refused.
  visit.set_object_id(NewId(proto::id::MESSAGE));
  EXPECT_FALSE(Run(proto::handlers::RECORD_OBJECT_VISIT, visit));
}

// Signed in, with no record of the user stored.
class WithoutUserRecordTest : public HandlersTest {
 protected:
  // Nothing is put after signing in, so the user's id is known but a lookup of the record finds
  // nothing.
  WithoutUserRecordTest() : HandlersTest(SignedInUserId()) {}
};

TEST_F(WithoutUserRecordTest, TheUsersOwnHandlersAreRefused) {
  EXPECT_FALSE(Run(proto::handlers::UPDATE_USER, proto::handlers::UpdateUser_Request()));
  EXPECT_FALSE(
      Run(proto::handlers::UPDATE_USER_LIMITED, proto::handlers::UpdateUserLimited_Request()));
  proto::handlers::RecordObjectVisit_Request visit;
  // A thread id is accepted when the user is stored, so the refusal comes from the missing record.
  visit.set_object_id(NewId(proto::id::THREAD));
  EXPECT_FALSE(Run(proto::handlers::RECORD_OBJECT_VISIT, visit));
  proto::handlers::MarkWorkgroupsAsObserved_Request observed;
  observed.add_workgroup_ids("w1");
  EXPECT_FALSE(Run(proto::handlers::MARK_WORKGROUPS_AS_OBSERVED, observed));
  EXPECT_TRUE(changes_->ids().empty());
}

}  // namespace
}  // namespace syncer::handlers_test
