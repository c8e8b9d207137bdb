// The people lists of LocalIndexes: the contact lists, followed one contact at a time, and the
// address-book lists merged from the imported and the device's address books.
#include "syncer/core/indexes/contact_lists.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "proto/syncer.pb.h"
#include "proto/users-common.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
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

// Whether the two affinities hold the same place: neither ranks before the other.
bool SameRank(double a, double b) {
  return !search::RanksHigher(a, b) && !search::RanksHigher(b, a);
}

}  // namespace

ContactLists::~ContactLists() = default;

bool ContactLists::RankOrder::operator()(const Ranked& a, const Ranked& b) const {
  if (search::RanksHigher(a.affinity, b.affinity)) return true;
  if (search::RanksHigher(b.affinity, a.affinity)) return false;
  return a.id < b.id;
}

void ContactLists::Reset() {
  *this = ContactLists();
  built_ = true;
}

void ContactLists::Touch(Entries::iterator it) {
  Entry& entry = it->second;
  if (!ranked_company_.empty() && !entry.ranked_news) {
    entry.ranked_news = true;
    ranked_news_.push_back(it);
  }
  if (recent_built_ && !entry.recent_news) {
    entry.recent_news = true;
    recent_news_.push_back(it);
  }
}

void ContactLists::ClearRankedNews() {
  for (Entries::iterator it : ranked_news_) it->second.ranked_news = false;
  ranked_news_.clear();
  member_news_.clear();
}

void ContactLists::ClearRecentNews() {
  for (Entries::iterator it : recent_news_) it->second.recent_news = false;
  recent_news_.clear();
}

void ContactLists::Put(const Contact& contact) {
  if (!built_) return;
  if (contact.deleted()) {
    Remove(contact.id());
    return;
  }
  // A scan of the store comes in id order: the hint makes each of its contacts a cheap insert.
  const size_t size_before = entries_.size();
  auto it = entries_.try_emplace(entries_.end(), contact.id());
  const bool inserted = entries_.size() != size_before;
  Entry& entry = it->second;
  if (!entry.stored || entry.user_id != contact.user_id()) {
    // The view into the old user id goes before the user id does.
    if (entry.stored) UnlinkUser(it);
    entry.user_id = contact.user_id();
    LinkUser(it);
  }
  // A new entry is made unstored; either way it is stored from now on.
  if (!entry.stored && !inserted) --unstored_;
  entry.stored = true;
  entry.affinity = contact.affinity();
  entry.last_direct_message_usec = contact.last_direct_message_usec();
  entry.ranked = !contact.disabled() && !contact.robot();
  entry.site_invite = contact.site_invite_candidate();
  Touch(it);
}

void ContactLists::Remove(const std::string& id) {
  if (!built_) return;
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.stored) return;
  UnlinkUser(it);
  it->second.stored = false;
  ++unstored_;
  Touch(it);
  CollectIfUnused(it);
}

void ContactLists::LinkUser(Entries::iterator it) { by_user_.emplace(it->second.user_id, it); }

void ContactLists::UnlinkUser(Entries::iterator it) {
  auto [first, last] = by_user_.equal_range(it->second.user_id);
  for (; first != last; ++first) {
    if (first->second == it) {
      by_user_.erase(first);
      return;
    }
  }
}

void ContactLists::MembershipChanged(const std::string& user_id) {
  if (!ranked_company_.empty()) member_news_.insert(user_id);
}

void ContactLists::CollectIfUnused(Entries::iterator it) {
  const Entry& entry = it->second;
  if (entry.stored || entry.in_site || entry.in_sharing || entry.in_recent ||
      entry.in_site_invite || entry.ranked_news || entry.recent_news) {
    return;
  }
  entries_.erase(it);
  --unstored_;
}

void ContactLists::CollectAll() {
  // Only an entry no longer stored can go: a whole build from the store has none.
  if (unstored_ == 0) return;
  for (auto it = entries_.begin(); it != entries_.end();) CollectIfUnused(it++);
}

ContactLists::Lists ContactLists::Unsettled(const Refresh& refresh) const {
  Lists lists;
  if (ranked_company_ != refresh.company_id) lists.set(kSite).set(kSharing);
  if (refresh.recent && (!recent_built_ || refresh.recent_after < recent_after_)) {
    lists.set(kRecent).set(kSiteInvite);
  }
  return lists;
}

