// The presence, contact, signal and small record handlers, called as the interface calls them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "proto/handlers/access_requests.pb.h"
#include "proto/handlers/contacts.pb.h"
#include "proto/handlers/crm.pb.h"
#include "proto/handlers/messages.pb.h"
#include "proto/handlers/read_state.pb.h"
#include "proto/handlers/users.pb.h"
#include "syncer/app/handlers/handlers_test_support.h"

namespace syncer::handlers_test {
namespace {

using std::chrono::seconds;

// Drives the people handlers through the request types the interface uses, then checks the answer,
// the stored record and its dirty fields. The tests put records straight into the store, call a
// handler and read the records back. Time comes from clock_, which stands still until a test
// advances it, so the presence windows can be checked to the second. The presence steps build on
// each other, because Handlers remembers the thread between calls.
class ContactsTest : public HandlersTest {
 protected:
  // A thread whose newest message with a server id was created at `usec`.
  std::string PutThreadWithMessage(int64_t usec) {
    Thread thread;
    thread.set_id(NewId(proto::id::THREAD));
    Put(thread);
    Message message;
    message.set_id(NewId(proto::id::MESSAGE));
    // Ties the message to the thread; its time is what the presence text shows after the thread
    // id.
    message.set_thread_id(thread.id());
    message.set_created_usec(usec);
    Put(message);
    return thread.id();
  }

