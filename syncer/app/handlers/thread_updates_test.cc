// Changing and deleting threads and documents, called as the interface calls them.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "proto/handlers/documents.pb.h"
#include "proto/handlers/spreadsheets.pb.h"
#include "proto/handlers/threads.pb.h"
#include "syncer/app/handlers/handlers_test_support.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/keys.h"

namespace syncer::handlers_test {
namespace {

using proto::access::LinkSettings;

// Calls the handlers through Call with real request messages and then reads the records back from
// the store. The helpers below build the usual records and hide the response messages that carry
// nothing to check.
class ThreadUpdatesTest : public HandlersTest {
 protected:
  // Only the user's id is set here. Tests that need a User record put one themselves, and some
  // rely on there being none.
  ThreadUpdatesTest() : HandlersTest(SignedInUserId()) {}

  // Returns the thread with its id filled in, and with a document_id if a document was asked for.
  // Changing the returned copy has no effect on the store until it is Put again.
  Thread PutThread(bool with_document = false) {
    Thread thread;
    thread.set_title("Roadmap");
    return PutNewThread(thread, with_document);
  }

  // The default position is shared by most links here. The trash test depends on it as the place
  // that a new entry has to sort ahead of.
  FolderObject PutLink(const std::string& folder_id, const std::string& object_id,
                       const std::string& position = "m") {
    FolderObject link;
    link.set_id(NewId(proto::id::FOLDER_OBJECT));
    link.set_folder_id(folder_id);
    link.set_object_id(object_id);
    link.set_object_type(proto::folders::FolderObjectEnum::THREAD);
    link.set_position(position);
    Put(link);
    return link;
  }

  bool UpdateThread(const proto::handlers::UpdateThread_Request& request) {
    proto::handlers::UpdateThread_Response response;
    return Call(proto::handlers::UPDATE_THREAD, request, &response);
  }

