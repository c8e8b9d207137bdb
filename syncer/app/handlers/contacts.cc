// The people side of the interface: the messaging presence this client announces and reads,
// contacts and address-book contacts, and the small record edits of signals, access requests
// and linked CRM records.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proto/handlers/access_requests.pb.h"
#include "proto/handlers/contacts.pb.h"
#include "proto/handlers/crm.pb.h"
#include "proto/handlers/read_state.pb.h"
#include "proto/handlers/users.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/handlers/handler_table.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/local_edit.h"
#include "syncer/core/base/log.h"
#include "syncer/core/database/database.h"
#include "syncer/core/indexes/local_indexes.h"
#include "syncer/core/indexes/presence.h"
#include "syncer/core/search/autocomplete.h"
#include "syncer/core/store/storage.h"

namespace syncer {

namespace handlers {

// Maps request types of the people side to methods of Handlers and implements those methods. The
// lookups read the database's indexes and answer true even when nothing is found, so a caller has
// to look at the response itself. The record edits share one path: a LocalEdit finds the stored
// record, the handler changes a field and marks that same field dirty, and Commit writes the
// result. An edit of one named record fails when the record is missing, while an edit of a list of
// ids skips the missing ones. Presence is the one part that keeps state in Handlers between calls,
// and it works under lock_.
std::span<const HandlerEntry> ContactHandlers() {
  // Static, because the returned span only points at the table and must stay valid after the
  // function returns.
  static constexpr HandlerEntry kEntries[] = {
      Entry<&Handlers::GetMessagingPresence>(proto::handlers::GET_MESSAGING_PRESENCE),
      Entry<&Handlers::GetMessagingUsers>(proto::handlers::GET_MESSAGING_USERS),
      Entry<&Handlers::ContactGet>(proto::handlers::CONTACT_GET),
      Entry<&Handlers::AddressBookContactGet>(proto::handlers::ADDRESS_BOOK_CONTACT_GET),
      Entry<&Handlers::SaveDeviceContacts, Codec::kBinaryOnly>(
          proto::handlers::SAVE_DEVICE_CONTACTS),
      Entry<&Handlers::RemoveContact>(proto::handlers::REMOVE_CONTACT),
      Entry<&Handlers::MarkSignalsAsSeen>(proto::handlers::MARK_SIGNALS_AS_SEEN),
      Entry<&Handlers::SetSignalsRead>(proto::handlers::SET_SIGNALS_READ),
      Entry<&Handlers::RespondToAccessRequests>(proto::handlers::RESPOND_TO_ACCESS_REQUESTS),
      Entry<&Handlers::UpdateBrightlaneRecord>(proto::handlers::UPDATE_BRIGHTLANE_RECORD),
  };
  return kEntries;
}

}  // namespace handlers

namespace {

// How long a thread counts as one this client is messaging in.
constexpr int64_t kMessagingWindowUsec = 20'000'000;

// "thread-usec" items joined by ",", in thread-id order.
std::string MessagingText(const std::map<std::string, int64_t>& threads) {
  // Two threads "a" at 5 and "b" at 7 give "a-5,b-7"; an empty map gives an empty string.
  std::string text;
  for (const auto& [thread_id, usec] : threads) {
    // An item is never empty, since it holds at least the "-", so a non-empty text means that an
    // item came before this one.
    if (!text.empty()) text += ',';
    text += thread_id + "-" + std::to_string(usec);
  }
  return text;
}

// Changes each stored record of `ids` that is of the kind of `Record` with `change`, and writes
// them in one write, also when none was found.
template <typename Record, typename Change>
bool EditEach(LocalEdit* edit, const google::protobuf::RepeatedPtrField<std::string>& ids,
              Change change) {
  // An id that finds no record is passed over without an error, so one stale id does not stop the
  // others from being changed.
  for (const std::string& id : ids) {
    if (Record* record = edit->Find<Record>(id, true)) change(record);
  }
  // The result is that of the write alone; a caller cannot tell from it how many of the ids were
  // found.
  return edit->Commit();
}

}  // namespace

// Collects two sources into one map: threads with a message sent from here in the last 20 seconds,
// and the thread the interface says the user is messaging in. A normal call also remembers or
// forgets that thread; a call with refresh_only just asks again and leaves the remembered thread
// and its time as they are.
bool Handlers::GetMessagingPresence(const proto::handlers::GetMessagingPresence_Request& request,
                                    proto::handlers::GetMessagingPresence_Response* response,
                                    Changes* /*changes*/) {
  // Held to the end, because the loop erases from sent_message_times_ and the code after it reads
  // and then replaces the remembered thread and its time as a pair.
  Lock lock(&lock_);
  const int64_t now = clock_->NowMicros();
  std::map<std::string, int64_t> threads;
  // The header has no increment because erase already returns the next iterator; advancing again
  // would skip an entry or step past the end.
  for (auto it = sent_message_times_.begin(); it != sent_message_times_.end();) {
    // An entry sent at 1'000'000 is kept up to and including 21'000'000 and dropped by the first
    // call after that. Old entries are removed here as part of building the answer.
    if (it->second.sent_usec + kMessagingWindowUsec >= now) {
      threads[it->first] = it->second.last_message_usec;
      ++it;
    } else {
      it = sent_message_times_.erase(it);
    }
  }
  const std::string& thread_id = request.thread_id();
  // A refresh counts only for the thread that was remembered, so asking about another thread does
  // not list that one. This test must come before the remembered values are replaced below.
  if (request.is_messaging() || (request.refresh_only() && presence_thread_id_ == thread_id &&
                                 presence_thread_usec_ + kMessagingWindowUsec > now)) {
    // Overwrites the time taken from sent_message_times_ when the thread is in both sources, so a
    // thread is listed once.
    threads[thread_id] = NewestServerMessageUsec(thread_id);
  }
  // Skipped on a refresh, so that repeated refreshes cannot stretch the window: it keeps counting
  // from the last normal call.
  if (!request.refresh_only()) {
    presence_thread_id_ = thread_id;
    // Zero puts the window far in the past, so a later refresh for this thread no longer lists it.
    presence_thread_usec_ = request.is_messaging() ? now : 0;
  }
  response->set_messaging(MessagingText(threads));
  return true;
}

bool Handlers::GetMessagingUsers(const proto::handlers::GetMessagingUsers_Request& request,
                                 proto::handlers::GetMessagingUsers_Response* response,
                                 Changes* /*changes*/) {
  // An ordered map, so the users are answered in user-id order whatever order the index holds them
  // in.
  std::map<std::string, int64_t> users;
  database_->presence()->GetActiveUsers(request.thread_id(), &users);
  for (const auto& [user_id, usec] : users) {
    proto::handlers::GetMessagingUsers_MessagingUser* user = response->add_messaging_users();
    user->set_user_id(user_id);
    user->set_last_message_usec(usec);
  }
  return true;
}

// The contact id is set only when one was found. The call itself succeeds either way, so callers
// must test has_contact_id rather than the result.
bool Handlers::ContactGet(const proto::handlers::ContactGet_Request& request,
                          proto::handlers::ContactGet_Response* response, Changes* /*changes*/) {
  std::string contact_id;
  // A user id decides alone, found or not.
  const bool found =
      request.has_user_id()
          ? database_->autocomplete()->GetContactIdForUserId(request.user_id(), &contact_id)
      : request.has_thread_id()
          ? database_->autocomplete()->GetContactIdForThreadId(request.thread_id(), &contact_id)
          : false;
  if (found) response->set_contact_id(contact_id);
  return true;
}

// Answers the contacts in the order of the requested ids, leaving out unknown ones. The answer can
// therefore be shorter than the request, and positions in the two lists need not match.
bool Handlers::AddressBookContactGet(const proto::handlers::AddressBookContactGet_Request& request,
                                     proto::handlers::AddressBookContactGet_Response* response,
                                     Changes* /*changes*/) {
  for (const std::string& id : request.address_book_contact_ids()) {
    // Made anew for each id, since the previous one has been moved into the response.
    proto::users::AddressBookContact contact;
    if (database_->local_indexes()->GetAddressBookContact(id, &contact)) {
      *response->add_address_book_contacts() = std::move(contact);
    }
  }
  return true;
}

bool Handlers::SaveDeviceContacts(const proto::handlers::SaveDeviceContacts_Request& request,
                                  proto::handlers::SaveDeviceContacts_Response* /*response*/,
                                  Changes* changes) {
  LOG(INFO) << "Saving " << request.contacts_size() << " device contacts";
  std::vector<std::shared_ptr<proto::users::AddressBookContact>> contacts;
  contacts.reserve(request.contacts_size());
  for (const proto::users::AddressBookContact& contact : request.contacts()) {
    // Copied because the request is const and belongs to the caller, while the index goes on
    // holding the contacts after this call.
    contacts.push_back(std::make_shared<proto::users::AddressBookContact>(contact));
  }
  // The device's contacts live in memory only, until the next call or the end of the process.
  database_->local_indexes()->SetDeviceContacts(std::move(contacts), database_->storage()->reader(),
                                                changes);
  return true;
}

// Keeps the stored record and sets its deleted field, with that field marked dirty, instead of
// erasing the record.
bool Handlers::RemoveContact(const proto::handlers::RemoveContact_Request& request,
                             proto::handlers::RemoveContact_Response* /*response*/,
                             Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  Contact* contact = edit.Find<Contact>(request.contact_id(), true);
  // Returns before Commit, so nothing is written for an unknown contact.
  if (contact == nullptr) return false;
  contact->set_deleted(true);
  edit.MarkDirty(contact, "deleted");
  return edit.Commit();
}

bool Handlers::MarkSignalsAsSeen(const proto::handlers::MarkSignalsAsSeen_Request& request,
                                 proto::handlers::MarkSignalsAsSeen_Response* /*response*/,
                                 Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  // The lambda holds edit by reference, which is sound because EditEach runs it before returning.
  // The order of the MarkDirty calls shows in the record's dirty list, and the tests compare that
  // order.
  return EditEach<Signal>(&edit, request.signal_ids(), [&edit](Signal* signal) {
    signal->set_unseen_usec(0);
    edit.MarkDirty(signal, "unseen_usec");
    signal->set_unread_usec(0);
    edit.MarkDirty(signal, "unread_usec");
    signal->set_read(true);
    edit.MarkDirty(signal, "read");
  });
}

bool Handlers::SetSignalsRead(const proto::handlers::SetSignalsRead_Request& request,
                              proto::handlers::SetSignalsRead_Response* /*response*/,
                              Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  // A request that leaves the field out reads as false and so marks the signals unread.
  const bool read = request.read();
  return EditEach<Signal>(&edit, request.signal_ids(), [&](Signal* signal) {
    signal->set_read(read);
    edit.MarkDirty(signal, "read");
    // Keeps the time in step with the flag: zero for a read signal, the current time for one made
    // unread. unseen_usec is left alone here, unlike in MarkSignalsAsSeen.
    signal->set_unread_usec(read ? 0 : clock_->NowMicros());
    edit.MarkDirty(signal, "unread_usec");
  });
}

bool Handlers::RespondToAccessRequests(
    const proto::handlers::RespondToAccessRequests_Request& request,
    proto::handlers::RespondToAccessRequests_Response* /*response*/, Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  // One response is applied to every request id in the list that is stored.
  return EditEach<UserRequest>(&edit, request.user_request_ids(), [&](UserRequest* user_request) {
    user_request->set_user_response(request.user_response());
    edit.MarkDirty(user_request, "user_response");
  });
}

bool Handlers::UpdateBrightlaneRecord(
    const proto::handlers::UpdateBrightlaneRecord_Request& request,
    proto::handlers::UpdateBrightlaneRecord_Response* /*response*/, Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  BrightlaneRecord* record = edit.Find<BrightlaneRecord>(request.record_id(), false);
  if (record == nullptr) return false;
  *record->mutable_edits() = request.edits();
  // The edits were replaced as a whole, not merged, so fields absent from the request are gone. A
  // request without edits still leaves the field present but empty.
  edit.MarkDirty(record, "edits");
  return edit.Commit();
}

}  // namespace syncer
