#ifndef SYNCER_CORE_SEARCH_AUTOCOMPLETE_H_
#define SYNCER_CORE_SEARCH_AUTOCOMPLETE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "platform/mutex.h"

namespace proto::fragments {
class Fragment;
}
namespace proto::rollouts {
class RolloutState;
}
namespace proto::threads {
class ThreadQuery;
}
namespace proto::users {
class AddressBookContact;
}
namespace syncer {
class CompanyMember;
class Contact;
class Document;
class ElementConfig;
class Folder;
class Thread;
class User;
class Workgroup;
namespace autocomplete {
class Results;
}
namespace search {
struct Entry;
struct IndexState;
struct LinkedEntryValue;
struct ThreadEntry;
struct Value;
}  // namespace search

// The in-memory index behind the interface's autocomplete: the names of the users, contacts,
// company members, folders, workgroups, element configurations and address-book contacts that
// the signed-in user can see, and the titles, phrases, authors and editors of the user's threads,
// all in normal form (normalize.h), so that a query finds every object one of whose words begins
// with each query word. Beside the words it keeps the id maps that handlers ask directly.
//
// Nothing is stored: the index is filled from the loaded objects at start-up and fed again with
// each written record by the store's per-kind hooks. Records are never dropped; a deleted object
// stays, hidden, and goes on answering lookups.
//
// Thread-safe. One recursive lock guards everything. Public operations take it themselves, except
// AddEntry, AddUserLocked and PassesTypeFilter, whose callers hold it (lock()). While holding it
// the index calls nothing outside itself but the normaliser, which may log.
class Autocomplete {
 public:
  // `clock` gives the time for the recency features; it must outlive the index.
  Autocomplete(const proto::rollouts::RolloutState& rollout_state, const std::string& user_id,
               Clock* clock = Clock::Real());
  ~Autocomplete();
  Autocomplete(const Autocomplete&) = delete;
  Autocomplete& operator=(const Autocomplete&) = delete;

  // The lock to hold around AddEntry and AddUserLocked.
  Mutex* lock() { return &lock_; }

  // The host of the service's address, without a leading "api.". Takes the lock.
  void SetServiceDomain(const std::string& domain);

  // Sets the record of `id` and cuts its name into words again when the name or the visibility
  // changed. An empty name hides the entry. The caller holds the lock.
  void AddEntry(int32_t type, const std::string& id, const std::string& name, bool hidden,
                const std::string& first_name, double affinity);

  // Makes room in the id maps for a fill that is about to add about `threads` threads, `entries`
  // people, places and documents, and `contacts` contacts, so that each map grows once rather than
  // rehashing as it fills. Changes no answer. Takes the lock.
  void Reserve(size_t threads, size_t entries, size_t contacts);

  // People, places and documents. Robots are never indexed; a user takes its contact's affinity;
  // a company member is listed under its own id only while the person has no user record.
  void AddUser(const User& user);
  void AddUserWithAffinity(const User& user, double affinity);
  void AddUserLocked(const User& user, int32_t type,
                     double affinity);  // The caller holds the lock.
  void AddContact(const User& user, const Contact& contact);
  void AddContactWithoutUser(const Contact& contact);
  // AddContact with the user's record that the index was last given, while the index knows that
  // record (Entry::user_record, or a robot's): the same entry, words and id maps, without the
  // record. False, changing nothing, when it does not: no record of the user was given, or it is
  // gone since (UserRemoved, AddContactWithoutUser, RemoveObjects). The caller then reads the
  // user and calls AddContact, or AddContactWithoutUser when none is stored.
  bool AddContactOfIndexedUser(const Contact& contact);
  // The user's record is no longer stored. Its entry stays, as every record does.
  void UserRemoved(const std::string& user_id);
  void AddCompanyMember(const CompanyMember& member);
  void AddFolder(const Folder& folder);
  void AddElementConfig(const ElementConfig& config);
  void AddWorkgroup(const Workgroup& workgroup);
  void AddAddressBookContact(const proto::users::AddressBookContact& contact);
  void AddNumberedEntry(int32_t number, const std::string& name);
  // Records whether the document's thread has a table that is not deleted.
  void UpdateDocument(const Document& document);