  // Takes a temporary id as well as a server id, as one test uses to delete a renamed thread.
  bool DeleteThread(const std::string& id) {
    proto::handlers::DeleteThread_Request request;
    request.set_thread_id(id);
    proto::handlers::DeleteThread_Response response;
    return Call(proto::handlers::DELETE_THREAD, request, &response);
  }
};

// A request without any link field still has to leave link settings on the thread, and without a
// dirty mark for them: title is the only field listed.
TEST_F(ThreadUpdatesTest, RetitlesAThreadAndAlwaysGivesItLinkSettings) {
  const Thread thread = PutThread();
  proto::handlers::UpdateThread_Request request;
  request.set_thread_id(thread.id());
  request.set_title("Roadmap 2027");
  ASSERT_TRUE(UpdateThread(request));
  const Thread stored = Stored<Thread>(thread.id());
  EXPECT_EQ(stored.title(), "Roadmap 2027");
  EXPECT_EQ(stored.inbox_record().effective_title(), "Roadmap 2027");
  EXPECT_TRUE(stored.has_link_settings());
  EXPECT_EQ(Dirty(stored), std::vector<int>{Thread::kTitleFieldNumber});
}

// Each row sends one link mode to a fresh thread. The first three are accepted, and the last three
// cover the refusals: no workgroup, view settings on an editor link, and VIEW on an editor link
// that has no view settings.
TEST_F(ThreadUpdatesTest, SetsTheLinkThatGivesGuestsOrAWorkgroupAccess) {
  const struct {
    const char* name;
    bool personal;
    proto::access::Mode mode;
    // Left empty, the field is not set in the request at all, which sends the handler down the
    // workgroup branch.
    std::optional<bool> allow_guests;
    const char* workgroup_id;
    LinkSettings::LinkType link_type;
    bool with_view_settings;
    bool answered;
    // Field numbers in the order in which the handler marks them. The personal row expects 14
    // before 21 because the personal flag is marked before the link settings.
    std::vector<int> dirty;
  } kCases[] = {
      {"guests view",
       false,
       proto::access::VIEW,
       true,
       nullptr,
       LinkSettings::DEFAULT,
       false,
       true,
       {21}},
      {"personal workgroup",
       true,
       proto::access::EDIT,
       std::nullopt,
       "wg1",
       LinkSettings::DEFAULT,
       false,
       true,
       {14, 21}},
      {"editor link",
       false,
       proto::access::EDIT,
       true,
       nullptr,
       LinkSettings::EDITOR_LINK,
       false,
       true,
       {71}},
      {"no workgroup",
       false,
       proto::access::EDIT,
       std::nullopt,
       nullptr,
       LinkSettings::DEFAULT,
       false,
       false,
       {}},
      {"editor view settings",
       false,
       proto::access::EDIT,
       true,
       nullptr,
       LinkSettings::EDITOR_LINK,
       true,
       false,
       {}},
      {"editor view defaults",
       false,
       proto::access::VIEW,
       true,
       nullptr,
       LinkSettings::EDITOR_LINK,
       false,
       false,
       {}},
  };
  for (const auto& c : kCases) {
    Thread thread = PutThread();
    thread.set_personal(c.personal);
    // PutThread has stored the thread already; this second write brings in the personal flag.
    Put(thread);
    proto::handlers::UpdateThread_Request request;
    request.set_thread_id(thread.id());
    request.set_link_mode(c.mode);
    if (c.allow_guests) request.set_allow_guests(*c.allow_guests);
    if (c.workgroup_id != nullptr) request.set_workgroup_id(c.workgroup_id);
    request.set_link_type(c.link_type);
    // The value does not matter here. Merely carrying view settings is enough for an editor link
    // to be refused.
    if (c.with_view_settings) request.mutable_view_settings()->set_show_diffs(false);
    EXPECT_EQ(UpdateThread(request), c.answered) << c.name;
    const Thread stored = Stored<Thread>(thread.id());
    // Checked for refused rows too: their empty list shows that a false answer left no mark on the
    // stored thread.
    EXPECT_EQ(Dirty(stored), c.dirty) << c.name;
    if (!c.answered) continue;
    // Reads the same settings that the handler chose to write, so a mode stored on the wrong link
    // would fail the checks below.
    const LinkSettings& link = c.link_type == LinkSettings::EDITOR_LINK
                                   ? stored.edit_link_settings()
                                   : stored.link_settings();
    if (c.allow_guests) {
      EXPECT_TRUE(link.allow_guests()) << c.name;
      EXPECT_EQ(link.guest_mode(), c.mode) << c.name;
    } else {
      EXPECT_FALSE(link.allow_guests()) << c.name;
      EXPECT_EQ(link.workgroup_mode(), c.mode) << c.name;
      EXPECT_EQ(link.workgroup_id(), c.workgroup_id) << c.name;
    }
    // Holds for each accepted row, since none of them uses NONE. In the personal row the flag was
    // true before the call.
    EXPECT_FALSE(stored.personal()) << c.name;
  }
}

// Neither the request nor the new thread has view settings, the one combination in which the
// handler fills in its defaults.
TEST_F(ThreadUpdatesTest, GivesAViewLinkTheReadersDefaultViewSettings) {
  const Thread thread = PutThread();
  proto::handlers::UpdateThread_Request request;
  request.set_thread_id(thread.id());
  request.set_link_mode(proto::access::VIEW);
  request.set_allow_guests(true);
  ASSERT_TRUE(UpdateThread(request));
  // Taken by value, so that it does not depend on the Thread it was read from.
  const LinkSettings::ViewSettings view =
      Stored<Thread>(thread.id()).link_settings().view_settings();
  EXPECT_FALSE(view.show_conversation());
  EXPECT_TRUE(view.show_diffs());
  EXPECT_TRUE(view.allow_messages());
  EXPECT_TRUE(view.allow_comments());
}

// Sends one request twice, first without a membership and then with one, and checks that the
// membership and the thread end up with equal settings.
TEST_F(ThreadUpdatesTest, ChangesTheUsersNotificationsOnTheMembershipOnce) {
  const Thread thread = PutThread();
  proto::handlers::UpdateThread_Request request;
  request.set_thread_id(thread.id());
  request.set_notification_level(proto::users::NotificationLevel::NOTIFY);
  request.mutable_notification_settings()->set_show_in_inbox(false);
  // The handler looks for the membership before it changes anything about notifications, and gives
  // up when there is none.
  EXPECT_FALSE(UpdateThread(request));  // Not a member.

  ThreadMember member;
  member.set_id(NewId(proto::id::THREAD_MEMBER));
  member.set_thread_id(thread.id());
  member.set_user_id(SignedInUserId());
  // Set beforehand and absent from the request, so it survives only if the handler merges the
  // settings rather than replacing them.
  member.mutable_notification_settings()->set_desktop_settings(
      proto::users::NotificationSettings::ALL_ACTIVITY);
  Put(member);
  ASSERT_TRUE(UpdateThread(request));
  const ThreadMember stored_member = Stored<ThreadMember>(member.id());
  // One mark for the level and one for the settings, in the handler's order.
  EXPECT_EQ(Dirty(stored_member), (std::vector<int>{14, 19}));
  EXPECT_EQ(stored_member.notification_level(), proto::users::NotificationLevel::NOTIFY);
  EXPECT_FALSE(stored_member.notification_settings().show_in_inbox());
  EXPECT_EQ(stored_member.notification_settings().desktop_settings(),
            proto::users::NotificationSettings::ALL_ACTIVITY);
  const Thread stored = Stored<Thread>(thread.id());
  // The thread has its own pair of marks. A refused first call that had been stored would show up
  // here as extra entries.
  EXPECT_EQ(Dirty(stored), (std::vector<int>{12, 41}));
  // Compares the complete messages, so the thread must also have the desktop setting that was
  // never in the request.
  EXPECT_EQ(stored.notification_settings().SerializeAsString(),
            stored_member.notification_settings().SerializeAsString());
}

// Covers both ways to change the list: a non-empty list replaces it, and a single entry removes
// its equal.
TEST_F(ThreadUpdatesTest, ReplacesAndRemovesThreadUpdates) {
  const Thread thread = PutThread();
  proto::handlers::UpdateThread_Request request;
  request.set_thread_id(thread.id());
  request.add_thread_updates()->set_destination(proto::threads::ThreadUpdate::SLACK);
  request.add_thread_updates()->set_destination(proto::threads::ThreadUpdate::UNKNOWN);
  ASSERT_TRUE(UpdateThread(request));

  // A separate request, since a list in the same one would be put in place before the removal
  // runs.
  proto::handlers::UpdateThread_Request remove;
  remove.set_thread_id(thread.id());
  remove.mutable_removed_thread_update()->set_destination(proto::threads::ThreadUpdate::SLACK);
  ASSERT_TRUE(UpdateThread(remove));
  ASSERT_TRUE(UpdateThread(remove));  // No longer there: nothing changes.
  const Thread stored = Stored<Thread>(thread.id());
  ASSERT_EQ(stored.thread_updates_size(), 1);
  EXPECT_EQ(stored.thread_updates(0).destination(), proto::threads::ThreadUpdate::UNKNOWN);
  // One mark from the replacement and one from the first removal. The second removal found no
  // match and added none, though it still returned true.
  EXPECT_EQ(Dirty(stored), (std::vector<int>{57, 57}));
}

// Sends fields of each sort at once: two that are mirrored in the thread's inbox record, a plain
// one, and two that are compared with the stored value first.
TEST_F(ThreadUpdatesTest, UpdatesADocumentAndItsThreadsInboxEntryInOneCopy) {
  const Thread thread = PutThread(true);
  proto::handlers::UpdateDocument_Request request;
  request.set_document_id(thread.document_id());
  request.mutable_miniapp_mode()->set_type(proto::threads::MiniAppMode::PRESENTATION);
  request.set_title("Pitch");
  request.set_show_outline(true);
  request.set_country_code("us");  // The default: not a change.
  request.set_copy_cells_status(proto::threads::CopyCellsStatus::COMPLETE);
  proto::handlers::UpdateDocument_Response response;
  ASSERT_TRUE(Call(proto::handlers::UPDATE_DOCUMENT, request, &response));

  const Document document = Stored<Document>(thread.document_id());
  // Kind, title, outline and copy status, in the order the handler goes through them. The country
  // code is missing because it equals what the document already reads as.
  EXPECT_EQ(Dirty(document), (std::vector<int>{20, 7, 23, 49}));
  EXPECT_EQ(document.title(), "Pitch");
  // Both inbox changes land: the thread is one working copy, written once.
  const Thread stored = Stored<Thread>(thread.id());
  EXPECT_EQ(stored.inbox_record().effective_title(), "Pitch");
  EXPECT_EQ(stored.inbox_record().miniapp_mode_type(), proto::threads::MiniAppMode::PRESENTATION);
  // The thread was written for its inbox copies alone, and that must not put anything in its dirty
  // fields.
  EXPECT_EQ(stored.dirty_size(), 0);

  // The other fields remain in the request, so the wrong id is all that can make it fail.
  request.set_document_id(thread.id());  // Not a document id.
  EXPECT_FALSE(Call(proto::handlers::UPDATE_DOCUMENT, request, &response));
}

TEST_F(ThreadUpdatesTest, DeletesADocumentsThreadIntoTheTrashUnderEitherOfItsIds) {
  const Thread thread = PutThread(true);
  // The thread was made here and has since been named by the server: one link is still listed
  // under its temporary id, one under its server id.
  const std::string temp_id = ID::NewTempThreadId("abc");
  // Maps the temporary id to the server id, which lets a lookup by the temporary id find the
  // stored thread.
  ASSERT_TRUE(database()->db()->Put(db::WriteOptions(), TempIdKey(temp_id), thread.id()).ok());
  const FolderObject by_temp_id = PutLink(NewId(proto::id::FOLDER), temp_id);
  const FolderObject by_server_id = PutLink(NewId(proto::id::FOLDER), thread.id());
  User user;
  user.set_id(SignedInUserId());
  user.set_trash_folder_id(NewId(proto::id::FOLDER));
  Put(user);
  // An entry that is in the trash beforehand. Without it, the check on which entry comes first
  // would prove nothing.
  const FolderObject trashed = PutLink(user.trash_folder_id(), NewId(proto::id::THREAD));

  // Deletes by the temporary id on purpose. The link listed under the server id can then be found
  // only through the stored thread.
  ASSERT_TRUE(DeleteThread(temp_id));
  const Thread stored = Stored<Thread>(thread.id());
  EXPECT_TRUE(stored.deleted());
  // The deletion id was stored in the same write, but only the deleted flag is marked.
  EXPECT_EQ(Dirty(stored), std::vector<int>{3});
  ASSERT_EQ(stored.deletion_id().size(), 12u);
  EXPECT_EQ(stored.deletion_id().find_first_not_of("0123456789abcdef"), std::string::npos);
  for (const FolderObject& link : {by_temp_id, by_server_id}) {
    const FolderObject removed = Stored<FolderObject>(link.id());
    EXPECT_TRUE(removed.deleted()) << link.object_id();
    // Removed links carry the thread's deletion id, just as the trash entry does.
    EXPECT_EQ(removed.deletion_id(), stored.deletion_id());
  }
  const std::vector<std::string> trash = List("FolderObject/folder/" + user.trash_folder_id());
  ASSERT_EQ(trash.size(), 2u);
  const FolderObject entry = Stored<FolderObject>(trash.front());  // First in the trash.
  EXPECT_NE(entry.id(), trashed.id());
  // The trash entry names the thread by its server id, although the request used the temporary
  // one.
  EXPECT_EQ(entry.object_id(), thread.id());
  EXPECT_EQ(entry.deletion_id(), stored.deletion_id());
  const auto metrics = TakeMetrics();
  // The deletion is counted once, however many links it removes, and under the stored id rather
  // than the requested one.
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0].labels.at("thread_id"), thread.id());
}

