/*
 * Checks an in-memory search index from outside: tests feed it users, contacts, folders, threads
 * and company members as protobuf records, then compare ranked ids, scores, match features and
 * lookups with values worked out by hand. The fixture holds one index, a clock fixed at kNow and
 * two search helpers, so recency figures are exact and no test sees another's records. Several
 * tests add the same id again and again in a table-driven loop; there each row is an update of the
 * record left by the row before, so the order of rows is part of the test.
 */
#include "syncer/core/search/autocomplete.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "proto/autocomplete.pb.h"
#include "proto/syncer.pb.h"
#include "testing/fake_clock.h"

namespace syncer {
namespace {

using autocomplete::Results;

// Times are in microseconds. A week is 7 * 86,400 s * 1,000,000 = 604,800,000,000, and the recency
// features fall by a factor of e for each such week of age.
constexpr int64_t kNow = 1'700'000'000'000'000;
constexpr int64_t kWeek = 604'800'000'000;
// The fixture passes this id to the index as the signed-in user, so a user record with this id is
// the user's own entry.
constexpr char kSelf[] = "UsrA9Eself01";
// Every kind of entry, without the modifier bits.
constexpr uint32_t kEverything =
    0xFFFFFFFF & ~(autocomplete::INCLUDE_SELF | autocomplete::WITH_LIVE_TABLE |
                   autocomplete::NOT_MEMBER_WORKGROUP);

// An empty `first_name` leaves the field unset rather than set to an empty string.
User MakeUser(const std::string& id, const std::string& name, const std::string& first_name = "") {
  User user;
  user.set_id(id);
  user.set_name(name);
  if (!first_name.empty()) user.set_first_name(first_name);
  return user;
}

Contact MakeContact(const std::string& id, const std::string& user_id, double affinity) {
  Contact contact;
  contact.set_id(id);
  contact.set_user_id(user_id);
  contact.set_affinity(affinity);
  return contact;
}

// The path starts with the root's id, so folders made here belong to RootFolder1 until a test
// overwrites the path.
Folder MakeFolder(const std::string& id, const std::string& title) {
  Folder folder;
  folder.set_id(id);
  folder.set_title(title);
  folder.set_full_path("RootFolder1," + id);
  return folder;
}

// The title goes into the inbox record as its effective title, which is where the index reads a
// thread's title in these tests. The default class is a plain document.
Thread MakeThread(
    const std::string& id, const std::string& title,
    proto::threads::ThreadEnum_Class thread_class = proto::threads::ThreadEnum_Class_DOCUMENT) {
  Thread thread;
  thread.set_id(id);
  thread.mutable_inbox_record()->set_effective_title(title);
  thread.set_thread_class(thread_class);
  return thread;
}

class AutocompleteTest : public ::testing::Test {
 protected:
  // The ids of the answer, best first; empty when the search appended no group.
  std::vector<std::string> Ids(const std::string& query, uint32_t mask = kEverything,
                               int32_t limit = -1,
                               const std::vector<int32_t>* categories = nullptr) {
    // Only the first result group is read. Tests that expect several kinds of entry in one list
    // rely on them sharing that group.
    Results results = Search(query, mask, limit, categories);
    std::vector<std::string> ids;
    if (results.results_size() == 0) return ids;
    for (const auto& entry : results.results(0).entries()) ids.push_back(entry.id());
    return ids;
  }

  // Null `categories` searches without the optional match kinds such as authors, editors and
  // phrases; a test that needs them passes a list. A limit of -1 does not cut the answer: one test
  // gets 41 entries back with it.
  Results Search(const std::string& query, uint32_t mask = kEverything, int32_t limit = -1,
                 const std::vector<int32_t>* categories = nullptr) {
    Results results;
    index_.Search(query, &results, mask, limit, nullptr, categories);
    return results;
  }

