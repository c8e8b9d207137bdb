#ifndef SYNCER_CORE_SEARCH_WORD_INDEX_H_
#define SYNCER_CORE_SEARCH_WORD_INDEX_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// The words of the autocomplete index (index_records.h): every distinct normalised word once, in
// byte order, each with what it leads to. A prefix search seeks the first word not below the
// prefix and walks the distinct words from there, reading each one's postings from an array.
//
// Not thread-safe: the Autocomplete's lock guards it with everything else.

namespace syncer::search {

struct Entry;
struct Value;

// An entry that the word leads to.
struct EntryPosting {
  Entry* entry;
  int32_t type;  // The entry's type when the word was filed under it.
};

// A thread value (its title or a phrase) that has the word. The thread's ordinal and current type
// and the value's kind are copied here, so that a search filters and collects postings without
// reading the records they point to.
struct ValuePosting {
  const Value* value;
  int32_t ordinal;  // ThreadEntry::ordinal of the value's thread.
  int32_t thread_type;
  int32_t kind;
};

struct Word {
  std::string_view text;  // The key it is filed under in the index.
  // By the entries' ids, at most one posting an entry: a word filed again under an entry keeps
  // the posting it has.
  std::vector<EntryPosting> entries;
  // At most one posting a value, in no particular order.
  std::vector<ValuePosting> values;
};

class WordIndex {
 public:
  WordIndex() = default;
  WordIndex(const WordIndex&) = delete;
  WordIndex& operator=(const WordIndex&) = delete;

  // Files `text` under `entry` with `type`, and records the word in the entry's `words`, unless
  // the entry has the word already. Returns whether it was filed.
  bool AddEntryWord(Entry* entry, int32_t type, std::string_view text);
  // Takes every word out of the entry, whoever filed it.
  void RemoveEntryWords(Entry* entry);

  // Files `text` under `value` and records it in the value's `words`, once a value. Returns the
  // word's position in `words`.
  size_t AddValueWord(Value* value, std::string_view text);
  void RemoveValueWords(Value* value);
  // Copies the current type of the value's thread into its postings.
  void RetypeValue(const Value& value);

  // The word `text`, or null.
  const Word* Find(std::string_view text) const;

  // Calls `visit` for every word that begins with `prefix`, in byte order.
  template <typename Visit>
  void ForEachWithPrefix(std::string_view prefix, Visit&& visit) const {
    for (auto it = words_.lower_bound(prefix);
         it != words_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
      visit(it->second);
    }
  }

  size_t size() const { return words_.size(); }

 private:
  Word* FindOrAdd(std::string_view text);
  // Drops the word once nothing leads through it.
  void EraseIfUnused(Word* word);

  std::map<std::string, Word, std::less<>> words_;
};

}  // namespace syncer::search

#endif  // SYNCER_CORE_SEARCH_WORD_INDEX_H_
