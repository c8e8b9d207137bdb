// The in-memory indexes of one signed-in user, kept beside the store for what its stored lists
// cannot answer quickly: named id lists that are computed rather than stored (unread signals, the
// contact and address-book lists), the unseen and unread bookkeeping of signals, the unread chat
// threads, three small lookup tables, and the autocomplete index.
//
// Nothing is stored. The indexes are filled from the store at start-up and fed after every write
// by the store's per-kind hooks (index_hooks.h); they read the store only through its read half.
//
// A named list, once published, never changes: a writer builds a new list and swaps the shared
// pointer under the lock, and a reader takes a reference under the lock and copies after it.
// "Signal/unread" is sorted when it is read, not on each change of the unread signals, and a
// contact list that changed is built when it is read.
//
// Thread-safe. One recursive lock guards everything but the autocomplete, which has its own. Lock
// order: this lock before the autocomplete's; no other lock is taken while holding it, except
// the store's read snapshots and the log hub's.
#ifndef SYNCER_CORE_INDEXES_LOCAL_INDEXES_H_
#define SYNCER_CORE_INDEXES_LOCAL_INDEXES_H_

#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/mutex.h"
#include "syncer/core/indexes/contact_lists.h"
#include "syncer/core/search/autocomplete.h"

namespace google::protobuf {
template <typename Element>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace proto::rollouts {
class RolloutState;
}  // namespace proto::rollouts

namespace proto::users {
class AddressBookContact;
}  // namespace proto::users

namespace syncer {

class Changes;
class CompanyMember;
class Contact;
class Payload;
class ServiceImport;
class StoreReader;
class Thread;
class WorkgroupMember;

class LocalIndexes {
 public:
  using IdList = std::vector<std::string>;

  // The names of the lists published here.
  static constexpr char kUnreadSignals[] = "Signal/unread";
  static constexpr char kContactSite[] = "Contact/site";
  static constexpr char kContactSharing[] = "Contact/sharing";
  static constexpr char kContactRecent[] = "Contact/recent";
  static constexpr char kContactSiteInvite[] = "Contact/siteInvite";
  static constexpr char kAddressBookAffinity[] = "AddressBookContact/affinity";
  static constexpr char kAddressBookSite[] = "AddressBookContact/site";

  // `clock` decides what "recent" means for contacts and is handed to the autocomplete; it must
  // outlive this object.
  LocalIndexes(const std::string& user_id, const proto::rollouts::RolloutState& rollout_state,
               Clock* clock = Clock::Real());
  LocalIndexes(const LocalIndexes&) = delete;
  LocalIndexes& operator=(const LocalIndexes&) = delete;
  ~LocalIndexes();

  const std::string& user_id() const { return user_id_; }
  Autocomplete& autocomplete() { return autocomplete_; }
  Clock* clock() const { return clock_; }
  // Forwards to the autocomplete.
  void SetServiceDomain(const std::string& domain);

  // Named lists. GetIndex copies the list published under `name`; false when none is, and then
  // the stored list of that name is the answer. SetIndex publishes `list` unless the same ids
  // in the same order are published already; a change is marked in `changes` (may be null) as a
  // replaced list.
  bool GetIndex(const std::string& name, IdList* out);
  void SetIndex(const std::string& name, Changes* changes, std::shared_ptr<const IdList> list);

  // Unread chat threads: chats with unread messages whose sidebar state is set.
  void UpdateThread(const Thread& thread);
  int32_t NumUnreadThreads();

  // Signals. A signal is unseen when its unseen time is after the seen mark and it was not
  // badged at or before that mark; it is unread when its unread time is after the read mark.
  // MarkSignalsSeen moves the seen mark when `seen_usec` is above 0, then takes in the payload's
  // signals. UpdateSignals sets the read mark and takes in the payload's unread signals.
  // UpdateSignal takes in one signal against `read_usec` and marks "Signal/unread" in `changes`
  // when the unread set changed. SetSignalsReadUsec empties the unread set and marks the list.
  // `changes` may be null where nobody is told (start-up).
  void MarkSignalsSeen(const Payload& payload, int64_t seen_usec);
  void UpdateSignals(const Payload& payload, int64_t read_usec);
  void UpdateSignal(const std::string& signal_id, int64_t display_usec, int64_t unread_usec,
                    int64_t read_usec, Changes* changes);
  void SetSignalsReadUsec(int64_t read_usec, Changes* changes);
  uint32_t SignalsNumUnseen();
  int64_t SignalsSeenUsec();
  int64_t SignalsReadUsec();

  // Lookup tables. Each Get writes `out` only when it answers true.
  void SetThreadIdForDocId(const std::string& document_id, const std::string& thread_id);
  bool GetThreadIdForDocId(const std::string& document_id, std::string* out);
  void UpdateWorkgroupMember(const WorkgroupMember& member);
  bool GetWorkgroupMemberIdForUserId(const std::string& user_id, std::string* out);
  void UpdateCompanyMember(const CompanyMember& member);
  bool IsCompanyMember(const std::string& user_id, const std::string& company_id);