  // The clock must stay declared before the index. Members are built in declaration order and
  // destroyed in reverse, and the index is given the clock's address.
  testing::FakeClock clock_{kNow};
  Autocomplete index_{proto::rollouts::RolloutState(), kSelf, &clock_};
};

// Pins the scoring arithmetic for one user and one document. A change to a weight or to the order
// of the additions shows up here first.
TEST_F(AutocompleteTest, ScoresTheWorkedExamplesExactly) {
  index_.AddContact(MakeUser("UsrA9John001", "John Smith"),
                    MakeContact("CntA9John001", "UsrA9John001", 1.0));
  Thread budget = MakeThread("ThrA9Budget1", "Budget");
  auto* self = budget.mutable_search_data()->mutable_self_interaction();
  // Opened now gives a recency of exp(0) = 1; modified one week ago gives exp(-1), about 0.368.
  self->set_last_opened_usec(kNow);
  self->set_last_modify_usec(kNow - kWeek);
  index_.AddThread(budget);

  const Results user = Search("jo", autocomplete::USER);
  ASSERT_EQ(user.results_size(), 1);
  const auto& john = user.results(0).entries(0);
  // The sum is 5 + 15.8 + 0.2 * 45 + ln(2) * 7, about 34.65. It is built step by step, with the
  // same float and double roundings expected of the index, because the next check compares for
  // exact equality; adding the terms in another order could change the last bit.
  float expected = 5;
  expected = static_cast<float>(expected + 15.8);
  expected = expected + 0.2f * 45;
  expected = expected + static_cast<float>(std::log1p(1.0)) * 7;
  EXPECT_EQ(john.score(), expected);
  EXPECT_NEAR(john.score(), 34.65, 0.01);
  // The query "jo" covers 2 of the 10 characters of "John Smith", the space included.
  EXPECT_EQ(john.features().name_prefix_coverage(), 0.2f);
  EXPECT_FALSE(john.features().has_is_self());
  EXPECT_EQ(john.matches_size(), 0);

  const Results thread = Search("bud", autocomplete::DOCUMENT);
  ASSERT_EQ(thread.results_size(), 1);
  const auto& doc = thread.results(0).entries(0);
  EXPECT_NEAR(doc.score(), 60.34, 0.01);
  EXPECT_EQ(doc.type(), autocomplete::DOCUMENT);
  EXPECT_EQ(doc.features().title_term_coverage(), 1);
  // "bud" covers 3 of the 6 characters of "Budget".
  EXPECT_EQ(doc.features().name_prefix_coverage(), 0.5f);
  EXPECT_EQ(doc.features().modified_recency(), static_cast<float>(std::exp(-1.0)));
  EXPECT_EQ(doc.features().opened_recency(), 1);
  ASSERT_EQ(doc.matches_size(), 1);
  EXPECT_EQ(doc.matches(0).type(), autocomplete::Match_Type_TITLE);
  EXPECT_EQ(doc.matches(0).value(), "Budget");
  EXPECT_EQ(doc.matches(0).matched_terms(0), "bud");
}

// Mixes entries that all have a word starting with "jo" with ones that must be left out because of
// their class, a flag or the mask, so a filter that stops working adds an id to the exact lists
// below.
TEST_F(AutocompleteTest, RanksARealisticIndex) {
  index_.AddUserWithAffinity(MakeUser(kSelf, "Jordan Self"), 0.0);
  index_.AddContact(MakeUser("UsrA9John001", "John Smith"),
                    MakeContact("CntA9John001", "UsrA9John001", 2.0));
  // Here "jo" starts the second word, not the whole name. She is still found, but ranks below John
  // Doe, whose name begins with the query.
  index_.AddContact(MakeUser("UsrA9Joan001", "Smith Joan"),
                    MakeContact("CntA9Joan001", "UsrA9Joan001", 0.0));
  index_.AddUser(MakeUser("UsrA9Doe0001", "John Doe"));
  User robot = MakeUser("UsrA9Robot01", "Jolly Robot");
  robot.set_robot(true);
  index_.AddUser(robot);
  index_.AddFolder(MakeFolder("FldA9Plan001", "Joint planning"));
  // It has no title of its own, yet the query "private" must find it, so its words come from the
  // folder class.
  Folder personal = MakeFolder("FldA9Priv001", "");
  personal.set_folder_class(proto::folders::FolderEnum_Class_PERSONAL);
  index_.AddFolder(personal);
  Folder sidebar = MakeFolder("FldA9Side001", "Journal sidebar");
  sidebar.set_folder_class(proto::folders::FolderEnum_Class_SIDEBAR);
  index_.AddFolder(sidebar);
  Thread roadmap = MakeThread("ThrA9Road001", "Joint roadmap 2024");
  roadmap.set_affinity(3.0);
  roadmap.set_author_id("UsrA9Joan001");
  index_.AddThread(roadmap);
  index_.AddThread(
      MakeThread("ThrA9Chat001", "Jokes", proto::threads::ThreadEnum_Class_GROUP_CHAT));
  index_.AddThread(
      MakeThread("ThrA9File001", "Jotted upload", proto::threads::ThreadEnum_Class_FILE_UPLOAD));

  // Users by affinity, then the folder and threads; robots and other folder classes are absent,
  // and the user's own entry needs the INCLUDE_SELF bit.
  EXPECT_EQ(Ids("jo"), (std::vector<std::string>{"ThrA9Chat001", "ThrA9Road001", "UsrA9John001",
                                                 "FldA9Plan001", "UsrA9Doe0001", "UsrA9Joan001"}));
  // The user's own entry comes first although it was added with an affinity of 0.
  EXPECT_EQ(Ids("jo", kEverything | autocomplete::INCLUDE_SELF)[0], kSelf);
  // Each query word must start some word of the name, in either order: "John Smith" and "Smith
  // Joan" both qualify, while "John Doe" has nothing for "sm".
  EXPECT_EQ(Ids("jo sm", autocomplete::USER),
            (std::vector<std::string>{"UsrA9John001", "UsrA9Joan001"}));
  // The limit is applied after ranking, so the answer is the first two ids of the full list above.
  EXPECT_EQ(Ids("jo", kEverything, 2), (std::vector<std::string>{"ThrA9Chat001", "ThrA9Road001"}));
  EXPECT_EQ(Ids("private"), std::vector<std::string>{"FldA9Priv001"});
  EXPECT_TRUE(Ids("journal").empty());
  // Punctuation and spaces alone hold no word to search for and find nothing, unlike the empty
  // query, which lists entries.
  EXPECT_TRUE(Ids(" ... ").empty());

  // The title term and the author term together find the roadmap only when authors take part.
  EXPECT_TRUE(Ids("roadmap smith", autocomplete::DOCUMENT).empty());
  const std::vector<int32_t> authors = {autocomplete::Match_Type_AUTHOR};
  const Results by_author = Search("roadmap smith", autocomplete::DOCUMENT, -1, &authors);
  ASSERT_EQ(by_author.results_size(), 1);
  const auto& entry = by_author.results(0).entries(0);
  EXPECT_EQ(entry.id(), "ThrA9Road001");
  ASSERT_EQ(entry.matches_size(), 2);
  EXPECT_EQ(entry.matches(0).type(), autocomplete::Match_Type_TITLE);
  EXPECT_EQ(entry.matches(1).value(), "Smith Joan");
  // One of the author's two words matched, and an author's weight of 0 counts as 1.
  EXPECT_EQ(entry.features().author_score(), 0.5f);

  // The empty query lists every visible folder of the mask.
  EXPECT_EQ(Ids("", autocomplete::FOLDER),
            (std::vector<std::string>{"FldA9Plan001", "FldA9Priv001"}));
  // The root's list leaves out the sidebar folder too, as the search does.
  std::vector<std::string> folders;
  EXPECT_TRUE(index_.GetFolderIdsForRootFolderId("RootFolder1", &folders));
  EXPECT_EQ(folders, (std::vector<std::string>{"FldA9Plan001", "FldA9Priv001"}));

  std::vector<std::string> found;
  // The words come back in lower case, one for each query word that equals an indexed word, so a
  // repeated word is returned twice. "jo" is only the start of a word and adds nothing.
  index_.FindMatches("john JOHN jo", &found, autocomplete::USER);
  EXPECT_EQ(found, (std::vector<std::string>{"john", "john"}));
}

TEST_F(AutocompleteTest, AFolderMovedToAnotherRootLeavesTheOldRootsList) {
  Folder folder = MakeFolder("FldA9Move001", "Budget");
  index_.AddFolder(folder);
  index_.AddFolder(MakeFolder("FldA9Stay001", "Staffing"));
  // Adding the same id with another path is the move. The index has to remember the previous root
  // to take the folder off its list.
  folder.set_full_path("RootFolder2,FldA9Move001");
  index_.AddFolder(folder);

  const struct {
    const char* root;
    std::vector<std::string> expected;
  } kCases[] = {{"RootFolder1", {"FldA9Stay001"}}, {"RootFolder2", {"FldA9Move001"}}};
  for (const auto& c : kCases) {
    std::vector<std::string> ids;
    EXPECT_TRUE(index_.GetFolderIdsForRootFolderId(c.root, &ids)) << c.root;
    EXPECT_EQ(ids, c.expected) << c.root;
  }
  // Moved back, it leaves the second root, whose list stays and answers empty.
  folder.set_full_path("RootFolder1");
  // The path is now the root's id alone, with no comma, so this also covers a path of one part.
  index_.AddFolder(folder);
  std::vector<std::string> ids;
  EXPECT_TRUE(index_.GetFolderIdsForRootFolderId("RootFolder2", &ids));
  EXPECT_TRUE(ids.empty());
}

// The two folders have equal scores and are added in the opposite order to the one expected, so
// insertion order cannot make the test pass. Ids compare by byte, which puts "B" before "a".
TEST_F(AutocompleteTest, BreaksTiesByTypeThenId) {
  index_.AddFolder(MakeFolder("a-folder", "Notes"));
  index_.AddFolder(MakeFolder("B-folder", "Notes"));
  index_.AddElementConfig([] {
    ElementConfig config;
    config.set_id("element");
    config.set_name("Notes");
    return config;
  }());
  EXPECT_EQ(Ids("notes", autocomplete::FOLDER), (std::vector<std::string>{"B-folder", "a-folder"}));
  // The element configuration scores 45 from the name alone, below the folders' 25 + 45.
  EXPECT_EQ(Ids("notes").back(), "element");
}

TEST_F(AutocompleteTest, ACompanyMemberIsFoundOnceUnderItsUser) {
  CompanyMember member;
  member.set_id("CmmA9Mary001");
  member.set_user_id("UsrA9Mary001");
  member.set_name("Mary Major");
  member.set_email_address("mary.major@example.org");
  index_.AddCompanyMember(member);
  // With no user record yet, the member answers under its own id.
  EXPECT_EQ(Ids("mary.maj"), std::vector<std::string>{"CmmA9Mary001"});
  // A user without a name stays hidden, and the member keeps its words meanwhile.
  index_.AddUser(MakeUser("UsrA9Mary001", ""));
  EXPECT_EQ(Ids("major"), std::vector<std::string>{"CmmA9Mary001"});

  // Once the user has a name it takes the member's place, and each query must return one id, not
  // both.
  index_.AddUser(MakeUser("UsrA9Mary001", "Mary Major", "Mary"));
  EXPECT_EQ(Ids("mary.maj"), std::vector<std::string>{"UsrA9Mary001"});
  EXPECT_EQ(Ids("major"), std::vector<std::string>{"UsrA9Mary001"});
  std::string name, member_id;
  EXPECT_TRUE(index_.GetShortName("UsrA9Mary001", &name));
  EXPECT_EQ(name, "Mary");
  // The member no longer appears in searches, but the link from the user to it must survive.
  EXPECT_TRUE(index_.GetCompanyMemberIdForUserId("UsrA9Mary001", &member_id));
  EXPECT_EQ(member_id, "CmmA9Mary001");
}

// Covers the swap of temporary ids for real ones: the real records are stored first, then
// RemoveObjects receives pairs of old and new id. In between, both copies are in the index.
TEST_F(AutocompleteTest, ARecordUnderAReplacedTemporaryIdIsFoundNoMore) {
  const std::string temp_folder = "temp:o0123456789abcdef0123456789abcde";
  const std::string temp_thread = "temp:A:abc0123456789abcdef0123456789abcdef";
  index_.AddFolder(MakeFolder(temp_folder, "Quarterly plans"));
  Thread draft = MakeThread(temp_thread, "Quarterly review");
  draft.set_secret_path("quarterly-review");
  draft.set_affinity(0.5);
  index_.AddThread(draft);

  // The write that the server answered stores the objects under their real ids.
  index_.AddFolder(MakeFolder("FldA9Quart01", "Quarterly plans"));
  draft.set_id("ThrA9Quart01");
  index_.AddThread(draft);
  index_.RemoveObjects({{temp_folder, "FldA9Quart01"}, {temp_thread, "ThrA9Quart01"}});

  // The exact lists prove two things at once: the temporary copies are gone, and removing them did
  // not take away the words that the real records share with them.
  EXPECT_EQ(Ids("quarterly"), (std::vector<std::string>{"ThrA9Quart01", "FldA9Quart01"}));
  EXPECT_EQ(Ids(""), (std::vector<std::string>{"FldA9Quart01", "ThrA9Quart01"}));
  double affinity = 0;
  std::string name, id;
  // Lookups by a temporary id still answer after the swap, so a caller that holds the old id keeps
  // working.
  EXPECT_TRUE(index_.GetAffinity(temp_thread, &affinity));
  EXPECT_EQ(affinity, 0.5);
  EXPECT_TRUE(index_.GetShortName(temp_folder, &name));
  EXPECT_EQ(name, "Quarterly plans");
  EXPECT_TRUE(index_.GetIdForSecretPath("quarterly-review", &id));
}

// NaN compares false with everything, itself included. A plain `<` on scores would then break the
// strict weak ordering that sorting and ordered containers need, which can scramble the ranking or
// leave entries that can't be found for removal.
TEST_F(AutocompleteTest, NotANumberRanksLowestAndKeepsTheIndexConsistent) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int i = 0; i < 40; ++i) {
    Thread thread =
        MakeThread("ThrA9Nan" + std::to_string(100 + i), "Status report " + std::to_string(i));
    // Every third thread, 14 of the 40, gets a NaN affinity, and every second one a NaN phrase
    // score, so ordinary and NaN values are interleaved in different patterns.
    thread.set_affinity(i % 3 == 0 ? nan : i);
    auto* phrase = thread.mutable_search_data()->add_phrases();
    phrase->set_phrase("status update");
    phrase->set_score(i % 2 == 0 ? static_cast<float>(nan) : 0.5f);
    phrase->add_weights(static_cast<float>(nan));
    index_.AddThread(thread);
  }
  Folder folder = MakeFolder("FldA9Status1", "Status");
  index_.AddFolder(folder);

