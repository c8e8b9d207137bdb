// Creating threads and documents and changing a thread's members, called as the interface calls
// them.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "proto/handlers/documents.pb.h"
#include "proto/handlers/threads.pb.h"
#include "syncer/app/handlers/handlers_test_support.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/store/storage.h"

namespace syncer::handlers_test {
namespace {

using proto::access::ThreadAccess;
using proto::threads::ThreadEnum;

// Tests store the records they need, send a request through Call, then read the stored records,
// the ids in changes_ and the metrics. The helpers fill in only the fields that the handlers or
// the checks look at.
class ThreadsTest : public HandlersTest {
 protected:
  // This names the signed-in user but stores no record for them. Handlers that look the user up
  // fail until PutOwnUser has run.
  ThreadsTest() : HandlersTest(SignedInUserId()) {}

  // Takes both names because the inbox title uses the full one for a single recipient and the
  // first one in a group.
  User PutUser(const std::string& id, const std::string& name, const std::string& first_name) {
    User user;
    user.set_id(id);
    user.set_name(name);
    user.set_first_name(first_name);
    Put(user);
    return user;
  }

  // The defaults describe a private folder of the signed-in user, which is the kind that leaving a
  // thread clears. Other types and creators are passed in to test the folders it must spare.
  Folder PutFolder(proto::folders::FolderEnum::Type type = proto::folders::FolderEnum::PRIVATE,
                   const std::string& creator_id = SignedInUserId()) {
    Folder folder;
    folder.set_id(NewId(proto::id::FOLDER));
    folder.set_full_path(folder.id());
    folder.set_folder_type(type);
    folder.set_creator_id(creator_id);
    Put(folder);
    return folder;
  }

  // The stored records of a list, of the kind of `T`.
  template <typename T>
  std::vector<T> Listed(const std::string& list) {
    std::vector<T> records;
    for (const std::string& id : List(list)) records.push_back(Stored<T>(id));
    return records;
  }

  // Expects success, so tests of a refusal use Call directly and check its result.
  std::string StartThread(const proto::handlers::StartThread_Request& request) {
    proto::handlers::StartThread_Response response;
    EXPECT_TRUE(Call(proto::handlers::START_THREAD, request, &response));
    return response.thread_id();
  }

  // The signed-in user with the folders a new document may go into.
  User PutOwnUser() {
    User user;
    user.set_id(SignedInUserId());
    user.set_name("Ada Byron");
    // Three separate private folders, so a document's folder matches just one of them. No company
    // or default theme is set; tests that need one add it.
    user.set_personal_folder_id(PutFolder().id());
    user.set_desktop_folder_id(PutFolder().id());
    user.set_starred_folder_id(PutFolder().id());
    Put(user);
    return user;
  }

  std::string CreateDocument(const proto::handlers::CreateDocument_Request& request) {
    proto::handlers::CreateDocument_Response response;
    EXPECT_TRUE(Call(proto::handlers::CREATE_DOCUMENT, request, &response));
    return response.thread_id();
  }

  // The thread has no permits, so JoinThread refuses it unless a test adds JOIN.
  Thread PutThread(bool personal = false) {
    Thread thread;
    thread.set_id(NewId(proto::id::THREAD));
    thread.set_title("Roadmap");
    thread.set_personal(personal);
    Put(thread);
    return thread;
  }

  // Stores the access level but not the level field, so a REMOVED seen later can only come from
  // the handler.
  ThreadMember PutMember(const std::string& thread_id, const std::string& user_id,
                         ThreadAccess::Level level = ThreadAccess::OWN) {
    ThreadMember member;
    member.set_id(NewId(proto::id::THREAD_MEMBER));
    member.set_thread_id(thread_id);
    member.set_user_id(user_id);
    member.set_thread_access_level(level);
    Put(member);
    return member;
  }

