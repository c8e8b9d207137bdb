#ifndef SYNCER_CORE_SEARCH_WORD_INDEX_H_
#define SYNCER_CORE_SEARCH_WORD_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// The words of the autocomplete index (index_records.h): every distinct normalised word once, in
// byte order, each with what it leads to. A prefix search seeks the first word not below the
// prefix and walks the distinct words from there, reading each one's postings from an array.
//
// A word's entry postings are handed out in id order, but filed at the end: a first download
// files thousands of users under each common first name, in no order, and putting each in its
// place would move half the postings every time. Handing a word out (Find, ForEachWithPrefix)
// sorts what was filed since and merges it in.
//
// Not thread-safe: the Autocomplete's lock guards it with everything else, reads included, since
// a read may sort.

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
  // At most one posting an entry: a word filed again under an entry keeps the posting it has.
  // The first `sorted_entries` are in id order, the rest in the order they were filed; a word
  // that WordIndex hands out has them all in id order.
  std::vector<EntryPosting> entries;
  size_t sorted_entries = 0;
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
  const Word* Find(std::string_view text);

  // Calls `visit` for every word that begins with `prefix`, in byte order.
  template <typename Visit>
  void ForEachWithPrefix(std::string_view prefix, Visit&& visit) {
    for (auto it = words_.lower_bound(prefix);
         it != words_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
      SortEntries(&it->second);
      visit(std::as_const(it->second));
    }
  }

  size_t size() const { return words_.size(); }

 private:
  // Up to this many words of its own, an entry's list is looked through for a repeat, which
  // costs less than sorting a common word's postings to search them. An entry of more words (a
  // name of hundreds) searches the word's sorted postings instead: its scans would cost it the
  // square of its words.
  static constexpr size_t kEntryWordsScanned = 16;

  Word* FindOrAdd(std::string_view text);
  // Puts the postings filed since the word was last sorted in their places.
  static void SortEntries(Word* word);
  // Whether `word` has a posting of `entry`.
  static bool HasPosting(Word* word, const Entry& entry);
  // Drops the word once nothing leads through it.
  void EraseIfUnused(Word* word);

  std::map<std::string, Word, std::less<>> words_;
  // The same words by their text, which every record written looks up for each of its words: a
  // search of the ordered map compares more of them the more distinct words there are.
  std::unordered_map<std::string_view, Word*> by_text_;
};

}  // namespace syncer::search

#endif  // SYNCER_CORE_SEARCH_WORD_INDEX_H_
