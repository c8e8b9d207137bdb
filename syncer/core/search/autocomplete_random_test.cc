// The search over random indexes: an index that went through updates answers exactly as one built
// from the records as they ended, and both answer as the index always has.

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "proto/autocomplete.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/search/autocomplete.h"
#include "testing/fake_clock.h"

namespace syncer {
namespace {

constexpr int64_t kNow = 1'700'000'000'000'000;
constexpr char kSelf[] = "UsrA9Rnd0000";
constexpr int kUsers = 40;
constexpr int kMembers = 20;
constexpr int kFolders = 12;
constexpr int kThreads = 120;
// Random prefixes searched besides every single letter.
constexpr int kRandomQueries = 60;

// Words that share prefixes, differ only by case or accent, or are one letter long.
const char* const kWords[] = {
    "plan", "planning", "plot",  "plots", "pa",     "papa", "budget", "bud",    "Über",   "uber",
    "café", "cafe",     "sales", "sale",  "s",      "p",    "q1",     "2024",   "report", "rep",
    "John", "Jon",      "jones", "smith", "smithy", "ann",  "anna",   "annual", "design", "desk",
    "Ödön", "x",        "zebra", "zed",   "notes",  "note", "nota",   "a",      "ab",     "abc"};

// Draws from the engine's own output, whose sequence the standard fixes, so that the corpus is the
// same with every standard library.
class Draw {
 public:
  explicit Draw(uint32_t seed) : engine_(seed) {}
  int Below(int n) { return static_cast<int>(engine_() % static_cast<uint32_t>(n)); }
  bool OneIn(int n) { return Below(n) == 0; }
  std::string Word() { return kWords[Below(std::size(kWords))]; }
  std::string Text(int max_words) {
    std::string text;
    for (int i = 0, n = 1 + Below(max_words); i < n; ++i) {
      if (i > 0) text += OneIn(5) ? "-" : " ";
      text += Word();
    }
    return text;
  }
  // Mostly ordinary weights, some 0, and now and then NaN.
  float Weight() {
    switch (Below(20)) {
      case 0:
        return std::numeric_limits<float>::quiet_NaN();
      case 1:
        return 0;
      default:
        return static_cast<float>(Below(1000)) / 997.0f;
    }
  }
  // A word cut short, sometimes with a second or third term.
  std::string Query() {
    std::string query;
    for (int i = 0, n = OneIn(3) ? 2 + Below(2) : 1; i < n; ++i) {
      const std::string word = Word();
      if (i > 0) query += " ";
      query += word.substr(0, 1 + Below(static_cast<int>(word.size())));
    }
    return query;
  }

