#include "syncer/core/search/autocomplete.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "proto/autocomplete.pb.h"
#include "proto/syncer.pb.h"
#include "testing/fake_clock.h"

namespace syncer {
namespace {

using autocomplete::Results;

constexpr int64_t kNow = 1'700'000'000'000'000;
constexpr int64_t kWeek = 604'800'000'000;
constexpr char kSelf[] = "UsrA9Eself01";
// Every kind of entry, without the modifier bits.
constexpr uint32_t kEverything =
    0xFFFFFFFF & ~(autocomplete::INCLUDE_SELF | autocomplete::WITH_LIVE_TABLE |
                   autocomplete::NOT_MEMBER_WORKGROUP);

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

Folder MakeFolder(const std::string& id, const std::string& title) {
  Folder folder;
  folder.set_id(id);
  folder.set_title(title);
  folder.set_full_path("RootFolder1," + id);
  return folder;
}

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
    Results results = Search(query, mask, limit, categories);
    std::vector<std::string> ids;
    if (results.results_size() == 0) return ids;
    for (const auto& entry : results.results(0).entries()) ids.push_back(entry.id());
    return ids;
  }

  Results Search(const std::string& query, uint32_t mask = kEverything, int32_t limit = -1,
                 const std::vector<int32_t>* categories = nullptr) {
    Results results;
    index_.Search(query, &results, mask, limit, nullptr, categories);
    return results;
  }

  testing::FakeClock clock_{kNow};
  Autocomplete index_{proto::rollouts::RolloutState(), kSelf, &clock_};
};

TEST_F(AutocompleteTest, ScoresTheWorkedExamplesExactly) {
  index_.AddContact(MakeUser("UsrA9John001", "John Smith"),
                    MakeContact("CntA9John001", "UsrA9John001", 1.0));
  Thread budget = MakeThread("ThrA9Budget1", "Budget");
  auto* self = budget.mutable_search_data()->mutable_self_interaction();
  self->set_last_opened_usec(kNow);
  self->set_last_modify_usec(kNow - kWeek);
  index_.AddThread(budget);

  const Results user = Search("jo", autocomplete::USER);
  ASSERT_EQ(user.results_size(), 1);
  const auto& john = user.results(0).entries(0);
  float expected = 5;
  expected = static_cast<float>(expected + 15.8);
  expected = expected + 0.2f * 45;
  expected = expected + static_cast<float>(std::log1p(1.0)) * 7;
  EXPECT_EQ(john.score(), expected);
  EXPECT_NEAR(john.score(), 34.65, 0.01);
  EXPECT_EQ(john.features().name_prefix_coverage(), 0.2f);
  EXPECT_FALSE(john.features().has_is_self());
  EXPECT_EQ(john.matches_size(), 0);

  const Results thread = Search("bud", autocomplete::DOCUMENT);
  ASSERT_EQ(thread.results_size(), 1);
  const auto& doc = thread.results(0).entries(0);
  EXPECT_NEAR(doc.score(), 60.34, 0.01);
  EXPECT_EQ(doc.type(), autocomplete::DOCUMENT);
  EXPECT_EQ(doc.features().title_term_coverage(), 1);
  EXPECT_EQ(doc.features().name_prefix_coverage(), 0.5f);
  EXPECT_EQ(doc.features().modified_recency(), static_cast<float>(std::exp(-1.0)));
  EXPECT_EQ(doc.features().opened_recency(), 1);
  ASSERT_EQ(doc.matches_size(), 1);
  EXPECT_EQ(doc.matches(0).type(), autocomplete::Match_Type_TITLE);
  EXPECT_EQ(doc.matches(0).value(), "Budget");
  EXPECT_EQ(doc.matches(0).matched_terms(0), "bud");
}