  // Threads of the four indexed classes; an update changes only the values and links that differ.
  void AddThread(const Thread& thread);
  void AddThreadFragment(const proto::fragments::Fragment& fragment);

  // After a write replaced temporary ids (keys) by real ones (values): the records under the
  // temporary ids stop being found, by words and in the empty-query listing, and keep answering
  // lookups. Takes the lock only when the map is not empty.
  void RemoveObjects(const std::map<std::string, std::string>& temp_ids);

  // Lookups. Each writes its output only when it answers true.
  bool GetIdForSecretPath(const std::string& secret_path, std::string* id);
  bool GetIdForThreadUrlSlug(const std::string& url_slug, std::string* id);
  bool GetIdForFolderUrlSlug(const std::string& url_slug, std::string* id);
  bool GetContactIdForUserId(const std::string& user_id, std::string* contact_id);
  bool GetContactIdForThreadId(const std::string& thread_id, std::string* contact_id);
  bool GetCompanyMemberIdForUserId(const std::string& user_id, std::string* company_member_id);
  // Also for hidden entries and deleted threads.
  bool GetAffinity(const std::string& id, double* affinity);
  // A user's first name when it has one, else the entry's name; for a thread its title.
  bool GetShortName(const std::string& id, std::string* name);
  // Appends the folders filed under the root, ascending; true for any root seen, even emptied.
  bool GetFolderIdsForRootFolderId(const std::string& root_folder_id,
                                   std::vector<std::string>* ids);
  // Appends, in order and with repeats, the given threads whose document has a live table.
  bool GetThreadIdsWithLiveTables(const std::vector<std::string>& thread_ids,
                                  std::vector<std::string>* out);

  // Whether an object of `type` may be shown for the search's type mask; the mask's modifier bits
  // admit the user's own entry, require a live table, or require a workgroup the user is not in.
  // The caller holds the lock.
  bool PassesTypeFilter(uint32_t mask, int32_t type, const std::string& id) const;

  // Appends to `results` one group of scored entries for the objects that match every word of
  // `query` (the empty query lists every visible object of the mask), best first, at most `limit`
  // of them when `limit` is above 0. Appends nothing when nothing matches. `options` and
  // `categories` may be null; they decide which thread values take part. Must be called without
  // the lock held.
  void Search(const std::string& query, autocomplete::Results* results, uint32_t type_mask,
              int32_t limit, const proto::threads::ThreadQuery* options,
              const std::vector<int32_t>* categories);

  // Appends each word of `text` that names an entry exactly and passes the type filter.
  void FindMatches(const std::string& text, std::vector<std::string>* out, uint32_t type_mask);

 private:
  // Takes every word out of the entry, whoever filed it.
  void RemoveWords(search::Entry* entry);
  // Files the contact under its user and its thread in the id maps.
  void MapContact(const std::string& user_id, const Contact& contact);
  // Files a word under the entry unless it has it already.
  void FileToken(int32_t type, search::Entry* entry, std::string_view text);
  // Takes a thread's value out of its record and its words out of the index.
  void RemoveValue(search::ThreadEntry* thread, search::Value* value);
  // Takes a thread's link out of its record and of the linked user's links.
  void RemoveLink(search::ThreadEntry* thread, search::LinkedEntryValue* link);
  // Both for every value and link of the thread.
  void RemoveThreadValues(search::ThreadEntry* thread);
  // What the index's map `ids` holds under `key`, read under the lock.
  bool FindId(std::unordered_map<std::string, std::string> search::IndexState::*ids,
              const std::string& key, std::string* out);

  const std::unique_ptr<proto::rollouts::RolloutState> rollout_state_;  // Not consulted here.
  const std::string user_id_;
  Clock* const clock_;

  Mutex lock_;
  // Guarded by lock_.
  std::string service_domain_;
  std::unique_ptr<search::IndexState> state_;
};

}  // namespace syncer

#endif  // SYNCER_CORE_SEARCH_AUTOCOMPLETE_H_