  const std::vector<int32_t> phrases = {autocomplete::Match_Type_PHRASE};
  const Results results = Search("status", kEverything, -1, &phrases);
  ASSERT_EQ(results.results_size(), 1);
  const auto& entries = results.results(0).entries();
  ASSERT_EQ(entries.size(), 41);
  // Once one NaN score has been seen, all later ones must be NaN too. The check after the loop
  // makes sure that the case really occurred.
  bool seen_nan = false;
  for (const auto& entry : entries) {
    if (std::isnan(entry.score())) {
      seen_nan = true;
    } else {
      EXPECT_FALSE(seen_nan) << entry.id() << " ranks after a NaN";
    }
  }
  EXPECT_TRUE(seen_nan);

  // Taking the threads out again leaves none of their words behind.
  for (int i = 0; i < 40; ++i) {
    // The deleting version has an empty title and no phrases. The index must therefore remove the
    // words it stored earlier, not those of the record that arrives.
    Thread thread = MakeThread("ThrA9Nan" + std::to_string(100 + i), "");
    thread.set_deleted(true);
    index_.AddThread(thread);
  }
  EXPECT_EQ(Ids("status", kEverything, -1, &phrases), std::vector<std::string>{"FldA9Status1"});
}

// The features of `id` in the answer to `query`, or null when it is not found.
const autocomplete::MatchFeatureVector* FeaturesOf(const Results& results, const std::string& id) {
  // The pointer returned below points into `results`, so callers keep the answer in a named
  // variable for as long as they use the features.
  if (results.results_size() == 0) return nullptr;
  for (const auto& entry : results.results(0).entries()) {
    if (entry.id() == id) return &entry.features();
  }
  return nullptr;
}

