// The dispatch of handler calls and what every handler shares: reading the request, answering,
// new records, missing records and metrics.
#include "syncer/app/handlers/handlers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/handlers/loading.pb.h"
#include "proto/handlers/messages.pb.h"
#include "proto/handlers/threads.pb.h"
#include "syncer/app/handlers/handlers_test_support.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/store/storage.h"

namespace syncer::handlers_test {
namespace {

using proto::handlers::Handler;

bool IsLowerHex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(HandlersTest, RefusesCodesOutsideTheEnumWithoutAWord) {
  for (int code : {4, 8, 13, 132, 145, -1}) {
    EXPECT_FALSE(CallText(static_cast<Handler>(code), "[]")) << code;
  }
  EXPECT_TRUE(Logs()->texts().empty());
}

// LOG_EXPERIMENT is the one handler that the core leaves to the interface.
TEST_F(HandlersTest, NamesTheHandlersThatAreNotBuiltIn) {
  EXPECT_FALSE(CallText(proto::handlers::LOG_EXPERIMENT, "[]"));
  EXPECT_EQ(Logs()->texts(), std::vector<std::string>{"Handler not implemented: LOG_EXPERIMENT"});
}

// The text of a request may hold document text and secret paths: a request that cannot be read
// is logged by its size only, and nothing runs.
TEST_F(HandlersTest, LogsTheSizeOfARequestThatDoesNotParse) {
  const std::string secret = "Secret plans for Thursday";
  for (const std::string& text :
       {std::string(), "[\"" + secret + "\"", "{\"" + secret + "\"}", "[\"" + secret + "\",[}]"}) {
    Logs()->Clear();
    EXPECT_FALSE(CallText(proto::handlers::UPDATE_MESSAGE, text)) << text;
    EXPECT_TRUE(changes_->empty()) << text;
    EXPECT_EQ(Logs()->texts(),
              std::vector<std::string>{"Could not parse UPDATE_MESSAGE handler request: " +
                                       std::to_string(text.size()) + " bytes"});
  }
}

TEST_F(HandlersTest, RunsTheHandlerOnAnAllDefaultRequestAndIgnoresTextAfterIt) {
  // No thread: SEND_MESSAGE refuses, after logging the precondition it checks.
  EXPECT_FALSE(CallText(proto::handlers::SEND_MESSAGE, "[]"));
  EXPECT_TRUE(Logs()->Contains("CHECK failed: message.has_thread_id()"));

  Thread thread;
  thread.set_id(NewId(proto::id::THREAD));
  Put(thread);
  Message message;
  message.set_id(NewId(proto::id::MESSAGE));
  message.set_thread_id(thread.id());
  Put(message);
  std::string response;
  ASSERT_TRUE(CallText(proto::handlers::DELETE_MESSAGE, "[null,\"" + message.id() + "\"] trailing",
                       &response));
  EXPECT_EQ(response, "[]");
  EXPECT_TRUE(Stored<Message>(message.id()).deleted());
}

TEST_F(HandlersTest, AnswersABinaryRequestInBinary) {
  proto::handlers::SendMessage_Request request;
  request.mutable_message()->set_thread_id(NewId(proto::id::THREAD));
  std::string response_bytes;
  ASSERT_TRUE(handlers_.Call(proto::handlers::SEND_MESSAGE, request.SerializeAsString(),
                             &response_bytes, changes_.get(), false));
  proto::handlers::SendMessage_Response response;
  ASSERT_TRUE(response.ParseFromString(response_bytes));
  EXPECT_EQ(ID::Type(response.message_id()), proto::id::MESSAGE);
}

// A PbLite answer is written whatever bytes its records hold: text that is not UTF-8 comes back
// as U+FFFD, and one ERROR line names the record, not its text.
TEST_F(HandlersTest, AnswersInPbLiteWhateverBytesTheStoreHolds) {
  Thread thread;
  thread.set_id(NewId(proto::id::THREAD));
  thread.set_title("caf\xE9");
  Put(thread);
  Logs()->Clear();
  proto::handlers::LoadData_Request request;
  request.mutable_load_data_request()->add_object_ids(thread.id());
  proto::handlers::LoadData_Response response;
  ASSERT_TRUE(Call(proto::handlers::LOAD_DATA, request, &response));
  ASSERT_EQ(response.load_data_response().objects().threads_size(), 1);
  EXPECT_EQ(response.load_data_response().objects().threads(0).title(), "caf\xEF\xBF\xBD");
  EXPECT_EQ(Logs()->texts(), std::vector<std::string>{"Wrote 1 byte sequence that is not UTF-8 as "
                                                      "U+FFFD in the LOAD_DATA response, in " +
                                                      thread.id()});
  EXPECT_EQ(Stored<Thread>(thread.id()).title(), "caf\xE9");
}

// A new record has a temporary id of its kind and exactly the dirty mark of a record made here,
// whatever the interface sent; the interface gets it whole.
TEST_F(HandlersTest, MakesNewRecordsUnderATemporaryIdMarkedCreated) {
  proto::handlers::SendMessage_Request request;
  request.mutable_message()->set_thread_id(NewId(proto::id::THREAD));
  request.mutable_message()->set_text("Lunch at noon?");
  request.mutable_message()->add_dirty(Message::kTextFieldNumber);
  proto::handlers::SendMessage_Response response;
  ASSERT_TRUE(Call(proto::handlers::SEND_MESSAGE, request, &response));

  const std::string& id = response.message_id();
  ASSERT_EQ(id.size(), 37u);
  EXPECT_EQ(id.substr(0, 6), "temp:D");
  EXPECT_TRUE(IsLowerHex(id.substr(6))) << id;
  const Message stored = Stored<Message>(id);
  EXPECT_EQ(std::vector<int>(stored.dirty().begin(), stored.dirty().end()),
            std::vector<int>{Message::kIdFieldNumber});
  EXPECT_EQ(stored.text(), "Lunch at noon?");
  ASSERT_EQ(changes_->data().messages_size(), 1);
  EXPECT_EQ(changes_->data().messages(0).id(), id);
}

// A record that is not stored, or an id of another kind, is "not found": no answer, nothing
// written, and the record of the other kind is left as it was.
TEST_F(HandlersTest, RefusesMissingRecordsAndIdsOfAnotherKind) {
  Thread thread;
  thread.set_id(NewId(proto::id::THREAD));
  thread.set_title("Quarterly review");
  Put(thread);
  for (const std::string& id : {NewId(proto::id::MESSAGE), thread.id(), std::string()}) {
    const std::string request = "[null,\"" + id + "\"]";  // Field 1 of each request.
    for (Handler handler : {proto::handlers::DELETE_MESSAGE, proto::handlers::UPDATE_MESSAGE,
                            proto::handlers::TOGGLE_MESSAGE_LIKE}) {
      EXPECT_FALSE(CallText(handler, request)) << handler << " " << id;
      EXPECT_TRUE(changes_->empty()) << handler << " " << id;
    }
  }
  EXPECT_FALSE(Logs()->Contains("Could not parse"));
  const Thread stored = Stored<Thread>(thread.id());
  EXPECT_EQ(stored.SerializeAsString(), thread.SerializeAsString());
}

// With the signed-in user's record stored.
class SignedInHandlersTest : public HandlersTest {
 protected:
  SignedInHandlersTest() : HandlersTest(SignedInUserId()) {
    User user;
    user.set_id(SignedInUserId());
    Put(user);
  }
};

// An id that the call already read as one kind is still not found as another.
TEST_F(SignedInHandlersTest, AnIdReadAsOneKindIsNotFoundAsAnother) {
  Thread thread;
  thread.set_id(NewId(proto::id::THREAD));
  thread.set_title("Quarterly review");
  Put(thread);
  // The call reads the thread, then an invited member under the thread's own id: that is no
  // invitation, and the entry is skipped.
  proto::handlers::UpdateThreadMembers_Request request;
  request.set_thread_id(thread.id());
  proto::access::AccessUpdate* update = request.add_invited_member_access_updates();
  update->set_id(thread.id());
  update->set_thread_access_level(proto::access::ThreadAccess::NONE);
  EXPECT_TRUE(Run(proto::handlers::UPDATE_THREAD_MEMBERS, request));
  EXPECT_EQ(Stored<Thread>(thread.id()).SerializeAsString(), thread.SerializeAsString());
}

// Every editing handler whose first field names the record it changes refuses an id that names
// no stored record, or one of another kind, and writes nothing.
TEST_F(SignedInHandlersTest, EditingHandlersRefuseARecordThatIsNotThere) {
  Thread thread;  // Stored, so that an id of the wrong kind names something real.
  thread.set_id(NewId(proto::id::THREAD));
  Put(thread);
  const struct {
    Handler handler;
    proto::id::Type kind;
  } kCases[] = {
      {proto::handlers::UPDATE_THREAD, proto::id::THREAD},
      {proto::handlers::UPDATE_DOCUMENT, proto::id::DOCUMENT},
      {proto::handlers::DELETE_THREAD, proto::id::THREAD},
      {proto::handlers::DELETE_DOCUMENT, proto::id::DOCUMENT},
      {proto::handlers::TOGGLE_SECTION_CHECKED_STATE, proto::id::SECTION},
      {proto::handlers::UPDATE_THREAD_MEMBERS, proto::id::THREAD},
      {proto::handlers::JOIN_THREAD, proto::id::THREAD},
      {proto::handlers::THREAD_MARK_AS_READ, proto::id::THREAD},
      {proto::handlers::DELETE_FOLDER, proto::id::FOLDER},
      {proto::handlers::JOIN_FOLDER, proto::id::FOLDER},
      {proto::handlers::UPDATE_FOLDER, proto::id::FOLDER},
      {proto::handlers::DELETE_FOLDER_OBJECT, proto::id::FOLDER_OBJECT},
      {proto::handlers::UPDATE_FOLDER_OBJECT, proto::id::FOLDER_OBJECT},
      {proto::handlers::REMOVE_CONTACT, proto::id::CONTACT},
      {proto::handlers::UPDATE_WORKGROUP, proto::id::WORKGROUP},
      {proto::handlers::PURGE_WORKGROUP, proto::id::WORKGROUP},
      {proto::handlers::MARK_WORKGROUP_AS_SEEN, proto::id::WORKGROUP_MEMBER},
      {proto::handlers::UPDATE_COMPANY, proto::id::COMPANY},
      {proto::handlers::UPDATE_COMPANY_MEMBERS, proto::id::COMPANY},
  };
  for (const auto& c : kCases) {
    const std::string wrong_kind = c.kind == proto::id::THREAD ? SignedInUserId() : thread.id();
    for (const std::string& id : {NewId(c.kind), wrong_kind}) {
      EXPECT_FALSE(CallText(c.handler, "[null,\"" + id + "\"]"))
          << proto::handlers::Handler_Name(c.handler) << " " << id;
      EXPECT_TRUE(changes_->empty()) << proto::handlers::Handler_Name(c.handler);
    }
  }
  EXPECT_EQ(Stored<Thread>(thread.id()).SerializeAsString(), thread.SerializeAsString());
}

// A record that an edit could not read is no record that is not there: the edit stores nothing,
// also where a missing one would let it go on, as a new thread filed in a folder that is gone.
TEST_F(SignedInHandlersTest, AnEditDuringWhichAReadFailedStoresNothing) {
  Folder folder;
  folder.set_id(NewId(proto::id::FOLDER));
  folder.set_full_path(folder.id());
  Put(folder);
  const auto stored = [&](proto::id::Type kind) {
    int count = 0;
    database()->storage()->ReadType(kind, [&](auto&&...) { ++count; });
    return count;
  };

  store_.FlushToTables();
  store_.FailReadsOf(ObjectKey(folder.id()));
  proto::handlers::StartThread_Request request;
  request.add_folder_ids(folder.id());
  request.set_title("Filed");
  proto::handlers::StartThread_Response response;
  EXPECT_FALSE(Call(proto::handlers::START_THREAD, request, &response));
  EXPECT_TRUE(changes_->leveldb_write_error());
  store_.FailReadsOf(ObjectKey(folder.id()), false);
  EXPECT_EQ(stored(proto::id::THREAD), 0) << "a thread was started without its folder";

  ASSERT_TRUE(Call(proto::handlers::START_THREAD, request, &response));
  EXPECT_EQ(stored(proto::id::THREAD), 1);
  EXPECT_EQ(stored(proto::id::FOLDER_OBJECT), 1);
}

TEST_F(HandlersTest, RecordsTheMetricEvenWhenTheWriteFails) {
  proto::handlers::SendMessage_Request request;
  request.mutable_message()->set_thread_id(NewId(proto::id::THREAD));
  store_.FailWrites(true);
  proto::handlers::SendMessage_Response response;
  EXPECT_FALSE(Call(proto::handlers::SEND_MESSAGE, request, &response));
  EXPECT_TRUE(changes_->leveldb_write_error());
  const std::vector<RecordedMetric> metrics = TakeMetrics();
  ASSERT_FALSE(metrics.empty());
  EXPECT_EQ(metrics[0].name, "client_send_message");
  // An absent label value is recorded empty, not left out.
  EXPECT_EQ(metrics[0].labels,
            (std::map<std::string, std::string>{{"annotation_id", ""},
                                                {"thread_id", request.message().thread_id()}}));
}

}  // namespace
}  // namespace syncer::handlers_test