  // The contact lists (contact_lists.h): "Contact/site" (contacts in the user's company),
  // "Contact/sharing" (those and every contact of positive affinity), "Contact/recent" (a direct
  // message within a day of the evaluation) and "Contact/siteInvite".
  //
  // RebuildContactIndexes scans every stored contact and publishes the two ranked lists (left as
  // they are while the user's record names no company) and, with `recent_too`, the other two.
  // From then on the lists follow what the hooks report: the contacts written (ContactWritten)
  // and removed (ContactRemoved), and the company memberships (UpdateCompanyMember).
  // RefreshContactIndexes publishes what that changed, at the cost of what changed: the ranked
  // lists and, with `contacts_written`, the other two evaluated now; before any rebuild it is
  // one. A contact that an answer moved to its server id leaves its temporary id here: the store
  // is asked about the temporary ids that `changes` and the written contacts name. Both mark the
  // lists that changed in `changes` (may be null).
  void RebuildContactIndexes(const StoreReader& store, Changes* changes, bool recent_too = false);
  // Start-up's RebuildContactIndexes(store, nullptr, true), made from `contacts` instead of a
  // scan: every stored contact in id order, as the start-up load read them. `whole` is false when
  // that read was cut short, and then the lists stay as they are, as after a failed scan.
  void LoadContactIndexes(const StoreReader& store,
                          const google::protobuf::RepeatedPtrField<Contact>& contacts, bool whole);
  void RefreshContactIndexes(const StoreReader& store, Changes* changes, bool contacts_written);
  void ContactWritten(const Contact& contact);
  void ContactRemoved(const std::string& id);

  // The address book: the imported address books and the device's, merged by email and phone
  // number into "AddressBookContact/affinity" and "AddressBookContact/site" and offered to the
  // autocomplete. Each setter replaces its source whole and rebuilds; `changes` may be null.
  void SetDeviceContacts(std::vector<std::shared_ptr<proto::users::AddressBookContact>> contacts,
                         const StoreReader& store, Changes* changes);
  void SetServiceImports(std::vector<std::shared_ptr<ServiceImport>> imports,
                         const StoreReader& store, Changes* changes);
  // A copy of the merged contact that `email_or_phone` leads to.
  bool GetAddressBookContact(const std::string& email_or_phone,
                             proto::users::AddressBookContact* out);

 private:
  using ContactPtr = std::shared_ptr<proto::users::AddressBookContact>;

  // Stores `list` under `name` and marks it replaced in `changes` when given. Holds mutex_.
  void PublishLocked(const std::string& name, Changes* changes, std::shared_ptr<const IdList> list);
  // Builds a list that is published but not yet built, before it is read. Holds mutex_.
  void BuildPublishedLocked(const std::string& name);
  // The contact lists: publishes what the news changed, evaluated for `company_id` (empty: none),
  // and the recent lists too, at `recent_after`, when `recent`. Holds mutex_.
  // Publishes the lists of `scanned`, made from every stored contact, in place of those
  // followed, against the company the user's record names (`company_id`, may be empty).
  void InstallContactLists(const std::string& company_id, ContactLists scanned, Changes* changes,
                           bool recent_too);
  void EvaluateContactListsLocked(const std::string& company_id, bool recent, int64_t recent_after,
                                  Changes* changes);
  // Builds the contact list that was published but not built. Holds mutex_.
  void MaterializeContactListLocked(ContactLists::List list);
  static const char* ContactListName(ContactLists::List list);
  // Publishes the sorted unread signals when they changed since the last time. Holds mutex_.
  void RefreshUnreadSignalsLocked();
  void RebuildAddressBookIndexes(const StoreReader& store, Changes* changes);  // Holds mutex_.
  void MergeAddressBookContact(const proto::users::AddressBookContact& contact,
                               const std::set<std::string>& existing_emails);  // Holds mutex_.

  const std::string user_id_;
  Clock* const clock_;

  Mutex mutex_;
  // Guarded by its own lock, which comes after mutex_.
  Autocomplete autocomplete_;

  // Everything below is guarded by mutex_.
  std::map<std::string, std::shared_ptr<const IdList>> index_lists_;
  // The unread set changed since "Signal/unread" was last built from it.
  bool unread_list_stale_ = false;

  ContactLists contact_lists_;
  // The contact lists that changed since they were last built into index_lists_.
  std::bitset<ContactLists::kListCount> contact_list_stale_;
  // Temporary ids of contacts whose server versions were written since the last refresh.
  std::set<std::string> replaced_contact_ids_;

  std::map<std::string, ContactPtr> address_book_by_key_;
  std::vector<ContactPtr> address_book_contacts_;
  std::vector<ContactPtr> device_contacts_;
  std::vector<std::shared_ptr<ServiceImport>> service_imports_;

  // Hashed where nothing is walked in order: each written object of a download looks up one of
  // these, and an ordered one compares more keys the more it holds.
  int64_t signals_seen_usec_ = 0;
  std::unordered_set<std::string> badged_signal_ids_;        // A subset of unseen_signals_' keys.
  std::unordered_map<std::string, int64_t> unseen_signals_;  // Id to unseen time.
  std::map<std::string, int64_t> unread_signals_;  // Id to display time; listed in id order.
  int64_t signals_read_usec_ = 0;
  std::unordered_set<std::string> unread_chat_thread_ids_;
  std::unordered_map<std::string, std::string> thread_id_by_document_id_;
  std::unordered_map<std::string, std::string> workgroup_member_id_by_user_id_;
  // (user id, company id), asked about once per contact at each ranked rebuild: hashed, and
  // looked up by views of the two ids so that asking copies neither.
  using MembershipKey = std::pair<std::string_view, std::string_view>;
  struct MembershipHash {
    using is_transparent = void;
    size_t operator()(MembershipKey key) const;
  };
  struct MembershipEqual {
    using is_transparent = void;
    bool operator()(MembershipKey a, MembershipKey b) const { return a == b; }
  };
  std::unordered_set<std::pair<std::string, std::string>, MembershipHash, MembershipEqual>
      company_members_;
};

}  // namespace syncer

#endif  // SYNCER_CORE_INDEXES_LOCAL_INDEXES_H_