// A channel without a document gets an empty deletion id, so no trash entry appears even though
// the user has a trash folder.
TEST_F(ThreadUpdatesTest, DeletesAChannelWithoutTrashAndRedrawsTheSidebar) {
  Thread channel = PutThread();
  channel.set_thread_class(proto::threads::ThreadEnum::CHANNEL);
  Put(channel);
  Folder sidebar;
  sidebar.set_id(NewId(proto::id::FOLDER));
  Put(sidebar);
  User user;
  user.set_id(SignedInUserId());
  user.set_trash_folder_id(NewId(proto::id::FOLDER));
  user.set_sidebar_folder_id(sidebar.id());
  Put(user);

  ASSERT_TRUE(DeleteThread(channel.id()));
  const Thread stored = Stored<Thread>(channel.id());
  // Set but empty is different from unset: the handler writes the field for threads without a
  // document too.
  EXPECT_TRUE(stored.has_deletion_id());
  EXPECT_EQ(stored.deletion_id(), "");
  EXPECT_TRUE(List("FolderObject/folder/" + user.trash_folder_id()).empty());
  // The exact set: the sidebar is reported although nothing in it changed, and neither the user
  // nor the trash folder is.
  EXPECT_EQ(changes_->ids(), (std::set<std::string>{channel.id(), sidebar.id()}));
  EXPECT_FALSE(DeleteThread(NewId(proto::id::THREAD)));
}

