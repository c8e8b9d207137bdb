/*
 * Builds the scale 1 corpus twice and compares the pages, then walks the first copy and tallies
 * its objects by kind, id and thread. The checks at the end read those tallies, so a generator
 * change that shifts the benchmark's load fails here.
 */
#include "bench/first_sync_corpus.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "syncer/core/base/id.h"
#include "syncer/core/records/payload.h"
#include "syncer/core/records/type.h"

namespace syncer {
namespace {

TEST(FirstSyncCorpusTest, HoldsTheSameRecordsInEveryRunAndWhatTheBudgetNames) {
  const Corpus corpus = MakeCorpus(1);
  const Corpus again = MakeCorpus(1);
  // An ASSERT, since the loop below indexes both vectors by the first one's size.
  ASSERT_EQ(corpus.pages.size(), again.pages.size());
  for (size_t i = 0; i < corpus.pages.size(); ++i) {
    EXPECT_EQ(corpus.pages[i].SerializePartialAsString(), again.pages[i].SerializePartialAsString())
        << "page " << i;
  }

  std::map<proto::id::Type, int> kinds;
  std::set<std::string> ids;
  std::set<std::string> threads_with_messages;
  int threads_with_inbox_position = 0;
  for (const Payload& page : corpus.pages) {
    ForEachPayloadObject(page, [&](const std::string& id, const Type& type,
                                   const google::protobuf::Message& object) {
      // An id carries its kind, so one drawn for another kind shows up here.
      EXPECT_EQ(ID::Type(id), type.type()) << id;
      EXPECT_TRUE(ids.insert(id).second) << "given twice: " << id;
      ++kinds[type.type()];
      return true;
    });
    for (const Thread& thread : page.threads())
      threads_with_inbox_position += thread.has_inbox_position();
    for (const Message& message : page.messages())
      threads_with_messages.insert(message.thread_id());
  }
  EXPECT_EQ(corpus.objects, 100'000u);
  // The generator's own count must match the distinct ids found in the pages; a repeated id would
  // leave the set smaller.
  EXPECT_EQ(ids.size(), corpus.objects);
  // A kind that never occurred reads as 0 from the map and fails its check.
  EXPECT_EQ(kinds[proto::id::THREAD], 1'000);
  EXPECT_EQ(threads_with_inbox_position, 1'000);
  EXPECT_EQ(kinds[proto::id::USER], 5'001);  // And the user's own.
  EXPECT_EQ(kinds[proto::id::CONTACT], 5'000);
  EXPECT_EQ(kinds[proto::id::SIGNAL], 2'000);
  // Every conversation has messages, and so have most documents.
  EXPECT_GT(threads_with_messages.size(), 900u);
  EXPECT_GT(kinds[proto::id::MESSAGE], 15'000);
  EXPECT_GT(kinds[proto::id::SECTION], 50'000);
}

}  // namespace
}  // namespace syncer
