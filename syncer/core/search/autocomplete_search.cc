// The read side of the index: the search and its scoring, and the exact-word lookup.

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "proto/autocomplete.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/search/autocomplete.h"
#include "syncer/core/search/index_records.h"
#include "syncer/core/search/normalize.h"
#include "syncer/core/search/scoring.h"

namespace syncer {

using autocomplete::MatchFeatureVector;
using search::Entry;
using search::EntryPosting;
using search::Features;
using search::ThreadEntry;
using search::Value;
using search::ValuePosting;
using search::Word;

namespace {

// One week in microseconds: the time over which a recency feature falls to 1/e.
constexpr double kRecencyScaleUsec = 604800000000.0;

// The terms of the query that matched one value of a thread, and the distinct index words they
// matched. A value is a thread's title or phrase, or the name of its author or an editor; two
// authors or editors of one thread who have the same name are one value. Most values match one
// term through one word, so the first of each is kept inline.
struct ValueMatch {
  int32_t kind;
  const Value* value;  // The title or phrase; null for an author or editor,
  const Entry* user;   // whose text and word count are those of the user's entry.
  double link_weight;  // An author's or editor's weight.
  int first_term;      // Indexes into the query terms.
  std::vector<int> more_terms;
  const Word* first_word;
  std::vector<const Word*> more_words;
  int next = -1;  // The thread's next value in the search's list, or -1.