  FolderObject PutLink(const std::string& folder_id, const std::string& object_id) {
    FolderObject link;
    link.set_id(NewId(proto::id::FOLDER_OBJECT));
    link.set_folder_id(folder_id);
    link.set_object_id(object_id);
    link.set_object_type(proto::folders::FolderObjectEnum::THREAD);
    // Gives the folder an existing position that a new link's position can be compared with.
    link.set_position("m");
    link.set_thread_access_level(ThreadAccess::OWN);
    Put(link);
    return link;
  }

  // Returns the result instead of expecting it, leaving the check to the caller.
  bool UpdateMembers(const proto::handlers::UpdateThreadMembers_Request& request) {
    proto::handlers::UpdateThreadMembers_Response response;
    return Call(proto::handlers::UPDATE_THREAD_MEMBERS, request, &response);
  }
};

TEST_F(ThreadsTest, StartsAThreadWithItsMembersLinksFirstMessageAndInvitations) {
  const std::vector<std::string> firsts = {"Ann", "Bo", "Cy", "Di"};
  proto::handlers::StartThread_Request request;
  // One recipient more than a title names, so the "+ 1" ending is covered too.
  for (size_t i = 0; i < firsts.size(); ++i) {
    const std::string id = NewId(proto::id::USER);
    PutUser(id, firsts[i] + " Lee", firsts[i]);
    request.add_recipient_ids(id);
  }
  const Folder folder = PutFolder();
  request.add_folder_ids(folder.id());
  request.add_folder_ids(NewId(proto::id::FOLDER));  // Not stored: skipped.
  request.add_invitees()->add_emails("eve@example.com");
  request.mutable_message()->set_text("Kick-off on Monday");
  // A type unlike that of an ordinary message, to show that the request's type survives the fields
  // StartThread overwrites.
  request.mutable_message()->set_type(proto::threads::MessageEnum::RENAME_THREAD);

  const std::string id = StartThread(request);
  EXPECT_EQ(id.size(), 37u);
  EXPECT_EQ(id.substr(0, 6), "temp:A");
  const Thread thread = Stored<Thread>(id);
  // The same list is expected for each record newly created here; changes to stored records are
  // checked against the fields they touch.
  EXPECT_EQ(Dirty(thread), std::vector<int>{1});
  EXPECT_EQ(thread.author_id(), SignedInUserId());
  EXPECT_EQ(thread.inbox_position(), kNow);
  // The request names no class. Four recipients and an invitee make five people, which is more
  // than one, so a group chat is chosen.
  EXPECT_EQ(thread.thread_class(), ThreadEnum::GROUP_CHAT);
  EXPECT_EQ(thread.permits_size(), 1);
  EXPECT_EQ(thread.reachable_permits_size(), 1);
  // The invitee adds nothing to the count: four recipients, three of them named, leave one.
  EXPECT_EQ(thread.inbox_record().effective_title(), "Ann, Bo, Cy + 1");
  // The user comes first and then all four recipients in the order of the request; the limit of
  // three applies to the names and not to these pictures.
  std::vector<std::string> pictured = {SignedInUserId()};
  pictured.insert(pictured.end(), request.recipient_ids().begin(), request.recipient_ids().end());
  EXPECT_EQ(std::vector<std::string>(thread.inbox_record().snippet_picture_user_ids().begin(),
                                     thread.inbox_record().snippet_picture_user_ids().end()),
            pictured);

  // The first message is dated now and keeps its type.
  const Message message = Stored<Message>(thread.inbox_record().snippet_message().id());
  EXPECT_EQ(message.created_usec(), kNow);
  EXPECT_EQ(message.type(), proto::threads::MessageEnum::RENAME_THREAD);
  EXPECT_EQ(message.root_id(), id);

  std::map<std::string, ThreadMember> members;
  for (const ThreadMember& member : Listed<ThreadMember>("ThreadMember/" + id)) {
    members[member.user_id()] = member;
  }
  // Four recipients and the user. The invitee is kept in a list of their own, checked below.
  ASSERT_EQ(members.size(), 5u);
  EXPECT_EQ(members[SignedInUserId()].level(), proto::threads::ThreadMemberEnum::PARTICIPANT);
  EXPECT_EQ(members[SignedInUserId()].added_by(), SignedInUserId());
  EXPECT_FALSE(members[SignedInUserId()].has_thread_access_level());
  const ThreadMember& recipient = members[request.recipient_ids(0)];
  EXPECT_EQ(recipient.level(), proto::threads::ThreadMemberEnum::RECIPIENT);
  EXPECT_EQ(recipient.thread_access_level(), ThreadAccess::OWN);
  EXPECT_EQ(recipient.seen_message_sequence(), -1);

  const std::vector<FolderObject> links = Listed<FolderObject>("FolderObject/object/" + id);
  // Two folder ids were asked for and one is stored, so there is one link, and the missing folder
  // did not fail the call.
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].folder_id(), folder.id());
  EXPECT_FALSE(links[0].has_position());
  const std::vector<InvitedThreadMember> invited =
      Listed<InvitedThreadMember>("InvitedThreadMember/" + id);
  ASSERT_EQ(invited.size(), 1u);
  EXPECT_EQ(invited[0].contact_info(), "eve@example.com");
  EXPECT_EQ(invited[0].thread_access_level(), ThreadAccess::OWN);