// Re-indexing a phrase whose weights did not change keeps its value, words and word weights and
// takes the new score; new weights replace the value and cut its words again. The words stay
// in order among those of another thread with the same phrase, so deleting the thread later
// takes them all out.
TEST_F(AutocompleteTest, AChangedPhraseIsReindexedAsADifference) {
  // This thread holds two of the same words, so its entries sit next to the changing ones and must
  // survive each update.
  Thread other = MakeThread("ThrA9Fcst002", "Board pack");
  auto* shared = other.mutable_search_data()->add_phrases();
  shared->set_phrase("revenue forecast");
  shared->set_score(2.5f);
  index_.AddThread(other);

  const struct {
    float score;
    std::vector<float> weights;
    // The phrase feature for a query of one of its words: the weights of the matched words,
    // or the share of the phrase's three words without them, times the score (0 counts as 1).
    float revenue;
    // "forecast" is the third word and each row has two weights, so it uses the share: 1/3 * 2 =
    // 2/3 in the first row. "revenue" is the second word and uses its weight: 0.25 * 2 = 0.5.
    float forecast;
  } kVersions[] = {
      {2, {0.5f, 0.25f}, 0.25f * 2, 2.0f / 3},
      {3, {0.5f, 0.25f}, 0.25f * 3, 1},  // Score only: word weights are not added twice.
      {3, {0.5f, 1}, 3, 1},              // New weights: the words are weighed anew.
      {3, {0.5f, 1}, 3, 1},              // Unchanged.
      {0, {0.5f, 1}, 1, 1.0f / 3},
  };
  const std::vector<int32_t> phrases = {autocomplete::Match_Type_PHRASE};
  for (size_t i = 0; i < std::size(kVersions); ++i) {
    const auto& version = kVersions[i];
    Thread thread = MakeThread("ThrA9Fcst001", "Board pack");
    auto* phrase = thread.mutable_search_data()->add_phrases();
    phrase->set_phrase("quarterly revenue forecast");
    phrase->set_score(version.score);
    for (float weight : version.weights) phrase->add_weights(weight);
    index_.AddThread(thread);
    for (const auto& [query, expected] :
         {std::pair{"revenue", version.revenue}, std::pair{"forecast", version.forecast}}) {
      const Results results = Search(query, autocomplete::DOCUMENT, -1, &phrases);
      const auto* features = FeaturesOf(results, "ThrA9Fcst001");
      ASSERT_NE(features, nullptr) << "version " << i << ", " << query;
      EXPECT_FLOAT_EQ(features->phrase_score_max(), expected) << "version " << i << ", " << query;
    }
  }

  // This version carries no phrases either, so the index has to find the phrase words from what it
  // kept.
  Thread deleted = MakeThread("ThrA9Fcst001", "Board pack");
  deleted.set_deleted(true);
  index_.AddThread(deleted);
  EXPECT_EQ(Ids("revenue", autocomplete::DOCUMENT, -1, &phrases),
            std::vector<std::string>{"ThrA9Fcst002"});
}

