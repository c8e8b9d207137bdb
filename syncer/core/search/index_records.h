#ifndef SYNCER_CORE_SEARCH_INDEX_RECORDS_H_
#define SYNCER_CORE_SEARCH_INDEX_RECORDS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "syncer/core/search/scoring.h"

// The records and tables inside Autocomplete (autocomplete.h). Internal to this folder; every
// member is guarded by the Autocomplete's lock. Records are never removed while the index lives:
// a deleted object's record is hidden or marked deleted and goes on answering lookups.

namespace syncer::search {

struct ThreadEntry;

// One indexed object other than a thread: a user, folder, workgroup, company member, element
// configuration or address-book contact.
struct Entry {
  int32_t type = 0;  // An autocomplete::Type value.
  std::string id;
  std::string name;
  std::string normalized_name;  // Normalize(name), kept for the name-prefix features.
  std::string first_name;
  bool hidden = false;  // A hidden entry has no words of its own and is not listed.
  double affinity = 0;
  int32_t token_count = 0;  // Words of the name when it was last cut.
};

// One word leading to an Entry. Equal id and text make equal tokens, whatever the type.
struct Token {
  int32_t type;  // The entry's type when the word was filed.
  std::string id;
  std::string text;
  Entry* entry;  // The record filed under `id`; records live as long as the index.
};

// A text of a thread that is cut into words: its title or one of its search phrases.
struct Value {
  ThreadEntry* thread;
  std::string id;  // The thread's id.
  int32_t kind;    // autocomplete::Match_Type: TITLE or PHRASE.
  std::string text;
  double weight = 0;
  int32_t token_count = 0;
  std::vector<float> weights;                            // Per word, in word order; phrases only.
  std::unordered_map<std::string, float> token_weights;  // Accumulated from `weights`.
  std::vector<std::string> words;                        // The distinct words filed for it.
};

// A link from a document to its author or one of its top editors.
struct LinkedEntryValue {
  ThreadEntry* thread;
  std::string id;  // The thread's id.
  int32_t kind;    // autocomplete::Match_Type: AUTHOR or EDITOR.
  std::string linked_id;
  double weight = 0;
};

// Hash and equality of values over (id, kind, text) and of links over (id, kind, linked id).
struct ValueKeyHash {
  size_t operator()(const std::shared_ptr<Value>& v) const;
};
struct ValueKeyEqual {
  bool operator()(const std::shared_ptr<Value>& a, const std::shared_ptr<Value>& b) const {
    return a->kind == b->kind && a->id == b->id && a->text == b->text;
  }
};
struct LinkKeyHash {
  size_t operator()(const std::shared_ptr<LinkedEntryValue>& v) const;
};
struct LinkKeyEqual {
  bool operator()(const std::shared_ptr<LinkedEntryValue>& a,
                  const std::shared_ptr<LinkedEntryValue>& b) const {
    return a->kind == b->kind && a->id == b->id && a->linked_id == b->linked_id;
  }
};

using ValueSet = std::unordered_set<std::shared_ptr<Value>, ValueKeyHash, ValueKeyEqual>;
using LinkSet = std::unordered_set<std::shared_ptr<LinkedEntryValue>, LinkKeyHash, LinkKeyEqual>;

// One indexed thread.
struct ThreadEntry {
  int32_t ordinal = 0;  // The order of creation, 0 for the first; a search's slot for the thread.
  int32_t type = 0;     // DOCUMENT, GROUP_CHAT, CHANNEL or TWO_PERSON_CHAT.
  std::string id;
  std::string title;
  std::string normalized_title;
  bool deleted = false;
  double affinity = 0;
  ValueSet values;
  LinkSet linked_values;
  int64_t last_modify_usec = 0;  // The signed-in user's own last edit and opening; 0 when unknown.
  int64_t last_opened_usec = 0;
};

// Words of entries: by text and then id for prefix search, by id and then text to take an entry's
// words out again.
struct TokenTextOrder {
  using is_transparent = void;
  bool operator()(const Token& a, const Token& b) const {
    const int c = a.text.compare(b.text);
    return c != 0 ? c < 0 : a.id < b.id;
  }
  // A bare text sorts before every token of that text.
  bool operator()(const Token& a, std::string_view text) const { return a.text < text; }
  bool operator()(std::string_view text, const Token& b) const { return text <= b.text; }
};
struct TokenIdOrder {
  bool operator()(const Token* a, const Token* b) const {
    const int c = a->id.compare(b->id);
    return c != 0 ? c < 0 : a->text < b->text;
  }
};

// One word of a thread value. A token without a value is only a search key.
struct ThreadToken {
  const Value* value;
  std::string text;
};

// By text; a key without a value first; then by the value's kind, its weight (greater first, NaN
// last), its thread id and last the value itself: two values of one thread that share a word and
// a weight are two entries, so that removing one leaves the other found by that word. The order
// never leaves the process.
struct ThreadTokenOrder {
  bool operator()(const ThreadToken& a, const ThreadToken& b) const {
    const int c = a.text.compare(b.text);
    if (c != 0) return c < 0;
    if (a.value == nullptr || b.value == nullptr) return a.value == nullptr && b.value != nullptr;
    if (a.value->kind != b.value->kind) return a.value->kind < b.value->kind;
    if (RanksHigher(a.value->weight, b.value->weight)) return true;
    if (RanksHigher(b.value->weight, a.value->weight)) return false;
    if (a.value->id != b.value->id) return a.value->id < b.value->id;
    return std::less<const Value*>()(a.value, b.value);
  }
};

// Everything the index holds.
struct IndexState {
  std::map<std::string, std::unique_ptr<Entry>> entries;
  std::unordered_map<std::string, std::unique_ptr<ThreadEntry>> threads;
  std::map<std::string, std::string> secret_path_ids;
  std::map<std::string, std::string> thread_url_slug_ids;
  std::map<std::string, std::string> folder_url_slug_ids;

  std::set<Token, TokenTextOrder> tokens_by_text;
  std::set<const Token*, TokenIdOrder> tokens_by_id;  // Points into tokens_by_text.
  std::map<std::string, std::string> contact_ids_by_user_id;
  std::map<std::string, std::string> contact_ids_by_thread_id;
  std::map<std::string, std::string> company_member_ids_by_user_id;
  std::map<std::string, std::shared_ptr<std::set<std::string>>> folder_ids_by_root_id;
  std::map<std::string, std::string> root_id_by_folder_id;  // Where each folder was last filed.
  std::map<std::string, bool> thread_has_live_table;
  std::map<std::string, bool> workgroup_not_member;
  std::set<ThreadToken, ThreadTokenOrder> thread_tokens;
  std::unordered_map<std::string, LinkSet> linked_values_by_id;  // By the linked user's id.
};

}  // namespace syncer::search

#endif  // SYNCER_CORE_SEARCH_INDEX_RECORDS_H_