// The thread loses its document and its place in folders but is not deleted itself.
TEST_F(ThreadUpdatesTest, DeletesADocumentButKeepsItsThreadOutOfItsFolders) {
  const Thread thread = PutThread(true);
  const FolderObject link = PutLink(NewId(proto::id::FOLDER), thread.id());
  proto::handlers::DeleteDocument_Request request;
  request.set_document_id(thread.document_id());
  proto::handlers::DeleteDocument_Response response;
  ASSERT_TRUE(Call(proto::handlers::DELETE_DOCUMENT, request, &response));
  EXPECT_TRUE(Stored<Document>(thread.document_id()).deleted());
  const Thread stored = Stored<Thread>(thread.id());
  EXPECT_FALSE(stored.deleted());
  EXPECT_FALSE(stored.has_document_id());
  // Clearing the document id is the only change marked on the thread.
  EXPECT_EQ(Dirty(stored), std::vector<int>{10});
  EXPECT_TRUE(Stored<FolderObject>(link.id()).deleted());
  // The handler passes an empty deletion id here, and the link must then have the field unset, not
  // set to an empty string.
  EXPECT_FALSE(Stored<FolderObject>(link.id()).has_deletion_id());
}

// Runs two toggles without a value, then one with an explicit value that matches the stored state.
TEST_F(ThreadUpdatesTest, TogglesASectionsCheckedState) {
  Section section;
  section.set_id(NewId(proto::id::SECTION));
  Put(section);
  proto::handlers::ToggleSectionCheckedState_Request request;
  request.set_section_id(section.id());
  proto::handlers::ToggleSectionCheckedState_Response response;
  // The section starts without a checked value, which reads as false. The first call therefore
  // gives true and the second gives false again.
  const bool kExpected[] = {true, false};
  for (bool expected : kExpected) {
    ASSERT_TRUE(Call(proto::handlers::TOGGLE_SECTION_CHECKED_STATE, request, &response));
    EXPECT_EQ(Stored<Section>(section.id()).attributes().checked(), expected);
  }
  // The section is already unchecked at this point, so a handler that flipped the state regardless
  // would leave it checked.
  request.set_checked(false);
  ASSERT_TRUE(Call(proto::handlers::TOGGLE_SECTION_CHECKED_STATE, request, &response));
  const Section stored = Stored<Section>(section.id());
  EXPECT_FALSE(stored.attributes().checked());
  EXPECT_EQ(stored.updated_usec(), kNow);
  // Three calls, three marks: the last one counts as well, though it changed nothing.
  EXPECT_EQ(Dirty(stored), (std::vector<int>{16, 16, 16}));
}