  const auto metrics = TakeMetrics();
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0].name, "start_thread");
  EXPECT_EQ(metrics[0].labels,
            (std::map<std::string, std::string>{{"num_invitees", "1"}, {"num_recipients", "4"}}));
}

// The class and the title are chosen separately, so the table varies recipients, title and class
// and checks both results for each row.
TEST_F(ThreadsTest, GivesANewThreadItsClassAndInboxTitle) {
  const std::string named = NewId(proto::id::USER);
  PutUser(named, "Grace Hopper", "Grace");
  const std::string unknown = NewId(proto::id::USER);
  // A title does not change the class of a thread with one recipient. A recipient without a record
  // still makes a two-person chat but leaves it "Untitled". With no recipient and no class the
  // handler sets none, and the field reads back as DOCUMENT.
  const struct {
    std::vector<std::string> recipients;
    const char* title;
    std::optional<ThreadEnum::Class> thread_class;
    ThreadEnum::Class expected_class;
    std::string expected_title;
    bool in_inbox;
  } kCases[] = {
      {{named}, "Plans", std::nullopt, ThreadEnum::TWO_PERSON_CHAT, "Plans", true},
      {{named}, nullptr, std::nullopt, ThreadEnum::TWO_PERSON_CHAT, "Grace Hopper", true},
      {{unknown}, nullptr, std::nullopt, ThreadEnum::TWO_PERSON_CHAT, "Untitled", true},
      {{}, nullptr, std::nullopt, ThreadEnum::DOCUMENT, "Untitled", true},
      {{}, "News", ThreadEnum::CHANNEL, ThreadEnum::CHANNEL, "News", false},
  };
  for (const auto& c : kCases) {
    proto::handlers::StartThread_Request request;
    for (const std::string& id : c.recipients) request.add_recipient_ids(id);
    if (c.title != nullptr) request.set_title(c.title);
    // Left out when the row has none, because the handler tests whether the field is present and
    // works out a class only when it is not.
    if (c.thread_class) request.set_thread_class(*c.thread_class);
    const Thread thread = Stored<Thread>(StartThread(request));
    EXPECT_EQ(thread.thread_class(), c.expected_class) << c.expected_title;
    EXPECT_EQ(thread.inbox_record().effective_title(), c.expected_title);
    // The channel is the one row without an inbox position.
    EXPECT_EQ(thread.has_inbox_position(), c.in_inbox) << c.expected_title;
  }
}