// The signed-in user is a document's first editor once it has edited the document; the top
// editors follow with falling weights, and a user listed twice keeps the first weight.
TEST_F(AutocompleteTest, EditorsAreWeighedByTheirPlace) {
  index_.AddUser(MakeUser(kSelf, "Sam Self"));
  index_.AddUser(MakeUser("UsrA9Ada0001", "Ada Editor"));
  index_.AddUser(MakeUser("UsrA9Ben0001", "Ben Editor"));
  constexpr float kAbsent = -1;
  const struct {
    int64_t self_last_modify;  // -1: no interaction record at all.
    std::vector<std::string> top_editors;
    // With n places, the weights run n/n, (n-1)/n and so on. In the last row the places are self,
    // Ada, self: self keeps 1, and the repeated entry still counts as a place, so Ada gets 2/3 and
    // not 1/2.
    float self, ada, ben;  // Link weights.
  } kVersions[] = {
      {kNow - kWeek, {"UsrA9Ada0001", "UsrA9Ben0001"}, 1, 2.0f / 3, 1.0f / 3},
      {0, {"UsrA9Ada0001", "UsrA9Ben0001"}, kAbsent, 1, 0.5f},
      {-1, {"UsrA9Ben0001"}, kAbsent, kAbsent, 1},
      {kNow, {"UsrA9Ada0001", kSelf}, 1, 2.0f / 3, kAbsent},
  };
  const std::vector<int32_t> editors = {autocomplete::Match_Type_EDITOR};
  for (size_t i = 0; i < std::size(kVersions); ++i) {
    const auto& version = kVersions[i];
    Thread thread = MakeThread("ThrA9Edit001", "Design notes");
    auto* search = thread.mutable_search_data();
    // Zero still creates the interaction record, with a stamp that means no edit; -1 creates none.
    // Neither makes the signed-in user an editor.
    if (version.self_last_modify >= 0)
      search->mutable_self_interaction()->set_last_modify_usec(version.self_last_modify);
    for (const std::string& editor : version.top_editors)
      search->add_top_document_editors()->set_user_id(editor);
    index_.AddThread(thread);
    for (const auto& [query, weight] :
         {std::pair{"sam", version.self}, std::pair{"ada", version.ada},
          std::pair{"ben", version.ben}}) {
      const Results results = Search(query, autocomplete::DOCUMENT, -1, &editors);
      const auto* features = FeaturesOf(results, "ThrA9Edit001");
      // The title has none of these names, so a document with no link to the editor must be
      // missing from the answer altogether. This also catches links left over from the previous
      // row.
      if (weight == kAbsent) {
        EXPECT_EQ(features, nullptr) << "version " << i << ", " << query;
        continue;
      }
      ASSERT_NE(features, nullptr) << "version " << i << ", " << query;
      // One of the editor's two words matched.
      EXPECT_FLOAT_EQ(features->editor_score_sum(), 0.5f * weight)
          << "version " << i << ", " << query;
    }
  }
}