TEST_F(ThreadUpdatesTest, RecordsTaskChangesInTheUsersRecord) {
  proto::handlers::UpdateTasks_Request request;
  proto::handlers::UpdateTasks_Response response;
  EXPECT_FALSE(Call(proto::handlers::UPDATE_TASKS, request, &response));  // No user.
  User user;
  user.set_id(SignedInUserId());
  // A stored entry with only pinned set, against which the later change to hidden is checked.
  User_TaskChange* stored_change = user.add_task_changes();
  stored_change->set_task_id("t1");
  stored_change->set_pinned(true);
  Put(user);

  ASSERT_TRUE(Call(proto::handlers::UPDATE_TASKS, request, &response));  // Empty: still dirty.
  // The same request is reused, now with one change to a stored task and one for a new task.
  auto* change = request.add_task_changes();
  change->set_task_id("t1");
  change->set_hidden(true);
  change = request.add_task_changes();
  change->set_task_id("t2");
  change->set_pinned(false);
  ASSERT_TRUE(Call(proto::handlers::UPDATE_TASKS, request, &response));
  const User stored = Stored<User>(SignedInUserId());
  // One mark for the empty request and one for the request with two changes; marks are per call,
  // not per task.
  EXPECT_EQ(Dirty(stored), (std::vector<int>{89, 89}));
  ASSERT_EQ(stored.task_changes_size(), 2);
  // Pinned comes from the stored entry and hidden from the request, so the entry was updated in
  // place and not replaced.
  EXPECT_TRUE(stored.task_changes(0).pinned());
  EXPECT_TRUE(stored.task_changes(0).hidden());
  EXPECT_EQ(stored.task_changes(1).task_id(), "t2");
  // A field that the change did not carry stays unset on a new entry too, rather than being stored
  // as false.
  EXPECT_FALSE(stored.task_changes(1).has_hidden());
}