TEST_F(ThreadsTest, SendsToTheTwoPersonChatThatExistsInsteadOfStartingOne) {
  const std::string user_id = NewId(proto::id::USER);
  Thread chat = PutThread();
  Contact contact;
  contact.set_id(NewId(proto::id::CONTACT));
  contact.set_user_id(user_id);
  // The contact is what leads from the user to the chat; without this thread id the handler would
  // start a new thread.
  contact.set_thread_id(chat.id());
  Put(contact);
  // The rest stays in the log, where its reads cannot fail.
  store_.FlushToTables();
  PutUser(user_id, "Grace Hopper", "Grace");

  proto::handlers::StartThread_Request request;
  request.add_recipient_ids(user_id);
  request.mutable_message()->set_text("Lunch?");
  // A contact that could not be read may name the chat: no second one is started.
  store_.FailReadsOf(ObjectKey(contact.id()));
  proto::handlers::StartThread_Response refused;
  // The refusal has to come from the contact's read failing. If a failed read were taken for a
  // missing contact, the call would succeed with a second chat.
  EXPECT_FALSE(Call(proto::handlers::START_THREAD, request, &refused));
  // Ends the failure, so that the same request can be sent again and go through.
  store_.FailReadsOf(ObjectKey(contact.id()), false);
  // Counts every stored thread: the one from PutThread and no other.
  int threads = 0;
  database()->storage()->ReadType(proto::id::THREAD, [&](auto&&...) { ++threads; });
  EXPECT_EQ(threads, 1) << "a second chat was started";

  // The same request now returns the id of the chat that was there all along.
  EXPECT_EQ(StartThread(request), chat.id());
  const std::vector<std::string> messages = List("Message/" + chat.id());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(Stored<Message>(messages[0]).text(), "Lunch?");
  // The message and its chat are the whole change. A new thread, membership or link would add ids
  // to this set.
  EXPECT_EQ(changes_->ids(), (std::set<std::string>{messages[0], chat.id()}));
}

TEST_F(ThreadsTest, CreatesADocumentWithItsThreadMemberAndLinkInThePersonalFolder) {
  const User user = PutOwnUser();
  Folder personal = Stored<Folder>(user.personal_folder_id());
  // Stored again with a level that can be recognised on the new membership, which takes it over
  // from the folder.
  personal.set_notification_level(proto::users::NotificationLevel::HIDDEN);
  Put(personal);
  // An earlier entry in the folder, so that the new document's place can be compared with
  // something.
  const FolderObject existing = PutLink(personal.id(), NewId(proto::id::THREAD));

  proto::handlers::CreateDocument_Request request;
  request.set_title("Budget");
  request.set_has_10x_format(true);
  // Expected twice below, in the thread's inbox record and on the document, as the handler writes
  // each separately.
  request.set_miniapp_type(proto::threads::MiniAppMode::SPREADSHEET);
  const std::string id = CreateDocument(request);

  // The thread's id carries its shard, which the document repeats.
  EXPECT_EQ(id.size(), 42u);
  EXPECT_EQ(id.substr(0, 7), "temp:A:");
  const Thread thread = Stored<Thread>(id);
  EXPECT_EQ(Dirty(thread), std::vector<int>{1});
  // The personal folder is private and there is no second folder, so nobody else can see the
  // document.
  EXPECT_TRUE(thread.personal());
  // The request's title, "Budget", is on the document and not here.
  EXPECT_EQ(thread.inbox_record().effective_title(), "Untitled");
  EXPECT_EQ(thread.inbox_record().snippet_picture_user_ids_size(), 0);
  EXPECT_EQ(thread.inbox_record().miniapp_mode_type(), proto::threads::MiniAppMode::SPREADSHEET);
  const Document document = Stored<Document>(thread.document_id());
  EXPECT_EQ(document.id().size(), 37u);
  EXPECT_EQ(Dirty(document), std::vector<int>{1});
  EXPECT_EQ(document.thread_id(), id);
  EXPECT_EQ(document.title(), "Budget");
  EXPECT_TRUE(document.has_spreadsheets_cell_formats());
  EXPECT_TRUE(document.has_10x_format());
  // The request has no country code; the field is there because the handler sets it either way.
  EXPECT_TRUE(document.has_country_code());
  // The prefix "temp:A:" takes up the first seven characters, so the three shard characters start
  // at index 7.
  EXPECT_EQ(document.shard_chars(), id.substr(7, 3));
  // Neither the request nor the user's preferences name a theme, so the last fallback applies.
  EXPECT_EQ(document.theme().type(), proto::threads::Theme::FLAREWIND_THEME);
  EXPECT_EQ(document.miniapp_mode().type(), proto::threads::MiniAppMode::SPREADSHEET);

  const std::vector<ThreadMember> members = Listed<ThreadMember>("ThreadMember/" + id);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].level(), proto::threads::ThreadMemberEnum::PARTICIPANT);
  EXPECT_EQ(members[0].folder_notification_level(), proto::users::NotificationLevel::HIDDEN);
  const std::vector<FolderObject> links = Listed<FolderObject>("FolderObject/object/" + id);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].folder_id(), personal.id());
  // Without add_to_end a new link goes to the top, which in this order means a greater position
  // than the one already there.
  EXPECT_GT(links[0].position(), existing.position());  // At the top.

  const auto metrics = TakeMetrics();
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0].name, "create_document");
  EXPECT_EQ(metrics[0].labels.at("folder_id"), personal.id());
}