  bool Is(int32_t other_kind, const Value* other_value, const Entry* other_user) const {
    if (kind != other_kind) return false;
    return value != nullptr ? value == other_value : user->name == other_user->name;
  }
  const std::string& text() const { return value != nullptr ? value->text : user->name; }
  int term_count() const { return 1 + static_cast<int>(more_terms.size()); }
  int term(int i) const { return i == 0 ? first_term : more_terms[i - 1]; }
  int word_count() const { return 1 + static_cast<int>(more_words.size()); }
  const Word& word(int i) const { return i == 0 ? *first_word : *more_words[i - 1]; }
};

// A thread found by the terms so far: it stays a candidate while every term matches it.
struct ThreadCandidate {
  int32_t ordinal;
  int last_term = 0;
  int first_value = -1;  // Its first ValueMatch, or -1.
};

// An entry found by the terms so far, under the type of the word that found it.
struct GroupKey {
  int32_t type;
  const Entry* entry;
  bool operator==(const GroupKey&) const = default;
};
struct GroupKeyHash {
  size_t operator()(const GroupKey& key) const {
    return std::hash<const void*>()(key.entry) ^
           (static_cast<size_t>(key.type) * 0x9e3779b97f4a7c15ull);
  }
};

// One scored candidate. Every candidate is scored; features and messages are made again for
// the few that are kept.
struct Scored {
  double score;
  int32_t type;
  const std::string* id;
  const Entry* entry;  // Set for an entry; else
  int32_t candidate;   // the thread's ThreadCandidate,
  int64_t now_usec;    // and the time its recency features were taken at.
};

bool ResultEntryLess(const Scored& a, const Scored& b) {
  if (search::RanksHigher(a.score, b.score)) return true;
  if (search::RanksHigher(b.score, a.score)) return false;
  if (a.type != b.type) return a.type < b.type;
  return *a.id < *b.id;
}

// A match as it is scored and shown.
struct MatchInfo {
  const ValueMatch* value;
  float score;
  float term_coverage;
};

bool MatchLess(const MatchInfo& a, const MatchInfo& b) {
  if (a.value->kind != b.value->kind) return a.value->kind < b.value->kind;
  if (search::RanksHigher(a.score, b.score)) return true;
  if (search::RanksHigher(b.score, a.score)) return false;
  return a.value->text() < b.value->text();
}

void SetNamePrefixFeatures(Features* features, const std::string& query, const std::string& name) {
  if (query.empty() || !StartsWith(name, query)) return;
  features->Set(MatchFeatureVector::kNamePrefixMatchFieldNumber, 1);
  features->Set(MatchFeatureVector::kNamePrefixCoverageFieldNumber,
                static_cast<float>(query.size()) / static_cast<float>(name.size()));
}

float TermCoverage(const ValueMatch& value, int term_count) {
  return static_cast<float>(value.term_count()) / static_cast<float>(term_count);
}

// The weighted strength of a match: the word weights of the matched words, or else the share of
// the value's words that matched, times the value's weight (0 counting as 1).
float MatchScore(const ValueMatch& value) {
  float s = 0;
  if (value.value != nullptr && !value.value->word_weights.empty()) {
    const std::vector<Word*>& words = value.value->words;
    const std::vector<float>& weights = value.value->word_weights;
    for (int i = 0; i < value.word_count(); ++i) {
      // A value has a few words: a scan finds the matched one's position.
      auto it = std::find(words.begin(), words.end(), &value.word(i));
      const auto at = static_cast<size_t>(it - words.begin());
      if (at < weights.size()) s += weights[at];
    }
  }
  const int32_t token_count =
      value.value != nullptr ? value.value->token_count : value.user->token_count;
  if (!(s > 0)) s = static_cast<float>(value.term_count()) / static_cast<float>(token_count);
  const double weight = value.value != nullptr ? value.value->weight : value.link_weight;
  const double w = weight == 0 ? 1.0 : weight;
  return static_cast<float>(static_cast<double>(s) * w);
}

void SetEntryFeatures(const Entry& entry, const std::string& user_id, Features* features) {
  switch (entry.type) {
    case autocomplete::USER:
      features->Set(MatchFeatureVector::kIsUserFieldNumber, 1);
      if (entry.id == user_id) {
        features->Set(MatchFeatureVector::kIsSelfFieldNumber, 1);
      } else if (entry.affinity > 0) {
        features->Set(MatchFeatureVector::kHasUserAffinityFieldNumber, 1);
        features->Set(MatchFeatureVector::kUserLogAffinityFieldNumber,
                      static_cast<float>(std::log1p(entry.affinity)));
      }
      break;
    case autocomplete::FOLDER:
      features->Set(MatchFeatureVector::kIsFolderFieldNumber, 1);
      features->Set(MatchFeatureVector::kFolderLogAffinityFieldNumber,
                    static_cast<float>(std::log1p(entry.affinity)));
      break;
    case autocomplete::WORKGROUP:
      features->Set(MatchFeatureVector::kIsWorkgroupFieldNumber, 1);
      break;
    default:
      break;
  }
}

// Whether the thread's recency features need the time.
bool HasStamps(const ThreadEntry& thread) {
  return thread.last_modify_usec != 0 || thread.last_opened_usec != 0;
}

void SetThreadFeatures(const ThreadEntry& thread, const std::vector<ValueMatch>& values,
                       int first_value, int term_count, int64_t now_usec, Features* features) {
  features->Set(MatchFeatureVector::kThreadLogAffinityFieldNumber, thread.log_affinity);
  int type_feature = 0;
  switch (thread.type) {
    case autocomplete::DOCUMENT:
      type_feature = MatchFeatureVector::kIsDocumentFieldNumber;
      break;
    case autocomplete::CHANNEL:
      type_feature = MatchFeatureVector::kIsChannelFieldNumber;
      break;
    case autocomplete::GROUP_CHAT:
      type_feature = MatchFeatureVector::kIsGroupChatFieldNumber;
      break;
    case autocomplete::TWO_PERSON_CHAT:
      type_feature = MatchFeatureVector::kIsTwoPersonChatFieldNumber;
      break;
    default:
      break;
  }
  if (type_feature != 0) {
    features->Set(type_feature, 1);
    features->Set(MatchFeatureVector::kIsThreadFieldNumber, 1);
  }
  if (thread.last_modify_usec != 0) {
    features->Set(
        MatchFeatureVector::kModifiedRecencyFieldNumber,
        static_cast<float>(
            std::exp(static_cast<double>(thread.last_modify_usec - now_usec) / kRecencyScaleUsec)));
  }
  if (thread.last_opened_usec != 0) {
    features->Set(
        MatchFeatureVector::kOpenedRecencyFieldNumber,
        static_cast<float>(
            std::exp(static_cast<double>(thread.last_opened_usec - now_usec) / kRecencyScaleUsec)));
  }
  for (int i = first_value; i != -1; i = values[i].next) {
    const ValueMatch& value = values[i];
    switch (value.kind) {
      case autocomplete::Match_Type_TITLE:
        features->Set(MatchFeatureVector::kTitleTermCoverageFieldNumber,
                      TermCoverage(value, term_count));
        break;
      case autocomplete::Match_Type_AUTHOR:
        features->Set(MatchFeatureVector::kAuthorScoreFieldNumber, MatchScore(value));
        break;
      case autocomplete::Match_Type_EDITOR:
        features->Set(
            MatchFeatureVector::kEditorScoreSumFieldNumber,
            features->Get(MatchFeatureVector::kEditorScoreSumFieldNumber) + MatchScore(value));
        break;
      case autocomplete::Match_Type_PHRASE:
        features->Set(MatchFeatureVector::kPhraseScoreMaxFieldNumber,
                      std::max(features->Get(MatchFeatureVector::kPhraseScoreMaxFieldNumber),
                               MatchScore(value)));
        break;
      default:
        break;
    }
  }
}

// Sorts a kept thread's matches and appends those worth showing: each match that brings a new
// query term, and a match whose value is not shown yet when a long enough term matched it again.
void AppendMatches(const ThreadEntry& thread, const std::vector<ValueMatch>& values,
                   int first_value, int term_count, const std::vector<std::string>& terms,
                   autocomplete::Results_Result_Entry* out) {
  // Below this length a term seen before says too little to show another value for it.
  constexpr size_t kRepeatedTermMinLength = 3;
  std::vector<MatchInfo> matches;
  for (int i = first_value; i != -1; i = values[i].next)
    matches.push_back(
        MatchInfo{&values[i], MatchScore(values[i]), TermCoverage(values[i], term_count)});
  std::sort(matches.begin(), matches.end(), MatchLess);
  const bool chat =
      thread.type == autocomplete::GROUP_CHAT || thread.type == autocomplete::TWO_PERSON_CHAT;
  std::unordered_set<std::string> seen_terms, shown_values;
  for (const MatchInfo& match : matches) {
    int decision = 0;
    for (int i = 0; i < match.value->term_count(); ++i) {
      const std::string& text = terms[match.value->term(i)];
      if (seen_terms.insert(text).second) {
        decision = 2;
      } else if (match.value->kind != autocomplete::Match_Type_PHRASE &&
                 text.size() >= kRepeatedTermMinLength && !chat) {
        decision = 1;
      }
    }
    if (decision == 0) continue;
    std::string shown = Normalize(match.value->text());
    if (!shown_values.insert(std::move(shown)).second && decision == 1) continue;
    autocomplete::Match* message = out->add_matches();
    message->set_type(static_cast<autocomplete::Match_Type>(match.value->kind));
    message->set_value(match.value->text());
    for (int i = 0; i < match.value->term_count(); ++i)
      message->add_matched_terms(terms[match.value->term(i)]);
    message->set_score(match.score);
    message->set_term_coverage(match.term_coverage);
  }
}

}  // namespace

void Autocomplete::Search(const std::string& query, autocomplete::Results* results,
                          uint32_t type_mask, int32_t limit,
                          const proto::threads::ThreadQuery* options,
                          const std::vector<int32_t>* categories) {
  Lock lock(&lock_);
  int32_t value_kind_limit = autocomplete::Match_Type_TITLE;
  if (options != nullptr && options->has_child_contents_size() > 0)
    value_kind_limit = autocomplete::Match_Type_PHRASE;
  if (categories != nullptr && !categories->empty()) {
    value_kind_limit = *std::max_element(categories->begin(), categories->end());
  }

  std::unordered_map<GroupKey, int, GroupKeyHash> groups;
  // Thread candidates, found through a slot per thread ordinal instead of a hash look-up.
  const std::vector<ThreadEntry*>& threads_by_ordinal = state_->threads_by_ordinal;
  std::vector<int32_t> slots(threads_by_ordinal.size(), -1);
  std::vector<ThreadCandidate> threads;
  std::vector<ValueMatch> values;
  std::vector<std::string> terms;
  int term_count = 0;

  if (query.empty()) {
    for (const auto& [id, entry] : state_->entries) {
      if (!entry->hidden && (static_cast<uint32_t>(entry->type) & type_mask)) {
        groups.emplace(GroupKey{entry->type, entry.get()}, 0);
      }
    }
    for (const ThreadEntry* thread : threads_by_ordinal) {
      if (!thread->deleted && (static_cast<uint32_t>(thread->type) & type_mask)) {
        threads.push_back(ThreadCandidate{thread->ordinal});
      }
    }
  } else {
    ForEachNormalizedToken(query, [&](const std::string& term) { terms.push_back(term); });
    // Authors and editors take part only when the limit admits them; every link is one of those.
    const bool links_take_part = value_kind_limit >= autocomplete::Match_Type_AUTHOR;
    // Without the modifier bits the type filter of a thread needs no look-up: only the user's own
    // id can fail it, and at most one thread has that id.
    const bool filter_looks_up =
        (type_mask & (autocomplete::WITH_LIVE_TABLE | autocomplete::NOT_MEMBER_WORKGROUP)) != 0;
    const int32_t excluded_ordinal =
        (type_mask & autocomplete::INCLUDE_SELF) ? -1 : state_->self_thread_ordinal;
    auto thread_passes = [&](int32_t type, int32_t ordinal) {
      if ((type_mask & static_cast<uint32_t>(type)) == 0) return false;
      if (!filter_looks_up) return ordinal != excluded_ordinal;
      return PassesTypeFilter(type_mask, type, threads_by_ordinal[ordinal]->id);
    };
    for (const std::string& t : terms) {
      const int k = term_count;
      const bool first = k == 0;
      auto add_term_match = [&](int32_t ordinal, int32_t kind, const Value* value,
                                const Entry* user, double link_weight, const Word* word) {
        int32_t& slot = slots[ordinal];
        if (slot == -1) {
          if (!first) return;
          slot = static_cast<int32_t>(threads.size());
          threads.push_back(ThreadCandidate{ordinal});
        }
        ThreadCandidate& candidate = threads[slot];
        if (candidate.last_term < k - 1) return;
        candidate.last_term = k;
        int found = candidate.first_value;
        while (found != -1 && !values[found].Is(kind, value, user)) found = values[found].next;
        if (found == -1) {
          values.push_back(
              ValueMatch{kind, value, user, link_weight, k, {}, word, {}, candidate.first_value});
          candidate.first_value = static_cast<int>(values.size() - 1);
          return;
        }
        ValueMatch& match = values[found];
        match.more_terms.push_back(k);
        for (int i = 0; i < match.word_count(); ++i) {
          if (&match.word(i) == word) return;
        }
        match.more_words.push_back(word);
      };

      state_->words.ForEachWithPrefix(t, [&](const Word& word) {
        for (const EntryPosting& posting : word.entries) {
          const Entry* entry = posting.entry;
          if (links_take_part) {
            if (auto links = state_->linked_values_by_id.find(entry->id);
                links != state_->linked_values_by_id.end()) {
              for (const search::LinkedEntryValue* link : links->second) {
                if (link->kind > value_kind_limit) continue;
                const ThreadEntry* thread = link->thread;
                if (first && !PassesTypeFilter(type_mask, thread->type, thread->id)) continue;
                add_term_match(thread->ordinal, link->kind, nullptr, entry, link->weight, &word);
              }
            }
          }
          if (!PassesTypeFilter(type_mask, posting.type, entry->id)) continue;
          if (first) {
            groups[GroupKey{posting.type, entry}] = k;
          } else if (auto group = groups.find(GroupKey{posting.type, entry});
                     group != groups.end() && group->second >= k - 1) {
            group->second = k;
          }
        }
      });

      state_->words.ForEachWithPrefix(t, [&](const Word& word) {
        for (const ValuePosting& posting : word.values) {
          if (posting.kind > value_kind_limit) continue;
          if (first && !thread_passes(posting.thread_type, posting.ordinal)) continue;
          add_term_match(posting.ordinal, posting.kind, posting.value, nullptr, 0, &word);
        }
      });
      ++term_count;
    }
    if (term_count == 0) return;
  }

  const int last_term = term_count - 1;
  const std::string normalized_query = Normalize(query);
  std::vector<Scored> scored;
  scored.reserve(groups.size() + threads.size());
  for (const auto& [key, last] : groups) {
    if (!query.empty() && last != last_term) continue;
    const Entry& entry = *key.entry;
    Features features;
    SetNamePrefixFeatures(&features, normalized_query, entry.normalized_name);
    SetEntryFeatures(entry, user_id_, &features);
    scored.push_back(Scored{search::Score(features), entry.type, &entry.id, &entry, -1, 0});
  }
  for (size_t i = 0; i < threads.size(); ++i) {
    const ThreadCandidate& candidate = threads[i];
    if (!query.empty() && candidate.last_term != last_term) continue;
    const ThreadEntry& thread = *threads_by_ordinal[candidate.ordinal];
    // The time is read once a thread, and only for one that has stamps.
    const int64_t now_usec = HasStamps(thread) ? clock_->NowMicros() : 0;
    Features features;
    SetNamePrefixFeatures(&features, normalized_query, thread.normalized_title);
    SetThreadFeatures(thread, values, candidate.first_value, term_count, now_usec, &features);
    scored.push_back(Scored{search::Score(features), thread.type, &thread.id, nullptr,
                            static_cast<int32_t>(i), now_usec});
  }
  if (scored.empty()) return;

  // The order is total, so sorting only the part that is kept gives the same answer.
  size_t kept = scored.size();
  if (limit > 0 && static_cast<size_t>(limit) < kept) {
    kept = static_cast<size_t>(limit);
    std::partial_sort(scored.begin(), scored.begin() + kept, scored.end(), ResultEntryLess);
  } else {
    std::sort(scored.begin(), scored.end(), ResultEntryLess);
  }

  autocomplete::Results_Result* group = results->add_results();
  for (size_t i = 0; i < kept; ++i) {
    const Scored& s = scored[i];
    autocomplete::Results_Result_Entry* entry = group->add_entries();
    entry->set_id(*s.id);
    entry->set_score(s.score);
    if (autocomplete::Type_IsValid(s.type))
      entry->set_type(static_cast<autocomplete::Type>(s.type));
    // The same features that gave the score, made again.
    Features features;
    if (s.entry != nullptr) {
      SetNamePrefixFeatures(&features, normalized_query, s.entry->normalized_name);
      SetEntryFeatures(*s.entry, user_id_, &features);
      search::ToMessage(features, entry->mutable_features());
      continue;
    }
    const ThreadCandidate& candidate = threads[s.candidate];
    const ThreadEntry& thread = *threads_by_ordinal[candidate.ordinal];
    SetNamePrefixFeatures(&features, normalized_query, thread.normalized_title);
    SetThreadFeatures(thread, values, candidate.first_value, term_count, s.now_usec, &features);
    search::ToMessage(features, entry->mutable_features());
    AppendMatches(thread, values, candidate.first_value, term_count, terms, entry);
  }
}

void Autocomplete::FindMatches(const std::string& text, std::vector<std::string>* out,
                               uint32_t type_mask) {
  if (text.empty()) return;
  Lock lock(&lock_);
  ForEachNormalizedToken(text, [&](const std::string& term) {
    const Word* word = state_->words.Find(term);
    if (word == nullptr) return;
    for (const EntryPosting& posting : word->entries) {
      if (PassesTypeFilter(type_mask, posting.type, posting.entry->id)) {
        out->push_back(term);
        return;
      }
    }
  });
}

}  // namespace syncer
