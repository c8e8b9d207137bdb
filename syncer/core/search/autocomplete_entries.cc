// The entries of people, places and documents: how each kind of record becomes an Entry, words
// and id maps of the index.

#include "proto/autocomplete.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/search/autocomplete.h"
#include "syncer/core/search/index_records.h"
#include "syncer/core/search/normalize.h"

namespace syncer {

using search::Entry;

namespace {

// A personal folder without a title is shown under this name.
constexpr char kPrivateFolderName[] = "Private";

}  // namespace

void Autocomplete::AddUserLocked(const User& user, int32_t type, double affinity) {
  auto& entries = state_->entries;
  auto existing = entries.find(user.id());
  if (user.robot()) {
    // Not indexed; an entry made from the user's earlier record stays as it is.
    state_->robot_user_ids.insert(user.id());
    return;
  }
  state_->robot_user_ids.erase(user.id());
  const bool was_visible = existing != entries.end() && !existing->second->hidden;
  AddEntry(type, user.id(), user.name(), user.deleted() || user.disabled(), user.first_name(),
           affinity);
  Entry* user_entry = entries.at(user.id()).get();
  user_entry->user_record = true;
  // An entry stays hidden without a name too: then the company member keeps its words, since a
  // hidden user would take them out of every search.
  if (was_visible || user_entry->hidden) return;

  // Once the person has a visible user entry, they are found once, under the user, by the words
  // of both records.
  auto member = state_->company_member_ids_by_user_id.find(user.id());
  if (member == state_->company_member_ids_by_user_id.end()) return;
  const std::string member_id = member->second;
  auto member_entry = entries.find(member_id);
  if (member_entry == entries.end()) return;
  // A copy: filing under the user must not disturb the list being read.
  const std::vector<search::Word*> words = member_entry->second->words;
  for (const search::Word* word : words) FileToken(type, user_entry, word->text);
  AddEntry(autocomplete::COMPANY_MEMBER, member_id, std::string(), true, std::string(), 0.0);
}

void Autocomplete::AddUser(const User& user) {
  Lock lock(&lock_);
  int32_t type = autocomplete::USER;
  double affinity = 0.0;
  if (auto it = state_->entries.find(user.id()); it != state_->entries.end()) {
    type = it->second->type;
    affinity = it->second->affinity;
  }
  AddUserLocked(user, type, affinity);
}

void Autocomplete::AddUserWithAffinity(const User& user, double affinity) {
  Lock lock(&lock_);
  AddUserLocked(user, autocomplete::USER, affinity);
}

void Autocomplete::MapContact(const std::string& user_id, const Contact& contact) {
  state_->contact_ids_by_user_id[user_id] = contact.id();
  if (contact.has_thread_id()) state_->contact_ids_by_thread_id[contact.thread_id()] = contact.id();
}

void Autocomplete::AddContact(const User& user, const Contact& contact) {
  Lock lock(&lock_);
  MapContact(user.id(), contact);
  AddUserLocked(user, autocomplete::USER, contact.affinity());
}

void Autocomplete::AddContactWithoutUser(const Contact& contact) {
  Lock lock(&lock_);
  MapContact(contact.user_id(), contact);
  auto it = state_->entries.find(contact.user_id());
  if (it == state_->entries.end()) {
    // A hidden placeholder that keeps the affinity until the user record arrives.
    AddEntry(autocomplete::USER, contact.user_id(), std::string(), true, std::string(),
             contact.affinity());
  } else {
    it->second->affinity = contact.affinity();
    // No user is stored under the id.
    it->second->user_record = false;
  }
  state_->robot_user_ids.erase(contact.user_id());
}

bool Autocomplete::AddContactOfIndexedUser(const Contact& contact) {
  Lock lock(&lock_);
  if (state_->robot_user_ids.contains(contact.user_id())) {
    // AddUserLocked leaves a robot out.
    MapContact(contact.user_id(), contact);
    return true;
  }
  auto it = state_->entries.find(contact.user_id());
  if (it == state_->entries.end() || !it->second->user_record) return false;
  MapContact(contact.user_id(), contact);
  // What AddUserLocked makes of that record with the contact's affinity: the name and the
  // visibility it sets are those the entry has, so no word moves and no company member joins.
  Entry* entry = it->second.get();
  entry->type = autocomplete::USER;
  entry->affinity = contact.affinity();
  return true;
}

void Autocomplete::UserRemoved(const std::string& user_id) {
  Lock lock(&lock_);
  if (auto it = state_->entries.find(user_id); it != state_->entries.end()) {
    it->second->user_record = false;
  }
  state_->robot_user_ids.erase(user_id);
}

void Autocomplete::AddCompanyMember(const CompanyMember& member) {
  Lock lock(&lock_);
  const bool removed = member.deleted() || member.level() < 0;
  if (removed) {
    state_->company_member_ids_by_user_id.erase(member.user_id());
  } else {
    state_->company_member_ids_by_user_id[member.user_id()] = member.id();
  }
  auto user = state_->entries.find(member.user_id());
  Entry* user_entry = user == state_->entries.end() ? nullptr : user->second.get();
  AddEntry(autocomplete::COMPANY_MEMBER, member.id(), member.name(),
           removed || user_entry != nullptr, std::string(), 0.0);
  if (removed || member.email_address().empty()) return;
  if (user_entry != nullptr && user_entry->hidden) return;
  const int32_t type =
      user_entry == nullptr ? static_cast<int32_t>(autocomplete::COMPANY_MEMBER) : user_entry->type;
  Entry* owner = user_entry == nullptr ? state_->entries.at(member.id()).get() : user_entry;
  ForEachNormalizedToken(member.email_address(),
                         [&](const std::string& word) { FileToken(type, owner, word); });
}

void Autocomplete::AddFolder(const Folder& folder) {
  switch (folder.folder_class()) {
    case proto::folders::FolderEnum_Class_STANDARD:
    case proto::folders::FolderEnum_Class_PERSONAL:
    case proto::folders::FolderEnum_Class_TRASH:
      break;
    default:
      return;
  }
  const bool personal_untitled =
      folder.folder_class() == proto::folders::FolderEnum_Class_PERSONAL && folder.title().empty();
  const std::string name = personal_untitled ? kPrivateFolderName : folder.title();
  const bool gone = folder.deleted() || folder.inaccessible();

  Lock lock(&lock_);
  if (folder.has_url_slug()) state_->folder_url_slug_ids[folder.url_slug()] = folder.id();
  AddEntry(autocomplete::FOLDER, folder.id(), name, gone, std::string(), 0.0);
  if (!folder.has_full_path()) return;
  const std::string& path = folder.full_path();
  const std::string root_id = path.substr(0, path.find(','));
  // A folder moved to another root leaves the old root's list; that list stays, maybe empty.
  auto [filed, first] = state_->root_id_by_folder_id.try_emplace(folder.id(), root_id);
  if (!first && filed->second != root_id) {
    auto old_ids = state_->folder_ids_by_root_id.find(filed->second);
    if (old_ids != state_->folder_ids_by_root_id.end()) old_ids->second->erase(folder.id());
    filed->second = root_id;
  }
  auto& ids = state_->folder_ids_by_root_id[root_id];
  if (ids == nullptr) ids = std::make_shared<std::set<std::string>>();
  if (gone) {
    ids->erase(folder.id());
  } else {
    ids->insert(folder.id());
  }
}

void Autocomplete::AddElementConfig(const ElementConfig& config) {
  Lock lock(&lock_);
  AddEntry(autocomplete::ELEMENT_CONFIG, config.id(), config.name(),
           config.deleted() || config.disabled(), std::string(), 0.0);
}

void Autocomplete::AddWorkgroup(const Workgroup& workgroup) {
  Lock lock(&lock_);
  AddEntry(autocomplete::WORKGROUP, workgroup.id(), workgroup.name(),
           workgroup.deleted() || workgroup.disabled(), std::string(), 0.0);
  state_->workgroup_not_member[workgroup.id()] =
      !workgroup.has_member_level() || workgroup.member_level() < 0;
}

void Autocomplete::AddAddressBookContact(const proto::users::AddressBookContact& contact) {
  Lock lock(&lock_);
  AddEntry(autocomplete::ADDRESS_BOOK_CONTACT, contact.id(), contact.name(), false, std::string(),
           0.0);
}

void Autocomplete::AddNumberedEntry(int32_t number, const std::string& name) {
  // Numbered entries have a type of their own that no search mask names.
  constexpr int32_t kNumberedEntryType = autocomplete::TYPE_256;
  Lock lock(&lock_);
  AddEntry(kNumberedEntryType, std::to_string(number), name, false, std::string(), 0.0);
}

void Autocomplete::UpdateDocument(const Document& document) {
  bool live_table = false;
  for (const auto& metadata : document.table_metadatas().metadatas())
    live_table |= !metadata.deleted();
  Lock lock(&lock_);
  state_->thread_has_live_table[document.thread_id()] = live_table;
}

}  // namespace syncer