// Both folders asked for are private, so any difference in the personal flag comes from the second
// folder.
TEST_F(ThreadsTest, FilesADocumentInASecondFolderWhereItsFolderAsksForOne) {
  User user = PutOwnUser();
  Company company;
  company.set_id(NewId(proto::id::COMPANY));
  company.set_domain_sharing_folder_id(PutFolder(proto::folders::FolderEnum::SHARED).id());
  // The company has to be stored and named on the user: without the id the desktop branch is not
  // taken, and without the record it finds no sharing folder.
  Put(company);
  user.mutable_company_data()->set_id(company.id());
  Put(user);

  // A document for the desktop folder is also filed in the company's shared folder and so is not
  // personal. One for the starred folder is also filed in the personal folder and stays personal.
  const struct {
    std::string folder_id;
    std::string second_folder_id;
    bool personal;
  } kCases[] = {
      {user.desktop_folder_id(), company.domain_sharing_folder_id(), false},
      {user.starred_folder_id(), user.personal_folder_id(), true},
  };
  for (const auto& c : kCases) {
    proto::handlers::CreateDocument_Request request;
    request.set_folder_id(c.folder_id);
    const std::string id = CreateDocument(request);
    // A set, because the order in which the two links are listed does not matter.
    std::set<std::string> folders;
    for (const FolderObject& link : Listed<FolderObject>("FolderObject/object/" + id)) {
      folders.insert(link.folder_id());
    }
    EXPECT_EQ(folders, (std::set<std::string>{c.folder_id, c.second_folder_id}));
    EXPECT_EQ(Stored<Thread>(id).personal(), c.personal);
  }
}

TEST_F(ThreadsTest, CopiesADocumentsTablesStateAndStyle) {
  PutOwnUser();
  Document source;
  source.set_id(NewId(proto::id::DOCUMENT));
  // An entry without content is enough, as the handler asks only whether there are any.
  source.mutable_table_metadatas()->add_metadatas();
  // Set to false explicitly, so that the copy can be told to have taken the source's options.
  source.mutable_document_style_options()->set_capitalize_h3(false);
  Put(source);

  proto::handlers::CreateDocument_Request request;
  request.set_copy_document_id(source.id());
  // Goes from the new thread's id to the thread and from there to its document, because the
  // response is read only for the thread.
  const Document copy = Stored<Document>(Stored<Thread>(CreateDocument(request)).document_id());
  EXPECT_EQ(copy.copy_document_id(), source.id());
  EXPECT_EQ(copy.copy_cells_status(), proto::threads::CopyCellsStatus::INCOMPLETE);
  EXPECT_FALSE(copy.document_style_options().capitalize_h3());
}

