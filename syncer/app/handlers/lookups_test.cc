// The lookups in local state and the hand-offs, called as the interface calls them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/handlers/companies.pb.h"
#include "proto/handlers/lookup.pb.h"
#include "proto/handlers/read_state.pb.h"
#include "proto/handlers/search.pb.h"
#include "proto/handlers/spreadsheets.pb.h"
#include "syncer/app/handlers/handlers_test_support.h"
#include "syncer/app/sync/inbox_sync.h"
#include "syncer/core/base/log.h"
#include "syncer/core/search/autocomplete.h"

namespace syncer::handlers_test {
namespace {

// Adds two ways of calling to the fixture: Answer for calls that must succeed and whose response
// is examined, and Binary for the handler that is registered for the binary codec only.
class LookupsTest : public HandlersTest {
 protected:
  // Response comes first because it cannot be deduced: a test names it and leaves Request to the
  // argument. The expectation is not fatal, so after a failed call the test goes on with whatever
  // the response holds.
  template <typename Response, typename Request>
  Response Answer(proto::handlers::Handler handler, const Request& request) {
    Response response;
    EXPECT_TRUE(Call(handler, request, &response));
    return response;
  }

  // Goes to Handlers::Call with the serialized request and returns its result; the response bytes
  // are discarded, as MARK_ROOT_IDS_CHECKSUMMED fills none.
  template <typename Request>
  bool Binary(proto::handlers::Handler handler, const Request& request) {
    std::string out;
    return handlers_.Call(handler, request.SerializeAsString(), &out, changes_.get(), false);
  }
};

// One thread is reached by three keys: its secret path, its slug and the id of a document that
// points to it. The folder has its own slug. Storing the records is enough to make them
// resolvable; no index is filled by hand.
TEST_F(LookupsTest, ResolvesSecretPathsSlugsAndDocuments) {
  Thread thread;
  thread.set_id(NewId(proto::id::THREAD));
  thread.set_secret_path("s3cret");
  thread.set_url_slug("team-chat");
  Put(thread);
  Folder folder;
  folder.set_id(NewId(proto::id::FOLDER));
  folder.set_url_slug("plans");
  Put(folder);
  Document document;
  document.set_id(NewId(proto::id::DOCUMENT));
  // This link is what GET_THREAD_ID_FOR_DOC_ID follows.
  document.set_thread_id(thread.id());
  Put(document);

  proto::handlers::ResolveSecretPath_Request secret;
  secret.set_secret_path("s3cret");
  EXPECT_EQ((Answer<proto::handlers::ResolveSecretPath_Response>(
                 proto::handlers::RESOLVE_SECRET_PATH, secret)
                 .thread_id()),
            thread.id());
  proto::handlers::ResolveChatSlug_Request chat;
  chat.set_url_slug("team-chat");
  EXPECT_EQ(
      Answer<proto::handlers::ResolveChatSlug_Response>(proto::handlers::RESOLVE_CHAT_SLUG, chat)
          .thread_id(),
      thread.id());
  proto::handlers::ResolveFolderSlug_Request folder_slug;
  folder_slug.set_url_slug("plans");
  EXPECT_EQ(Answer<proto::handlers::ResolveFolderSlug_Response>(
                proto::handlers::RESOLVE_FOLDER_SLUG, folder_slug)
                .folder_id(),
            folder.id());
  proto::handlers::GetThreadIdForDocId_Request doc;
  doc.set_document_id(document.id());
  EXPECT_EQ(Answer<proto::handlers::GetThreadIdForDocId_Response>(
                proto::handlers::GET_THREAD_ID_FOR_DOC_ID, doc)
                .thread_id(),
            thread.id());

  // What no record carries is no answer at all.
  secret.set_secret_path("unknown");
  // The same request objects are used again with only their keys changed, so the failures below
  // come from the keys alone.
  chat.set_url_slug("unknown");
  folder_slug.set_url_slug("unknown");
  // A newly made id of the right kind, so the lookup fails because nothing is stored under it and
  // not because the id is malformed.
  doc.set_document_id(NewId(proto::id::DOCUMENT));
  EXPECT_FALSE(Run(proto::handlers::RESOLVE_SECRET_PATH, secret));
  EXPECT_FALSE(Run(proto::handlers::RESOLVE_CHAT_SLUG, chat));
  EXPECT_FALSE(Run(proto::handlers::RESOLVE_FOLDER_SLUG, folder_slug));
  EXPECT_FALSE(Run(proto::handlers::GET_THREAD_ID_FOR_DOC_ID, doc));
}

// The middle user of three gets no member, which shows both that such a user is left out and that
// the rest keep the order of the request.
TEST_F(LookupsTest, CompanyMembersAreAnsweredInRequestOrder) {
  std::vector<std::string> users;
  for (int i = 0; i < 3; ++i) users.push_back(NewId(proto::id::USER));
  for (const std::string& user : {users[0], users[2]}) {
    CompanyMember member;
    member.set_id(NewId(proto::id::COMPANY_MEMBER));
    member.set_user_id(user);
    // The company itself is never stored: the lookup needs the member record only.
    member.set_company_id(NewId(proto::id::COMPANY));
    Put(member);
  }
  proto::handlers::GetCompanyMemberIdsByUserIds_Request request;
  for (const std::string& user : users) request.add_user_ids(user);
  const auto response = Answer<proto::handlers::GetCompanyMemberIdsByUserIds_Response>(
      proto::handlers::GET_COMPANY_MEMBER_IDS_BY_USER_IDS, request);
  // Fatal, because the lines below index into the list and must not run on a shorter one.
  ASSERT_EQ(response.company_member_users_size(), 2);
  EXPECT_EQ(response.company_member_users(0).user_id(), users[0]);
  EXPECT_EQ(response.company_member_users(1).user_id(), users[2]);
}

// Each user is set up so that a different source of GetHovercardInfo is the first to answer, and
// the last case has no source at all.
TEST_F(LookupsTest, HovercardTextComesFromTheFirstSourceThatHasOne) {
  Company company;
  company.set_id(NewId(proto::id::COMPANY));
  company.set_name("Orbit");
  Put(company);
  // A company member with an address, one without, a workgroup member, a user of the company.
  const std::string with_address = NewId(proto::id::USER);
  CompanyMember member;
  member.set_id(NewId(proto::id::COMPANY_MEMBER));
  member.set_user_id(with_address);
  member.set_company_id(company.id());
  member.set_email_address("ada@orbit.example");
  Put(member);
  const std::string without_address = NewId(proto::id::USER);
  // The message is used again for a second record. It needs a new id, or it would replace the
  // first member, and its address must be cleared, or the company's name would never be reached.
  member.set_id(NewId(proto::id::COMPANY_MEMBER));
  member.set_user_id(without_address);
  member.clear_email_address();
  Put(member);
  const std::string in_workgroup = NewId(proto::id::USER);
  Workgroup workgroup;
  workgroup.set_id(NewId(proto::id::WORKGROUP));
  workgroup.set_name("Design");
  // Without a domain the handler passes over the workgroup, and this user would get no answer.
  workgroup.set_domain("orbit.example");
  Put(workgroup);
  WorkgroupMember workgroup_member;
  workgroup_member.set_id(NewId(proto::id::WORKGROUP_MEMBER));
  workgroup_member.set_workgroup_id(workgroup.id());
  workgroup_member.set_user_id(in_workgroup);
  // The member has no address of its own, so the expected text is the workgroup's name, "Design".
  Put(workgroup_member);
  User user;
  user.set_id(NewId(proto::id::USER));
  user.set_company_id(company.id());
  // This user has no membership record of either kind, so only the company id in the user record
  // can lead to "Orbit".
  Put(user);

  const struct {
    std::string user_id;
    std::string info;  // Empty: no answer.
  } kCases[] = {
      {with_address, "ada@orbit.example"},
      {without_address, "Orbit"},
      {in_workgroup, "Design"},
      {user.id(), "Orbit"},
      {NewId(proto::id::USER), ""},
  };
  for (const auto& c : kCases) {
    proto::handlers::GetHovercardInfo_Request request;
    request.set_user_id(c.user_id);
    proto::handlers::GetHovercardInfo_Response response;
    // The call must succeed exactly when a text is expected: "Orbit" requires true, and the empty
    // string requires false.
    EXPECT_EQ(Call(proto::handlers::GET_HOVERCARD_INFO, request, &response), !c.info.empty());
    // Also checked after a failed call, where the text must still be empty. The user id in the
    // message tells which case failed.
    EXPECT_EQ(response.info(), c.info) << c.user_id;
  }
}

// The temporary root stands between two real ones, so the test sees both that the mark before it
// is kept and that the root after it is never reached.
TEST_F(LookupsTest, MarksRootsChecksummedUntilATemporaryOne) {
  proto::handlers::MarkRootIdsChecksummed_Request request;
  // An empty list is a success.
  EXPECT_TRUE(Binary(proto::handlers::MARK_ROOT_IDS_CHECKSUMMED, request));
  // Only ids are made and no threads are stored: a root can be marked without its record being
  // there.
  const std::string first = NewId(proto::id::THREAD);
  const std::string after = NewId(proto::id::THREAD);
  request.add_root_ids(first);
  request.add_root_ids(ID::NewTempId(proto::id::THREAD));
  request.add_root_ids(after);
  EXPECT_FALSE(Binary(proto::handlers::MARK_ROOT_IDS_CHECKSUMMED, request));
  EXPECT_TRUE(database()->IsRootIdChecksummed(first));
  EXPECT_FALSE(database()->IsRootIdChecksummed(after));

  // The marks must not count as unsaved changes, so the database still reports that it is not
  // dirty.
  proto::handlers::DatabaseIsDirty_Request dirty;
  EXPECT_FALSE(
      Answer<proto::handlers::DatabaseIsDirty_Response>(proto::handlers::DATABASE_IS_DIRTY, dirty)
          .is_dirty());
}

TEST_F(LookupsTest, LogMessagesComeNewestFirst) {
  for (int i = 0; i < 8; ++i) LOG(INFO) << "line " << i;
  const struct {
    int limit;
    int count;
  } kCases[] = {{5, 5}, {0, 0}, {-1, 0}};
  for (const auto& c : kCases) {
    proto::handlers::LoadLogMessages_Request request;
    request.set_limit(c.limit);
    const auto response = Answer<proto::handlers::LoadLogMessages_Response>(
        proto::handlers::LOAD_LOG_MESSAGES, request);
    if (c.count > 0) {
      ASSERT_EQ(response.log_messages_size(), c.count);
    } else {
      // At least eight and not exactly eight, since the log may also hold messages from elsewhere.
      EXPECT_GE(response.log_messages_size(), 8);  // Every message held.
    }
    // This relies on nothing else being logged between the loop and the reads, the calls
    // themselves included.
    EXPECT_EQ(response.log_messages(0).message(), "line 7");
    EXPECT_EQ(response.log_messages(1).message(), "line 6");
  }
}

// A space and a hyphen are illegal in a metric name, while an underscore and a digit are accepted.
// The call succeeds although two names are dropped, and the two that remain keep their order.
TEST_F(LookupsTest, RecordMetricsDropsIllegalNamesOnly) {
  proto::handlers::RecordMetrics_Request request;
  for (const char* name : {"open_document", "bad name", "bad-name", "page_load_2"}) {
    request.add_metrics()->set_name(name);
  }
  ASSERT_TRUE(Run(proto::handlers::RECORD_METRICS, request));
  std::vector<std::string> names;
  for (const RecordedMetric& metric : TakeMetrics()) names.push_back(metric.name);
  EXPECT_EQ(names, (std::vector<std::string>{"open_document", "page_load_2"}));
  EXPECT_TRUE(Logs()->Contains("Illegal character in metric name: bad name"));
}

// The first call sends no query and must find nothing. The second shows that repeated words are
// answered repeatedly and in lower case.
TEST_F(LookupsTest, FindMatchesAnswersEachKnownWordAsOftenAsItComes) {
  User user;
  user.set_id(NewId(proto::id::USER));
  user.set_name("Ada Lovelace");
  Put(user);
  proto::handlers::AutocompleteFindMatches_Request request;
  // The high half is not the index's: it must not count.
  request.set_entry_types(uint64_t{0xff} << 32 | autocomplete::USER);
  EXPECT_EQ(Answer<proto::handlers::AutocompleteFindMatches_Response>(
                proto::handlers::AUTOCOMPLETE_FIND_MATCHES, request)
                .matched_tokens_size(),
            0);
  // "zebra" occurs in no record and is left out. "lovelace" is known but not asked for, so it is
  // not answered either.
  request.set_query("ada zebra Ada");
  const auto response = Answer<proto::handlers::AutocompleteFindMatches_Response>(
      proto::handlers::AUTOCOMPLETE_FIND_MATCHES, request);
  EXPECT_EQ(
      std::vector<std::string>(response.matched_tokens().begin(), response.matched_tokens().end()),
      (std::vector<std::string>{"ada", "ada"}));
}

// Sets apart two outcomes that both change nothing: calls that are accepted and ignored succeed,
// while an inbox update without an inbox fails.
TEST_F(LookupsTest, AcceptedCallsThatDoNothing) {
  EXPECT_TRUE(Run(proto::handlers::GET_DOC_PHRASES, proto::handlers::GetDocPhrases_Request()));
  EXPECT_TRUE(Run(proto::handlers::UPDATE_OBJECT_TAG, proto::handlers::UpdateObjectTag_Request()));
  // These handlers run without an application: there is no inbox to update.
  EXPECT_FALSE(Run(proto::handlers::UPDATE_INBOX, proto::handlers::UpdateInbox_Request()));
}

// The inbox update goes to the application, with the user's wish.
class RecordingInbox final : public InboxSync {
 public:
  // Notes the flag and reports success, so that a true result in the test can only have come
  // through this object.
  bool UpdateInbox(bool user_initiated) override {
    asked.push_back(user_initiated);
    return true;
  }
  // The user_initiated flag of each call, in call order.
  std::vector<bool> asked;
};

// Builds its own Handlers, because those of the fixture have no inbox. The null arguments are fine
// here, as UpdateInbox uses nothing but inbox_. The inbox is declared first and so outlives the
// handlers that point to it.
TEST_F(LookupsTest, UpdateInboxAsksTheApplication) {
  RecordingInbox inbox;
  Handlers handlers(database(), nullptr, nullptr, &inbox, &metrics_, nullptr, &clock_);
  proto::handlers::UpdateInbox_Request request;
  request.set_user_initiated(true);
  std::string out;
  EXPECT_TRUE(handlers.Call(proto::handlers::UPDATE_INBOX, request.SerializeAsString(), &out,
                            changes_.get(), false));
  // Comparing the whole list proves that there was exactly one call and that the flag arrived
  // unaltered.
  EXPECT_EQ(inbox.asked, std::vector<bool>{true});
}

}  // namespace
}  // namespace syncer::handlers_test