TEST_F(AutocompleteTest, RanksARealisticIndex) {
  index_.AddUserWithAffinity(MakeUser(kSelf, "Jordan Self"), 0.0);
  index_.AddContact(MakeUser("UsrA9John001", "John Smith"),
                    MakeContact("CntA9John001", "UsrA9John001", 2.0));
  index_.AddContact(MakeUser("UsrA9Joan001", "Smith Joan"),
                    MakeContact("CntA9Joan001", "UsrA9Joan001", 0.0));
  index_.AddUser(MakeUser("UsrA9Doe0001", "John Doe"));
  User robot = MakeUser("UsrA9Robot01", "Jolly Robot");
  robot.set_robot(true);
  index_.AddUser(robot);
  index_.AddFolder(MakeFolder("FldA9Plan001", "Joint planning"));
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
  EXPECT_EQ(Ids("jo", kEverything | autocomplete::INCLUDE_SELF)[0], kSelf);
  EXPECT_EQ(Ids("jo sm", autocomplete::USER),
            (std::vector<std::string>{"UsrA9John001", "UsrA9Joan001"}));
  EXPECT_EQ(Ids("jo", kEverything, 2), (std::vector<std::string>{"ThrA9Chat001", "ThrA9Road001"}));
  EXPECT_EQ(Ids("private"), std::vector<std::string>{"FldA9Priv001"});
  EXPECT_TRUE(Ids("journal").empty());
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
  std::vector<std::string> folders;
  EXPECT_TRUE(index_.GetFolderIdsForRootFolderId("RootFolder1", &folders));
  EXPECT_EQ(folders, (std::vector<std::string>{"FldA9Plan001", "FldA9Priv001"}));

  std::vector<std::string> found;
  index_.FindMatches("john JOHN jo", &found, autocomplete::USER);
  EXPECT_EQ(found, (std::vector<std::string>{"john", "john"}));
}

TEST_F(AutocompleteTest, AFolderMovedToAnotherRootLeavesTheOldRootsList) {
  Folder folder = MakeFolder("FldA9Move001", "Budget");
  index_.AddFolder(folder);
  index_.AddFolder(MakeFolder("FldA9Stay001", "Staffing"));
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
  index_.AddFolder(folder);
  std::vector<std::string> ids;
  EXPECT_TRUE(index_.GetFolderIdsForRootFolderId("RootFolder2", &ids));
  EXPECT_TRUE(ids.empty());
}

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
  EXPECT_EQ(Ids("mary.maj"), std::vector<std::string>{"CmmA9Mary001"});

  index_.AddUser(MakeUser("UsrA9Mary001", "Mary Major", "Mary"));
  EXPECT_EQ(Ids("mary.maj"), std::vector<std::string>{"UsrA9Mary001"});
  EXPECT_EQ(Ids("major"), std::vector<std::string>{"UsrA9Mary001"});
  std::string name, member_id;
  EXPECT_TRUE(index_.GetShortName("UsrA9Mary001", &name));
  EXPECT_EQ(name, "Mary");
  EXPECT_TRUE(index_.GetCompanyMemberIdForUserId("UsrA9Mary001", &member_id));
  EXPECT_EQ(member_id, "CmmA9Mary001");
}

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

  EXPECT_EQ(Ids("quarterly"), (std::vector<std::string>{"ThrA9Quart01", "FldA9Quart01"}));
  EXPECT_EQ(Ids(""), (std::vector<std::string>{"FldA9Quart01", "ThrA9Quart01"}));
  double affinity = 0;
  std::string name, id;
  EXPECT_TRUE(index_.GetAffinity(temp_thread, &affinity));
  EXPECT_EQ(affinity, 0.5);
  EXPECT_TRUE(index_.GetShortName(temp_folder, &name));
  EXPECT_EQ(name, "Quarterly plans");
  EXPECT_TRUE(index_.GetIdForSecretPath("quarterly-review", &id));
}

TEST_F(AutocompleteTest, NotANumberRanksLowestAndKeepsTheIndexConsistent) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int i = 0; i < 40; ++i) {
    Thread thread =
        MakeThread("ThrA9Nan" + std::to_string(100 + i), "Status report " + std::to_string(i));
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
    Thread thread = MakeThread("ThrA9Nan" + std::to_string(100 + i), "");
    thread.set_deleted(true);
    index_.AddThread(thread);
  }
  EXPECT_EQ(Ids("status", kEverything, -1, &phrases), std::vector<std::string>{"FldA9Status1"});
}

}  // namespace
}  // namespace syncer