// Tries the refusals in the order the handler meets them: no user, then a folder that is not
// stored, then an id that leads to no folder.
TEST_F(ThreadsTest, CreatesNoDocumentWithoutTheUserOrTheFolder) {
  proto::handlers::CreateDocument_Request request;
  proto::handlers::CreateDocument_Response response;
  EXPECT_FALSE(Call(proto::handlers::CREATE_DOCUMENT, request, &response));  // No user.
  PutOwnUser();
  request.set_folder_id(NewId(proto::id::FOLDER));
  EXPECT_FALSE(Call(proto::handlers::CREATE_DOCUMENT, request, &response));
  request.set_folder_id(PutThread().id());  // An id of another kind.
  EXPECT_FALSE(Call(proto::handlers::CREATE_DOCUMENT, request, &response));
  // All three calls return before anything is committed, so no changed ids are reported.
  EXPECT_TRUE(changes_->ids().empty());
}

TEST_F(ThreadsTest, InvitesAddsRemovesAndRelevelsMembers) {
  PutOwnUser();
  // Personal to begin with, so that the invitation and the new member can be seen to end it.
  const Thread thread = PutThread(true);
  // No user record is stored under this id; the membership is created all the same.
  const std::string added = NewId(proto::id::USER);
  const ThreadMember leaving = PutMember(thread.id(), NewId(proto::id::USER));
  const ThreadMember staying = PutMember(thread.id(), NewId(proto::id::USER));
  InvitedThreadMember invited;
  invited.set_id(NewId(proto::id::INVITED_THREAD_MEMBER));
  invited.set_thread_id(thread.id());
  invited.set_thread_access_level(ThreadAccess::OWN);
  Put(invited);

  proto::handlers::UpdateThreadMembers_Request request;
  request.set_thread_id(thread.id());
  request.set_invitee_access_level(ThreadAccess::VIEW);
  request.add_invitees()->add_phone_numbers("+15550100");
  // Used for both the user list and the invited member list, which is why the list's type is left
  // open.
  const auto update = [](auto* list, const std::string& id, ThreadAccess::Level level) {
    proto::access::AccessUpdate* entry = list->Add();
    entry->set_id(id);
    entry->set_thread_access_level(level);
  };
  update(request.mutable_user_access_updates(), added, ThreadAccess::EDIT);
  update(request.mutable_user_access_updates(), leaving.user_id(), ThreadAccess::NONE);
  update(request.mutable_user_access_updates(), staying.user_id(), ThreadAccess::COMMENT);
  // The handler has to pass over this update and the next: a removal of someone who is not a
  // member, and an id that is not a user.
  update(request.mutable_user_access_updates(), NewId(proto::id::USER), ThreadAccess::NONE);
  update(request.mutable_user_access_updates(), NewId(proto::id::FOLDER), ThreadAccess::OWN);
  update(request.mutable_invited_member_access_updates(), invited.id(), ThreadAccess::NONE);
  ASSERT_TRUE(UpdateMembers(request));

  EXPECT_EQ(Stored<ThreadMember>(leaving.id()).level(), proto::threads::ThreadMemberEnum::REMOVED);
  // Only the level is marked on the member who was removed, and only the access level on the one
  // who stays. The number in each list stands for the field named in MarkDirty.
  EXPECT_EQ(Dirty(Stored<ThreadMember>(leaving.id())), std::vector<int>{10});
  EXPECT_EQ(Stored<ThreadMember>(staying.id()).thread_access_level(), ThreadAccess::COMMENT);
  EXPECT_EQ(Dirty(Stored<ThreadMember>(staying.id())), std::vector<int>{31});
  EXPECT_EQ(Stored<InvitedThreadMember>(invited.id()).level(),
            proto::threads::InvitedThreadMemberEnum::REMOVED);
  EXPECT_EQ(Dirty(Stored<InvitedThreadMember>(invited.id())), std::vector<int>{9});
  const Thread stored = Stored<Thread>(thread.id());
  EXPECT_FALSE(stored.personal());
  EXPECT_EQ(Dirty(stored), std::vector<int>{14});
  int new_members = 0;
  for (const ThreadMember& member : Listed<ThreadMember>("ThreadMember/" + thread.id())) {
    // The two older members are in the same list and are not counted here.
    if (member.user_id() != added) continue;
    ++new_members;
    EXPECT_EQ(member.thread_access_level(), ThreadAccess::EDIT);
  }
  // Also shows that the stranger's removal and the folder id created no membership for the user
  // being added.
  EXPECT_EQ(new_members, 1);
  const auto invitations = Listed<InvitedThreadMember>("InvitedThreadMember/" + thread.id());
  // The withdrawn invitation leaves the list; the new one carries the level asked for.
  ASSERT_EQ(invitations.size(), 1u);
  EXPECT_EQ(invitations[0].contact_info(), "+15550100");
  EXPECT_EQ(invitations[0].thread_access_level(), ThreadAccess::VIEW);

  std::vector<std::string> names;
  for (const RecordedMetric& metric : TakeMetrics()) names.push_back(metric.name);
  // The single metrics come as the updates are handled, and the combined ones after the loop. The
  // invitation and the change of access level record none of these.
  EXPECT_EQ(names,
            (std::vector<std::string>{"add_thread_member", "remove_thread_member",
                                      "add_thread_member_multi", "remove_thread_member_multi"}));
}

