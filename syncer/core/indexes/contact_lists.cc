// The ranked people lists of LocalIndexes: the contact lists from the stored contacts, and the
// address-book lists merged from the imported and the device's address books.
#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "proto/syncer.pb.h"
#include "proto/users-common.pb.h"
#include "syncer/core/indexes/local_indexes.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/store_reader.h"
#include "syncer/core/search/scoring.h"

namespace syncer {
namespace {

// A contact whose last direct message is at most this old is a recent one.
constexpr int64_t kRecentContactUsec = 86'400'000'000;  // One day.

using IdList = LocalIndexes::IdList;

// A contact of a list being built, with the affinity it is sorted by.
struct Ranked {
  double affinity;
  std::string id;
};

// Greatest affinity first; a NaN affinity last. Ties keep the order of the scan, which is id
// order, so that the lists do not change from one rebuild to the next for no reason.
std::shared_ptr<IdList> SortByAffinity(std::vector<Ranked> contacts) {
  std::stable_sort(contacts.begin(), contacts.end(), [](const Ranked& a, const Ranked& b) {
    return search::RanksHigher(a.affinity, b.affinity);
  });
  auto ids = std::make_shared<IdList>();
  ids->reserve(contacts.size());
  for (Ranked& contact : contacts) ids->push_back(std::move(contact.id));
  return ids;
}

bool Contains(const google::protobuf::RepeatedPtrField<std::string>& values,
              const std::string& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

}  // namespace

void LocalIndexes::RebuildContactIndexes(const StoreReader& store, Changes* changes,
                                         bool recent_too) {
  // The scan runs without the lock: a change of the company memberships meanwhile lands on
  // either side of it.
  User user;
  const bool company = store.Read(user_id_, &user, false) && user.has_company_data() &&
                       !user.company_data().id().empty();
  if (!company && !recent_too) return;
  const std::string company_id = company ? user.company_data().id() : std::string();
  const int64_t recent_after = clock_->NowMicros() - kRecentContactUsec;

  std::vector<Ranked> site;
  std::vector<Ranked> sharing;
  // A contact ranks by the affinity of the last record scanned with its id; records hold
  // their own id, so that is their own, unless a damaged record repeats another's id.
  std::unordered_map<std::string, double> affinity;
  size_t ranked = 0;
  auto recent = std::make_shared<IdList>();
  auto site_invite = std::make_shared<IdList>();
  store.ReadType(proto::id::CONTACT, [&](leveldb::Slice, const google::protobuf::Message& m) {
    const auto& contact = static_cast<const Contact&>(m);
    if (contact.deleted()) return;
    if (recent_too) {
      if (contact.last_direct_message_usec() >= recent_after) recent->push_back(contact.id());
      if (contact.site_invite_candidate()) site_invite->push_back(contact.id());
    }
    if (!company || contact.disabled() || contact.robot()) return;
    affinity[contact.id()] = contact.affinity();
    ++ranked;
    const bool member = IsCompanyMember(contact.user_id(), company_id);
    if (member) site.push_back({contact.affinity(), contact.id()});
    if (member || contact.affinity() > 0.0) sharing.push_back({contact.affinity(), contact.id()});
  });
  if (recent_too) {
    SetIndex(kContactRecent, changes, std::move(recent));
    SetIndex(kContactSiteInvite, changes, std::move(site_invite));
  }
  if (!company) return;
  if (affinity.size() < ranked) {
    for (std::vector<Ranked>* list : {&site, &sharing}) {
      for (Ranked& contact : *list) contact.affinity = affinity.at(contact.id);
    }
  }
  SetIndex(kContactSite, changes, SortByAffinity(std::move(site)));
  SetIndex(kContactSharing, changes, SortByAffinity(std::move(sharing)));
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
