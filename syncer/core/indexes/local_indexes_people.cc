// The people lists of LocalIndexes: the contact lists that the store's contacts feed, and the
// address-book lists merged from the imported and the device's address books.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "proto/syncer.pb.h"
#include "proto/users-common.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/indexes/contact_lists.h"
#include "syncer/core/indexes/local_indexes.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/store_reader.h"
#include "syncer/core/search/scoring.h"

namespace syncer {
namespace {

// A contact whose last direct message is at most this old is a recent one.
constexpr int64_t kRecentContactUsec = 86'400'000'000;  // One day.

using IdList = LocalIndexes::IdList;

bool Contains(const google::protobuf::RepeatedPtrField<std::string>& values,
              const std::string& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// The company whose members are the site list: the id of the user's `company_data`, or empty.
std::string UserCompany(const StoreReader& store, const std::string& user_id) {
  User user;
  if (!store.Read(user_id, &user, false) || !user.has_company_data()) return std::string();
  return user.company_data().id();
}

}  // namespace

void LocalIndexes::ContactWritten(const Contact& contact) {
  Lock lock(&mutex_);
  if (!contact_lists_.built()) return;
  contact_lists_.Put(contact);
  // The answer to an upload stores a new contact under its server id; whether the temporary one
  // went with it is asked of the store at the refresh.
  const std::string& temp_id = contact.temp_id();
  if (temp_id != contact.id() && IsValidTempId(temp_id) &&
      ID::Type(temp_id) == proto::id::CONTACT) {
    replaced_contact_ids_.insert(temp_id);
  }
}

void LocalIndexes::ContactRemoved(const std::string& id) {
  Lock lock(&mutex_);
  contact_lists_.Remove(id);
}

void LocalIndexes::RebuildContactIndexes(const StoreReader& store, Changes* changes,
                                         bool recent_too) {
  const std::string company_id = UserCompany(store, user_id_);
  if (company_id.empty() && !recent_too) return;
  // The scan runs without the lock: a change of the company memberships meanwhile is news that
  // the evaluation below takes in, whichever side of the scan it lands on.
  ContactLists scanned;
  scanned.Reset();
  const bool whole =
      store.ReadType(proto::id::CONTACT, [&](leveldb::Slice, const google::protobuf::Message& m) {
        scanned.Put(static_cast<const Contact&>(m));
      });
  if (!whole) {
    // Lists made from part of the contacts would be followed step by step from then on.
    LOG(ERROR) << "Could not read every contact: the contact lists stay as they are";
    return;
  }
  InstallContactLists(company_id, std::move(scanned), changes, recent_too);
}

void LocalIndexes::LoadContactIndexes(const StoreReader& store,
                                      const google::protobuf::RepeatedPtrField<Contact>& contacts,
                                      bool whole) {
  if (!whole) {
    LOG(ERROR) << "Could not load every contact: the contact lists stay as they are";
    return;
  }
  ContactLists loaded;
  loaded.Reset();
  for (const Contact& contact : contacts) loaded.Put(contact);
  InstallContactLists(UserCompany(store, user_id_), std::move(loaded), nullptr,
                      /*recent_too=*/true);
}

void LocalIndexes::InstallContactLists(const std::string& company_id, ContactLists scanned,
                                       Changes* changes, bool recent_too) {
  const int64_t recent_after = clock_->NowMicros() - kRecentContactUsec;
  Lock lock(&mutex_);
  // What was published is what the new lists are compared with.
  for (int list = 0; list < ContactLists::kListCount; ++list) {
    MaterializeContactListLocked(static_cast<ContactLists::List>(list));
  }
  contact_lists_ = std::move(scanned);
  replaced_contact_ids_.clear();
  EvaluateContactListsLocked(company_id, recent_too, recent_after, changes);
}

void LocalIndexes::RefreshContactIndexes(const StoreReader& store, Changes* changes,
                                         bool contacts_written) {
  std::set<std::string> replaced;
  bool built = false;
  {
    Lock lock(&mutex_);
    built = contact_lists_.built();
    replaced.swap(replaced_contact_ids_);
  }
  if (!built) {
    // Nothing followed yet: the first refresh scans, as start-up does.
    RebuildContactIndexes(store, changes, contacts_written);
    return;
  }
  if (changes != nullptr) {
    for (const auto& [temp_id, id] : changes->temp_ids()) {
      if (ID::Type(temp_id) == proto::id::CONTACT) replaced.insert(temp_id);
    }
  }
  // A contact that an answer renamed leaves its temporary id, unless that id is still stored.
  std::vector<std::pair<std::string, std::unique_ptr<Contact>>> read;
  for (const std::string& id : replaced) {
    auto contact = std::make_unique<Contact>();
    switch (store.Lookup(id, contact.get(), false)) {
      case ReadResult::kFound:
        read.emplace_back(id, std::move(contact));
        break;
      case ReadResult::kNotFound:
        read.emplace_back(id, nullptr);
        break;
      case ReadResult::kFailed:
        break;  // Logged by the store; the contact stays as the lists have it.
    }
  }
  const std::string company_id = UserCompany(store, user_id_);
  const int64_t recent_after = clock_->NowMicros() - kRecentContactUsec;
  Lock lock(&mutex_);
  for (const auto& [id, contact] : read) {
    if (contact != nullptr) {
      contact_lists_.Put(*contact);
    } else {
      contact_lists_.Remove(id);
    }
  }
  EvaluateContactListsLocked(company_id, contacts_written, recent_after, changes);
}

void LocalIndexes::EvaluateContactListsLocked(const std::string& company_id, bool recent,
                                              int64_t recent_after, Changes* changes) {
  ContactLists::Refresh refresh;
  refresh.company_id = company_id;
  refresh.recent = recent;
  refresh.recent_after = recent_after;
  // What was published of a list made anew is kept, to be compared with what it becomes.
  const ContactLists::Lists unsettled = contact_lists_.Unsettled(refresh);
  for (int list = 0; list < ContactLists::kListCount; ++list) {
    if (unsettled[list]) MaterializeContactListLocked(static_cast<ContactLists::List>(list));
  }
  const ContactLists::Outcome outcome = contact_lists_.Apply(refresh, [&](const std::string& user) {
    return company_members_.count(MembershipKey(user, company_id)) > 0;
  });
  // In the order the lists were published before: the contact kind's two, then the ranked two.
  for (ContactLists::List list : {ContactLists::kRecent, ContactLists::kSiteInvite,
                                  ContactLists::kSite, ContactLists::kSharing}) {
    const char* const name = ContactListName(list);
    if (outcome.rebuilt[list]) {
      contact_list_stale_.reset(list);
      std::shared_ptr<const IdList> ids = contact_lists_.Build(list);
      auto it = index_lists_.find(name);
      if (it == index_lists_.end() || *it->second != *ids) PublishLocked(name, changes, ids);
    } else if (outcome.changed[list]) {
      // Built when first read: a page of a download changes the lists, and nobody may read them
      // before the next.
      contact_list_stale_.set(list);
      if (changes != nullptr) changes->MarkIndexReload(name);
    }
  }
}

const char* LocalIndexes::ContactListName(ContactLists::List list) {
  switch (list) {
    case ContactLists::kSite:
      return kContactSite;
    case ContactLists::kSharing:
      return kContactSharing;
    case ContactLists::kRecent:
      return kContactRecent;
    case ContactLists::kSiteInvite:
      return kContactSiteInvite;
    default:
      return "";
  }
}

void LocalIndexes::MaterializeContactListLocked(ContactLists::List list) {
  if (!contact_list_stale_[list]) return;
  contact_list_stale_.reset(list);
  index_lists_[ContactListName(list)] = contact_lists_.Build(list);
}

void LocalIndexes::SetDeviceContacts(std::vector<ContactPtr> contacts, const StoreReader& store,
                                     Changes* changes) {
  Lock lock(&mutex_);
  device_contacts_ = std::move(contacts);
  RebuildAddressBookIndexes(store, changes);
}

void LocalIndexes::SetServiceImports(std::vector<std::shared_ptr<ServiceImport>> imports,
                                     const StoreReader& store, Changes* changes) {
  Lock lock(&mutex_);
  service_imports_ = std::move(imports);
  RebuildAddressBookIndexes(store, changes);
}

bool LocalIndexes::GetAddressBookContact(const std::string& email_or_phone,
                                         proto::users::AddressBookContact* out) {
  // Copied under the lock: a rebuild changes the merged contacts.
  Lock lock(&mutex_);
  auto it = address_book_by_key_.find(email_or_phone);
  if (it == address_book_by_key_.end()) return false;
  *out = *it->second;
  return true;
}

void LocalIndexes::MergeAddressBookContact(const proto::users::AddressBookContact& contact,
                                           const std::set<std::string>& existing_emails) {
  ContactPtr entry;
  for (const std::string& email : contact.emails()) {
    // Someone the user already has is not suggested again, whatever else the entry holds.
    if (existing_emails.count(email) > 0) return;
    auto it = address_book_by_key_.find(email);
    if (it != address_book_by_key_.end()) entry = it->second;  // The last match decides.
  }
  if (entry == nullptr) {
    for (const std::string& phone : contact.phone_numbers()) {
      auto it = address_book_by_key_.find(phone);
      if (it != address_book_by_key_.end()) {
        entry = it->second;
        break;
      }
    }
  }
  if (entry == nullptr) {
    if (contact.emails().empty() && contact.phone_numbers().empty()) return;
    if (contact.name().empty()) return;
    entry = std::make_shared<proto::users::AddressBookContact>(contact);
    address_book_contacts_.push_back(entry);
  } else {
    for (const std::string& email : contact.emails()) {
      if (!Contains(entry->emails(), email)) entry->add_emails(email);
    }
    for (const std::string& phone : contact.phone_numbers()) {
      if (!Contains(entry->phone_numbers(), phone)) entry->add_phone_numbers(phone);
    }
    if (entry->name().size() < contact.name().size()) entry->set_name(contact.name());
  }
  for (const std::string& email : entry->emails()) address_book_by_key_[email] = entry;
  for (const std::string& phone : entry->phone_numbers()) address_book_by_key_[phone] = entry;
}

void LocalIndexes::RebuildAddressBookIndexes(const StoreReader& store, Changes* changes) {
  std::set<std::string> existing_emails;
  for (const auto& import : service_imports_) {
    existing_emails.insert(import->existing_contact_emails().begin(),
                           import->existing_contact_emails().end());
  }
  address_book_by_key_.clear();
  address_book_contacts_.clear();
  // Imports first, so that a device contact merges into an imported one.
  for (const auto& import : service_imports_) {
    for (const auto& contact : import->contacts())
      MergeAddressBookContact(contact, existing_emails);
  }
  for (const auto& contact : device_contacts_) MergeAddressBookContact(*contact, existing_emails);

  // Greatest affinity first (NaN last), then by name; the stable sort keeps merge order for the
  // rest, which makes the order strict and the same from one rebuild to the next.
  std::stable_sort(address_book_contacts_.begin(), address_book_contacts_.end(),
                   [](const ContactPtr& a, const ContactPtr& b) {
                     if (search::RanksHigher(a->affinity(), b->affinity())) return true;
                     if (search::RanksHigher(b->affinity(), a->affinity())) return false;
                     return a->name() < b->name();
                   });

  std::vector<std::string> domains;
  User user;
  Company company;
  if (store.Read(user_id_, &user, false) && user.has_company_id() &&
      store.Read(user.company_id(), &company, false)) {
    if (company.has_domain()) domains.push_back("@" + company.domain());
    for (const std::string& domain : company.additional_domains()) domains.push_back("@" + domain);
  }

  auto by_affinity = std::make_shared<IdList>();
  auto site = std::make_shared<IdList>();
  for (const ContactPtr& contact : address_book_contacts_) {
    if (contact->emails().empty() && contact->phone_numbers().empty()) continue;
    contact->set_id(contact->emails().empty() ? contact->phone_numbers(0) : contact->emails(0));
    by_affinity->push_back(contact->id());
    bool in_company = domains.empty();
    for (const std::string& email : contact->emails()) {
      if (in_company) break;
      for (const std::string& domain : domains) {
        // A substring test, as the service does it.
        if (email.find(domain) != std::string::npos) in_company = true;
      }
    }
    if (in_company) site->push_back(contact->id());
  }
  index_lists_[kAddressBookAffinity] = std::move(by_affinity);
  index_lists_[kAddressBookSite] = std::move(site);

  // Under mutex_, then the autocomplete's lock for each one: the documented order.
  for (const auto& [key, contact] : address_book_by_key_) {
    autocomplete_.AddAddressBookContact(*contact);
  }
  if (changes != nullptr) {
    changes->MarkIndexReload(kAddressBookAffinity);
    changes->MarkIndexReload(kAddressBookSite);
  }
}

}  // namespace syncer
