// Threads in the index: a thread's title and phrases are cut into thread tokens, and a document is
// linked to its author and top editors. An update is applied as a difference, so re-indexing an
// unchanged thread leaves the word index alone.

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "proto/autocomplete.pb.h"
#include "proto/fragments.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/search/autocomplete.h"
#include "syncer/core/search/index_records.h"
#include "syncer/core/search/normalize.h"

namespace syncer {

using search::LinkedEntryValue;
using search::ThreadEntry;
using search::Value;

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

// A value or link as the record describes it now, pointing into the record; made into a Value or
// LinkedEntryValue only when the thread's entry lacks it.
struct ValueSpec {
  int32_t kind;
  const std::string* text;
  double weight;
  const google::protobuf::RepeatedField<float>* weights;  // Null for the title.
};
struct LinkSpec {
  int32_t kind;
  const std::string* linked_id;
  double weight;
};

bool SameWeights(const std::vector<float>& kept, const ValueSpec& spec) {
  if (spec.weights == nullptr) return kept.empty();
  return std::equal(kept.begin(), kept.end(), spec.weights->begin(), spec.weights->end());
}

// The thread's values and links as they are now: none for a deleted thread, else the title, and
// for a document its author, then its editors in order and its phrases. Of two with one key the
// first counts: a signed-in user who is also a top editor keeps the weight 1.
void DescribeThread(const Thread& thread, bool is_document, const std::string& user_id,
                    std::vector<ValueSpec>* values, std::vector<LinkSpec>* links) {
  if (thread.deleted()) return;
  values->push_back(ValueSpec{autocomplete::Match_Type_TITLE,
                              &thread.inbox_record().effective_title(), 0.0, nullptr});
  if (!is_document) return;
  links->push_back(LinkSpec{autocomplete::Match_Type_AUTHOR, &thread.author_id(), 0.0});
  if (!thread.has_search_data()) return;
  const auto& search = thread.search_data();
  std::vector<const std::string*> editors;
  if (search.has_self_interaction() && search.self_interaction().has_last_modify_usec() &&
      search.self_interaction().last_modify_usec() > 0) {
    editors.push_back(&user_id);
  }
  for (const auto& editor : search.top_document_editors()) editors.push_back(&editor.user_id());
  const float n = static_cast<float>(editors.size());
  for (size_t i = 0; i < editors.size(); ++i) {
    const bool seen = std::any_of(links->begin(), links->end(), [&](const LinkSpec& link) {
      return link.kind == autocomplete::Match_Type_EDITOR && *link.linked_id == *editors[i];
    });
    if (!seen) {
      links->push_back(
          LinkSpec{autocomplete::Match_Type_EDITOR, editors[i], (n - static_cast<float>(i)) / n});
    }
  }
  for (const auto& phrase : search.phrases()) {
    const bool seen = std::any_of(values->begin(), values->end(), [&](const ValueSpec& value) {
      return value.kind == autocomplete::Match_Type_PHRASE && *value.text == phrase.phrase();
    });
    if (!seen) {
      values->push_back(ValueSpec{autocomplete::Match_Type_PHRASE, &phrase.phrase(), phrase.score(),
                                  &phrase.weights()});
    }
  }
}

// The record of `records` for which `is` holds.
template <typename Record, typename Predicate>
typename std::vector<std::unique_ptr<Record>>::iterator FindRecord(
    std::vector<std::unique_ptr<Record>>* records, const Predicate& is) {
  return std::find_if(records->begin(), records->end(),
                      [&](const std::unique_ptr<Record>& record) { return is(*record); });
}

// Removes `record` from `records`, whose order does not matter.
template <typename Record>
void EraseRecord(std::vector<std::unique_ptr<Record>>* records, const Record* record) {
  auto it = FindRecord(records, [&](const Record& r) { return &r == record; });
  CHECK(it != records->end());
  *it = std::move(records->back());
  records->pop_back();
}

}  // namespace

void Autocomplete::RemoveValue(ThreadEntry* thread, Value* value) {
  state_->words.RemoveValueWords(value);
  EraseRecord(&thread->values, value);
}

void Autocomplete::RemoveLink(ThreadEntry* thread, LinkedEntryValue* link) {
  auto by_user = state_->linked_values_by_id.find(link->linked_id);
  if (by_user != state_->linked_values_by_id.end()) {
    auto& links = by_user->second;
    auto at = std::find(links.begin(), links.end(), link);
    if (at != links.end()) {
      *at = links.back();
      links.pop_back();
    }
    if (links.empty()) state_->linked_values_by_id.erase(by_user);
  }
  EraseRecord(&thread->linked_values, link);
}