// Which threads are indexed, and what leads to them besides their words.
TEST_F(AutocompleteTest, LookupsAndValuesFollowTheThreadClass) {
  Thread shared = MakeThread("ThrA9Link001", "Shared budget");
  shared.mutable_link_settings()->set_secret_path("view-7Hq");
  shared.mutable_edit_link_settings()->set_secret_path("edit-9Kd");
  index_.AddThread(shared);
  Thread own = MakeThread("ThrA9Own0001", "Own budget");
  own.set_secret_path("own-3Zt");
  // A thread's own secret path takes precedence: the one in its link settings must then lead
  // nowhere.
  own.mutable_link_settings()->set_secret_path("shadowed-1Xy");
  index_.AddThread(own);
  Thread upload =
      MakeThread("ThrA9File002", "Upload ledger", proto::threads::ThreadEnum_Class_FILE_UPLOAD);
  // File uploads are not indexed at all, so the path, slug, affinity and title set here must all
  // stay unknown.
  upload.set_secret_path("file-5Rw");
  upload.set_url_slug("upload-ledger");
  upload.set_affinity(2);
  index_.AddThread(upload);

  const struct {
    const char* secret_path;
    const char* id;  // Empty: not found.
  } kPaths[] = {{"view-7Hq", "ThrA9Link001"},
                {"edit-9Kd", "ThrA9Link001"},
                {"own-3Zt", "ThrA9Own0001"},
                {"shadowed-1Xy", ""},
                {"file-5Rw", ""}};
  for (const auto& c : kPaths) {
    std::string id;
    // Comparing `id` as well checks that a failed lookup leaves the output string empty.
    EXPECT_EQ(index_.GetIdForSecretPath(c.secret_path, &id), *c.id != '\0') << c.secret_path;
    EXPECT_EQ(id, c.id) << c.secret_path;
  }
  std::string id;
  double affinity = 0;
  EXPECT_FALSE(index_.GetIdForThreadUrlSlug("upload-ledger", &id));
  EXPECT_FALSE(index_.GetAffinity("ThrA9File002", &affinity));
  EXPECT_TRUE(Ids("ledger").empty());

  // A chat is found by its title only, whatever author and search data it carries.
  index_.AddUser(MakeUser("UsrA9Ada0001", "Ada Editor"));
  Thread chat =
      MakeThread("ThrA9Chat002", "Launch crew", proto::threads::ThreadEnum_Class_GROUP_CHAT);
  chat.set_author_id("UsrA9Ada0001");
  auto* search = chat.mutable_search_data();
  search->add_phrases()->set_phrase("launch checklist");
  search->add_top_document_editors()->set_user_id("UsrA9Ada0001");
  search->mutable_self_interaction()->set_last_modify_usec(kNow);
  index_.AddThread(chat);
  const std::vector<int32_t> all = {autocomplete::Match_Type_PHRASE};
  const Results results = Search("launch", autocomplete::GROUP_CHAT, -1, &all);
  ASSERT_EQ(results.results_size(), 1);
  ASSERT_EQ(results.results(0).entries_size(), 1);
  const auto& entry = results.results(0).entries(0);
  // The phrase "launch checklist" would match this query too, so an absent phrase feature shows
  // that the chat's phrases were never indexed.
  EXPECT_FALSE(entry.features().has_phrase_score_max());
  ASSERT_EQ(entry.matches_size(), 1);
  EXPECT_EQ(entry.matches(0).type(), autocomplete::Match_Type_TITLE);
  EXPECT_TRUE(Ids("checklist", autocomplete::GROUP_CHAT, -1, &all).empty());
  EXPECT_TRUE(Ids("ada", autocomplete::GROUP_CHAT, -1, &all).empty());
}

