/*
 * Implements the part of the index that files named entries, retires temporary ids and answers
 * direct lookups. An entry's name is normalised, cut into words and filed in the shared state,
 * where the word index refers back to the entry and the id maps stand beside it. Retiring an id
 * takes its words out but leaves its record in place, which is why lookups by that id still
 * succeed. The public lookups take the lock themselves, while the helpers that change words rely
 * on their caller for it.
 */
#include "syncer/core/search/autocomplete.h"

#include "proto/autocomplete.pb.h"
#include "proto/rollouts.pb.h"
#include "syncer/core/search/index_records.h"
#include "syncer/core/search/normalize.h"

namespace syncer {

using search::Entry;
using search::IndexState;

Autocomplete::Autocomplete(const proto::rollouts::RolloutState& rollout_state,
                           const std::string& user_id, Clock* clock)
    : rollout_state_(std::make_unique<proto::rollouts::RolloutState>(rollout_state)),
      user_id_(user_id),
      clock_(clock),
      state_(std::make_unique<IndexState>()) {}

// Defined here because the unique_ptr members need complete types to delete what they own, and the
// header only forward-declares those types.
Autocomplete::~Autocomplete() = default;

void Autocomplete::SetServiceDomain(const std::string& domain) {
  Lock lock(&lock_);
  service_domain_ = domain;
}

void Autocomplete::Reserve(size_t threads, size_t entries, size_t contacts) {
  Lock lock(&lock_);
  IndexState& state = *state_;
  // reserve takes a total and not an increment, so the present size is added: with 1000 threads
  // held and 500 expected, it asks for room for 1500.
  state.threads.reserve(state.threads.size() + threads);
  state.threads_by_ordinal.reserve(state.threads_by_ordinal.size() + threads);
  state.entries.reserve(state.entries.size() + entries);
  state.contact_ids_by_user_id.reserve(state.contact_ids_by_user_id.size() + contacts);
}

void Autocomplete::RemoveWords(Entry* entry) { state_->words.RemoveEntryWords(entry); }

void Autocomplete::FileToken(int32_t type, Entry* entry, std::string_view text) {
  state_->words.AddEntryWord(entry, type, text);
}

void Autocomplete::AddEntry(int32_t type, const std::string& id, const std::string& name,
                            bool hidden, const std::string& first_name, double affinity) {
  // A nameless entry has no words to be found by, so it is stored as hidden whatever the caller
  // passed.
  const bool effective_hidden = hidden || name.empty();
  // Indexing creates a null slot for an id not seen before, and that null is what marks the entry
  // as new below.
  auto& slot = state_->entries[id];
  bool changed = false;
  if (slot == nullptr) {
    slot = std::make_unique<Entry>();
    changed = true;
  } else {
    // Must be worked out before the fields are overwritten, or the old and new values would always
    // be equal.
    changed = effective_hidden != slot->hidden || name != slot->name;
  }
  Entry* entry = slot.get();
  entry->type = type;
  entry->id = id;
  // Normalising is skipped for an unchanged name. A new entry with an empty name also skips it and
  // keeps its empty normalised name.
  if (entry->name != name) {
    entry->name = name;
    entry->normalized_name = Normalize(name);
  }
  entry->first_name = first_name;
  entry->hidden = effective_hidden;
  entry->affinity = affinity;
  // A new first name or affinity alone ends here: both are already stored, and neither affects the
  // filed words.
  if (!changed) return;

  // The old words go first, so a renamed entry is no longer found by its former name and a newly
  // hidden one is left with no words.
  RemoveWords(entry);
  if (effective_hidden) return;
  // Counts every word the name yields, including a repeat that FileToken does not file a second
  // time.
  int32_t count = 0;
  ForEachWord(entry->normalized_name, [&](const std::string& word) {
    FileToken(type, entry, word);
    ++count;
  });
  entry->token_count = count;
}

void Autocomplete::RemoveObjects(const std::map<std::string, std::string>& temp_ids) {
  if (temp_ids.empty()) return;
  Lock lock(&lock_);
  for (const auto& [temp_id, real_id] : temp_ids) {
    // The record under the real id now stands for the object. The one under the temporary id
    // leaves the listings too, as if deleted, but keeps answering lookups.
    if (auto it = state_->entries.find(temp_id); it != state_->entries.end()) {
      RemoveWords(it->second.get());
      // Should the same id be added again with a name and as visible, AddEntry sees this flag
      // differ and files the words anew.
      it->second->hidden = true;
      it->second->user_record = false;  // The record under the temporary id is gone.
    }
    state_->robot_user_ids.erase(temp_id);
    if (auto it = state_->threads.find(temp_id); it != state_->threads.end()) {
      // Only the values and links are taken out. The thread record stays in the map, so
      // GetAffinity still finds it.
      RemoveThreadValues(it->second.get());
      it->second->deleted = true;
    }
  }
}

// The caller picks the map by a pointer to member, so the lookups below share one locked search
// and differ only in the map they name.
bool Autocomplete::FindId(std::unordered_map<std::string, std::string> search::IndexState::*ids,
                          const std::string& key, std::string* out) {
  Lock lock(&lock_);
  // unique_ptr has no ->* operator, so the state is dereferenced before the member is selected.
  const auto& map = (*state_).*ids;
  // Uses find and not indexing, so that asking for an unknown key does not add an empty record to
  // the map.
  auto it = map.find(key);
  if (it == map.end()) return false;
  *out = it->second;
  return true;
}

bool Autocomplete::GetIdForSecretPath(const std::string& secret_path, std::string* id) {
  return FindId(&search::IndexState::secret_path_ids, secret_path, id);
}

bool Autocomplete::GetIdForThreadUrlSlug(const std::string& url_slug, std::string* id) {
  return FindId(&search::IndexState::thread_url_slug_ids, url_slug, id);
}

bool Autocomplete::GetIdForFolderUrlSlug(const std::string& url_slug, std::string* id) {
  return FindId(&search::IndexState::folder_url_slug_ids, url_slug, id);
}

bool Autocomplete::GetContactIdForUserId(const std::string& user_id, std::string* contact_id) {
  return FindId(&search::IndexState::contact_ids_by_user_id, user_id, contact_id);
}

bool Autocomplete::GetContactIdForThreadId(const std::string& thread_id, std::string* contact_id) {
  return FindId(&search::IndexState::contact_ids_by_thread_id, thread_id, contact_id);
}

bool Autocomplete::GetCompanyMemberIdForUserId(const std::string& user_id,
                                               std::string* company_member_id) {
  return FindId(&search::IndexState::company_member_ids_by_user_id, user_id, company_member_id);
}

// Entries are tried before threads, so an id present in both would get the entry's affinity.
bool Autocomplete::GetAffinity(const std::string& id, double* affinity) {
  Lock lock(&lock_);
  if (auto it = state_->entries.find(id); it != state_->entries.end()) {
    *affinity = it->second->affinity;
    return true;
  }
  if (auto it = state_->threads.find(id); it != state_->threads.end()) {
    *affinity = it->second->affinity;
    return true;
  }
  return false;
}

// An entry named "Ann Lee" with first name "Ann" gives "Ann"; with no first name it gives "Ann
// Lee".
bool Autocomplete::GetShortName(const std::string& id, std::string* name) {
  Lock lock(&lock_);
  if (auto it = state_->entries.find(id); it != state_->entries.end()) {
    *name = it->second->first_name.empty() ? it->second->name : it->second->first_name;
    return true;
  }
  if (auto it = state_->threads.find(id); it != state_->threads.end()) {
    *name = it->second->title;
    return true;
  }
  return false;
}

bool Autocomplete::GetFolderIdsForRootFolderId(const std::string& root_folder_id,
                                               std::vector<std::string>* ids) {
  Lock lock(&lock_);
  auto it = state_->folder_ids_by_root_id.find(root_folder_id);
  if (it == state_->folder_ids_by_root_id.end()) return false;
  // The mapped value is a pointer that is dereferenced without a check, so a root in this map must
  // always have its set of folders, even an empty one.
  ids->insert(ids->end(), it->second->begin(), it->second->end());
  return true;
}

bool Autocomplete::GetThreadIdsWithLiveTables(const std::vector<std::string>& thread_ids,
                                              std::vector<std::string>* out) {
  Lock lock(&lock_);
  for (const std::string& id : thread_ids) {
    auto it = state_->thread_has_live_table.find(id);
    // A thread the map does not know is treated like one without a live table.
    if (it != state_->thread_has_live_table.end() && it->second) out->push_back(id);
  }
  // True even when nothing was appended, so callers must look at the output to learn whether a
  // thread qualified.
  return true;
}

bool Autocomplete::PassesTypeFilter(uint32_t mask, int32_t type, const std::string& id) const {
  // One shared bit is enough: mask 6 admits type 4 or type 2, but not type 1.
  if ((mask & static_cast<uint32_t>(type)) == 0) return false;
  // The user's own id is turned away unless the mask asks for it, even when its type matches.
  if ((mask & autocomplete::INCLUDE_SELF) == 0 && id == user_id_) return false;
  if (mask & autocomplete::WITH_LIVE_TABLE) {
    auto it = state_->thread_has_live_table.find(id);
    // An id with no record fails just like one recorded as having no live table, so this bit also
    // shuts out objects that are not threads.
    if (it == state_->thread_has_live_table.end() || !it->second) return false;
  }
  if ((mask & autocomplete::NOT_MEMBER_WORKGROUP) && (type & autocomplete::WORKGROUP) == 0) {
    auto it = state_->workgroup_not_member.find(id);
    if (it == state_->workgroup_not_member.end() || !it->second) return false;
  }
  return true;
}

}  // namespace syncer
