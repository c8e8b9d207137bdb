#include "syncer/core/search/word_index.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "syncer/core/search/index_records.h"

namespace syncer::search {
namespace {

// The words of `index` that begin with `prefix`, in walk order, each with its entries' ids and
// its values' texts.
std::vector<std::string> Walk(WordIndex* index, std::string_view prefix) {
  std::vector<std::string> out;
  index->ForEachWithPrefix(prefix, [&](const Word& word) {
    std::string line(word.text);
    for (const EntryPosting& posting : word.entries) line += " " + posting.entry->id;
    for (const ValuePosting& posting : word.values) line += " [" + posting.value->text + "]";
    out.push_back(line);
  });
  return out;
}

TEST(WordIndexTest, WalksWordsInOrderAndEntriesByIdOnceEach) {
  WordIndex index;
  Entry b{.id = "b"}, a{.id = "a"}, c{.id = "c"};
  EXPECT_TRUE(index.AddEntryWord(&b, 2, "plan"));
  EXPECT_TRUE(index.AddEntryWord(&c, 2, "plan"));
  EXPECT_TRUE(index.AddEntryWord(&a, 8, "plan"));
  EXPECT_TRUE(index.AddEntryWord(&a, 8, "planning"));
  EXPECT_TRUE(index.AddEntryWord(&b, 2, "pla"));
  EXPECT_TRUE(index.AddEntryWord(&b, 2, "place"));
  // Filed again, even with another type, the word keeps the posting it has.
  EXPECT_FALSE(index.AddEntryWord(&a, 32, "plan"));
  EXPECT_EQ(index.Find("plan")->entries[0].type, 8);
  EXPECT_EQ(Walk(&index, "plan"), (std::vector<std::string>{"plan a b c", "planning a"}));
  EXPECT_EQ(Walk(&index, "pla"),
            (std::vector<std::string>{"pla b", "place b", "plan a b c", "planning a"}));

  // An entry's words go with it; a word that leads nowhere any more leaves the index.
  index.RemoveEntryWords(&a);
  EXPECT_TRUE(a.words.empty());
  EXPECT_EQ(Walk(&index, "plan"), std::vector<std::string>{"plan b c"});
  EXPECT_EQ(index.Find("planning"), nullptr);
  EXPECT_EQ(index.size(), 3u);
}

// An entry of more words than it looks through for a repeat finds one among the word's postings,
// filed since the word was last read or not.
TEST(WordIndexTest, AnEntryOfManyWordsIsFiledOnceUnderEach) {
  WordIndex index;
  Entry b{.id = "b"}, many{.id = "m"}, a{.id = "a"};
  EXPECT_TRUE(index.AddEntryWord(&b, 2, "plan"));
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(index.AddEntryWord(&many, 2, "w" + std::to_string(i)));
  EXPECT_TRUE(index.AddEntryWord(&many, 2, "plan"));
  EXPECT_TRUE(index.AddEntryWord(&a, 2, "plan"));
  EXPECT_FALSE(index.AddEntryWord(&many, 4, "plan"));
  EXPECT_FALSE(index.AddEntryWord(&many, 4, "w3"));
  EXPECT_EQ(Walk(&index, "plan"), std::vector<std::string>{"plan a b m"});
  EXPECT_EQ(many.words.size(), 21u);
}

// Two phrases of one document that share a word are two postings of it, so that taking one away
// leaves the other found by the word; a value's repeated word is filed once.
TEST(WordIndexTest, KeepsTheSharedWordOfEachValue) {
  ThreadEntry thread{.ordinal = 3, .type = 16};
  Value first{.thread = &thread, .kind = 4, .text = "plots plots"};
  Value second{.thread = &thread, .kind = 4, .text = "dry plots"};
  WordIndex index;
  index.AddValueWord(&first, "plots");
  index.AddValueWord(&first, "plots");
  index.AddValueWord(&second, "dry");
  index.AddValueWord(&second, "plots");
  EXPECT_EQ(first.words.size(), 1u);
  EXPECT_EQ(Walk(&index, "plots"), std::vector<std::string>{"plots [plots plots] [dry plots]"});

  // A thread that changes its class carries its new type into its postings.
  thread.type = 64;
  index.RetypeValue(second);
  const Word* plots = index.Find("plots");
  ASSERT_NE(plots, nullptr);
  EXPECT_EQ(plots->values[0].thread_type, 16);
  EXPECT_EQ(plots->values[1].thread_type, 64);
  EXPECT_EQ(plots->values[1].ordinal, 3);

  index.RemoveValueWords(&first);
  EXPECT_EQ(Walk(&index, "plots"), std::vector<std::string>{"plots [dry plots]"});
  index.RemoveValueWords(&second);
  EXPECT_EQ(index.size(), 0u);
}

}  // namespace
}  // namespace syncer::search