void Autocomplete::RemoveThreadValues(ThreadEntry* thread) {
  while (!thread->values.empty()) RemoveValue(thread, thread->values.back().get());
  while (!thread->linked_values.empty()) RemoveLink(thread, thread->linked_values.back().get());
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
    slot->ordinal = static_cast<int32_t>(state_->threads_by_ordinal.size());
    state_->threads_by_ordinal.push_back(slot.get());
    if (thread.id() == user_id_) state_->self_thread_ordinal = slot->ordinal;
  }
  ThreadEntry* entry = slot.get();

  std::vector<ValueSpec> values;
  std::vector<LinkSpec> links;
  DescribeThread(thread, type == autocomplete::DOCUMENT, user_id_, &values, &links);

  // The difference. What the entry holds and the record no longer has goes; what both have is
  // kept and takes the record's weight, except a phrase whose word weights changed, which is cut
  // into words again.
  std::vector<Value*> values_to_remove;
  std::vector<const ValueSpec*> values_to_add;
  std::vector<LinkedEntryValue*> links_to_remove;
  std::vector<const LinkSpec*> links_to_add;
  for (const ValueSpec& spec : values) {
    auto kept = FindRecord(&entry->values, [&](const Value& v) {
      return v.kind == spec.kind && v.text == *spec.text;
    });
    if (kept == entry->values.end()) {
      values_to_add.push_back(&spec);
    } else if (SameWeights((*kept)->weights, spec)) {
      (*kept)->weight = spec.weight;
    } else {
      values_to_remove.push_back(kept->get());
      values_to_add.push_back(&spec);
    }
  }
  for (const auto& kept : entry->values) {
    const bool wanted = std::any_of(values.begin(), values.end(), [&](const ValueSpec& spec) {
      return spec.kind == kept->kind && *spec.text == kept->text;
    });
    if (!wanted) values_to_remove.push_back(kept.get());
  }
  for (const LinkSpec& spec : links) {
    auto kept = FindRecord(&entry->linked_values, [&](const LinkedEntryValue& l) {
      return l.kind == spec.kind && l.linked_id == *spec.linked_id;
    });
    if (kept == entry->linked_values.end()) {
      links_to_add.push_back(&spec);
    } else {
      (*kept)->weight = spec.weight;
    }
  }
  for (const auto& kept : entry->linked_values) {
    const bool wanted = std::any_of(links.begin(), links.end(), [&](const LinkSpec& spec) {
      return spec.kind == kept->kind && *spec.linked_id == kept->linked_id;
    });
    if (!wanted) links_to_remove.push_back(kept.get());
  }

  const bool retyped = entry->type != type;
  entry->type = type;
  entry->id = thread.id();
  if (entry->title != thread.inbox_record().effective_title() || is_new) {
    entry->title = thread.inbox_record().effective_title();
    entry->normalized_title = Normalize(entry->title);
  }
  entry->deleted = thread.deleted();
  entry->affinity =
      thread.affinity() + static_cast<double>(thread.updated_usec()) / kUpdateAffinityScale;
  entry->log_affinity = static_cast<float>(std::log1p(entry->affinity));
  if (thread.has_search_data() && thread.search_data().has_self_interaction()) {
    entry->last_modify_usec = thread.search_data().self_interaction().last_modify_usec();
    entry->last_opened_usec = thread.search_data().self_interaction().last_opened_usec();
  }

  for (Value* value : values_to_remove) RemoveValue(entry, value);
  for (LinkedEntryValue* link : links_to_remove) RemoveLink(entry, link);
  // The postings carry the thread's type for the search's filter.
  if (retyped) {
    for (const auto& value : entry->values) state_->words.RetypeValue(*value);
  }
  for (const ValueSpec* spec : values_to_add) {
    auto value = std::make_unique<Value>();
    value->thread = entry;
    value->kind = spec->kind;
    value->text = *spec->text;
    value->weight = spec->weight;
    if (spec->weights != nullptr) {
      value->weights.assign(spec->weights->begin(), spec->weights->end());
    }
    int32_t count = 0;
    auto file = [&](const std::string& word) {
      const size_t at = state_->words.AddValueWord(value.get(), word);
      if (static_cast<size_t>(count) < value->weights.size()) {
        if (value->word_weights.size() <= at) value->word_weights.resize(at + 1);
        value->word_weights[at] += value->weights[count];
      }
      ++count;
    };
    // The entry keeps the title's normal form already.
    if (value->kind == autocomplete::Match_Type_TITLE) {
      ForEachWord(entry->normalized_title, file);
    } else {
      ForEachNormalizedToken(value->text, file);
    }
    value->token_count = count;
    entry->values.push_back(std::move(value));
  }
  for (const LinkSpec* spec : links_to_add) {
    auto link = std::make_unique<LinkedEntryValue>(
        LinkedEntryValue{entry, spec->kind, *spec->linked_id, spec->weight});
    state_->linked_values_by_id[link->linked_id].push_back(link.get());
    entry->linked_values.push_back(std::move(link));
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