TEST_F(ThreadsTest, LeavingAThreadTakesItOutOfTheUsersOwnPrivateFoldersOnly) {
  PutOwnUser();
  const Thread thread = PutThread();
  // Needed for the case to be reached: a removal of someone without a membership is skipped, even
  // if it is the user's own.
  const ThreadMember own = PutMember(thread.id(), SignedInUserId());
  const FolderObject mine = PutLink(PutFolder().id(), thread.id());
  // Another's private folder and a shared one keep the thread.
  PutLink(PutFolder(proto::folders::FolderEnum::PRIVATE, "user2").id(), thread.id());
  PutLink(PutFolder(proto::folders::FolderEnum::SHARED).id(), thread.id());

  proto::handlers::UpdateThreadMembers_Request request;
  request.set_thread_id(thread.id());
  proto::access::AccessUpdate* entry = request.add_user_access_updates();
  entry->set_id(SignedInUserId());
  entry->set_thread_access_level(ThreadAccess::NONE);
  ASSERT_TRUE(UpdateMembers(request));

  const FolderObject removed = Stored<FolderObject>(mine.id());
  EXPECT_TRUE(removed.deleted());
  // The position is present and empty, which is not the same as never having been set.
  EXPECT_TRUE(removed.has_position());
  EXPECT_EQ(removed.position(), "");
  // Position first and then deleted, in the order the handler marks them.
  EXPECT_EQ(Dirty(removed), (std::vector<int>{9, 3}));
  // Just the one link was written: the thread, the membership and the other two links are
  // untouched.
  EXPECT_EQ(changes_->ids(), std::set<std::string>{mine.id()});
  EXPECT_EQ(Stored<ThreadMember>(own.id()).dirty_size(), 0);
  const auto metrics = TakeMetrics();
  ASSERT_EQ(metrics.size(), 1u);
  // Leaving is not counted as a removal, so there is no combined metric either.
  EXPECT_EQ(metrics[0].name, "remove_own_thread_member");
}