ContactLists::Outcome ContactLists::Apply(const Refresh& refresh, const IsMember& is_member) {
  Outcome outcome;
  if (refresh.company_id.empty()) {
    if (!ranked_company_.empty()) DropRanked();
  } else if (refresh.company_id != ranked_company_) {
    RebuildRanked(refresh.company_id, is_member);
    outcome.rebuilt.set(kSite).set(kSharing);
  } else {
    outcome.changed |= StepRanked(is_member);
  }
  if (refresh.recent) {
    // A clock set back brings older messages back in: that pass is no cheaper than a rebuild.
    if (!recent_built_ || refresh.recent_after < recent_after_) {
      RebuildRecent(refresh.recent_after);
      outcome.rebuilt.set(kRecent).set(kSiteInvite);
    } else {
      outcome.changed |= StepRecent(refresh.recent_after);
    }
  }
  return outcome;
}

void ContactLists::RebuildRanked(const std::string& company_id, const IsMember& is_member) {
  site_.clear();
  sharing_.clear();
  ClearRankedNews();
  ranked_company_ = company_id;
  std::vector<Ranked> site, sharing;
  for (auto& [id, entry] : entries_) {
    const bool listed = entry.stored && entry.ranked;
    const bool member = listed && is_member(entry.user_id);
    entry.in_site = member;
    entry.in_sharing = member || (listed && entry.affinity > 0.0);
    entry.listed_affinity = entry.affinity;
    if (entry.in_site) site.push_back({entry.affinity, id});
    if (entry.in_sharing) sharing.push_back({entry.affinity, id});
  }
  // Sorted first, each set is built in one pass.
  for (auto [set, ranked] : {std::make_pair(&site_, &site), std::make_pair(&sharing_, &sharing)}) {
    std::sort(ranked->begin(), ranked->end(), RankOrder());
    set->insert(ranked->begin(), ranked->end());
  }
  CollectAll();
}

void ContactLists::DropRanked() {
  site_.clear();
  sharing_.clear();
  ClearRankedNews();
  ranked_company_.clear();
  for (auto& [id, entry] : entries_) entry.in_site = entry.in_sharing = false;
  CollectAll();
}

ContactLists::Neighbours ContactLists::NeighboursOf(const RankedSet& set, const Ranked& key) {
  Neighbours neighbours;
  auto it = set.find(key);
  if (it == set.end()) return neighbours;
  if (it != set.begin()) {
    neighbours.has_before = true;
    neighbours.before = std::prev(it)->id;
  }
  if (++it != set.end()) {
    neighbours.has_after = true;
    neighbours.after = it->id;
  }
  return neighbours;
}

ContactLists::Lists ContactLists::StepRanked(const IsMember& is_member) {
  // The contacts whose place may change: those written, and those of users whose membership did.
  std::vector<Entries::iterator> touched = std::move(ranked_news_);
  for (const std::string& user_id : member_news_) {
    auto [first, last] = by_user_.equal_range(user_id);
    for (; first != last; ++first) {
      if (!first->second->second.ranked_news) touched.push_back(first->second);
    }
  }
  ranked_news_.clear();
  member_news_.clear();
  for (Entries::iterator it : touched) it->second.ranked_news = false;

  // A list is unchanged when no contact joined or left it and every contact that moved within it
  // has the neighbours it had: the others keep their order among themselves, so a list that
  // differs has a moved contact whose neighbours differ.
  struct Place {
    Entries::iterator entry;
    bool site, sharing;
  };
  struct Move {
    List list;
    Entries::iterator entry;
    Neighbours before;
  };
  Lists changed;
  std::vector<Place> places;
  places.reserve(touched.size());
  std::vector<Move> moves;
  for (Entries::iterator it : touched) {
    const Entry& entry = it->second;
    const bool listed = entry.stored && entry.ranked;
    const bool member = listed && is_member(entry.user_id);
    const Place place{it, member, member || (listed && entry.affinity > 0.0)};
    const bool moved = !SameRank(entry.listed_affinity, entry.affinity);
    for (const auto& [list, set, was, is] :
         {std::make_tuple(kSite, &site_, entry.in_site, place.site),
          std::make_tuple(kSharing, &sharing_, entry.in_sharing, place.sharing)}) {
      if (changed[list]) continue;
      if (was != is) {
        changed.set(list);
      } else if (was && moved) {
        moves.push_back({list, it, NeighboursOf(*set, {entry.listed_affinity, it->first})});
      }
    }
    places.push_back(place);
  }
  for (const Place& place : places) {
    Entry& entry = place.entry->second;
    const std::string_view id = place.entry->first;
    const bool moved = !SameRank(entry.listed_affinity, entry.affinity);
    for (const auto& [set, was, is] :
         {std::make_tuple(&site_, entry.in_site, place.site),
          std::make_tuple(&sharing_, entry.in_sharing, place.sharing)}) {
      // A contact that kept its place keeps its element.
      if (was == is && !moved) continue;
      if (was) set->erase({entry.listed_affinity, id});
      if (is) set->insert({entry.affinity, id});
    }
    entry.in_site = place.site;
    entry.in_sharing = place.sharing;
    entry.listed_affinity = entry.affinity;
  }
  for (const Move& move : moves) {
    if (changed[move.list]) continue;
    const RankedSet& set = move.list == kSite ? site_ : sharing_;
    const Ranked now{move.entry->second.affinity, move.entry->first};
    if (!(NeighboursOf(set, now) == move.before)) changed.set(move.list);
  }
  for (const Place& place : places) CollectIfUnused(place.entry);
  return changed;
}

