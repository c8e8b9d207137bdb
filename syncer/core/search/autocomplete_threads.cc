// Threads in the index: a thread's title and phrases are cut into thread tokens, and a document is
// linked to its author and top editors. An update is applied as a difference, so re-indexing an
// unchanged thread leaves the word index alone.

#include <bit>
#include <cmath>
#include <cstring>

#include "proto/autocomplete.pb.h"
#include "proto/fragments.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/search/autocomplete.h"
#include "syncer/core/search/index_records.h"
#include "syncer/core/search/normalize.h"

namespace syncer {

using search::LinkedEntryValue;
using search::LinkSet;
using search::ThreadEntry;
using search::ThreadToken;
using search::Value;
using search::ValueSet;

namespace {

// The entry type of a thread class; 0 for classes that are not indexed.
int32_t ThreadType(proto::threads::ThreadEnum_Class thread_class) {
  switch (thread_class) {
    case proto::threads::ThreadEnum_Class_DOCUMENT:
      return autocomplete::DOCUMENT;
    case proto::threads::ThreadEnum_Class_TWO_PERSON_CHAT:
      return autocomplete::TWO_PERSON_CHAT;
    case proto::threads::ThreadEnum_Class_GROUP_CHAT:
      return autocomplete::GROUP_CHAT;
    case proto::threads::ThreadEnum_Class_CHANNEL:
      return autocomplete::CHANNEL;
    default:
      return 0;
  }
}

// Spreads a thread's last update over its affinity: a thread updated at 1.5e15 µs (2017) gains
// 0.15, enough to order threads of equal affinity by recency and too little to outweigh it.
constexpr double kUpdateAffinityScale = 1e16;

void RemoveTokens(std::set<ThreadToken, search::ThreadTokenOrder>* tokens, const Value& value) {
  for (const std::string& word : value.words) tokens->erase(ThreadToken{&value, word});
}

void FileTokens(std::set<ThreadToken, search::ThreadTokenOrder>* tokens, const Value& value) {
  for (const std::string& word : value.words) tokens->insert(ThreadToken{&value, word});
}

std::shared_ptr<Value> MakeValue(ThreadEntry* thread, const std::string& id, int32_t kind,
                                 const std::string& text, double weight) {
  auto value = std::make_shared<Value>();
  value->thread = thread;
  value->id = id;
  value->kind = kind;
  value->text = text;
  value->weight = weight;
  return value;
}

}  // namespace

void Autocomplete::RemoveThreadValues(ThreadEntry* thread) {
  for (const auto& value : thread->values) RemoveTokens(&state_->thread_tokens, *value);
  thread->values.clear();
  for (const auto& link : thread->linked_values) {
    auto it = state_->linked_values_by_id.find(link->linked_id);
    if (it == state_->linked_values_by_id.end()) continue;
    it->second.erase(link);
    if (it->second.empty()) state_->linked_values_by_id.erase(it);
  }
  thread->linked_values.clear();
}

void Autocomplete::AddThread(const Thread& thread) {
  const int32_t type = ThreadType(thread.thread_class());
  if (type == 0) return;
  Lock lock(&lock_);

  if (thread.has_secret_path()) {
    state_->secret_path_ids[thread.secret_path()] = thread.id();
  } else if (thread.link_settings().has_secret_path()) {
    state_->secret_path_ids[thread.link_settings().secret_path()] = thread.id();
  }
  if (thread.edit_link_settings().has_secret_path()) {
    state_->secret_path_ids[thread.edit_link_settings().secret_path()] = thread.id();
  }
  if (thread.has_url_slug()) state_->thread_url_slug_ids[thread.url_slug()] = thread.id();

  auto& slot = state_->threads[thread.id()];
  const bool is_new = slot == nullptr;
  if (is_new) {
    slot = std::make_unique<ThreadEntry>();
    slot->ordinal = static_cast<int32_t>(state_->threads.size() - 1);
  }
  ThreadEntry* entry = slot.get();

  // The thread's values and links as they are now.
  ValueSet new_values;
  LinkSet new_links;
  const bool is_document = type == autocomplete::DOCUMENT;
  if (!thread.deleted()) {
    new_values.insert(MakeValue(entry, thread.id(), autocomplete::Match_Type_TITLE,
                                thread.inbox_record().effective_title(), 0.0));
    if (is_document) {
      new_links.insert(std::make_shared<LinkedEntryValue>(LinkedEntryValue{
          entry, thread.id(), autocomplete::Match_Type_AUTHOR, thread.author_id(), 0.0}));
    }
    if (thread.has_search_data()) {
      const auto& search = thread.search_data();
      if (is_document) {
        std::vector<const std::string*> editors;
        if (search.has_self_interaction() && search.self_interaction().has_last_modify_usec() &&
            search.self_interaction().last_modify_usec() > 0) {
          editors.push_back(&user_id_);
        }
        for (const auto& editor : search.top_document_editors())
          editors.push_back(&editor.user_id());
        const float n = static_cast<float>(editors.size());
        for (size_t i = 0; i < editors.size(); ++i) {
          const float weight = (n - static_cast<float>(i)) / n;
          new_links.insert(std::make_shared<LinkedEntryValue>(LinkedEntryValue{
              entry, thread.id(), autocomplete::Match_Type_EDITOR, *editors[i], weight}));
        }
        for (const auto& phrase : search.phrases()) {
          auto value = MakeValue(entry, thread.id(), autocomplete::Match_Type_PHRASE,
                                 phrase.phrase(), phrase.score());
          value->weights.assign(phrase.weights().begin(), phrase.weights().end());
          new_values.insert(std::move(value));
        }
      }
    }
  }

  std::vector<std::shared_ptr<Value>> values_to_remove, values_to_add;
  std::vector<std::shared_ptr<LinkedEntryValue>> links_to_remove, links_to_add;
  if (is_new) {
    values_to_add.assign(new_values.begin(), new_values.end());
    links_to_add.assign(new_links.begin(), new_links.end());
  } else if (thread.deleted() && !entry->deleted) {
    values_to_remove.assign(entry->values.begin(), entry->values.end());
    links_to_remove.assign(entry->linked_values.begin(), entry->linked_values.end());
  } else {
    for (const auto& value : new_values) {
      auto found = entry->values.find(value);
      if (found == entry->values.end()) {
        values_to_add.push_back(value);
      } else if ((*found)->weights == value->weights) {
        Value* kept = found->get();
        // Bit-for-bit comparison: a NaN weight that stays NaN is no change.
        if (std::bit_cast<uint64_t>(kept->weight) != std::bit_cast<uint64_t>(value->weight)) {
          RemoveTokens(&state_->thread_tokens, *kept);
          kept->weight = value->weight;
          FileTokens(&state_->thread_tokens, *kept);
        }
      } else {
        values_to_remove.push_back(*found);
        values_to_add.push_back(value);
      }
    }
    for (const auto& value : entry->values) {
      if (!new_values.contains(value)) values_to_remove.push_back(value);
    }
    for (const auto& link : new_links) {
      auto found = entry->linked_values.find(link);
      if (found == entry->linked_values.end()) {
        links_to_add.push_back(link);
      } else {
        (*found)->weight = link->weight;
      }
    }
    for (const auto& link : entry->linked_values) {
      if (!new_links.contains(link)) links_to_remove.push_back(link);
    }
  }

  entry->type = type;
  entry->id = thread.id();
  if (entry->title != thread.inbox_record().effective_title() || is_new) {
    entry->title = thread.inbox_record().effective_title();
    entry->normalized_title = Normalize(entry->title);
  }
  entry->deleted = thread.deleted();
  entry->affinity =
      thread.affinity() + static_cast<double>(thread.updated_usec()) / kUpdateAffinityScale;
  if (thread.has_search_data() && thread.search_data().has_self_interaction()) {
    entry->last_modify_usec = thread.search_data().self_interaction().last_modify_usec();
    entry->last_opened_usec = thread.search_data().self_interaction().last_opened_usec();
  }

  for (const auto& value : values_to_remove) {
    RemoveTokens(&state_->thread_tokens, *value);
    entry->values.erase(value);
  }
  for (const auto& link : links_to_remove) {
    auto it = state_->linked_values_by_id.find(link->linked_id);
    if (it != state_->linked_values_by_id.end()) {
      it->second.erase(link);
      if (it->second.empty()) state_->linked_values_by_id.erase(it);
    }
    entry->linked_values.erase(link);
  }
  for (const auto& value : values_to_add) {
    int32_t count = 0;
    std::unordered_set<std::string> distinct;
    ForEachNormalizedToken(value->text, [&](const std::string& word) {
      if (static_cast<size_t>(count) < value->weights.size())
        value->token_weights[word] += value->weights[count];
      if (distinct.insert(word).second) value->words.push_back(word);
      ++count;
    });
    value->token_count = count;
    FileTokens(&state_->thread_tokens, *value);
    entry->values.insert(value);
  }
  for (const auto& link : links_to_add) {
    state_->linked_values_by_id[link->linked_id].insert(link);
    entry->linked_values.insert(link);
  }
}

void Autocomplete::AddThreadFragment(const proto::fragments::Fragment& fragment) {
  if (ID::Type(fragment.id()) != proto::id::THREAD) return;
  const auto& source = fragment.thread();
  Thread thread;
  thread.set_id(fragment.id());
  thread.mutable_inbox_record()->set_effective_title(source.title());
  thread.set_secret_path(source.secret_path());
  thread.set_thread_class(source.thread_class());
  thread.set_author_id(source.author_id());
  thread.set_deleted(source.deleted());
  thread.set_affinity(source.score());
  if (source.has_edit_secret_path())
    thread.mutable_edit_link_settings()->set_secret_path(source.edit_secret_path());
  AddThread(thread);
}

}  // namespace syncer