// The user's own last edit and opening come from the search data's interaction record and stay
// when a later version carries none.
TEST_F(AutocompleteTest, AVersionWithoutInteractionKeepsTheStamps) {
  constexpr float kAbsent = -1;
  // Computed as a double and then narrowed, so that the equality checks below can be exact.
  const float one_week = static_cast<float>(std::exp(-1.0));
  const float two_weeks = static_cast<float>(std::exp(-2.0));
  enum SearchData { kNoSearchData, kNoInteraction, kInteraction };
  const struct {
    SearchData search;
    // A record that is present replaces both stamps together: the last row sets only the opening,
    // and the earlier edit stamp is dropped instead of kept.
    int64_t last_modify, last_opened;  // -1: the field is absent.
    float modified, opened;            // Recency features.
  } kVersions[] = {
      {kInteraction, kNow - kWeek, kNow - 2 * kWeek, one_week, two_weeks},
      {kNoSearchData, -1, -1, one_week, two_weeks},
      {kNoInteraction, -1, -1, one_week, two_weeks},
      {kInteraction, -1, kNow, kAbsent, 1},
  };
  for (size_t i = 0; i < std::size(kVersions); ++i) {
    const auto& version = kVersions[i];
    Thread thread = MakeThread("ThrA9Stmp001", "Roadmap");
    // Adding a phrase creates the search data without an interaction record, which tells
    // kNoInteraction apart from kNoSearchData.
    if (version.search != kNoSearchData)
      thread.mutable_search_data()->add_phrases()->set_phrase("q3");
    if (version.search == kInteraction) {
      auto* self = thread.mutable_search_data()->mutable_self_interaction();
      if (version.last_modify >= 0) self->set_last_modify_usec(version.last_modify);
      if (version.last_opened >= 0) self->set_last_opened_usec(version.last_opened);
    }
    index_.AddThread(thread);
    const Results results = Search("roadmap", autocomplete::DOCUMENT);
    const auto* features = FeaturesOf(results, "ThrA9Stmp001");
    ASSERT_NE(features, nullptr) << "version " << i;
    EXPECT_EQ(features->has_modified_recency(), version.modified != kAbsent) << "version " << i;
    if (version.modified != kAbsent) EXPECT_EQ(features->modified_recency(), version.modified);
    EXPECT_EQ(features->opened_recency(), version.opened) << "version " << i;
  }
}

