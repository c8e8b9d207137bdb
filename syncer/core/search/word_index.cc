#include "syncer/core/search/word_index.h"

#include <algorithm>

#include "syncer/core/base/log.h"
#include "syncer/core/search/index_records.h"

namespace syncer::search {
namespace {

// Entry postings sort by the entries' ids, which are unique: a search meets the entries of one
// word in id order.
bool IdLess(const EntryPosting& posting, const Entry* entry) {
  return posting.entry->id < entry->id;
}

}  // namespace

Word* WordIndex::FindOrAdd(std::string_view text) {
  auto it = words_.lower_bound(text);
  if (it == words_.end() || it->first != text) {
    it = words_.emplace_hint(it, std::string(text), Word());
    it->second.text = it->first;
  }
  return &it->second;
}

void WordIndex::EraseIfUnused(Word* word) {
  if (word->entries.empty() && word->values.empty()) words_.erase(words_.find(word->text));
}

const Word* WordIndex::Find(std::string_view text) const {
  auto it = words_.find(text);
  return it == words_.end() ? nullptr : &it->second;
}

bool WordIndex::AddEntryWord(Entry* entry, int32_t type, std::string_view text) {
  Word* word = FindOrAdd(text);
  auto& postings = word->entries;
  auto at = std::lower_bound(postings.begin(), postings.end(), entry, IdLess);
  if (at != postings.end() && at->entry == entry) return false;
  postings.insert(at, EntryPosting{entry, type});
  entry->words.push_back(word);
  return true;
}

void WordIndex::RemoveEntryWords(Entry* entry) {
  for (Word* word : entry->words) {
    auto& postings = word->entries;
    auto at = std::lower_bound(postings.begin(), postings.end(), entry, IdLess);
    CHECK(at != postings.end() && at->entry == entry);
    postings.erase(at);
    EraseIfUnused(word);
  }
  entry->words.clear();
}

size_t WordIndex::AddValueWord(Value* value, std::string_view text) {
  Word* word = FindOrAdd(text);
  auto at = std::find(value->words.begin(), value->words.end(), word);
  if (at != value->words.end()) return static_cast<size_t>(at - value->words.begin());
  word->values.push_back(
      ValuePosting{value, value->thread->ordinal, value->thread->type, value->kind});
  value->words.push_back(word);
  return value->words.size() - 1;
}

void WordIndex::RemoveValueWords(Value* value) {
  for (Word* word : value->words) {
    auto& postings = word->values;
    auto at = std::find_if(postings.begin(), postings.end(),
                           [&](const ValuePosting& p) { return p.value == value; });
    CHECK(at != postings.end());
    // Order among a word's values does not matter: move the last into the gap.
    *at = postings.back();
    postings.pop_back();
    EraseIfUnused(word);
  }
  value->words.clear();
}

void WordIndex::RetypeValue(const Value& value) {
  for (Word* word : value.words) {
    for (ValuePosting& posting : word->values) {
      if (posting.value == &value) posting.thread_type = value.thread->type;
    }
  }
}

}  // namespace syncer::search
