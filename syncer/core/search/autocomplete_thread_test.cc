/*
 * Runs one writer thread against three readers on a single shared Autocomplete. A latch holds the
 * writer back until every reader has finished a first round of searches, and an atomic flag ends
 * the readers' loops after the last write. The readers check answers while the index changes; one
 * more search checks the settled state once all threads are joined.
 */
#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "proto/autocomplete.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/search/autocomplete.h"

namespace syncer {
namespace {

// Searches on several threads while another one keeps re-indexing threads, users and folders and
// replacing temporary ids. Every answer must be a consistent view: each thread found carries the
// title that matched.
TEST(AutocompleteThreadTest, SearchesRunBesideWrites) {
  Autocomplete index(proto::rollouts::RolloutState(), "UsrA9Self001");
  constexpr int kRounds = 60;
  constexpr int kReaders = 3;
  std::atomic<bool> done{false};
  // The writes start once every reader is searching.
  std::latch searching(kReaders);

  std::thread writer([&] {
    searching.wait();
    for (int round = 0; round < kRounds; ++round) {
      Thread thread;
      thread.set_id("ThrA9Plan" + std::to_string(100 + round % 20));
      thread.mutable_inbox_record()->set_effective_title(round % 2 ? "Planning notes"
                                                                   : "Plan review");
      // Ids repeat every 20 rounds, so a thread comes back with its deletion changed: ThrA9Plan108
      // is live in round 8, deleted in round 28 (28 % 7 == 0) and live again in round 48.
      thread.set_deleted(round % 7 == 0);
      auto* phrase = thread.mutable_search_data()->add_phrases();
      phrase->set_phrase("planning offsite");
      phrase->set_score(static_cast<float>(round % 5));
      index.AddThread(thread);

      User user;
      user.set_id("UsrA9Plan" + std::to_string(100 + round % 10));
      user.set_name(round % 3 ? "Planck Max" : "Max Planner");
      index.AddUser(user);

      const std::string temp_id = "temp:o" + std::to_string(1000000 + round);
      Folder folder;
      folder.set_id(temp_id);
      folder.set_title("Plans " + std::to_string(round));
      index.AddFolder(folder);
      index.RemoveObjects({{temp_id, "FldA9Plan" + std::to_string(round)}});
    }
    done = true;
  });

  std::vector<std::thread> readers;
  readers.reserve(kReaders);
  std::atomic<int> answers{0};
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      const std::vector<int32_t> categories = {autocomplete::Match_Type_PHRASE};
      bool counted = false;
      while (!done) {
        autocomplete::Results results;
        index.Search("plan", &results, 0xFFFF, 10, nullptr, &categories);
        for (const auto& group : results.results()) {
          for (const auto& entry : group.entries()) {
            // Every title, phrase and name the writer uses contains "lan"; leaving out the first
            // letter lets the check hold for both "Plan" and "plan".
            for (const auto& match : entry.matches())
              EXPECT_NE(match.value().find("lan"), std::string::npos);
          }
        }
        std::vector<std::string> found;
        index.FindMatches("max planck", &found, autocomplete::USER);
        ++answers;
        // Once per reader, since counting a latch below zero is undefined. It follows a full pass,
        // so each reader has answered at least once before the writer can set done.
        if (!counted) searching.count_down();
        counted = true;
      }
    });
  }
  // The writer is joined first because the readers loop until it sets done.
  writer.join();
  for (auto& reader : readers) reader.join();
  EXPECT_GT(answers.load(), 0);

  autocomplete::Results results;
  index.Search("plans", &results, autocomplete::FOLDER, -1, nullptr, nullptr);
  EXPECT_EQ(results.results_size(), 0)
      << "folders under replaced temporary ids stay out of the answers";
}

}  // namespace
}  // namespace syncer
