/*
 * Links words and records both ways: a word holds postings of the records filed under it, and each
 * record's `words` points back, so taking a record out walks its own list and not the index. A
 * word is made when it is first filed and dropped with its last posting. Adding and removing
 * change both sides together, which the CHECKs rely on.
 */
#include "syncer/core/search/word_index.h"

#include <algorithm>
#include <cstddef>

#include "syncer/core/base/log.h"
#include "syncer/core/search/index_records.h"

namespace syncer::search {
namespace {

// Entry postings sort by the entries' ids, which are unique: a search meets the entries of one
// word in id order.
bool IdLess(const EntryPosting& posting, const Entry* entry) {
  return posting.entry->id < entry->id;
}

bool PostingLess(const EntryPosting& a, const EntryPosting& b) { return a.entry->id < b.entry->id; }

}  // namespace

// With b and d in order and then c and a filed, only the tail is sorted, to a, c, and the merge
// gives a, b, c, d.
void WordIndex::SortEntries(Word* word) {
  auto& postings = word->entries;
  if (word->sorted_entries == postings.size()) return;
  const auto filed = postings.begin() + static_cast<std::ptrdiff_t>(word->sorted_entries);
  std::sort(filed, postings.end(), PostingLess);
  std::inplace_merge(postings.begin(), filed, postings.end(), PostingLess);
  word->sorted_entries = postings.size();
}

bool WordIndex::HasPosting(Word* word, const Entry& entry) {
  // Every word filed under an entry is in its list, and only those.
  if (entry.words.size() <= kEntryWordsScanned) {
    return std::find(entry.words.begin(), entry.words.end(), word) != entry.words.end();
  }
  SortEntries(word);
  const auto& postings = word->entries;
  const auto at = std::lower_bound(postings.begin(), postings.end(), &entry, IdLess);
  return at != postings.end() && at->entry == &entry;
}

Word* WordIndex::FindOrAdd(std::string_view text) {
  if (auto known = by_text_.find(text); known != by_text_.end()) return known->second;
  auto it = words_.emplace(std::string(text), Word()).first;
  Word* word = &it->second;
  // A view of the map's own key, as the caller's string may be gone after the call. Map nodes stay
  // put while others come and go, so it holds until the word is erased.
  word->text = it->first;
  by_text_.emplace(word->text, word);
  return word;
}

void WordIndex::EraseIfUnused(Word* word) {
  if (!word->entries.empty() || !word->values.empty()) return;
  // The hash map goes first, since its key is a view of the string that the next line frees.
  by_text_.erase(word->text);
  words_.erase(words_.find(word->text));
}

const Word* WordIndex::Find(std::string_view text) {
  auto it = by_text_.find(text);
  if (it == by_text_.end()) return nullptr;
  SortEntries(it->second);
  return it->second;
}

bool WordIndex::AddEntryWord(Entry* entry, int32_t type, std::string_view text) {
  Word* word = FindOrAdd(text);
  if (HasPosting(word, *entry)) return false;
  auto& postings = word->entries;
  // Filed after every posting in id order, it keeps them sorted: the start-up fill files its
  // users so.
  const bool sorted = word->sorted_entries == postings.size() &&
                      (postings.empty() || postings.back().entry->id < entry->id);
  postings.push_back(EntryPosting{entry, type});
  if (sorted) word->sorted_entries = postings.size();
  entry->words.push_back(word);
  return true;
}

void WordIndex::RemoveEntryWords(Entry* entry) {
  for (Word* word : entry->words) {
    SortEntries(word);
    auto& postings = word->entries;
    auto at = std::lower_bound(postings.begin(), postings.end(), entry, IdLess);
    CHECK(at != postings.end() && at->entry == entry);
    postings.erase(at);
    // The rest is still in order, but the count has to shrink with the list, or the next
    // SortEntries would start past its end.
    word->sorted_entries = postings.size();
    EraseIfUnused(word);
  }
  entry->words.clear();
}

size_t WordIndex::AddValueWord(Value* value, std::string_view text) {
  Word* word = FindOrAdd(text);
  auto at = std::find(value->words.begin(), value->words.end(), word);
  // A repeat gets the position it already has: the words of "plots plots" give 0 and 0, those of
  // "dry plots" 0 and 1.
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

// Only this value's postings change; other values of the same thread need a call of their own.
void WordIndex::RetypeValue(const Value& value) {
  for (Word* word : value.words) {
    for (ValuePosting& posting : word->values) {
      if (posting.value == &value) posting.thread_type = value.thread->type;
    }
  }
}

}  // namespace syncer::search