// A deleted thread leaves the words and the links but keeps its record; undeleted, it is found
// again.
TEST_F(AutocompleteTest, DeletingAThreadTakesOutItsWordsAndLinksAndKeepsItsRecord) {
  index_.AddUser(MakeUser("UsrA9Ada0001", "Ada Author"));
  index_.AddUser(MakeUser("UsrA9Ben0001", "Ben Editor"));
  // Shares its author with the deleted thread, to show that removal takes out one thread's link
  // and not the author's words for all documents.
  Thread kept = MakeThread("ThrA9Keep001", "Other notes");
  kept.set_author_id("UsrA9Ada0001");
  index_.AddThread(kept);
  Thread thread = MakeThread("ThrA9Del0001", "Hiring plan");
  thread.set_author_id("UsrA9Ada0001");
  thread.set_affinity(1.0);
  thread.mutable_search_data()->add_phrases()->set_phrase("candidate pipeline");
  thread.mutable_search_data()->add_top_document_editors()->set_user_id("UsrA9Ben0001");
  index_.AddThread(thread);

  // This single category is enough here: the editor and author queries below match with it as well
  // as the phrase query.
  const std::vector<int32_t> everything = {autocomplete::Match_Type_PHRASE};
  const std::vector<std::string> both = {"ThrA9Del0001", "ThrA9Keep001"};
  const std::vector<std::string> kept_only = {"ThrA9Keep001"};
  const std::vector<std::string> none;
  const struct {
    const char* query;
    std::vector<std::string> live, deleted;
  } kQueries[] = {
      {"hiring", {"ThrA9Del0001"}, none},     // Title.
      {"candidate", {"ThrA9Del0001"}, none},  // Phrase.
      {"ben", {"ThrA9Del0001"}, none},        // Editor.
      {"ada", both, kept_only},               // Author, shared with another document.
  };
  // Ids are sorted because this test is about which threads are found, not how they rank.
  auto sorted_ids = [&](const char* query) {
    std::vector<std::string> ids = Ids(query, autocomplete::DOCUMENT, -1, &everything);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  // The steps are an unchanged update, a deletion, a second deletion of a thread already gone, and
  // an undeletion. Repeating the deletion must not remove anything twice, and the last step must
  // restore every word and link.
  for (bool deleted : {false, true, true, false}) {
    thread.set_deleted(deleted);
    index_.AddThread(thread);
    for (const auto& c : kQueries) {
      EXPECT_EQ(sorted_ids(c.query), deleted ? c.deleted : c.live) << c.query << " " << deleted;
    }
    std::vector<std::string> listed = Ids("", autocomplete::DOCUMENT);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, deleted ? kept_only : both);
    double affinity = 0;
    std::string name;
    // These lookups run in every step, deleted or not, because the record outlives the search
    // entries.
    EXPECT_TRUE(index_.GetAffinity("ThrA9Del0001", &affinity));
    EXPECT_EQ(affinity, 1.0);  // No update time, no bonus.
    EXPECT_TRUE(index_.GetShortName("ThrA9Del0001", &name));
    EXPECT_EQ(name, "Hiring plan");
  }
}

}  // namespace
}  // namespace syncer