 private:
  std::mt19937 engine_;
};

std::string UserId(int i) { return "UsrA9Rnd" + std::to_string(1000 + i); }

Thread RandomThread(Draw* draw, const std::string& id) {
  static const proto::threads::ThreadEnum_Class kClasses[] = {
      proto::threads::ThreadEnum_Class_DOCUMENT, proto::threads::ThreadEnum_Class_DOCUMENT,
      proto::threads::ThreadEnum_Class_GROUP_CHAT, proto::threads::ThreadEnum_Class_TWO_PERSON_CHAT,
      proto::threads::ThreadEnum_Class_CHANNEL};
  Thread thread;
  thread.set_id(id);
  thread.mutable_inbox_record()->set_effective_title(draw->Text(4));
  thread.set_thread_class(kClasses[draw->Below(std::size(kClasses))]);
  thread.set_affinity(draw->Below(3) ? draw->Below(100) / 10.0 : 0);
  thread.set_updated_usec(kNow - draw->Below(1'000'000) * 1'000'000ll);
  thread.set_author_id(UserId(draw->Below(kUsers)));
  thread.set_deleted(draw->OneIn(10));
  if (draw->OneIn(3)) return thread;
  auto* search = thread.mutable_search_data();
  for (int i = 0, n = draw->Below(4); i < n; ++i)
    search->add_top_document_editors()->set_user_id(UserId(draw->Below(kUsers)));
  for (int i = 0, n = draw->Below(4); i < n; ++i) {
    auto* phrase = search->add_phrases();
    phrase->set_phrase(draw->Text(3));
    phrase->set_score(draw->Weight());
    for (int w = 0, m = draw->Below(4); w < m; ++w) phrase->add_weights(draw->Weight());
  }
  if (draw->OneIn(2)) {
    auto* self = search->mutable_self_interaction();
    if (draw->OneIn(2)) self->set_last_modify_usec(kNow - draw->Below(100'000) * 10'000'000ll);
    if (draw->OneIn(2)) self->set_last_opened_usec(kNow - draw->Below(100'000) * 10'000'000ll);
  }
  return thread;
}

// The records of one random index, as they end.
struct Corpus {
  std::vector<User> users;
  std::vector<int> user_kinds;  // 0: a plain user, 1: with an affinity, 2: with a contact.
  std::vector<CompanyMember> members;
  std::vector<Folder> folders;
  std::vector<Thread> threads;
};

Corpus MakeCorpus(Draw* draw) {
  Corpus corpus;
  for (int i = 0; i < kUsers; ++i) {
    User user;
    user.set_id(i == 0 ? std::string(kSelf) : UserId(i));
    user.set_name(draw->Text(3));
    if (draw->OneIn(2)) user.set_first_name(draw->Word());
    corpus.users.push_back(user);
    corpus.user_kinds.push_back(draw->Below(3));
  }
  for (int i = 0; i < kMembers; ++i) {
    CompanyMember member;
    member.set_id("MemA9Rnd" + std::to_string(1000 + i));
    member.set_name(draw->Text(2));
    if (draw->OneIn(2)) member.set_user_id(UserId(draw->Below(kUsers)));
    if (draw->OneIn(2))
      member.set_email_address(draw->Word() + "." + draw->Word() + "@example.com");
    corpus.members.push_back(member);
  }
  for (int i = 0; i < kFolders; ++i) {
    Folder folder;
    folder.set_id("FldA9Rnd" + std::to_string(1000 + i));
    folder.set_title(draw->Text(3));
    folder.set_full_path("RootFolder1," + folder.id());
    corpus.folders.push_back(folder);
  }
  for (int i = 0; i < kThreads; ++i)
    corpus.threads.push_back(
        RandomThread(draw, i == 0 ? std::string(kSelf) : "ThrA9Rnd" + std::to_string(1000 + i)));
  return corpus;
}

void AddUser(Autocomplete* index, const User& user, int kind, int i) {
  if (kind == 0) {
    index->AddUser(user);
  } else if (kind == 1) {
    index->AddUserWithAffinity(user, i / 7.0);
  } else {
    Contact contact;
    contact.set_id("CntA9Rnd" + std::to_string(1000 + i));
    contact.set_user_id(user.id());
    contact.set_affinity(i % 5 / 3.0);
    index->AddContact(user, contact);
  }
}

// Adds the people and folders of `corpus`, in its order.
void AddPeopleAndFolders(Autocomplete* index, const Corpus& corpus) {
  for (size_t i = 0; i < corpus.users.size(); ++i)
    AddUser(index, corpus.users[i], corpus.user_kinds[i], static_cast<int>(i));
  for (const CompanyMember& member : corpus.members) index->AddCompanyMember(member);
  for (const Folder& folder : corpus.folders) index->AddFolder(folder);
}

// Every answer to every query under a few masks, limits and value kinds, serialised.
std::vector<std::string> Answers(Autocomplete* index, Draw* draw) {
  const uint32_t kModifiers = autocomplete::INCLUDE_SELF | autocomplete::WITH_LIVE_TABLE |
                              autocomplete::NOT_MEMBER_WORKGROUP;
  const uint32_t kMasks[] = {
      0xFFFFFFFF & ~kModifiers,
      0xFFFFFFFF & ~(autocomplete::WITH_LIVE_TABLE | autocomplete::NOT_MEMBER_WORKGROUP),
      autocomplete::DOCUMENT,
      autocomplete::USER | autocomplete::DOCUMENT,
      autocomplete::GROUP_CHAT | autocomplete::CHANNEL | autocomplete::INCLUDE_SELF,
      autocomplete::COMPANY_MEMBER | autocomplete::USER | autocomplete::FOLDER};
  std::vector<std::string> queries = {"", "ü", "Ö", "2", "Smi th"};
  for (char c = 'a'; c <= 'z'; ++c) queries.push_back(std::string(1, c));
  for (int i = 0; i < kRandomQueries; ++i) queries.push_back(draw->Query());

  std::vector<std::string> answers;
  for (const std::string& query : queries) {
    for (uint32_t mask : kMasks) {
      for (int32_t kind = 0; kind <= autocomplete::Match_Type_PHRASE; ++kind) {
        const std::vector<int32_t> categories = {kind};
        for (int32_t limit : {10, -1}) {
          autocomplete::Results results;
          index->Search(query, &results, mask, limit, nullptr, kind == 0 ? nullptr : &categories);
          answers.push_back(query + "|" + std::to_string(mask) + "|" + std::to_string(kind) + "|" +
                            std::to_string(limit) + "|" + results.SerializeAsString());
        }
      }
    }
    std::vector<std::string> found;
    index->FindMatches(query, &found, kMasks[0]);
    for (const std::string& word : found) answers.push_back(query + "|found|" + word);
  }
  return answers;
}

// 64-bit FNV-1a, to pin a long list of answers in one number.
uint64_t Fingerprint(const std::vector<std::string>& answers) {
  uint64_t hash = 14695981039346656037ull;
  for (const std::string& answer : answers) {
    for (unsigned char c : answer) hash = (hash ^ c) * 1099511628211ull;
    hash = (hash ^ 0xFF) * 1099511628211ull;
  }
  return hash;
}

TEST(AutocompleteRandomTest, AnUpdatedIndexAnswersAsOneBuiltFromItsLastRecords) {
  // The fingerprint of the answers of the index built from the last records, taken from the index
  // that kept its words in ordered sets: a change to any result, order, score, feature or match
  // changes it.
  constexpr uint64_t kExpectedFingerprint = 12557127504933863391ull;
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    Draw draw(seed);
    const Corpus corpus = MakeCorpus(&draw);

    // Built from the last records, threads first as the start-up adds them.
    testing::FakeClock clock(kNow);
    Autocomplete fresh(proto::rollouts::RolloutState(), kSelf, &clock);
    for (const Thread& thread : corpus.threads) fresh.AddThread(thread);
    AddPeopleAndFolders(&fresh, corpus);

    // Built through other versions: people under other names first, threads with other titles,
    // phrases, classes and weights, deleted and back, some with only their class changed, then
    // the last records in another order.
    Autocomplete updated(proto::rollouts::RolloutState(), kSelf, &clock);
    Corpus earlier = corpus;
    for (User& user : earlier.users) user.set_name(draw.Text(3));
    for (CompanyMember& member : earlier.members) member.set_name(draw.Text(2));
    for (Folder& folder : earlier.folders) folder.set_title(draw.Text(3));
    AddPeopleAndFolders(&updated, earlier);
    for (const Thread& thread : corpus.threads) {
      if (draw.OneIn(4)) continue;
      Thread other = RandomThread(&draw, thread.id());
      // A version without the user's own stamps keeps those of the one before, so an earlier
      // version may only have them when the last one does.
      if (!thread.search_data().has_self_interaction())
        other.mutable_search_data()->clear_self_interaction();
      updated.AddThread(other);
      if (draw.OneIn(3)) {
        other.set_deleted(!other.deleted());
        updated.AddThread(other);
      }
    }
    for (int i = kThreads - 1; i >= 0; --i) {
      // Some threads are first filed as they end but under another class.
      if (draw.OneIn(3)) {
        Thread retyped = corpus.threads[i];
        retyped.set_thread_class(draw.OneIn(2) ? proto::threads::ThreadEnum_Class_CHANNEL
                                               : proto::threads::ThreadEnum_Class_DOCUMENT);
        updated.AddThread(retyped);
      }
      updated.AddThread(corpus.threads[i]);
    }
    AddPeopleAndFolders(&updated, corpus);

    Draw fresh_queries(seed + 100), updated_queries(seed + 100);
    const std::vector<std::string> answers = Answers(&fresh, &fresh_queries);
    EXPECT_EQ(answers, Answers(&updated, &updated_queries));
    if (seed == 1) EXPECT_EQ(Fingerprint(answers), kExpectedFingerprint);
  }
}

}  // namespace
}  // namespace syncer