  // Makes one presence call and returns its text. The check inside is an EXPECT because gtest's
  // ASSERT macros return without a value and cannot be used in a function that returns a string.
  std::string Presence(const std::string& thread_id, bool messaging, bool refresh_only) {
    proto::handlers::GetMessagingPresence_Request request;
    request.set_thread_id(thread_id);
    request.set_is_messaging(messaging);
    request.set_refresh_only(refresh_only);
    proto::handlers::GetMessagingPresence_Response response;
    EXPECT_TRUE(Call(proto::handlers::GET_MESSAGING_PRESENCE, request, &response));
    return response.messaging();
  }
};

// Follows one remembered thread over time: listed at 0 seconds, still listed by a refresh at 19,
// gone at 21. The second half repeats this for a thread that is listed because a message was sent
// to it.
TEST_F(ContactsTest, MessagingPresenceListsThreadsForTwentySeconds) {
  const std::string thread = PutThreadWithMessage(1234);
  const std::string item = thread + "-1234";
  EXPECT_EQ(Presence(thread, true, false), item);
  clock_.Advance(seconds(19));
  // Not messaging, but a refresh: the thread is listed only because the first call remembered it
  // 19 seconds ago.
  EXPECT_EQ(Presence(thread, false, true), item);
  // A recheck changes nothing, so the window still counts from the first call.
  clock_.Advance(seconds(2));
  EXPECT_EQ(Presence(thread, false, true), "");

  // Starts a new window, so the empty answer after it comes from the forgetting call and not from
  // time running out.
  EXPECT_EQ(Presence(thread, true, false), item);
  EXPECT_EQ(Presence(thread, false, false), "");  // Forgets the thread.
  // No time has passed since the thread was last listed, which shows that the call before cleared
  // the remembered time.
  EXPECT_EQ(Presence(thread, false, true), "");

  // A message sent here lists its thread, in thread-id order with the others, for 20 seconds.
  const std::string other = PutThreadWithMessage(99);
  proto::handlers::SendMessage_Request send;
  send.mutable_message()->set_thread_id(other);
  proto::handlers::SendMessage_Response sent;
  ASSERT_TRUE(Call(proto::handlers::SEND_MESSAGE, send, &sent));
  const std::string both = Presence(thread, true, false);
  // The two ids are generated, so either may sort first and the expected text is built for both
  // cases. The 99 is the time of the message already stored in the thread, not the time of the
  // send.
  EXPECT_EQ(both, thread < other ? item + "," + other + "-99" : other + "-99," + item);
  clock_.Advance(seconds(21));
  // Both sources are past their window by now: the remembered thread and the sent message were set
  // before the 21 seconds were added.
  EXPECT_EQ(Presence(thread, false, true), "");
  // The entry is erased, not just left out of the text; the presence call above did that while
  // building its answer.
  EXPECT_EQ(handlers_.sent_message_times().count(other), 0u);
}

// Covers the lookup by thread, the rule that a user id shuts out the thread id, and the removal of
// a contact.
TEST_F(ContactsTest, ContactGetLooksUpByUserIdAloneWhenGiven) {
  Contact contact;
  contact.set_id(NewId(proto::id::CONTACT));
  contact.set_user_id(NewId(proto::id::USER));
  contact.set_thread_id(NewId(proto::id::THREAD));
  Put(contact);
  proto::handlers::ContactGet_Request request;
  proto::handlers::ContactGet_Response response;
  request.set_thread_id(contact.thread_id());
  ASSERT_TRUE(Call(proto::handlers::CONTACT_GET, request, &response));
  EXPECT_EQ(response.contact_id(), contact.id());
  // The thread id from the first call is still in the request and would find the contact, so an
  // empty answer proves that it was not used.
  request.set_user_id(NewId(proto::id::USER));  // Not a contact: the thread is not tried.
  // Drops the contact id of the first answer, which could otherwise be taken for a result of the
  // second call.
  response.Clear();
  ASSERT_TRUE(Call(proto::handlers::CONTACT_GET, request, &response));
  EXPECT_FALSE(response.has_contact_id());

  proto::handlers::RemoveContact_Request remove;
  remove.set_contact_id(contact.id());
  ASSERT_TRUE(Run(proto::handlers::REMOVE_CONTACT, remove));
  // Removal marks exactly one field dirty, and the record can still be read from the store
  // afterwards.
  EXPECT_EQ(Dirty(Stored<Contact>(contact.id())), std::vector<int>{3});
  remove.set_contact_id(NewId(proto::id::CONTACT));
  // Removing a contact that is not stored fails, unlike the lookups, which succeed without an
  // answer.
  EXPECT_FALSE(Run(proto::handlers::REMOVE_CONTACT, remove));
}

TEST_F(ContactsTest, DeviceContactsAreKeptInMemoryAndFound) {
  proto::handlers::SaveDeviceContacts_Request request;
  proto::users::AddressBookContact* contact = request.add_contacts();
  contact->set_name("Ada");
  contact->add_emails("ada@example.com");
  // The handler is registered as binary only, so the request is serialized here and given to
  // handlers_.Call directly instead of through the helper the other tests use.
  std::string binary;
  ASSERT_TRUE(request.SerializeToString(&binary));
  std::string out;
  ASSERT_TRUE(
      handlers_.Call(proto::handlers::SAVE_DEVICE_CONTACTS, binary, &out, changes_.get(), false));
  EXPECT_TRUE(Logs()->Contains("Saving 1 device contacts"));

  proto::handlers::AddressBookContactGet_Request get;
  // Unknown and asked for first, so the single result below shows that it was skipped without
  // leaving an empty contact in its place.
  get.add_address_book_contact_ids("nobody@example.com");
  // The saved contact was given no id; it is found by its email address.
  get.add_address_book_contact_ids("ada@example.com");
  proto::handlers::AddressBookContactGet_Response found;
  ASSERT_TRUE(Call(proto::handlers::ADDRESS_BOOK_CONTACT_GET, get, &found));
  ASSERT_EQ(found.address_book_contacts_size(), 1);
  EXPECT_EQ(found.address_book_contacts(0).name(), "Ada");
}

// Runs the handlers that take a list of ids, in sequence on the same signal, so the dirty list
// checked later also contains the entries of the earlier call.
TEST_F(ContactsTest, SignalsAndAccessRequestsAreMarkedOneWrite) {
  Signal signal;
  signal.set_id(NewId(proto::id::SIGNAL));
  signal.set_unseen_usec(5);
  signal.set_unread_usec(6);
  signal.set_read(false);
  Put(signal);
  proto::handlers::MarkSignalsAsSeen_Request seen;
  seen.add_signal_ids(NewId(proto::id::SIGNAL));  // Not stored: skipped.
  seen.add_signal_ids(signal.id());
  ASSERT_TRUE(Run(proto::handlers::MARK_SIGNALS_AS_SEEN, seen));
  Signal stored = Stored<Signal>(signal.id());
  // One entry for each MarkDirty call, in call order: unseen_usec, unread_usec, then read.
  EXPECT_EQ(Dirty(stored), (std::vector<int>{11, 23, 22}));
  EXPECT_TRUE(stored.read());
  EXPECT_EQ(stored.unread_usec(), 0);

  // The read field is left unset, which means false, so this request marks the signal unread.
  proto::handlers::SetSignalsRead_Request unread;
  unread.add_signal_ids(signal.id());
  ASSERT_TRUE(Run(proto::handlers::SET_SIGNALS_READ, unread));
  stored = Stored<Signal>(signal.id());
  EXPECT_FALSE(stored.read());
  // The clock has not been advanced in this test, so the time of becoming unread is exactly kNow.
  EXPECT_EQ(stored.unread_usec(), kNow);
  // The new entries are appended and repeats are kept. This handler marks read before unread_usec,
  // so the last two come in the opposite order from the first call.
  EXPECT_EQ(Dirty(stored), (std::vector<int>{11, 23, 22, 22, 23}));

  UserRequest access;
  access.set_id(NewId(proto::id::USER_REQUEST));
  Put(access);
  proto::handlers::RespondToAccessRequests_Request respond;
  respond.add_user_request_ids(access.id());
  respond.set_user_response(proto::user_requests::Button::ACCEPT);
  ASSERT_TRUE(Run(proto::handlers::RESPOND_TO_ACCESS_REQUESTS, respond));
  EXPECT_EQ(Stored<UserRequest>(access.id()).user_response(), proto::user_requests::Button::ACCEPT);
  EXPECT_EQ(Dirty(Stored<UserRequest>(access.id())), std::vector<int>{16});

  // Nothing stored: still answered.
  seen.clear_signal_ids();
  seen.add_signal_ids(NewId(proto::id::SIGNAL));
  EXPECT_TRUE(Run(proto::handlers::MARK_SIGNALS_AS_SEEN, seen));
  // With no record found the commit still succeeds, but it reports no changed ids.
  EXPECT_TRUE(changes_->ids().empty());
}

TEST_F(ContactsTest, ABrightlaneRecordsEditsAreReplacedWhole) {
  BrightlaneRecord record;
  record.set_id("sr:record1");
  Put(record);
  proto::handlers::UpdateBrightlaneRecord_Request request;
  request.set_record_id(record.id());
  // The request carries no edits, yet has_edits is true below, because the handler assigns the
  // empty message to the field and that makes it present.
  ASSERT_TRUE(Run(proto::handlers::UPDATE_BRIGHTLANE_RECORD, request));
  const BrightlaneRecord stored = Stored<BrightlaneRecord>(record.id());
  EXPECT_TRUE(stored.has_edits());
  EXPECT_EQ(Dirty(stored), std::vector<int>{7});
  request.set_record_id("sr:record2");
  // An id that is not stored is refused, and no record is created for it.
  EXPECT_FALSE(Run(proto::handlers::UPDATE_BRIGHTLANE_RECORD, request));
}

}  // namespace
}  // namespace syncer::handlers_test