void ContactLists::RebuildRecent(int64_t recent_after) {
  recent_by_time_.clear();
  ClearRecentNews();
  recent_built_ = true;
  recent_after_ = recent_after;
  for (auto& [id, entry] : entries_) {
    entry.in_recent = entry.stored && entry.last_direct_message_usec >= recent_after;
    entry.in_site_invite = entry.stored && entry.site_invite;
    entry.listed_usec = entry.last_direct_message_usec;
    if (entry.in_recent) recent_by_time_.insert({entry.listed_usec, id});
  }
  CollectAll();
}

ContactLists::Lists ContactLists::StepRecent(int64_t recent_after) {
  Lists changed;
  std::vector<Entries::iterator> touched = std::move(recent_news_);
  recent_news_.clear();
  for (Entries::iterator it : touched) {
    it->second.recent_news = false;
    if (it->second.in_recent) recent_by_time_.erase({it->second.listed_usec, it->first});
  }
  // What the threshold passed over since the last evaluation; the contacts written meanwhile are
  // out of this set and are placed below.
  while (!recent_by_time_.empty() && recent_by_time_.begin()->first < recent_after) {
    entries_.find(recent_by_time_.begin()->second)->second.in_recent = false;
    recent_by_time_.erase(recent_by_time_.begin());
    changed.set(kRecent);
  }
  recent_after_ = recent_after;
  for (Entries::iterator it : touched) {
    Entry& entry = it->second;
    const bool recent = entry.stored && entry.last_direct_message_usec >= recent_after;
    const bool site_invite = entry.stored && entry.site_invite;
    if (recent != entry.in_recent) changed.set(kRecent);
    if (site_invite != entry.in_site_invite) changed.set(kSiteInvite);
    entry.in_recent = recent;
    entry.in_site_invite = site_invite;
    entry.listed_usec = entry.last_direct_message_usec;
    if (recent) recent_by_time_.insert({entry.listed_usec, it->first});
  }
  for (Entries::iterator it : touched) CollectIfUnused(it);
  return changed;
}

std::shared_ptr<const IdList> ContactLists::Build(List list) const {
  auto ids = std::make_shared<IdList>();
  switch (list) {
    case kSite:
    case kSharing: {
      const RankedSet& set = list == kSite ? site_ : sharing_;
      ids->reserve(set.size());
      for (const Ranked& contact : set) ids->emplace_back(contact.id);
      break;
    }
    case kRecent:
      ids->reserve(recent_by_time_.size());
      for (const auto& [id, entry] : entries_) {
        if (entry.in_recent) ids->push_back(id);
      }
      break;
    case kSiteInvite:
      for (const auto& [id, entry] : entries_) {
        if (entry.in_site_invite) ids->push_back(id);
      }
      break;
    default:
      break;
  }
  return ids;
}

namespace {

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