TEST_F(ThreadUpdatesTest, TellsWhetherARootCanBeOpenedFromTheLocalCopy) {
  Thread guest = PutThread();
  // This thread is never marked as checksummed, so being a guest thread is the only thing that can
  // make its answer true.
  guest.set_is_guest(true);
  Put(guest);
  const Thread blank = PutThread(true);
  Thread written = PutThread(true);
  Section section;
  section.set_id(NewId(proto::id::SECTION));
  // The handler looks for sections under the document's id, so this field is what sets the written
  // thread apart from the blank one.
  section.set_document_id(written.document_id());
  section.set_thread_id(written.id());
  Put(section);
  // Both confirmed by the server, but the one has no section stored yet.
  ASSERT_TRUE(database()->MarkRootIdChecksummed(written.id()));
  ASSERT_TRUE(database()->MarkRootIdChecksummed(blank.id()));
  // An id that is checksummed but has no stored thread. Its answer is true because a missing
  // record leaves the checksum's result alone.
  const std::string checksummed_unknown = NewId(proto::id::THREAD);
  ASSERT_TRUE(database()->MarkRootIdChecksummed(checksummed_unknown));

  const struct {
    std::string id;
    bool safe;
  } kCases[] = {
      {ID::NewTempThreadId("abc"), true},
      {guest.id(), true},
      {blank.id(), false},
      {written.id(), true},
      {NewId(proto::id::THREAD), false},
      {checksummed_unknown, true},
  };
  for (const auto& c : kCases) {
    proto::handlers::IsSafeToOpen_Request request;
    request.set_object_id(c.id);
    proto::handlers::IsSafeToOpen_Response response;
    ASSERT_TRUE(Call(proto::handlers::IS_SAFE_TO_OPEN, request, &response));
    // The handler sets the answer in each case, so a false is a real answer and not an unset
    // field.
    EXPECT_TRUE(response.has_is_safe());
    EXPECT_EQ(response.is_safe(), c.safe) << c.id;
  }

  // A thread that could not be read is not known to have a section stored.
  store_.FlushToTables();
  store_.FailReadsOf(ObjectKey(blank.id()));
  proto::handlers::IsSafeToOpen_Request request;
  // This root is checksummed, so the answer starts out as true and the failed read has to turn it
  // to false.
  request.set_object_id(blank.id());
  proto::handlers::IsSafeToOpen_Response response;
  // A failed read is reported through the answer; the call itself still succeeds.
  ASSERT_TRUE(Call(proto::handlers::IS_SAFE_TO_OPEN, request, &response));
  // Reads are restored before the check, so that the fault does not outlast the one call it is
  // meant for.
  store_.FailReadsOf(ObjectKey(blank.id()), false);
  EXPECT_FALSE(response.is_safe()) << "safe to open on a thread that could not be read";
}

}  // namespace
}  // namespace syncer::handlers_test