TEST_F(ThreadsTest, MovesAThreadBetweenSharedFoldersAndLeavesAFolderItIsNotIn) {
  PutOwnUser();
  // Personal at first, so that filing it in a shared folder can be seen to change that.
  const Thread thread = PutThread(true);
  const Folder source = PutFolder(proto::folders::FolderEnum::SHARED);
  const Folder destination = PutFolder(proto::folders::FolderEnum::SHARED);
  // The thread must already be in the source folder, or the request would count as a plain
  // addition and not a move.
  const FolderObject old_link = PutLink(source.id(), thread.id());

  proto::handlers::UpdateThreadMembers_Request request;
  request.set_thread_id(thread.id());
  // Two updates, one that removes and one that adds, between shared folders: the conditions for a
  // move are all met.
  proto::access::AccessUpdate* out = request.add_folder_access_updates();
  out->set_id(source.id());
  out->set_thread_access_level(ThreadAccess::NONE);
  proto::access::AccessUpdate* in = request.add_folder_access_updates();
  in->set_id(destination.id());
  in->set_thread_access_level(ThreadAccess::EDIT);
  ASSERT_TRUE(UpdateMembers(request));

  const FolderObject moved_out = Stored<FolderObject>(old_link.id());
  EXPECT_TRUE(moved_out.deleted());
  EXPECT_TRUE(moved_out.move_context());
  // The stored link also has its move context, but the list of marked fields holds the deletion
  // alone.
  EXPECT_EQ(Dirty(moved_out), std::vector<int>{3});
  const std::vector<std::string> ids = List("FolderObject/folder/" + destination.id());
  ASSERT_EQ(ids.size(), 1u);
  const FolderObject moved_in = Stored<FolderObject>(ids[0]);
  EXPECT_TRUE(moved_in.move_context());
  EXPECT_EQ(moved_in.thread_access_level(), ThreadAccess::EDIT);
  // The destination is shared, and a link into it is enough to end the personal state without any
  // new member.
  EXPECT_FALSE(Stored<Thread>(thread.id()).personal());

  // Taken out of a folder it is not in: nothing is filed there, nothing written.
  const Folder elsewhere = PutFolder(proto::folders::FolderEnum::SHARED);
  proto::handlers::UpdateThreadMembers_Request leave;
  leave.set_thread_id(thread.id());
  proto::access::AccessUpdate* entry = leave.add_folder_access_updates();
  entry->set_id(elsewhere.id());
  entry->set_thread_access_level(ThreadAccess::NONE);
  ASSERT_TRUE(UpdateMembers(leave));
  EXPECT_TRUE(List("FolderObject/folder/" + elsewhere.id()).empty());
  // This covers the last call alone: the move before it did change records, and yet the set is
  // empty.
  EXPECT_TRUE(changes_->ids().empty());
}

// Both threads are stored and the user exists, so the JOIN permit is all that separates the
// refusal from the success.
TEST_F(ThreadsTest, JoinsAThreadThatAllowsJoiningOnly) {
  PutOwnUser();
  Thread open = PutThread();
  // PutThread stores no permits; the thread is stored again with this one added.
  open.add_permits(proto::access::JOIN);
  Put(open);
  const Thread closed = PutThread();

  proto::handlers::JoinThread_Request request;
  proto::handlers::JoinThread_Response response;
  request.set_thread_id(closed.id());
  EXPECT_FALSE(Call(proto::handlers::JOIN_THREAD, request, &response));
  request.set_thread_id(open.id());
  ASSERT_TRUE(Call(proto::handlers::JOIN_THREAD, request, &response));

  const Thread joined = Stored<Thread>(open.id());
  // JOIN stays in first place and ALL is added after it.
  EXPECT_EQ(joined.permits_size(), 2);
  EXPECT_EQ(joined.permits(1), proto::access::ALL);
  // The thread was found and not created, so the change shows up as the one field that was marked.
  EXPECT_EQ(Dirty(joined), std::vector<int>{22});
  const std::vector<ThreadMember> members = Listed<ThreadMember>("ThreadMember/" + open.id());
  ASSERT_EQ(members.size(), 1u);
  // This flag tells a membership that came from joining from the one a thread's author gets, as
  // both are otherwise filled in by the same helper.
  EXPECT_TRUE(members[0].joined_thread());
  EXPECT_EQ(members[0].user_id(), SignedInUserId());
  EXPECT_EQ(members[0].level(), proto::threads::ThreadMemberEnum::PARTICIPANT);
}

}  // namespace
}  // namespace syncer::handlers_test
