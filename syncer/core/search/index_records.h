#ifndef SYNCER_CORE_SEARCH_INDEX_RECORDS_H_
#define SYNCER_CORE_SEARCH_INDEX_RECORDS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "syncer/core/search/word_index.h"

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
  // A user's entry as the user's last record that the index took in made it, while nothing
  // since said that the record is gone: its name, first name and visibility are that record's.
  // A robot's record given after it is not taken in (IndexState::robot_user_ids).
  bool user_record = false;
  double affinity = 0;
  int32_t token_count = 0;  // Words of the name when it was last cut.
  // Every word filed under this id, by whichever record filed it (WordIndex keeps it).
  std::vector<Word*> words;
};

// A text of a thread that is cut into words: its title or one of its search phrases.
struct Value {
  ThreadEntry* thread;
  int32_t kind;  // autocomplete::Match_Type: TITLE or PHRASE.
  std::string text;
  double weight = 0;
  int32_t token_count = 0;
  std::vector<float> weights;  // Per word, in word order; phrases only.
  std::vector<Word*> words;    // The distinct words filed for it (WordIndex keeps it).
  // Beside `words`: each word's `weights` summed over its repeats, in word order; 0 for a word past
  // the end of `weights`, and shorter than `words` where the trailing words have none. Kept by
  // position rather than in a map by text, which cost allocations for every phrase at start-up.
  std::vector<float> word_weights;
};

// A link from a document to its author or one of its top editors.
struct LinkedEntryValue {
  ThreadEntry* thread;
  int32_t kind;  // autocomplete::Match_Type: AUTHOR or EDITOR.
  std::string linked_id;
  double weight = 0;
};

// One indexed thread. A thread has a few values and links; they are kept in arrays and found by
// their keys (kind and text, kind and linked id) with a scan.
struct ThreadEntry {
  int32_t ordinal = 0;  // The order of creation, 0 for the first; a search's slot for the thread.
  int32_t type = 0;     // DOCUMENT, GROUP_CHAT, CHANNEL or TWO_PERSON_CHAT.
  std::string id;
  std::string title;
  std::string normalized_title;
  bool deleted = false;
  double affinity = 0;
  float log_affinity = 0;  // log1p(affinity) in float, as the thread's affinity feature reads it.
  std::vector<std::unique_ptr<Value>> values;
  std::vector<std::unique_ptr<LinkedEntryValue>> linked_values;
  int64_t last_modify_usec = 0;  // The signed-in user's own last edit and opening; 0 when unknown.
  int64_t last_opened_usec = 0;
};

// Everything the index holds.
struct IndexState {
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries;
  std::unordered_map<std::string, std::unique_ptr<ThreadEntry>> threads;
  std::vector<ThreadEntry*> threads_by_ordinal;  // The same records by ThreadEntry::ordinal.
  // The ordinal of the thread whose id is the signed-in user's, which the type filter leaves out
  // unless asked; -1 while there is none.
  int32_t self_thread_ordinal = -1;
  std::unordered_map<std::string, std::string> secret_path_ids;
  std::unordered_map<std::string, std::string> thread_url_slug_ids;
  std::unordered_map<std::string, std::string> folder_url_slug_ids;

  WordIndex words;
  // The users whose record last given to the index was a robot's, which the index leaves out;
  // while it stands, a contact of the user is filed as AddContact files it with that record, and
  // the user's entry, if any, stands for no record.
  std::unordered_set<std::string> robot_user_ids;
  std::unordered_map<std::string, std::string> contact_ids_by_user_id;
  std::unordered_map<std::string, std::string> contact_ids_by_thread_id;
  std::unordered_map<std::string, std::string> company_member_ids_by_user_id;
  std::map<std::string, std::shared_ptr<std::set<std::string>>> folder_ids_by_root_id;
  std::unordered_map<std::string, std::string> root_id_by_folder_id;  // Where each was last filed.
  std::unordered_map<std::string, bool> thread_has_live_table;
  std::unordered_map<std::string, bool> workgroup_not_member;
  // By the linked user's id, in no particular order.
  std::unordered_map<std::string, std::vector<LinkedEntryValue*>> linked_values_by_id;
};

}  // namespace syncer::search

#endif  // SYNCER_CORE_SEARCH_INDEX_RECORDS_H_
